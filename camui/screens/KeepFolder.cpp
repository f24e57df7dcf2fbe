/*
 * Lists a folder of kept recordings, copies a recording into it and deletes from it. The listing
 * and the bulk removals work on a snapshot of names from entries, so deleting while looping does
 * not disturb the walk. A copy in progress carries the kTempPrefix name, which is how
 * removeStaleKeepCopies recognises a leftover and why removeKeepRecordings passes it by. The only
 * state shared between calls is the write hook, guarded by g_hookMutex.
 */
#include "KeepFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "RecordingList.h"
#include "core/CamLog.h"

namespace {

const char *const kLog = "PlayerCtrl";
const char *const kTempPrefix = ".keep-";

std::mutex g_hookMutex;
std::function<ssize_t(int, const void *, size_t)> g_writeHook;

ssize_t keepWrite(int fd, const void *buf, size_t n) {
    std::function<ssize_t(int, const void *, size_t)> h;
    {
        // The hook is copied under the lock and called outside it, so a slow hook does not block
        // setKeepWriteHook and a hook may replace itself without deadlock.
        std::lock_guard<std::mutex> g(g_hookMutex);
        h = g_writeHook;
    }
    return h ? h(fd, buf, n) : write(fd, buf, n);
}

std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> out;
    struct dirent **names = nullptr;
    int n = scandir(
        folder.c_str(), &names, nullptr,
        [](const struct dirent **a, const struct dirent **b) { return strcmp((*a)->d_name, (*b)->d_name); });
    // A folder that cannot be read gives the same empty list as an empty folder.
    if (n < 0) return out;
    for (int i = 0; i < n; ++i) {
        if (strcmp(names[i]->d_name, ".") != 0 && strcmp(names[i]->d_name, "..") != 0)
            out.push_back(names[i]->d_name);
        // scandir allocates each name and the array separately, so both are freed, including the
        // names that were skipped.
        free(names[i]);
    }
    free(names);
    return out;
}

