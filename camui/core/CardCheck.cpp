/*
 * Decides whether the unit can go on with the card in its slot, and formats the card when the user
 * agrees. The probes read the mount table and the raw boot sector, and their result picks a
 * question; a yes leads into a format sequence that does not return. A sequence ends the card log,
 * unmounts the card, runs the formatter as a child process and resets the board, in that order,
 * because the formatter writes the device underneath any mounted file system. Popups, sleeps and
 * resets go through the CardUnit that is handed down from call to call.
 */
#include "CardCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "BaseCtrl.h"
#include "CamLog.h"
#include "Display.h"
#include "Globals.h"
#include "LoggerCtrl.h"
#include "NandRecords.h"
#include "SysFunc.h"
#include "devio.h"
#include "shared/system_msg.h"
#include "shared/read_at.h"

namespace {

constexpr const char *kName = "CardCheck";
constexpr const char *kPartition = "/dev/mmcblk0p1";
constexpr const char *kWholeCard = "/dev/mmcblk0";
constexpr const char *kMounts = "/proc/mounts";
constexpr const char *kFormatter = "/nand1/roadlens/bin/mkfs.ffat";
constexpr const char *kVolumeLabel = "ROADLENS";
constexpr const char *kDebugXml = "/mnt/SD0/SYSTEM/debug.xml";
constexpr const char *kWinFolder = "/mnt/SD0/System Volume Information";
constexpr const char *kWinFile = "/mnt/SD0/System Volume Information/IndexerVolumeGuid";
constexpr unsigned long kFfatStartNotice = 0x80017215;
constexpr int kFormatWaitMs = 5000;
// Linux's longest path, 4096 bytes, less the terminating zero.
constexpr size_t kMaxPath = 4095;

std::string at(const char *boardPath) { return cardRoot() + boardPath; }

bool exists(const char *boardPath) { return access(at(boardPath).c_str(), F_OK) == 0; }

// Little-endian, as FAT stores its numbers: the bytes 00 02 give 0x0200 = 512.
uint16_t u16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const unsigned char *p) {
    // Each byte is widened before its shift: a top byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The partition, else the whole card, read-only; -1 without either.
int openCard() {
    // The caller owns the descriptor and closes it on every path. O_CLOEXEC keeps it out of a
    // formatter or command started meanwhile.
    int fd = open(at(kPartition).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fd = open(at(kWholeCard).c_str(), O_RDONLY | O_CLOEXEC);
    return fd;
}

// Besides refusing odd geometry, this bounds the buffer of fsInfoGood to 4096 bytes and makes it
// at least 512, which its fixed offsets (up to byte 495) rely on.
bool validSectorSize(unsigned bps) { return bps == 512 || bps == 1024 || bps == 2048 || bps == 4096; }

// The formatter's copies of the free count and next-free hint and its two
// signatures: they match only while no other system has written the card.
bool fsInfoGood(int fd, const unsigned char *boot, unsigned bps) {
    std::vector<unsigned char> s(bps, 0);
    // The boot sector holds the FS information's sector number at offset 48: sector 1 with
    // 512-byte sectors is read at byte 512. A sector that cannot be read counts as not good.
    off_t off = static_cast<off_t>(u16(boot + 48)) * bps;
    if (!read_exact_at(fd, s.data(), bps, off)) return false;
    return u32(&s[4]) == u32(&s[488]) && u32(&s[8]) == u32(&s[492]) && memcmp(&s[12], "AXeV", 4) == 0 &&
           memcmp(&s[16], "AXEV", 4) == 0;
}

// Removes a folder and what it holds with system calls; links are removed,
// never followed.
void removeTree(const std::string &path) {
    struct stat st;
    // lstat looks at the link itself, so a link to a folder takes the unlink branch below and its
    // target stays.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(path.c_str())) {
            // The names are gathered and the folder closed before anything is deleted: the listing
            // is not disturbed by the removals, and deep trees do not hold one open folder per
            // level.
            std::vector<std::string> names;
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
            closedir(d);
            for (const auto &n : names) removeTree(path + "/" + n);
        }
        // A failure is logged and the walk goes on, so one entry that stays also leaves its parent
        // folders in place, each with its own log line.
        if (rmdir(path.c_str()) != 0) CAMLOG(kName, "rmdir %s: %s", path.c_str(), strerror(errno));
    } else if (unlink(path.c_str()) != 0) {
        CAMLOG(kName, "unlink %s: %s", path.c_str(), strerror(errno));
    }
}

