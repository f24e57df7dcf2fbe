// The card checks: the analysis of real FAT32 images (mkfs.fat from
// dosfstools, foreign writes with mtools, the expected geometry from
// fsck.fat and minfo), the formatter's rows and device names, and the start-up
// check and both format sequences against a recording unit.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>
#include <vector>

#include "camui_test.h"
#include "core/CardCheck.h"
#include "core/Globals.h"
#include "core/NandRecords.h"
#include "core/SysFunc.h"
#include "devio.h"
#include "shared/system_msg.h"

using namespace camtest;

namespace {

// A scratch board: /dev/mmcblk0p1 (an image), /mnt/SD0 (its mounted view),
// /proc/mounts, /tmp.
struct CardBoard {
    // Must stay the first member: image and mnt are built from it, and members are initialised in
    // the order of their declaration.
    ScratchDir dir;
    std::string image = dir / "dev/mmcblk0p1";
    std::string mnt = dir / "mnt/SD0";

    CardBoard() {
        // mkdir makes one level at a time, so each parent stands before its children in this list.
        for (const char *d : {"dev", "mnt", "mnt/SD0", "proc", "tmp", "nand1", "nand1/roadlens", "nand1/roadlens/bin"})
            mkdir((dir / d).c_str(), 0755);
        // From here on the card code looks for /dev, /proc, /mnt and the rest below the scratch
        // folder.
        cardRoot() = dir.path;
        setMounted(true);
    }
    // The root and the command hook are global. Both are put back here, or the next test would run
    // against a deleted folder and a hook whose captured objects are gone.
    ~CardBoard() {
        cardRoot().clear();
        setSysCommandHook(nullptr);
    }
    // Rewrites the whole mount table, so there is at most one card line however often it is
    // called. The proc line stays in both states, which means an unmounted card is a table without
    // the card and not an empty file.
    void setMounted(bool on, const char *opts = "rw,relatime") {
        writeFile(dir / "proc/mounts", std::string("proc /proc proc rw 0 0\n") +
                                           (on ? std::string("/dev/mmcblk0p1 /mnt/SD0 vfat ") + opts + " 0 0\n" : ""));
    }
    // mkfs.fat's FAT32 layout on a sparse image of about 5 GB (FAT32 with
    // 64 KiB clusters needs more than 65523 clusters).
    void makeImage(int sectorsPerCluster = 128) {
        // The size counts blocks of 1 KiB: 5000000 of them are 5120000000 bytes, or 78125 clusters
        // of 64 KiB before the FATs are taken off, which is above the 65523 limit. With -C the
        // formatter creates the image itself, so call this once per board.
        std::string out = run("/usr/sbin/mkfs.fat -F 32 -s " + std::to_string(sectorsPerCluster) + " -S 512 -C '" +
                              image + "' 5000000 2>&1");
        ASSERT_EQ(access(image.c_str(), F_OK), 0) << out;
    }
    // Overwrites bytes in place; without O_TRUNC the rest of the image and its size stay as they
    // are. A failed assertion leaves only this helper, and the calling test goes on.
    void patch(off_t off, const void *bytes, size_t n) {
        int fd = open(image.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes, n, off), static_cast<ssize_t>(n));
        close(fd);
    }
    uint32_t read32(off_t off) {
        uint32_t v = 0;
        int fd = open(image.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, &v, 4, off), 4);
        close(fd);
        return v;
    }
    // What the area formatter leaves: its label and the copies of the free
    // count and next-free hint with its signatures in the FS information.
    void formatterMarks(const char *label = "VEXATOPZ") {
        // Exactly 8 bytes are written, without a terminating zero, so a label must have at least 8
        // characters.
        patch(82, label, 8);
        off_t fsinfo = 512;  // sector 1 of mkfs.fat's layout
        // The live values are at bytes 488 and 492 of the sector, here 1000 and 1004 of the image.
        // They are copied to 516 and 520, and the two signatures go to 524 and 528. A later write
        // by a FAT driver changes the live values but not the copies, and that difference is what
        // gives a card away as written elsewhere.
        uint32_t freeCount = read32(fsinfo + 488), nextFree = read32(fsinfo + 492);
        patch(fsinfo + 4, &freeCount, 4);
        patch(fsinfo + 8, &nextFree, 4);
        patch(fsinfo + 12, "AXeV", 4);
        patch(fsinfo + 16, "AXEV", 4);
    }
    std::string mtools(const std::string &args) { return run("MTOOLS_SKIP_CHECK=1 " + args + " 2>&1"); }
    // Another system writes a file (a real FAT driver: the free count and
    // the hint change); the mounted view gets it as well.
    void foreignWrite(const std::string &path) {
        std::string src = dir / "payload";
        writeFile(src, "written elsewhere\n");
        std::string folder = path.substr(0, path.rfind('/'));
        if (!folder.empty()) {
            // The -D options answer mtools' question about a name that exists already: s skips a
            // folder made by an earlier call, and o below overwrites a file. Two files in one
            // folder therefore need no prompt.
            mtools("/usr/bin/mmd -D s -i '" + image + "' '::/" + folder + "'");
            run("mkdir -p '" + mnt + "/" + folder + "'");
        }
        mtools("/usr/bin/mcopy -D o -i '" + image + "' '" + src + "' '::/" + path + "'");
        writeFile(mnt + "/" + path, "written elsewhere\n");
    }
};