// A rename or unlink is sure to survive a power cut only once the folder itself is synced. This is
// best effort: a failure is not reported.
void syncFolder(const std::string &folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

void logStatError(int e) {
    switch (e) {
    case ENOENT: CAMLOG(kLog, "error ENOENT\n"); break;
    case EIO: CAMLOG(kLog, "error EIO\n"); break;
    case EACCES: CAMLOG(kLog, "error EACCES\n"); break;
    case ENOTDIR: CAMLOG(kLog, "error ENOTDIR\n"); break;
    case ENAMETOOLONG: CAMLOG(kLog, "error ENAMETOOLONG\n"); break;
    case ELOOP: CAMLOG(kLog, "error ELOOP\n"); break;
    case EOVERFLOW: CAMLOG(kLog, "error EOVERFLOW\n"); break;
    default: CAMLOG(kLog, "error UNKNOWN(%d)\n", e); break;
    }
}

// A short write is continued from where it stopped: if 400000 of 1048576 bytes went out, the next
// call gets the remaining 648576.
bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = keepWrite(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write of 0 bytes sets no errno, so one is set here for the caller's log; returning
            // also keeps the loop from spinning.
            if (w == 0) errno = ENOSPC;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

void setKeepWriteHook(std::function<ssize_t(int, const void *, size_t)> hook) {
    std::lock_guard<std::mutex> g(g_hookMutex);
    g_writeHook = std::move(hook);
}

KeepListing keepDirLoading(const std::string &folder, const std::string &currentPath) {
    KeepListing k;
    time_t current = 0;
    bool currentHasTime = recordingTime(currentPath, &current);
    for (const auto &name : entries(folder)) {
        std::string path = folder + "/" + name;
        struct stat st;
        // An entry whose stat fails is left out of the sum and cannot become firstFile. Hidden
        // entries do count, and their leading '.' sorts ahead of digits and letters.
        if (stat(path.c_str(), &st) != 0) {
            logStatError(errno);
            continue;
        }
        k.usedBytes += int64_t(st.st_size);
        if (k.firstFile.empty()) k.firstFile = name;
        time_t t;
        if (currentHasTime && recordingTime(name, &t) && t == current) k.sameTime = true;
    }
    CAMLOG(kLog, "FIRST: %s . CURRKEEPD: %s", k.firstFile.c_str(), k.sameTime ? "YES" : "NO");
    return k;
}

std::string keepName(const std::string &path) {
    std::string name = baseName(path);
    // Only the letter after the underscore changes, so "a_N_P.avi" becomes "a_M_M.avi". Recordings
    // that differ only in that letter get the same keep name, and copyIntoKeep then refuses the
    // second.
    for (const char *kind : {"_N", "_P", "_E", "_A"})
        for (size_t at = name.find(kind); at != std::string::npos; at = name.find(kind, at + 2)) name[at + 1] = 'M';
    return name;
}

bool copyIntoKeep(const std::string &source, const std::string &folder, const std::string &name) {
    std::string target = folder + "/" + name;
    // The temporary file lies in the target folder because a rename cannot cross file systems.
    std::string temp = folder + "/" + kTempPrefix + "XXXXXX";
    int in = open(source.c_str(), O_RDONLY);
    if (in < 0) {
        CAMLOG(kLog, "keep: %s: %s", source.c_str(), strerror(errno));
        return false;
    }
    // mkstemp replaces the X's in place, so it needs a writable, null-terminated buffer; the real
    // name is read back from it afterwards.
    std::vector<char> tmpl(temp.begin(), temp.end());
    tmpl.push_back('\0');
    int out = mkstemp(tmpl.data());
    if (out < 0) {
        CAMLOG(kLog, "keep: %s: %s", folder.c_str(), strerror(errno));
        close(in);
        return false;
    }
    temp = tmpl.data();
    bool ok = true;
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            CAMLOG(kLog, "keep: read %s: %s", source.c_str(), strerror(errno));
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!writeAll(out, buf.data(), size_t(n))) {
            CAMLOG(kLog, "keep: write %s: %s", temp.c_str(), strerror(errno));
            ok = false;
            break;
        }
    }
    close(in);
    // The data has to be on the card before the rename, or a power cut could leave the keep name
    // on an incomplete file.
    if (ok && fsync(out) != 0) {
        CAMLOG(kLog, "keep: sync %s: %s", temp.c_str(), strerror(errno));
        ok = false;
    }
    // The descriptor is closed in every case, but its error counts only if nothing failed before,
    // so the first cause is the one logged.
    if (close(out) != 0 && ok) {
        CAMLOG(kLog, "keep: close %s: %s", temp.c_str(), strerror(errno));
        ok = false;
    }
    // The keep name is taken only by a whole copy, and never from a file
    // that is there already.
    if (ok) {
        int r = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a link fails on an existing name.
            r = link(temp.c_str(), target.c_str());
        }
        if (r != 0) {
            CAMLOG(kLog, "keep: %s: %s", target.c_str(), strerror(errno));
            ok = false;
        }
    }
    // After a failure this removes the partial copy, after the link it drops the second name, and
    // after a rename there is nothing left under this name.
    unlink(temp.c_str());
    syncFolder(folder);
    return ok;
}

bool removeKeepFile(const std::string &folder, const std::string &name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    std::string path = folder + "/" + name;
    struct stat st;
    // lstat does not follow a symbolic link, so a link is refused here just as a folder is.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        CAMLOG(kLog, "keep: %s is not a file: not removed", path.c_str());
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        CAMLOG(kLog, "keep: remove %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    syncFolder(folder);
    return true;
}

int removeKeepRecordings(const std::string &folder) {
    int removed = 0;
    for (const auto &name : entries(folder)) {
        // The match is case-sensitive, so a name ending in ".AVI" stays.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".avi") != 0 || name[0] == '.') continue;
        std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A file that cannot be removed is logged and not counted, and the loop goes on with the
        // rest.
        if (unlink(path.c_str()) == 0)
            ++removed;
        else
            CAMLOG(kLog, "keep: remove %s: %s", path.c_str(), strerror(errno));
    }
    syncFolder(folder);
    return removed;
}

// Must not run while copyIntoKeep is at work on the same folder, since it would delete that copy's
// temporary file too.
void removeStaleKeepCopies(const std::string &folder) {
    for (const auto &name : entries(folder))
        if (name.compare(0, strlen(kTempPrefix), kTempPrefix) == 0) removeKeepFile(folder, name);
}