// A card whose FS information differs may only carry the folder a Windows
// PC leaves on every card it sees; when its index file is the last file of
// the card, the folder goes and the card counts as unchanged.
bool onlyWindowsFolder() {
    if (!exists(kWinFile)) return false;
    std::string last;
    // The walk is in byte order, so a later name takes the place of the index file: with
    // "Track.txt" in the card's root, 'T' sorts after 'S', the paths differ and nothing is
    // removed.
    findLastFile(at(kCardMount), last);
    std::string expected = at(kWinFile);
    CAMLOG(kName, "WIN10:[%s]", expected.c_str());
    CAMLOG(kName, "FIND :[%s]", last.c_str());
    if (last != expected) return false;
    CAMLOG(kName, "Matching");
    CAMLOG(kName, "rm -rf /mnt/SD0/System\\ Volume\\ Information/");
    removeTree(at(kWinFolder));
    sysCommand("/bin/sync");
    return true;
}

// Polls every 10 ms and has no limit of its own: the popup has to end by its timeout or by an
// answer.
void waitPopupClosed(CardUnit &u) {
    while (u.popupPending()) u.sleepMs(10);
}

// Shows a question and waits for the answer; true for yes.
bool ask(CardUnit &u, CardPopup q) {
    u.showPopup(q, 30);
    u.playVoice("sound/024.pcm");
    waitPopupClosed(u);
    u.hidePopup();
    return u.popupYes();
}

// The loop keeps the caller from going on with a card that was just swapped, during the time the
// reset and the reboot need to take effect.
[[noreturn]] void rebootAndBlock(CardUnit &u) {
    u.micomReset();
    sysCommand("/sbin/reboot");
    for (;;) u.sleepMs(1000);
}

// The user refused the card: the unit switches off (the power-off is sent
// once a second until the power goes).
[[noreturn]] void refuseCard(CardUnit &u) {
    u.showPopup(CardPopup::CheckMmc, 15);
    u.sleepMs(15000);
    u.hidePopup();
    u.showPopup(CardPopup::Shutdown, 3, 0);
    waitPopupClosed(u);
    for (;;) {
        u.micomPowerOff();
        u.sleepMs(1000);
    }
}

// Returns only for a good card that is mounted writable. A yes goes to the start-up format, which
// never returns, so refuseCard is reached only on a no.
void cardAnalysisAtStart(CardUnit &u) {
    CardInfo info;
    int r = mmc_alalysis(&info);
    bool ro = mmc_mounted_and_check_readonly(kCardMount, at(kMounts).c_str());
    CAMLOG(kName, "card analysis %d%s (%d MB, sector %d, FAT32 %d)", r, ro ? " read-only" : "", info.capacityMb,
           info.sectorSize, info.fat32);
    if (!ro && r == 1) return;
    // A writable card with result 0 gets the plain format question. Result 2, or a read-only mount
    // whatever the result, gets the damage question.
    CardPopup q = !ro && r == 0 ? CardPopup::FormatQuestion : CardPopup::DamageQuestion;
    if (ask(u, q)) runDiskFormatBootSys(u);
    refuseCard(u);
}

// Returns at once when the time is already over: with a floor of 5000 ms, a formatter that took
// 3200 ms leaves 1800 ms to wait, one that took 7000 ms none.
void waitSince(CardUnit &u, int64_t start, int ms) {
    while (u.nowMs() - start < ms) u.sleepMs(10);
}

// The card log ends before the card goes: nothing may hold a file on it.
void stopCardLog(CardUnit &u) {
    if (!loggerCtrl || !loggerCtrl->isLogging()) return;
    // Asks anew in each of at most six passes, 150 ms apart. After about 900 ms the sequence goes
    // on even if the logger has not ended.
    for (int left = 6; left > 0; --left) {
        loggerCtrl->requestQuit();
        if (loggerCtrl->isQuit()) break;
        u.sleepMs(150);
        CAMLOG(kName, "loggerCtrl Quit Waiting %d", left - 1);
    }
}