// One row of the image table. An expected result of 1 is a card accepted as the unit's own, 2 one
// that another system has written to, and 0 one that does not count as the area formatter's.
struct Analysis {
    const char *name;
    int sectorsPerCluster;
    std::vector<std::string> foreign;  // files written by another system
    bool debugXml;
    int bytesPerSector;  // patched over the boot sector's (-1: mkfs.fat's 512 kept)
    int expected;
    bool windowsFolderGone;
};

// Builds a new image per row, marks it, lets mtools change it and compares the analysis with the
// row. Accepted cards are then measured a second time by fsck.fat and minfo, so the expected
// geometry does not come from the code under test.
TEST(CardAnalysis, RealImages) {
    const Analysis cases[] = {
        {"fresh", 128, {}, false, -1, 1, false},
        {"foreign file", 128, {"PHOTO.JPG"}, false, -1, 2, false},
        {"windows index last", 128, {"System Volume Information/IndexerVolumeGuid"}, false, -1, 1, true},
        {"another file last",
         128,
         {"System Volume Information/IndexerVolumeGuid", "System Volume Information/WPSettings.dat"},
         false, -1, 2, false},
        {"debug.xml skips the copies", 128, {"PHOTO.JPG"}, true, -1, 1, false},
        {"32 KiB clusters", 64, {}, false, -1, 0, false},
        {"sector size 0", 128, {}, false, 0, 0, false},
        {"sector size 256", 128, {}, false, 256, 0, false},
        {"sector size 65535", 128, {}, false, 65535, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CardBoard b;
        b.makeImage(c.sectorsPerCluster);
        // Has to come before the foreign writes. Marks made afterwards would copy the changed free
        // count and hint, and the foreign file would go unnoticed.
        b.formatterMarks();
        // The unit's own folders come first in byte order.
        mkdir((b.mnt + "/SYSTEM").c_str(), 0755);
        // Upper case sorts first: SYSTEM comes before System Volume Information because Y is 0x59
        // and y is 0x79. The Windows index file can therefore be the last file of the walk
        // although the unit's settings are there too.
        writeFile(b.mnt + "/SYSTEM/sysenv.cfg", "settings");
        if (c.debugXml) writeFile(b.mnt + "/SYSTEM/debug.xml", "<debug/>");
        for (const auto &f : c.foreign) b.foreignWrite(f);
        // Patched last, since mtools has to read a valid boot sector for the writes above. Zero is
        // one of the tested sector sizes, which is why -1 and not 0 means that nothing is patched.
        if (c.bytesPerSector >= 0) {
            uint16_t bps = static_cast<uint16_t>(c.bytesPerSector);
            b.patch(11, &bps, 2);
        }
        CardInfo info;
        testing::internal::CaptureStderr();
        int r = mmc_alalysis(&info);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.expected) << log;
        bool gone = access((b.mnt + "/System Volume Information").c_str(), F_OK) != 0;
        // Looked at just for rows that put the Windows folder on the card; in the others it is
        // missing from the start and its absence would prove nothing. With IndexerVolumeGuid last
        // the folder is removed and the card accepted, while WPSettings.dat sorts behind it, so
        // that row keeps the folder and gives 2.
        if (!c.foreign.empty() && c.foreign[0].rfind("System", 0) == 0) {
            EXPECT_EQ(gone, c.windowsFolderGone);
        }
        if (c.windowsFolderGone) {
            EXPECT_NE(log.find("Matching"), std::string::npos);
            // The log shows the board's own path with its spaces escaped, while the folder that
            // disappears is the one in the scratch view.
            EXPECT_NE(log.find("rm -rf /mnt/SD0/System\\ Volume\\ Information/"), std::string::npos);
        }
        if (c.debugXml) {
            EXPECT_NE(log.find("RLX700 Debug Enable"), std::string::npos);
        }
        // The geometry is compared for accepted cards alone.
        if (r != 1) continue;
        // The outside view of the same image.
        std::smatch m;
        std::string fsck = run("/usr/sbin/fsck.fat -v -n '" + b.image + "' 2>&1");
        ASSERT_TRUE(std::regex_search(fsck, m, std::regex("(\\d+) data clusters \\((\\d+) bytes\\)"))) << fsck;
        uint64_t clusters = std::stoull(m[1]), bytes = std::stoull(m[2]);
        std::string minfo = b.mtools("/usr/bin/minfo -i '" + b.image + "'");
        ASSERT_TRUE(std::regex_search(minfo, m, std::regex("sector size: (\\d+) bytes"))) << minfo;
        EXPECT_EQ(info.sectorSize, std::stoi(m[1]));
        EXPECT_EQ(info.capacity, bytes);  // above 4 GiB
        // The size in MiB keeps its low 16 bits. The image here has somewhat under 4883 MiB and
        // fits, but a card of 65536 MiB would give 0, so capacity is the field to use for large
        // cards.
        EXPECT_EQ(info.capacityMb, static_cast<int>(static_cast<uint16_t>(bytes >> 20)));
        EXPECT_EQ(info.fat32, clusters > 65523 ? 1 : 0);
        // Pins the value itself. If the image ever became too small for FAT32, the comparison
        // above would still pass with 0 on both sides.
        EXPECT_EQ(info.fat32, 1);
    }
}

