// The recording browser's list logic, apart from its screen: which card
// entries are recordings, the folders' listings, the time in a name, the
// page arithmetic and the texts of an entry.
//
// A recording is a regular file whose name matches the extended expression
// "^[0-9]{8}_[0-9]{6}(_N|_P|_E|_A|_M)[0-9]{1}.avi$" without regard to case
// (the '.' stands for any character); a file still being written has '-'
// after its date and is not listed. Folders are read in byte order.
//
// Threads: plain functions and values; the browser calls them on its input
// timer's thread and the kit's input thread, one at a time.
#pragma once

#include <ctime>
#include <string>
#include <vector>

bool isRecordingName(const char *name);
// Appends folder + "/" + name of every recording in the folder, in byte
// order of the names; false ("Empty Directory") when it cannot be read.
bool listRecordings(const std::string &folder, std::vector<std::string> &out);
// The local time of a name's first two tokens (split at '-' and '_',
// "%Y%m%d%H%M%S"); false when they do not read as a time.
bool recordingTime(const std::string &path, time_t *t);
// Keeps the entries whose time lies in [from, to]; names without a time go.
void keepTimeRange(std::vector<std::string> &paths, time_t from, time_t to);
std::string baseName(const std::string &path);
// "YYYY.MM.DD" and "hh:mm:ss" of an entry.
void entryTexts(const std::string &path, std::string *date, std::string *time);
// Two video channels: "N2", "E2", "P2", "A2" or "M2" in the path.
bool isTwoChannels(const std::string &path);

// Four entries a page; pages are numbered from 1.
struct ListPages {
    static constexpr int kPerPage = 4;
    int count = 0;
    int pageNo = 1;
    int pageStart = 0;

    int pages() const { return count > 0 ? (count - 1) / kPerPage + 1 : 0; }
    // The last page (the newest entries).
    void openLast();
    // One page on or back, wrapping; nothing without entries.
    void next();
    void prev();
};