void stopRecorder(CardUnit &u) {
    // The pid is copied once, so the waits and the liveness test below speak of the same process
    // even if the global changes meanwhile.
    pid_t pid = recorderPID;
    if (pid <= 0) return;
    u.sendToRecorder(MSG_POWER_OFF_SILENT, 0);
    // Gives the recorder up to five seconds to close its files. It is not killed afterwards; the
    // caller continues with the unmount either way.
    for (int left = 5; left > 0; --left) {
        CAMLOG(kName, "pid = %d", static_cast<int>(pid));
        // Reaps the recorder when it has ended; main's wait may have reaped
        // it already (ECHILD), which ends this one as well.
        int status;
        while (waitpid(pid, &status, WNOHANG) > 0) {
        }
        if (!isProcessAlive(pid)) break;
        u.sleepMs(1000);
        CAMLOG(kName, "recorderPID Waiting %d", left - 1);
    }
}

// The caller chooses a plain or a lazy unmount through `cmd`. Up to six tries, half a second
// apart, and no result: a caller that needs to know asks mmc_mounted() afterwards.
void unmountCard(CardUnit &u, const char *cmd) {
    for (int i = 0; i < 6; ++i) {
        sysCommand(cmd);
        u.sleepMs(500);
        if (!mmc_mounted()) {
            CAMLOG(kName, "MMC Unmount OK");
            return;
        }
    }
}