// One board goes through the states in turn, and each step builds on the image the last one left.
// The two functions answer differently: the probe gives 2 for any FAT32 card without the VEXAFFAT
// label, while the full analysis still gives 0 for a plain one.
TEST(CardAnalysis, FormatProbeAndDevices) {
    CardBoard b;
    EXPECT_EQ(mmc_alalysis_format(), 0);  // no card device
    EXPECT_EQ(mmc_alalysis(), 0);
    b.makeImage();
    EXPECT_EQ(mmc_alalysis_format(), 2);  // a plain FAT32 card
    EXPECT_EQ(mmc_alalysis(), 0);         // not the area formatter's
    b.formatterMarks("VEXAFFAT");
    EXPECT_EQ(mmc_alalysis_format(), 1);
    // Without a partition the whole card is read.
    ASSERT_EQ(rename(b.image.c_str(), (b.dir / "dev/mmcblk0").c_str()), 0);
    // patch and read32 open the image by this path, so it has to follow the rename before the
    // marks are written again.
    b.image = b.dir / "dev/mmcblk0";
    EXPECT_EQ(mmc_alalysis_format(), 1);
    b.formatterMarks("VEXATOPZ");
    EXPECT_EQ(mmc_alalysis_format(), 2);  // both labels share bytes 82..89
    EXPECT_EQ(mmc_alalysis(), 1);
}

