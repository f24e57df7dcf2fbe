/*
 * Flashes the card's images, keeps count of failed runs and clears the set away. flashUpdateSet
 * stops at the first failure and calls countFailedAttempt, whose number lives in a text file on
 * the card and so outlasts a reboot. After a good run the caller uses either removeUpdateSet,
 * which takes the count file along because its name has the set's prefix, or clearFailedAttempts,
 * which drops the count alone.
 */
#include "UpdateSet.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Command.h"
#include "core/CamLog.h"

namespace updui {

namespace {

// Called by nftw. FTW_DEPTH delivers a folder as FTW_DP after its contents, so rmdir finds it
// empty; a non-zero return would end the walk.
int removeEntry(const char *path, const struct stat *, int kind, struct FTW *) {
    int r = kind == FTW_DP ? rmdir(path) : unlink(path);
    if (r != 0) CAMLOG("SysCtrl", "cannot remove %s: %s", path, strerror(errno));
    return 0;  // go on with the rest
}

bool writeWhole(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // "ok" stands last so that fsync and close run even after a short write.
    ok = fsync(fd) == 0 && ok;
    return close(fd) == 0 && ok;
}

int readCount(const std::string &path) {
    char buf[16] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // One byte of the zeroed buffer is held back as the terminator atoi needs. An empty or
    // non-numeric file counts as 0.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    int v = atoi(buf);
    return v < 0 ? 0 : v;
}

}  // namespace

bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

bool flashUpdateSet(const std::string &card) {
    for (const UpdateImage &image : kUpdateImages) {
        std::string file = card + "/" + image.file;
        if (!fileExists(file)) {
            CAMLOG("SysCtrl", "File Error (%s)", file.c_str());
            continue;
        }
        char cmd[128];
        int n = snprintf(cmd, sizeof cmd, "/bin/qmr7720_fwup -f %s/%s -t %s", card.c_str(), image.file, image.type);
        // snprintf returns the length it wanted, so 128 or more means a cut-off command, which is
        // not run and counts as a failure.
        if (n < 0 || static_cast<size_t>(n) >= sizeof cmd || !commandSucceeded(runCommand(cmd))) {
            CAMLOG("SysCtrl", "===================upgrade fail:%s", cmd);
            CAMLOG("SysCtrl", "failed attempts: %d", countFailedAttempt(card));
            return false;
        }
    }
    return true;
}

// With kMaxAttempts at 3, the first two failures store 1 and 2; the third renames the marker,
// deletes the count and returns 0.
int countFailedAttempt(const std::string &card) {
    std::string tries = card + "/" + kTriesFile;
    int count = readCount(tries) + 1;
    if (count >= kMaxAttempts) {
        std::string marker = card + "/" + kMarkerFile;
        std::string failed = card + "/" + kFailedMarkerFile;
        if (rename(marker.c_str(), failed.c_str()) != 0)
            CAMLOG("SysCtrl", "cannot rename %s: %s", marker.c_str(), strerror(errno));
        unlink(tries.c_str());
        sync();
        CAMLOG("SysCtrl", "update failed %d times: %s kept as %s", count, kMarkerFile, kFailedMarkerFile);
        return 0;
    }
    if (!writeWhole(tries, std::to_string(count) + "\n")) CAMLOG("SysCtrl", "cannot write %s", tries.c_str());
    sync();
    return count;
}

// After a first-time success there is no count file, so a failing unlink is ignored.
void clearFailedAttempts(const std::string &card) { unlink((card + "/" + kTriesFile).c_str()); }

bool removeUpdateSet(const std::string &card) {
    DIR *d = opendir(card.c_str());
    if (!d) return false;
    bool ok = true;
    while (dirent *e = readdir(d)) {
        if (strncmp(e->d_name, kSetPrefix, strlen(kSetPrefix)) != 0) continue;
        std::string path = card + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        // FTW_PHYS: links are removed as links, never followed.
        if (S_ISDIR(st.st_mode)) nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        else if (unlink(path.c_str()) != 0) CAMLOG("SysCtrl", "cannot remove %s: %s", path.c_str(), strerror(errno));
        // Looks again instead of using nftw's result, since removeEntry returns 0 even when a
        // removal fails.
        ok = ok && lstat(path.c_str(), &st) != 0;
    }
    closedir(d);
    return ok;
}

bool touchFile(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    return close(fd) == 0;
}

}  // namespace updui