// The formatter, run without a shell: its standard output comes back line
// by line through a pipe.
class FormatterRun {
public:
    // false (and "Failed to run command") when it cannot be started.
    bool start(const std::vector<std::string> &args) {
        // `out` carries the formatter's output, `status` only the errno of a failed exec. Both are
        // close-on-exec, so a successful exec closes the status pipe and the parent reads end of
        // file there.
        int out[2], status[2];
        if (pipe2(out, O_CLOEXEC) != 0) return failed();
        if (pipe2(status, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return failed();
        }
        // The arguments and the path are built before the fork: in a process with several threads
        // the child may only make async-signal-safe calls until it execs, and allocating memory is
        // not one of them.
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::string path = cardRoot() + args[0];
        pid_ = fork();
        if (pid_ == 0) {
            // The duplicate does not inherit close-on-exec, so standard output survives the exec.
            dup2(out[1], STDOUT_FILENO);
            execv(path.c_str(), argv.data());
            int e = errno;
            (void)!write(status[1], &e, sizeof e);
            // _exit rather than exit: the child holds copies of the parent's stdio buffers, which
            // exit would print a second time.
            _exit(127);
        }
        // The parent has to drop its write ends before it reads. While it held them, neither pipe
        // would ever reach end of file.
        close(out[1]);
        close(status[1]);
        if (pid_ < 0) {
            close(out[0]);
            close(status[0]);
            return failed();
        }
        int e = 0;
        ssize_t n;
        // Blocks until the exec has succeeded (0 bytes read) or failed (the errno is read). A
        // signal only restarts the read.
        do n = read(status[0], &e, sizeof e);
        while (n < 0 && errno == EINTR);
        close(status[0]);
        if (n > 0) {
            // exec failed in the child
            close(out[0]);
            reap();
            errno = e;
            return failed();
        }
        out_ = fdopen(out[0], "r");
        return out_ != nullptr;
    }
    // One output line of up to 255 characters.
    bool readLine(std::string &line) {
        // The newline stays in the line, and a longer line arrives in pieces over several calls.
        char buf[256];
        if (!out_ || !fgets(buf, sizeof buf, out_)) return false;
        line = buf;
        return true;
    }
    void finish() {
        if (out_) fclose(out_);
        out_ = nullptr;
        reap();
    }

private:
    bool failed() {
        printf("Failed to run command\n");
        return false;
    }
    void reap() {
        if (pid_ <= 0) return;
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        // Forgetting the pid makes a second reap harmless and keeps it from waiting on a number
        // the system has given to another process.
        pid_ = -1;
    }
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
};

std::string joined(const std::vector<std::string> &args) {
    std::string s;
    for (const auto &a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Runs the formatter on the card with the area row of `mmcRatio`, then
// waits until `floorMs` have passed since `start`; false when it could not
// be started. The card is kept when its device name is not a card's, or
// when its command line does not fit the board's 128 bytes.
bool runFormatter(CardUnit &u, const std::string &device, int mmcRatio, bool startUp, int64_t start,
                  int floorMs = kFormatWaitMs) {
    if (!isCardDeviceName(device)) {
        CAMLOG(kName, "format refused: the card's device is \"%s\"", device.c_str());
        waitSince(u, start, floorMs);
        // True here means "carry on", not "formatted": the callers go on to mount the card again,
        // where they do so, and to the shutdown picture.
        return true;
    }
    auto args = formatterArgs(device, mmcRatio, startUp);
    char line[128];
    // snprintf returns the length the whole text needs, so 128 or more means it was cut. With
    // /dev/mmcblk0p1 and the shares 50/30/10/5/4/1 the line has 87 characters. The formatter
    // itself gets the separate arguments, not this text.
    int n = snprintf(line, sizeof line, "%s", joined(args).c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
        CAMLOG(kName, "format refused: the command does not fit %zu bytes", sizeof line);
        waitSince(u, start, floorMs);
        return true;
    }
    CAMLOG(kName, "%s", line);
    FormatterRun run;
    if (!run.start(args)) return false;
    bool busy = false;
    // Reading to the end of the output also keeps the formatter from blocking on a full pipe.
    for (std::string line; run.readLine(line);) {
        printf("%s", line.c_str());
        if (line.find("busy") != std::string::npos) busy = true;
    }
    fflush(stdout);
    if (!busy) CAMLOG(kName, "Format Ending...");
    waitSince(u, start, floorMs);
    run.finish();
    return true;
}

void shutdownPicture(CardUnit &u) {
    // The refresh is held while one popup replaces the other, so the screen changes once, at the
    // final lcdRefresh, without showing the page in between.
    setLcdRefreshEnable(false);
    u.hidePopup();
    u.showPopup(CardPopup::Shutdown, 120, 0);
    setLcdRefreshEnable(true);
    lcdRefresh();
}

}  // namespace

std::string &cardRoot() {
    static std::string root;
    return root;
}

const char *cardPopupName(CardPopup p) {
    switch (p) {
    case CardPopup::CheckEmpty: return "popup_check_mmc_empty";
    case CardPopup::InMmc: return "popup_in_mmc";
    case CardPopup::Shutdown: return "popup_shutdown";
    case CardPopup::FormatQuestion: return "show_format_Window";
    case CardPopup::DamageQuestion: return "popup_damage_ffat";
    case CardPopup::CheckMmc: return "popup_check_mmc";
    case CardPopup::StartFormat: return "popup_start_format";
    case CardPopup::MmcData: return "popup_mmc_data";
    case CardPopup::SetFactory: return "popup_set_factory";
    }
    return "?";
}

bool mmc_mounted() {
    FILE *f = fopen(at(kMounts).c_str(), "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        char dev[256], dir[256];
        // The second field is the mount point. It is compared with the board's path, without
        // cardRoot(), because the table's content names board paths. The widths of 255 leave room
        // for the zero in each buffer.
        found = sscanf(line, "%255s %255s", dev, dir) == 2 && strcmp(dir, kCardMount) == 0;
    }
    fclose(f);
    return found;
}

int mmc_manual_mount(CardUnit &u) {
    for (int i = 0; i < 10; ++i) {
        // The test comes before each mount, so an automatic mount is noticed and the command is
        // not run twice. The tenth try is judged by the test after the loop.
        if (mmc_mounted()) return 1;
        if (exists(kPartition))
            sysCommand("/bin/mount /dev/mmcblk0p1 /mnt/SD0");
        else if (exists(kWholeCard))
            sysCommand("/bin/mount /dev/mmcblk0 /mnt/SD0");
        else
            return 0;
        u.sleepMs(1000);
    }
    return mmc_mounted() ? 1 : 0;
}

int mmc_alalysis_format() {
    int fd = openCard();
    if (fd < 0) return 0;
    unsigned char boot[256] = {};
    bool ok = read_exact_at(fd, boot, sizeof boot, 0);
    close(fd);
    // The eight bytes at offset 82 are where a FAT32 boot sector names its type. A card that opens
    // but cannot be read gives 2, not 0, so it still counts as a card in the slot.
    return ok && memcmp(boot + 82, "VEXAFFAT", 8) == 0 ? 1 : 2;
}

// Works from cheap to costly: type name, sector size, FS information, then geometry. `info` is
// written only for result 1; otherwise the caller's values stay as they were.
int mmc_alalysis(CardInfo *info) {
    int fd = openCard();
    if (fd < 0) return 0;
    unsigned char boot[256] = {};
    if (!read_exact_at(fd, boot, sizeof boot, 0) || memcmp(boot + 82, "VEXATOPZ", 8) != 0) {
        close(fd);
        return 0;
    }
    // The sector size comes from the card: checked before it sizes a read.
    unsigned bps = u16(boot + 11);
    if (!validSectorSize(bps)) {
        close(fd);
        return 0;
    }
    // With the debug file on the card the FS information is not looked at, so a card changed on a
    // PC passes. Otherwise onlyWindowsFolder, which deletes, runs only after fsInfoGood has
    // failed.
    if (exists(kDebugXml)) {
        CAMLOG(kName, "RLX700 Debug Enable");
    } else if (!fsInfoGood(fd, boot, bps) && !onlyWindowsFolder()) {
        close(fd);
        return 2;
    }
    close(fd);

    int64_t spc = boot[13];
    // Clusters have to be 64 KiB: 128 sectors of 512 bytes give 65536 / 1024 = 64. A cluster size
    // of zero fails here too, which keeps the division by `spc` below from dividing by zero.
    if (spc * bps / 1024 != 64) return 0;
    int64_t reserved = u16(boot + 14), fats = boot[16], rootEntries = u16(boot + 17);
    // FAT has a 16-bit and a 32-bit field for the total and for the table size; the short one
    // counts unless it is zero.
    int64_t total = u16(boot + 19) ? u16(boot + 19) : u32(boot + 32);
    int64_t fatSize = u16(boot + 22) ? u16(boot + 22) : u32(boot + 36);
    // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes, and no
    // entries give 0.
    int64_t rootSectors = (rootEntries * 32 + bps - 1) / bps;
    // Signed 64-bit, so a nonsensical boot sector gives a negative count, hence no clusters and
    // result 0. Example with 512-byte sectors: 8194032 total, 32 reserved and two tables of 1000
    // leave 8192000 sectors, or 64000 clusters of 128, which is 4000 MB and fat32 0.
    int64_t data = total - reserved - rootSectors - fatSize * fats;
    int64_t clusters = data > 0 ? data / spc : 0;
    uint64_t capacity = static_cast<uint64_t>(clusters) * static_cast<uint64_t>(spc) * bps;
    if (capacity == 0) return 0;
    if (info) {
        info->fat32 = clusters > 65523 ? 1 : 0;
        info->sectorSize = static_cast<int>(bps);
        info->capacityMb = static_cast<uint16_t>(capacity >> 20);
        info->capacity = capacity;
    }
    return 1;
}

bool findLastFile(const std::string &dir, std::string &last) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
        printf("Cannot open directory '%s': %s\n", dir.c_str(), strerror(errno));
        // A folder that cannot be opened is passed over like an empty one: `last` keeps its value
        // and the walk goes on. False is kept for paths that grew too long.
        return true;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    if (closedir(d) != 0) printf("Could not close '%s': %s\n", dir.c_str(), strerror(errno));
    // readdir has no defined order; sorting makes the result depend on the names alone.
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        std::string path = dir + "/" + n;
        if (path.size() > kMaxPath) {
            printf("Path length has got too long.\n");
            return false;
        }
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // A folder without files leaves `last` alone, so the result is a file even when an
            // empty folder sorts last. With "A/z.txt" and "B.txt" it is "B.txt".
            if (!findLastFile(path, last)) return false;
        } else {
            last = path;
        }
    }
    return true;
}