// The top level sorts as B, a, b, c, upper case first. The last entry is therefore the link c, and
// once it is gone the walk ends in b with sub/z.
TEST(CardAnalysis, WalkIsInByteOrderAndNeverFollowsLinks) {
    ScratchDir d;
    run("mkdir -p '" + d.path + "/b/sub' '" + d.path + "/a' && touch '" + d.path + "/b/sub/z' '" + d.path +
        "/B' '" + d.path + "/a/x'");
    // Points at a folder with a file in it: a walk that followed links would end at c/x instead of
    // c.
    ASSERT_EQ(symlink((d.path + "/a").c_str(), (d.path + "/c").c_str()), 0);
    std::string last;
    EXPECT_TRUE(findLastFile(d.path, last));
    EXPECT_EQ(last, d.path + "/c");  // the link itself, not a file inside it
    ASSERT_EQ(unlink((d.path + "/c").c_str()), 0);
    EXPECT_TRUE(findLastFile(d.path, last));
    EXPECT_EQ(last, d.path + "/b/sub/z");

    // A path beyond 4095 characters ends the walk.
    // (made folder by folder: the whole path is more than the kernel takes)
    int fd = open((d.path + "/b").c_str(), O_RDONLY | O_DIRECTORY);
    // len is the length of the full path so far, starting with the root and "/b"; each round adds
    // a slash and 200 letters. The scratch root has 22 characters, so the count runs from 24 to
    // 4245 in 21 rounds, well past 4095.
    for (size_t len = d.path.size() + 2; len <= 4200; len += 201) {
        std::string name(200, 'd');
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        // The next folder is opened relative to its parent, and the parent is closed right away,
        // so one descriptor is enough for any depth.
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    close(fd);
    testing::internal::CaptureStdout();
    bool whole = findLastFile(d.path, last);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // A walk that was cut short reports false, and the path it leaves in last is not checked.
    EXPECT_FALSE(whole);
    EXPECT_NE(out.find("Path length has got too long."), std::string::npos) << out;
}

TEST(CardFormat, RowsAndDeviceNames) {
    // The same ratio gives different shares in the settings format and at start-up: ratio 3 is
    // 20/60/10 in one and 20/10/60 in the other, with the second and third areas exchanged. The
    // six shares of each row add up to 100, and the unknown ratio -1 still gets a usable row.
    const struct {
        int ratio;
        bool startUp;
        const char *shares;
    } rows[] = {
        {0, false, "50/30/10/5/4/1"}, {0, true, "50/10/30/5/4/1"}, {2, true, "50/20/20/5/4/1"},
        {3, false, "20/60/10/5/4/1"}, {3, true, "20/10/60/5/4/1"}, {4, true, "30/20/40/5/4/1"},
        {5, false, "50/10/30/5/4/1"}, {7, false, "50/10/30/5/4/1"}, {7, true, "50/30/10/5/4/1"},
        {-1, false, "50/10/30/5/4/1"},
    };
    for (const auto &r : rows) EXPECT_EQ(areaShares(r.ratio, r.startUp), r.shares) << r.ratio << " " << r.startUp;
    // Each argument is an element of its own, and the device stands before -P. The
    // SettingsSequence test sees the same list arrive at a real process.
    EXPECT_EQ(formatterArgs("/dev/mmcblk0p1", 3, false),
              (std::vector<std::string>{"/nand1/roadlens/bin/mkfs.ffat", "-n", "ROADLENS", "-F", "32", "-s", "128",
                                        "/dev/mmcblk0p1", "-P", "20/60/10/5/4/1"}));
    // The name has to match from end to end: digits after mmcblk, then optionally a p with digits
    // of its own. Text before or behind it, even a single space and a letter, makes it no card
    // device.
    for (const char *ok : {"/dev/mmcblk0", "/dev/mmcblk0p1", "/dev/mmcblk12p3"}) EXPECT_TRUE(isCardDeviceName(ok)) << ok;
    for (const char *bad : {"", "/dev/mmcblk", "/dev/mmcblkp1", "/dev/mmcblk0p", "/dev/sda1", "/dev/mmcblk0p1 x",
                            "/dev/mmcblk0;reboot", "/dev/mmcblk0p1/../sda", "x/dev/mmcblk0"})
        EXPECT_FALSE(isCardDeviceName(bad)) << bad;
}

// Stands in for the ioctl of the device layer. The backend takes a plain function pointer, so the
// function is static and its notes go into a static list.
struct NoticeSeen {
    static inline std::vector<std::string> seen;
    static int ioctl(int fd, unsigned long request, void *arg) {
        struct stat st;
        // Asks the descriptor and not a path, which shows that the request really went through an
        // opened folder.
        bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        char buf[64];
        snprintf(buf, sizeof buf, "%#lx %s %s", request, arg ? "arg" : "null", dir ? "dir" : "file");
        seen.push_back(buf);
        return 0;
    }
};

TEST(CardCheck, StartNoticeGoesToTheCardFolder) {
    // open and close stay the real ones, so opening a missing folder fails as it would on the
    // board. The struct has to outlive its use as the backend, hence the reset to null before the
    // test ends.
    const devio_backend hook{devio_default_backend()->open, devio_default_backend()->close, &NoticeSeen::ioctl};
    devio_set_backend(&hook);
    {
        CardBoard b;
        ffatStartNotice();
        rmdir(b.mnt.c_str());
        ffatStartNotice();  // no card folder: nothing
    }
    devio_set_backend(nullptr);
    // A single entry for two calls shows that the second one, after the rmdir, sent no request.
    EXPECT_EQ(NoticeSeen::seen, std::vector<std::string>{"0x80017215 null dir"});
}

// ---- the sequences against a recording unit ------------------------------------------------

struct Budget : std::runtime_error {
    // Thrown by the recording unit to leave sequences that otherwise repeat their reboot or
    // power-off for ever.
    Budget() : std::runtime_error("budget") {}
};

// Plays the whole device for a sequence: each action becomes a line of text in trace, in the order
// it happened, and time passes only when the sequence sleeps. Tests compare the lines, and use
// times for pauses that leave no line.
struct RecordingUnit : CardUnit {
    std::vector<std::string> trace;
    // times[i] is the clock when trace[i] was added. The two stay in step because add is the one
    // place that appends to them.
    std::vector<int64_t> times;
    // Simulated milliseconds, so a pause of 15 s costs the test no real time.
    int64_t clock = 0;
    // Taken from the front, one at each question; once the list is empty the answer is no.
    std::vector<bool> answers;  // one per question
    bool yes = false;
    int reboots = 0, powerOffs = 0;
    // The call that reaches the budget is still recorded and then throws, so it is the last line
    // of the trace.
    int rebootBudget = 2, powerOffBudget = 3;
    pid_t recorder = 0;

    void add(const std::string &s) {
        trace.push_back(s);
        times.push_back(clock);
    }
    void showPopup(CardPopup p, int seconds, int picture) override {
        std::string s = std::string("popup ") + cardPopupName(p) + " " + std::to_string(seconds);
        if (p == CardPopup::Shutdown) s += " " + std::to_string(picture);
        add(s);
        // The question is answered the moment it is shown, and popupYes repeats that answer until
        // the next question. Other popups leave it alone and use up no answer.
        if (p == CardPopup::FormatQuestion || p == CardPopup::DamageQuestion || p == CardPopup::MmcData) {
            yes = !answers.empty() && answers.front();
            if (!answers.empty()) answers.erase(answers.begin());
        }
    }
    void showLoading(int seconds) override { add("loading " + std::to_string(seconds)); }
    void setPopupImage(const std::string &path) override { add("picture " + path); }
    // No popup is ever left waiting, so a sequence goes on at once.
    bool popupPending() override { return false; }
    void hidePopup() override { add("hide"); }
    bool popupYes() override { return yes; }
    void playVoice(const char *name) override { add(std::string("voice ") + name); }
    void micomReset() override { add("reset"); }
    void micomPowerOff() override {
        add("poweroff");
        if (++powerOffs >= powerOffBudget) throw Budget();
    }
    void sendToRecorder(int command, int param) override {
        add("recorder " + std::to_string(command) + " " + std::to_string(param));
        // Ends the forked recorder the way the real one would obey the command. waitid blocks
        // until the child has ended, so there is no race, and WNOWAIT leaves its status for the
        // code under test to collect.
        if (command == MSG_POWER_OFF_SILENT && recorder > 0) {
            kill(recorder, SIGTERM);
            siginfo_t si;
            waitid(P_PID, static_cast<id_t>(recorder), &si, WEXITED | WNOWAIT);  // ended, not reaped
        }
    }
    void sleepMs(int ms) override {
        clock += ms;
        // Shorter pauses, such as those of a polling loop, move the clock but stay out of the
        // trace. The clock is advanced first, so a sleep line carries the time at which the sleep
        // ended.
        if (ms >= 500) add("sleep " + std::to_string(ms));
        // Stops a sequence that keeps sleeping for more than a simulated hour without reaching a
        // reboot or power-off budget.
        if (clock > 3600 * 1000) throw Budget();
    }
    int64_t nowMs() override { return clock; }

    // The board's commands: mount and umount change /proc/mounts, the
    // SYSTEM copy appears in /tmp, /sbin/reboot ends the run after a budget.
    void commands(CardBoard &b, bool unmountWorks = true) {
        // The hook keeps a pointer to this unit and a reference to the board, so both must live
        // for as long as commands can run. Every command it sees reports success, even an unmount
        // that changes nothing.
        setSysCommandHook([this, &b, unmountWorks](const std::string &cmd) {
            add("cmd " + cmd);
            // Matching the start of the command covers both the plain unmount and the one with -l.
            // With unmountWorks false the card line stays in the mount table, as for a card still
            // in use.
            if (cmd.rfind("/bin/umount", 0) == 0 && unmountWorks) b.setMounted(false);
            if (cmd.rfind("/bin/mount", 0) == 0) b.setMounted(true);
            if (cmd.rfind("/bin/cp -a /mnt/SD0/SYSTEM /tmp", 0) == 0) mkdir((b.dir / "tmp/SYSTEM").c_str(), 0755);
            if (cmd == "/sbin/reboot" && ++reboots >= rebootBudget) throw Budget();
            return 0;
        });
    }
    // Finds the first match and gives trace.size() when there is none, so a caller must check the
    // result before using it as an index.
    size_t indexOf(const std::string &s) const {
        for (size_t i = 0; i < trace.size(); ++i)
            if (trace[i] == s) return i;
        return trace.size();
    }
};

// The formatter stand-in: records its arguments, prints its lines.
void installFormatter(CardBoard &b, const std::string &lines) {
    // The script writes its arguments one per line, which shows where each one begins and ends.
    // The text in lines is a printf format inside single quotes: a backslash and n become a line
    // break, and it must hold no quote or percent sign.
    std::string path = b.dir / "nand1/roadlens/bin/mkfs.ffat";
    writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (b.dir / "formatter.args") +
                        "'\nprintf '" + lines + "'\n");
    // The file stream creates the script without execute permission, and it could not be started
    // without this.
    chmod(path.c_str(), 0755);
}

