/*
 * Turns a card folder into pages of entries: listRecordings collects the paths, keepTimeRange
 * narrows them by the time recordingTime reads from each name, and ListPages does index arithmetic
 * on their count alone. Names begin with date and time, so byte order within a folder is also time
 * order, and the last page holds the newest.
 */
#include "RecordingList.h"

#include <dirent.h>
#include <regex.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/CamLog.h"
#include "core/SysFunc.h"

namespace {

const char *const kPattern = "^[0-9]{8}_[0-9]{6}(_N|_P|_E|_A|_M)[0-9]{1}.avi$";

int byteOrder(const struct dirent **a, const struct dirent **b) { return strcmp((*a)->d_name, (*b)->d_name); }

}  // namespace

bool isRecordingName(const char *name) {
    static regex_t re;
    static std::once_flag once;
    static bool ok = false;
    // Compiled once and kept for the life of the process; if compiling fails, ok stays false and
    // no name matches.
    std::call_once(once, [] { ok = regcomp(&re, kPattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) == 0; });
    return ok && regexec(&re, name, 0, nullptr, 0) == 0;
}

bool listRecordings(const std::string &folder, std::vector<std::string> &out) {
    struct dirent **names = nullptr;
    // scandir allocates the array and each entry, so the loop frees every entry, skipped ones too,
    // before the array goes.
    int n = scandir(folder.c_str(), &names, nullptr, byteOrder);
    if (n < 0) {
        CAMLOG("BrowserCtrl", "Empty Directory");
        return false;
    }
    for (int i = 0; i < n; ++i) {
        const char *name = names[i]->d_name;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && isRecordingName(name)) {
            std::string path = folder + "/" + name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0)
                printf("stat error for %s ---> %s\n", path.c_str(), strerror(errno));
            else if (S_ISDIR(st.st_mode))
                printf("Directory : %s\n", path.c_str());
            else if (S_ISREG(st.st_mode))
                out.push_back(path);
        }
        free(names[i]);
    }
    free(names);
    return true;
}

std::string baseName(const std::string &path) {
    size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

bool recordingTime(const std::string &path, time_t *t) {
    std::vector<std::string> tokens;
    splitString(baseName(path), tokens, "-_");
    if (tokens.size() < 2) return false;
    std::string stamp = tokens[0] + tokens[1];
    struct tm tm {};
    // "20240131_235959_N1.avi" gives "20240131235959"; the end check below refuses stamps with
    // characters left over.
    const char *end = strptime(stamp.c_str(), "%Y%m%d%H%M%S", &tm);
    if (!end || *end != '\0') return false;
    // -1 lets mktime work out whether daylight saving applied at that local time.
    tm.tm_isdst = -1;
    time_t v = mktime(&tm);
    if (v == time_t(-1)) return false;
    *t = v;
    return true;
}

void keepTimeRange(std::vector<std::string> &paths, time_t from, time_t to) {
    std::vector<std::string> kept;
    for (auto &p : paths) {
        time_t t;
        if (recordingTime(p, &t) && t >= from && t <= to) kept.push_back(std::move(p));
    }
    paths.swap(kept);
}

void entryTexts(const std::string &path, std::string *date, std::string *time) {
    std::string name = baseName(path);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    std::vector<std::string> tokens;
    splitString(name, tokens, "-_");
    std::string d = tokens.size() > 0 ? tokens[0] : "";
    std::string h = tokens.size() > 1 ? tokens[1] : "";
    // The later position goes first so the earlier one does not shift: "20240131" becomes
    // "202401.31", then "2024.01.31". Shorter tokens get fewer separators or none.
    if (d.size() > 6) d.insert(6, ".");
    if (d.size() > 4) d.insert(4, ".");
    if (h.size() > 4) h.insert(4, ":");
    if (h.size() > 2) h.insert(2, ":");
    *date = d;
    *time = h;
}

bool isTwoChannels(const std::string &path) {
    for (const char *k : {"N2", "E2", "P2", "A2", "M2"})
        if (path.find(k) != std::string::npos) return true;
    return false;
}

void ListPages::openLast() {
    if (count <= 0) {
        pageNo = 1;
        pageStart = 0;
        return;
    }
    pageNo = pages();
    // With 10 entries rest is 2 and the page starts at 8; with 8 entries rest is 0, so a full page
    // starts at 4.
    int rest = count % kPerPage;
    pageStart = count - (rest ? rest : kPerPage);
}

void ListPages::next() {
    if (count <= 0) return;
    if (pageNo >= pages()) {
        pageStart = 0;
        pageNo = 1;
    } else {
        pageStart += kPerPage;
        // Derived from pageStart, which must stay a multiple of kPerPage: start 8 is page 3.
        pageNo = pageStart / kPerPage + 1;
    }
}

void ListPages::prev() {
    if (count <= 0) return;
    if (pageNo <= 1) {
        openLast();
    } else {
        pageStart -= kPerPage;
        pageNo = pageStart / kPerPage + 1;
    }
}