std::string areaShares(int mmcRatio, bool startUp) {
    // The three shares of every row add up to 90, and the fixed 5, 4 and 1 fill them to 100. A
    // changed row has to keep that sum. Ratio 3 gives "20/60/10/5/4/1", at start "20/10/60/5/4/1".
    static const int kRows[6][3] = {{50, 30, 10}, {40, 40, 10}, {50, 20, 20}, {20, 60, 10}, {30, 40, 20}, {50, 10, 30}};
    const int *r = kRows[mmcRatio >= 0 && mmcRatio <= 4 ? mmcRatio : 5];
    char buf[32];
    snprintf(buf, sizeof buf, "%d/%d/%d/5/4/1", r[0], startUp ? r[2] : r[1], startUp ? r[1] : r[2]);
    return buf;
}

std::vector<std::string> formatterArgs(const std::string &device, int mmcRatio, bool startUp) {
    // The first entry is also the program FormatterRun executes, with cardRoot() put in front.
    return {kFormatter, "-n", kVolumeLabel, "-F", "32", "-s", "128", device, "-P", areaShares(mmcRatio, startUp)};
}

bool isCardDeviceName(const std::string &d) {
    const std::string prefix = "/dev/mmcblk";
    if (d.compare(0, prefix.size(), prefix) != 0) return false;
    size_t i = prefix.size();
    // Steps over a run of digits and tells whether there was at least one.
    auto digits = [&] {
        size_t from = i;
        while (i < d.size() && d[i] >= '0' && d[i] <= '9') ++i;
        return i > from;
    };
    if (!digits()) return false;
    if (i == d.size()) return true;
    // "/dev/mmcblk0p1" passes; "/dev/mmcblk0p", "/dev/mmcblk0boot0" and the empty name of an
    // unknown device do not.
    if (d[i++] != 'p') return false;
    return digits() && i == d.size();
}