// Compares traces as one text, so a mismatch shows the lines around it. A command that itself ends
// in a line break leaves an empty line, and so stays distinct from the same command without one.
std::string joinLines(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += x + "\n";
    return s;
}

// Runs a sequence that must not return and gives back what it wrote to standard error. Returning
// normally is a failure; the Budget exception is the expected way out.
template <class F>
std::string runToBudget(F f) {
    testing::internal::CaptureStderr();
    try {
        f();
        ADD_FAILURE() << "the sequence returned";
    } catch (const Budget &) {
    }
    return testing::internal::GetCapturedStderr();
}

// Both runs expect the same trace, since the unit saves its settings, remounts and reboots whether
// or not the formatter succeeded. The result shows in the log alone.
TEST(CardFormat, SettingsSequence) {
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "formatted");
        CardBoard b;
        b.makeImage();
        // In the settings format, ratio 3 must reach the formatter as 20/60/10/5/4/1.
        getTinyStorage()->mmc_ratio = 3;
        installFormatter(b, busy ? "mkfs.ffat 1.0\\n/dev/mmcblk0p1 is busy\\n" : "mkfs.ffat 1.0\\nformatted\\n");
        RecordingUnit u;
        u.commands(b);
        // A real child process, so that the test can tell whether the sequence collects it. It
        // sleeps until SIGTERM, and _exit keeps it from running the test program's own clean-up if
        // pause returns.
        u.recorder = fork();
        if (u.recorder == 0) {
            pause();
            _exit(0);
        }
        recorderPID = u.recorder;
        powerDownStarted = 0;
        std::string log = runToBudget([&] { runDiskFormat(u); });
        // The process is gone by now, and later tests must not find its number here.
        recorderPID = 0;

        EXPECT_EQ(joinLines(u.trace), joinLines({
                                          "popup popup_start_format 10",
                                          "loading 100",
                                          "cmd /bin/cp -a /mnt/SD0/SYSTEM /tmp\n",
                                          "cmd /bin/sync\n",
                                          "recorder 202 0",
                                          "cmd /bin/umount -l /mnt/SD0",
                                          "sleep 500",
                                          "voice sound/008.pcm",
                                          "cmd /bin/mount /dev/mmcblk0p1 /mnt/SD0",
                                          "sleep 1000",
                                          "cmd /bin/cp -a /tmp/SYSTEM /mnt/SD0/\n",
                                          "cmd /bin/sync\n",
                                          "cmd /bin/sync\n",
                                          "cmd /bin/umount -l /mnt/SD0\n",
                                          "sleep 1000",
                                          "hide",
                                          "popup popup_shutdown 120 0",
                                          "sleep 2000",
                                          "reset",
                                          "sleep 1000",
                                          "cmd /sbin/reboot",
                                          "sleep 1000",
                                          "reset",
                                          "sleep 1000",
                                          "cmd /sbin/reboot",
                                      }));
        EXPECT_EQ(powerDownStarted.load(), 1);
        // The recorder was reaped here: nothing is left to wait for.
        EXPECT_EQ(waitpid(u.recorder, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_NE(log.find("MMC Unmount OK"), std::string::npos);
        EXPECT_EQ(readFile(b.dir / "formatter.args"),
                  "-n\nROADLENS\n-F\n32\n-s\n128\n/dev/mmcblk0p1\n-P\n20/60/10/5/4/1\n");
        EXPECT_EQ(log.find("Format Ending...") != std::string::npos, !busy) << log;
        // The remount waits for the 5 s since the backup.
        size_t backup = u.indexOf("cmd /bin/cp -a /mnt/SD0/SYSTEM /tmp\n");
        size_t mount = u.indexOf("cmd /bin/mount /dev/mmcblk0p1 /mnt/SD0");
        ASSERT_LT(mount, u.trace.size());
        // The trace shows just one sleep of 500 ms between the two commands; the rest of the 5 s
        // is made of pauses too short to be recorded, so the clock has to be compared.
        EXPECT_GE(u.times[mount] - u.times[backup], 5000);
    }
}

