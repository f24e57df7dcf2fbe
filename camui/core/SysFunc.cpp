/*
 * Gives the rest of the program its access to shell commands, child programs, shared memory,
 * device attributes and /proc. sysCommand goes through the shell and runProgram starts a program
 * directly, but both look at one hook first: while setSysCommandHook has a function installed,
 * they hand it the command line and start nothing. readSysFile is the base of the yes-or-no probes
 * for GPS, navigation and the rear camera. Failures come back as plain values such as -1, 0, false
 * or null, so callers have to check or be content with the default.
 */
#include "SysFunc.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CamLog.h"
#include "devio.h"
#include "shared/ffat.h"

namespace {

// Guards g_hook and is held while the hook runs. The mutex isn't recursive, so a hook must not
// call sysCommand, runProgram or setSysCommandHook itself.
std::mutex g_hookMutex;
std::function<int(const std::string &)> g_hook;

// The shared records are the board's programs' own (camui and the recorder
// run as one user).
constexpr int kShmMode = 0600;

bool readsAsOne(const std::string &path) {
    char buf[16];
    if (readSysFile(path.c_str(), buf, sizeof buf) != 0) return false;
    // An unreadable file counts as no. "1" with a line end gives true, while "10" gives false
    // because the whole number is compared.
    return atoi(buf) == 1;
}

}  // namespace

int sysCommand(const char *cmd) {
    {
        std::lock_guard<std::mutex> g(g_hookMutex);
        if (g_hook) return g_hook(cmd);
    }
    // Runs after the lock is released, so a slow command doesn't hold up other threads.
    return system(cmd);
}

void setSysCommandHook(std::function<int(const std::string &)> hook) {
    std::lock_guard<std::mutex> g(g_hookMutex);
    g_hook = std::move(hook);
}

int runProgram(const std::vector<std::string> &argv) {
    if (argv.empty()) return -1;
    {
        std::lock_guard<std::mutex> g(g_hookMutex);
        if (g_hook) {
            std::string line;
            // The words are joined by single spaces without quoting, so the hook can't tell an
            // argument that contains a space from two arguments.
            for (const auto &a : argv) line += (line.empty() ? "" : " ") + a;
            return g_hook(line);
        }
    }
    // Built before fork, so the child needs no memory allocation before exec. The pointers refer
    // to argv's own strings, and exec needs the null at the end.
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        CAMLOG("SysFunc", "%s: fork: %s", argv[0].c_str(), strerror(errno));
        return -1;
    }
    if (pid == 0) {
        // A bare name is looked up on PATH.
        if (argv[0].find('/') == std::string::npos)
            execvp(args[0], args.data());
        else
            execv(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise be run or written twice. 127 is the shell's code for a command that wasn't
        // found, and the parent looks for it below.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A program killed by a signal has no exit code and gives -1, the same as a failed fork.
    if (!WIFEXITED(status)) return -1;
    int rc = WEXITSTATUS(status);
    if (rc == 127) CAMLOG("SysFunc", "%s could not be started", argv[0].c_str());
    return rc;
}

void setSpeakerVolume(int level) {
    static const int kVolume[] = {0, 17, 19, 22, 25};
    // An unknown level leaves the mixer as it is and also protects the table index.
    if (level < 0 || level > 4) return;
    auto cset = [](const char *numid, int value) {
        runProgram({"/usr/bin/amixer", "-q", "cset", std::string("numid=") + numid, std::to_string(value)});
    };
    // Level 3 sets control 17 to 22 and controls 28 and 29 to 1; level 0 sets all three to 0.
    cset("17", kVolume[level]);
    cset("28", level == 0 ? 0 : 1);
    cset("29", level == 0 ? 0 : 1);
}

void *get_shm(int key, size_t size) {
    int id = shmget(key, size, IPC_CREAT | kShmMode);
    if (id < 0) {
        CAMLOG("SysFunc", "shmget Error");
        return nullptr;
    }
    void *p = shmat(id, nullptr, 0);
    // shmat reports failure as -1 cast to a pointer, not as null.
    if (p == reinterpret_cast<void *>(-1)) {
        CAMLOG("SysFunc", "shmat Error");
        return nullptr;
    }
    // Clears the segment even if it already existed, so this has to run before another program
    // stores data there. SysCtrl makes its calls before it starts the recorder.
    memset(p, 0, size);
    return p;
}

int readSysFile(const char *path, char *buf, size_t size) {
    if (size == 0) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Error opening %s: %s\n", path, strerror(errno));
        return -1;
    }
    ssize_t n;
    do {
        // One byte is kept back for the terminator, so longer content is cut off. An empty file
        // gives an empty string and still returns 0.
        n = read(fd, buf, size - 1);
    } while (n < 0 && errno == EINTR);
    // Saved because close may change errno before the message is printed.
    int err = errno;
    close(fd);
    if (n < 0) {
        // (the board's own wording for a failed read)
        printf("Error writing to %s: %s\n", path, strerror(err));
        return -1;
    }
    buf[n] = 0;
    return 0;
}

bool isGpsDetected() { return readsAsOne(std::string(kReportDir) + "/gpsdec"); }
bool isNaviDetected() { return readsAsOne(std::string(kReportDir) + "/navidec"); }
bool isRearCameraPresent() { return readsAsOne(std::string(kRearChipDir) + "/check"); }