// Has to run while the card is still mounted; the copy in /tmp outlives the unmount and the
// format.
void backupSystemFolder() {
    sysCommand("/bin/cp -a /mnt/SD0/SYSTEM /tmp\n");
    sysCommand("/bin/sync\n");
}

void restoreSystemFolder() {
    if (!exists("/tmp/SYSTEM")) return;
    sysCommand("/bin/cp -a /tmp/SYSTEM /mnt/SD0/\n");
    sysCommand("/bin/sync\n");
}

void ffatStartNotice() {
    int fd = open(at(kCardMount).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (devio_ioctl(fd, kFfatStartNotice, nullptr) != 0)
        CAMLOG(kName, "start notice to the card driver: %s", strerror(errno));
    close(fd);
}

void checkMemoryCardBootSys(CardUnit &u) {
    if (mmc_mounted() || mmc_alalysis_format() == 2) {
        cardAnalysisAtStart(u);
        return;
    }
    CAMLOG(kName, "no card in the slot");
    // No way leads out of this loop but a reset, a reboot or the power going. One round is three
    // prompts 5 s apart, as long as the popup's 15 s. A card put in meanwhile causes a reboot, so
    // it gets the full check at the next start.
    for (;;) {
        u.showPopup(CardPopup::CheckEmpty, 15);
        for (int i = 0; i < 3; ++i) {
            if (mmc_mounted()) {
                u.showPopup(CardPopup::InMmc, 3);
                waitPopupClosed(u);
                u.hidePopup();
                rebootAndBlock(u);
            }
            if (mmc_alalysis_format() == 2) rebootAndBlock(u);
            u.playVoice("sound/009.pcm");
            u.sleepMs(5000);
        }
        waitPopupClosed(u);
        u.showPopup(CardPopup::Shutdown, 3, 0);
        waitPopupClosed(u);
        if (mmc_mounted())
            u.micomReset();
        else
            u.micomPowerOff();
    }
}

void runDiskFormat(CardUnit &u) {
    char dev[32] = "";
    // The device is looked up before the unmount, which takes its line out of the mount table. An
    // empty name makes runFormatter refuse.
    if (!BaseCtrl::getMmcDevice(dev, sizeof dev, at(kMounts).c_str())) dev[0] = '\0';
    powerDownStarted = 1;  // main must not reboot when the recorder ends
    stopCardLog(u);
    u.showPopup(CardPopup::StartFormat, 10);
    u.showLoading(100);
    backupSystemFolder();
    // The floor counts from here, so the time for stopping the recorder and unmounting is part of
    // the 5000 ms.
    int64_t start = u.nowMs();
    stopRecorder(u);
    unmountCard(u, "/bin/umount -l /mnt/SD0");
    u.playVoice("sound/008.pcm");
    if (runFormatter(u, dev, getTinyStorage()->mmc_ratio, false, start)) {
        // The fresh card is mounted just long enough to copy SYSTEM back, then unmounted so the
        // copy is written out before the reset.
        if (mmc_manual_mount(u)) {
            restoreSystemFolder();
            sysCommand("/bin/sync\n");
            sysCommand("/bin/umount -l /mnt/SD0\n");
            u.sleepMs(1000);
        }
        waitSince(u, start, kFormatWaitMs);
        shutdownPicture(u);
    }
    // Reset and reboot alternate until one of them takes effect.
    for (bool first = true;; first = false) {
        u.sleepMs(first ? 2000 : 1000);
        u.micomReset();
        u.sleepMs(1000);
        sysCommand("/sbin/reboot");
    }
}

const PageFormat kMemoryPageFormat = {CardPopup::StartFormat, 10, false, "sound/008.pcm", 5000, false, 0};
// No voice, at least 8000 ms from the recorder's stop and another 2000 ms before the first reset:
// the notice stands for 10 s or more.
const PageFormat kFactoryResetFormat = {CardPopup::SetFactory, 120, true, nullptr, 8000, true, 2000};

void runPageFormat(int mmcRatio, const PageFormat &f, CardUnit &u) {
    char dev[32] = "";
    // The name is checked before anything is stopped, while the mount table still lists the card.
    bool haveDevice = BaseCtrl::getMmcDevice(dev, sizeof dev, at(kMounts).c_str()) && isCardDeviceName(dev);
    powerDownStarted = 1;  // main must not reboot when the recorder ends
    stopCardLog(u);
    u.showPopup(f.notice, f.noticeSeconds);
    u.showLoading(100);
    if (f.resetTinyStorage)
        resetTinyStorage();
    else
        sysInfoToTinyStorage();
    backupSystemFolder();
    int64_t start = u.nowMs();
    stopRecorder(u);
    unmountCard(u, "/bin/umount /mnt/SD0");
    // The plain unmount fails while a file is open; the lazy one detaches the folder all the same.
    if (mmc_mounted()) sysCommand("/bin/umount -l /mnt/SD0");
    if (f.voice) u.playVoice(f.voice);
    // A card that is still mounted would be written over by its old file
    // system; without its device another one could be formatted. Either
    // way nothing is formatted and the board is reset.
    bool formatted = false;
    if (!haveDevice)
        CAMLOG(kName, "no card device on /mnt/SD0: nothing is formatted");
    else if (mmc_mounted())
        CAMLOG(kName, "the card is still mounted: nothing is formatted");
    else
        formatted = runFormatter(u, dev, mmcRatio, false, start, f.floorMs);
    if (formatted && mmc_manual_mount(u)) {
        restoreSystemFolder();
        sysCommand("/bin/sync\n");
        sysCommand("/bin/umount /mnt/SD0\n");
        u.sleepMs(1000);
    }
    // Holds the floor also on the paths where no formatter ran.
    waitSince(u, start, f.floorMs);
    if (f.replacePicture) {
        u.setPopupImage("share/images/popup/popup_shutdown.png");
        setLcdRefreshEnable(true);
        lcdRefresh();
    } else {
        shutdownPicture(u);
    }
    if (f.firstResetWaitMs) u.sleepMs(f.firstResetWaitMs);
    for (;;) {
        u.micomReset();
        u.sleepMs(1000);
        sysCommand("/sbin/reboot");
        u.sleepMs(1000);
    }
}

void runDiskFormatBootSys(CardUnit &u) {
    // The card may not be mounted at start, so the device is chosen by which node exists, not from
    // the mount table. Nothing is saved from SYSTEM here.
    std::string dev = exists(kPartition) ? kPartition : kWholeCard;
    stopCardLog(u);
    u.showPopup(CardPopup::StartFormat, 10);
    u.showLoading(100);
    int64_t start = u.nowMs();
    unmountCard(u, "/bin/umount /mnt/SD0");
    u.playVoice("sound/008.pcm");
    if (runFormatter(u, dev, getTinyStorage()->mmc_ratio, true, start)) {
        waitSince(u, start, kFormatWaitMs);
        shutdownPicture(u);
    }
    for (;;) {
        u.micomReset();
        u.sleepMs(1000);
        sysCommand("/sbin/reboot");
        u.sleepMs(1000);
    }
}

void cardDataQuestion(CardUnit &u) {
    u.showPopup(CardPopup::MmcData, 30);
    waitPopupClosed(u);
    u.hidePopup();
    // runDiskFormat does not return, so coming back from here means the answer was not yes.
    if (u.popupYes()) runDiskFormat(u);
}