TEST(CardFormat, StartUpSequenceAndRefusals) {
    {
        SCOPED_TRACE("start-up");
        CardBoard b;
        b.makeImage();
        // The same ratio as in the settings test, but the start-up format has to pass
        // 20/10/60/5/4/1.
        getTinyStorage()->mmc_ratio = 3;
        installFormatter(b, "formatted\\n");
        RecordingUnit u;
        u.commands(b);
        std::string log = runToBudget([&] { runDiskFormatBootSys(u); });
        // Shorter than the settings format: no settings are saved or restored, no recorder is told
        // to stop, the unmount has no -l and the card is not mounted again.
        EXPECT_EQ(joinLines(u.trace), joinLines({
                                          "popup popup_start_format 10",
                                          "loading 100",
                                          "cmd /bin/umount /mnt/SD0",
                                          "sleep 500",
                                          "voice sound/008.pcm",
                                          "hide",
                                          "popup popup_shutdown 120 0",
                                          "reset",
                                          "sleep 1000",
                                          "cmd /sbin/reboot",
                                          "sleep 1000",
                                          "reset",
                                          "sleep 1000",
                                          "cmd /sbin/reboot",
                                      }));
        EXPECT_EQ(readFile(b.dir / "formatter.args"),
                  "-n\nROADLENS\n-F\n32\n-s\n128\n/dev/mmcblk0p1\n-P\n20/10/60/5/4/1\n");
        // The clock starts at 0 with the board, so this is the time since the sequence began; the
        // recorded sleep covers 500 ms of it.
        EXPECT_GE(u.times[u.indexOf("hide")], 5000);
    }
    {
        SCOPED_TRACE("a formatter that cannot start, a card that stays mounted");
        // No formatter is installed on this board, so starting it fails.
        CardBoard b;
        RecordingUnit u;
        // The commands succeed but the mount table keeps the card, which makes the sequence repeat
        // the unmount, six times in all.
        u.commands(b, false);
        std::string out;
        testing::internal::CaptureStdout();
        runToBudget([&] { runDiskFormat(u); });
        fflush(stdout);
        out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Failed to run command"), std::string::npos);
        int umounts = 0;
        for (const auto &t : u.trace) umounts += t == "cmd /bin/umount -l /mnt/SD0";
        EXPECT_EQ(umounts, 6);
        // Straight on to the reboot loop.
        size_t voice = u.indexOf("voice sound/008.pcm");
        // Makes sure that the entries read below exist. They follow the voice directly: no
        // remount, no restored settings and no shutdown popup come between.
        ASSERT_LT(voice + 3, u.trace.size());
        EXPECT_EQ(u.trace[voice + 1], "sleep 2000");
        EXPECT_EQ(u.trace[voice + 2], "reset");
    }
    {
        SCOPED_TRACE("a mount source that is not a card device");
        CardBoard b;
        installFormatter(b, "formatted\\n");
        // Replaces the table the board wrote. The formatter is installed and would leave its
        // argument file if it ran, so the missing file shows that the refusal came first.
        writeFile(b.dir / "proc/mounts", "/dev/sda1 /mnt/SD0 vfat rw 0 0\n");
        RecordingUnit u;
        u.commands(b);
        std::string log = runToBudget([&] { runDiskFormat(u); });
        EXPECT_NE(access((b.dir / "formatter.args").c_str(), F_OK), 0) << "the formatter ran";
        EXPECT_NE(log.find("format refused"), std::string::npos) << log;
        // A refused format still ends in a reboot.
        EXPECT_LT(u.indexOf("cmd /sbin/reboot"), u.trace.size());
    }
}

