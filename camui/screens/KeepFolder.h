// The keep folder ("/mnt/SD0/MYFOLDER") as the player uses it: what it
// holds, a copy into it and the removals that make room. No shell is
// involved: a card name is only ever a file name here.
//
// - A copy reads the source and writes a hidden temporary file in the
//   folder, syncs it, then renames it to the keep name, never over an
//   existing file, and syncs the folder. A failed copy removes its
//   temporary file; one left by a power cut goes at the next keep.
// - Removals unlink regular files by name, never a folder.
//
// Threads: the player's input timer thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

struct KeepListing {
    int64_t usedBytes = 0;  // every entry's size
    std::string firstFile;  // the first entry in byte order ("" when none)
    bool sameTime = false;  // an entry has the time stamp of the file played
};

// Reads the folder (entries in byte order); stat failures are logged by
// their error's name.
KeepListing keepDirLoading(const std::string &folder, const std::string &currentPath);

// The keep name of a recording: its base name with every "_N", "_P", "_E"
// and "_A" made "_M".
std::string keepName(const std::string &path);

// Copies `source` to folder/name; false (logged, nothing left behind) when
// any step fails or folder/name exists.
bool copyIntoKeep(const std::string &source, const std::string &folder, const std::string &name);

// Unlinks folder/name when it is a regular file; false otherwise.
bool removeKeepFile(const std::string &folder, const std::string &name);
// Unlinks every regular file whose name ends in ".avi"; how many went.
int removeKeepRecordings(const std::string &folder);
// Removes temporary files an interrupted copy left.
void removeStaleKeepCopies(const std::string &folder);

// Tests put a fault layer under the copy's writes (null: write(2)).
void setKeepWriteHook(std::function<ssize_t(int fd, const void *buf, size_t n)> hook);