bool isProcessAlive(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    // A child that has ended but hasn't been waited for still has its /proc entry, so it counts as
    // alive.
    return access(path, F_OK) == 0;
}

off_t getFileSize(const char *path) {
    struct stat st;
    // A missing file gives 0, the same as an empty one.
    return stat(path, &st) == 0 ? st.st_size : 0;
}

time_t getSysinfoMTime() {
    const char *path = "/mnt/SD0/SYSTEM/sysenv.cfg";
    struct stat st;
    if (stat(path, &st) != 0) {
        CAMLOG("SysFunc", "ERROR : %s: %s", path, strerror(errno));
        return 0;
    }
    return st.st_mtime;
}

bool compareFileName(const std::string &a, const std::string &b) {
    auto base = [](const std::string &p) {
        size_t s = p.rfind('/');
        return s == std::string::npos ? p : p.substr(s + 1);
    };
    // Folders play no part in the order: "b/001" sorts before "a/002".
    return strcmp(base(a).c_str(), base(b).c_str()) < 0;
}

void splitString(const std::string &text, std::vector<std::string> &out, const std::string &separators) {
    size_t i = 0;
    while (i < text.size()) {
        // Runs of separators count as one and give no empty parts: "a,,b," yields "a" and "b".
        // Parts are added to out without clearing it.
        size_t start = text.find_first_not_of(separators, i);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        i = end;
    }
}

int readMemoryUsage(int *rss, int *size) {
    *rss = *size = 0;
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[128];
    bool gotRss = false, gotSize = false;
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "VmSize: %d kB", size) == 1) gotSize = true;
        if (sscanf(line, "VmRSS: %d kB", rss) == 1) gotRss = true;
    }
    fclose(f);
    // Both values are needed; if one is missing, the other is set back to 0 too.
    if (gotRss && gotSize) return 1;
    *rss = *size = 0;
    return 0;
}

int getMemTotal() {
    FILE *f = fopen("/proc/meminfo", "r");
    if (!f) return 1;
    char line[128];
    // The result is never below 1, because printMemoryUsage divides by it. With 5120 KB resident
    // out of 102400 it prints 5.0%.
    int total = 1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "MemTotal: %d", &total) == 1) break;
    fclose(f);
    return total > 0 ? total : 1;
}

void printMemoryUsage() {
    int rss = 0, size = 0;
    readMemoryUsage(&rss, &size);
    printf("VIRT : %8d KByte  RSS: %8d KByte %%MEM : %3.1f%%\n", size, rss, 100.0 * rss / getMemTotal());
}

void frontSensorPowerDown(int flag) {
    // Only 0 acts; any other flag leaves the sensor alone.
    if (flag != 0) return;
    char cmd[128];
    snprintf(cmd, sizeof cmd, "/bin/echo 2 > %s/powerdown", kFrontSensorDir);
    sysCommand(cmd);
}

int clearRearCameraDisable() {
    char cmd[128];
    snprintf(cmd, sizeof cmd, "/bin/echo 0 > %s/disable", kRearChipDir);
    sysCommand(cmd);
    return 0;
}

void run_reboot_cmd() {
    sysCommand("/sbin/reboot");
    // The reboot command can return before the system goes down, so the caller is held here.
    for (;;) pause();
}

bool mmc_mounted_and_check_readonly(const char *mountPoint, const char *mounts) {
    FILE *f = fopen(mounts, "r");
    if (!f) return false;
    char line[512];
    bool ro = false;
    while (fgets(line, sizeof line, f)) {
        char dev[128], dir[256], type[64], opts[256];
        // Each width is one less than its buffer, which leaves room for the terminator. Lines for
        // other mount points are skipped.
        if (sscanf(line, "%127s %255s %63s %255s", dev, dir, type, opts) != 4 || strcmp(dir, mountPoint) != 0)
            continue;
        std::vector<std::string> words;
        splitString(opts, words, ",");
        bool thisRo = false;
        // Whole words are compared, so an option such as "errors=remount-ro" doesn't count as
        // read-only.
        for (const auto &w : words) thisRo = thisRo || w == "ro";
        printf("[%s] mnt_opts: %s\n", thisRo ? "RO" : "RW", opts);
        // One read-only entry for the mount point is enough. A mount table that can't be opened
        // gives false, the same as a writable card.
        ro = ro || thisRo;
    }
    fclose(f);
    return ro;
}

long readKeepAreaClusters(const char *mountPoint) {
    int fd = devio_open(mountPoint, O_RDONLY);
    if (fd < 0) {
        CAMLOG("SysFunc", "keep area: %s: %s", mountPoint, strerror(errno));
        return 0;
    }
    FfatAreaTable table{};
    long clusters = 0;
    if (devio_ioctl(fd, FFAT_IOC_GET_PARTS, &table) < 0) {
        CAMLOG("SysFunc", "keep area: no area table: %s", strerror(errno));
    } else {
        const FfatArea &kep = table.area[FFAT_PART_KEP];
        // The end is exclusive: start 1000 and end 5000 give 4000 clusters. An empty or reversed
        // range gives 0, as does a failed open or request.
        clusters = kep.end > kep.start ? long(kep.end - kep.start) : 0;
        CAMLOG("SysFunc", "keep area: %ld clusters", clusters);
    }
    devio_close(fd);
    return clusters;
}