TEST(CardStartUp, ManualMountGivesUpAfterTenTries) {
    CardBoard b;
    b.setMounted(false);
    RecordingUnit u;
    setSysCommandHook([&](const std::string &cmd) {
        u.add("cmd " + cmd);
        return 1;  // the card never mounts
    });
    // Zero stands for both failures, no device and no successful mount; the empty trace tells this
    // one apart.
    EXPECT_EQ(mmc_manual_mount(u), 0);  // no card device: not even tried
    EXPECT_TRUE(u.trace.empty());
    // An empty file is enough, since its name is what starts the tries. There is no mmcblk0p1, so
    // the whole card is mounted.
    writeFile(b.dir / "dev/mmcblk0", "");
    EXPECT_EQ(mmc_manual_mount(u), 0);
    // Ten tries with two entries each, the first of them the mount command.
    EXPECT_EQ(u.trace.size(), 20u);
    EXPECT_EQ(u.trace[0], "cmd /bin/mount /dev/mmcblk0 /mnt/SD0");
}

TEST(CardStartUp, Outcomes) {
    // Plain is a fresh FAT32 card without the formatter's marks, and Foreign has the marks and a
    // later write. ReadOnly has the same image as Good and differs in its mount options alone.
    enum Card { None, Plain, Good, Foreign, ReadOnly };
    const struct {
        const char *name;
        Card card;
        std::vector<bool> answers;
        // Only this many entries are compared, because the sequences run on until a budget ends
        // them. An empty head leaves the trace unchecked, so the good card is judged by its
        // return.
        std::vector<std::string> head;  // the trace's first entries
        bool returns;
    } cases[] = {
        {"good card", Good, {}, {}, true},
        {"no card", None, {}, {"popup popup_check_mmc_empty 15", "voice sound/009.pcm", "sleep 5000",
                               "voice sound/009.pcm", "sleep 5000", "voice sound/009.pcm", "sleep 5000",
                               "popup popup_shutdown 3 0", "poweroff", "popup popup_check_mmc_empty 15"}, false},
        {"plain card, no", Plain, {false}, {"popup show_format_Window 30", "voice sound/024.pcm", "hide",
                                            "popup popup_check_mmc 15", "sleep 15000", "hide",
                                            "popup popup_shutdown 3 0", "poweroff", "sleep 1000", "poweroff"}, false},
        {"foreign card, yes", Foreign, {true}, {"popup popup_damage_ffat 30", "voice sound/024.pcm", "hide",
                                                "popup popup_start_format 10"}, false},
        {"read-only card, no", ReadOnly, {false}, {"popup popup_damage_ffat 30", "voice sound/024.pcm", "hide",
                                                   "popup popup_check_mmc 15"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CardBoard b;
        // A card mounted read-only is treated as damaged even though its image would pass the
        // analysis.
        b.setMounted(c.card != None, c.card == ReadOnly ? "ro,relatime" : "rw,relatime");
        if (c.card != None) b.makeImage();
        if (c.card == Good || c.card == Foreign || c.card == ReadOnly) b.formatterMarks();
        if (c.card == Foreign) b.foreignWrite("PHOTO.JPG");
        installFormatter(b, "formatted\\n");
        RecordingUnit u;
        u.answers = c.answers;
        u.commands(b);
        testing::internal::CaptureStdout();
        // Stays false when Budget is thrown, which is how a start-up that ends in power-off or
        // reboot differs from one that goes on.
        bool returned = false;
        try {
            checkMemoryCardBootSys(u);
            returned = true;
        } catch (const Budget &) {
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(returned, c.returns);
        // Needed before the slice below, whose end would lie beyond a trace shorter than the head.
        ASSERT_GE(u.trace.size(), c.head.size()) << joinLines(u.trace);
        EXPECT_EQ(joinLines(std::vector<std::string>(u.trace.begin(), u.trace.begin() + c.head.size())),
                  joinLines(c.head));
    }
}

TEST(CardStartUp, ACardPutInDuringTheNoCardPromptsReboots) {
    CardBoard b;
    b.setMounted(false);
    // The card goes in during the first prompt's pause.
    struct Inserting : RecordingUnit {
        CardBoard *board;
        void sleepMs(int ms) override {
            // The base goes first, so the pause is recorded and the clock moved before the card
            // appears.
            RecordingUnit::sleepMs(ms);
            // 5000 ms is the pause after each voice prompt. The card is in after the first, so the
            // expected trace holds one prompt and not three.
            if (ms == 5000) board->setMounted(true);
        }
    } in;
    in.board = &b;
    // The first reboot ends the run, so the trace stops there and does not show a second round.
    in.rebootBudget = 1;
    in.commands(b);
    try {
        checkMemoryCardBootSys(in);
        ADD_FAILURE() << "returned";
    } catch (const Budget &) {
    }
    EXPECT_EQ(joinLines(in.trace), joinLines({"popup popup_check_mmc_empty 15", "voice sound/009.pcm", "sleep 5000",
                                              "popup popup_in_mmc 3", "hide", "reset", "cmd /sbin/reboot"}));
}

}  // namespace
