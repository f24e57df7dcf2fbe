// The memory card and information pages: their questions on the test
// display, and the format sequence they end in on a scratch board (the
// card's mounts file, a formatter that wipes the card, the NAND image, a
// unit that records popups, prompts, micom resets and sleeps).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/CardCheck.h"
#include "core/DebugConfig.h"
#include "core/NandRecords.h"
#include "core/PowerChecks.h"
#include "core/SysInfo.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "menus/MenuInfoCtrl.h"
#include "menus/MenuMmcCtrl.h"
#include "page_fixture.h"

using pagetest::PageTest;

namespace {

// Thrown by Board::command at the second /sbin/reboot. The sequences under test end in a reset
// loop that does not return, so an exception is the way out; untilTheSecondReboot catches it.
struct Budget : std::runtime_error {
    Budget() : std::runtime_error("budget") {}
};

// The unit and the board's commands in one log, with the unit's clock.
struct Board : CardUnit {
    // Declared first because members are initialised in this order and image below builds its path
    // from it.
    camtest::ScratchDir dir;
    std::mutex m;
    std::vector<std::string> trace;
    // Parallel to trace: add() pushes one entry to both, so times[i] is the clock when trace[i]
    // was logged. Clear the two together or timeOf() reads the wrong entry.
    std::vector<int64_t> times;
    // Simulated milliseconds, moved by sleepMs() alone. Commands and the formatter script cost no
    // time here, so the durations checked later come purely from the sleeps the code asks for.
    int64_t clock = 0;
    int reboots = 0;
    // When false, umount is still logged and still returns 0, but the mounts file keeps the card's
    // line. The code under test can notice the failure there and not from the result.
    bool unmountWorks = true;
    std::string image = dir / "ndda1";

    Board() {
        // Parents stand before their children because mkdir creates one level at a time.
        for (const char *d : {"dev", "mnt", "mnt/SD0", "mnt/SD0/SYSTEM", "mnt/SD0/NORMAL", "proc", "tmp", "nand1",
                              "nand1/roadlens", "nand1/roadlens/bin"})
            mkdir((dir / d).c_str(), 0755);
        camtest::writeFile(dir / "dev/mmcblk0p1", "");
        camtest::writeFile(dir / "mnt/SD0/SYSTEM/debug.xml", "<debug/>\n");
        camtest::writeFile(dir / "mnt/SD0/NORMAL/old_N1.avi", "old recording");
        setMounted(true);
        // The doubled backslash puts a literal \n into the script, and the shell's printf turns it
        // into a line break when the script runs.
        formatter("mkfs.ffat 1.0\\nformatted\\n");
        int fd = open(image.c_str(), O_RDWR | O_CREAT, 0644);
        // Gives the image its full 96 MiB without writing data, so reads and writes at the NAND
        // offsets fall inside the file.
        EXPECT_EQ(0, ftruncate(fd, 96 << 20));
        close(fd);
        // Static because nandFiles() keeps plain char pointers into these strings. The pointers
        // are taken after the assignment on the next line, since assigning may move a string's
        // buffer.
        static std::string dev, tiny, boot;
        dev = image, tiny = dir / "tinyStorage.cfg", boot = dir / "BootStorage.cfg";
        // The working files the start-up's reads leave in /tmp.
        camtest::writeFile(tiny, std::string(1024, '\0'));
        camtest::writeFile(boot, std::string(1024, '\0'));
        NandFiles &n = nandFiles();
        n.device = dev.c_str();
        n.clearFile = CAMUI_TINYDEL;
        n.tinyTmp = tiny.c_str();
        n.bootTmp = boot.c_str();
        cardRoot() = dir.path;
        setPageCardUnit(this);
    }
    // The board's commands to this board (after the fixture's own hook).
    void install() {
        // A step of its own: the Board is a member of the fixture and is built before SetUp()
        // runs, so a hook set in the constructor would be replaced by the fixture's.
        setSysCommandHook([this](const std::string &c) { return command(c); });
    }
    // The unit pointer and the command hook both refer to this object, and the settings are
    // globals that outlive the test, so all are put back before the Board goes.
    ~Board() {
        setPageCardUnit(nullptr);
        setSysCommandHook(pagetest::onlyTheTouchGuard);
        cardRoot().clear();
        nandFiles() = NandFiles();
    }
    // Mounted or not is just a line in this file. mnt/SD0 stays an ordinary directory, so the
    // tests can still read the card's files after the sequence has unmounted it.
    void setMounted(bool on) {
        camtest::writeFile(dir / "proc/mounts",
                           std::string("proc /proc proc rw 0 0\n") + (on ? "/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n" : ""));
    }
    // The formatter: keeps its arguments, wipes the card, prints `lines`.
    void formatter(const std::string &lines) {
        std::string path = dir / "nand1/roadlens/bin/mkfs.ffat";
        camtest::writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "formatter.args") + "'\nrm -rf '" +
                                     (dir / "mnt/SD0") + "'/*\nprintf '" + lines + "'\n");
        chmod(path.c_str(), 0755);
    }
    void add(const std::string &s) {
        std::lock_guard<std::mutex> g(m);
        trace.push_back(s);
        times.push_back(clock);
    }
    // Sorts commands in three ways: dd really runs and is not logged, touch driver commands go to
    // the fixture's guard unlogged, and the rest are logged and at most imitated. Commands name
    // the real paths such as /mnt/SD0, so the imitation has to map them into the scratch
    // directory.
    int command(const std::string &c) {
        std::string cmd = c;
        while (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
        if (cmd.rfind("/bin/dd ", 0) == 0) return system(c.c_str());  // the NAND image is a scratch file
        if (cmd.find("tcc_ts") != std::string::npos) return pagetest::onlyTheTouchGuard(c);
        add("cmd " + cmd);
        // Matching the start also covers "umount -l", so with unmountWorks false the lazy unmount
        // fails to release the card as well.
        if (cmd.rfind("/bin/umount", 0) == 0 && unmountWorks) setMounted(false);
        if (cmd == "/bin/mount /dev/mmcblk0p1 /mnt/SD0") setMounted(true);
        if (cmd == "/bin/cp -a /mnt/SD0/SYSTEM /tmp")
            camtest::run("cp -a '" + (dir / "mnt/SD0/SYSTEM") + "' '" + (dir / "tmp") + "'");
        if (cmd == "/bin/cp -a /tmp/SYSTEM /mnt/SD0/")
            camtest::run("cp -a '" + (dir / "tmp/SYSTEM") + "' '" + (dir / "mnt/SD0") + "/'");
        // The command is logged before this test, so the trace ends with the second reboot. The
        // first one returns 0 like a reboot that had no effect, which drives the sequence into its
        // next round.
        if (cmd == "/sbin/reboot" && ++reboots >= 2) throw Budget();
        return 0;
    }
    void showPopup(CardPopup p, int seconds, int picture) override {
        add(std::string("popup ") + cardPopupName(p) + " " + std::to_string(seconds) +
            (p == CardPopup::Shutdown ? " " + std::to_string(picture) : ""));
    }
    void showLoading(int seconds) override { add("loading " + std::to_string(seconds)); }
    bool popupPending() override { return false; }
    void hidePopup() override { add("hide"); }
    bool popupYes() override { return false; }
    void playVoice(const char *name) override { add(std::string("voice ") + name); }
    void micomReset() override { add("reset"); }
    void micomPowerOff() override { add("poweroff"); }
    void sendToRecorder(int command, int param) override {
        add("recorder " + std::to_string(command) + " " + std::to_string(param));
    }
    void setPopupImage(const std::string &path) override { add("picture " + path); }
    // Does not wait, it just advances the clock. Sleeps under 500 ms count in the clock but stay
    // out of the trace, so a wait made of many short steps need not be matched entry by entry.
    void sleepMs(int ms) override {
        clock += ms;
        if (ms >= 500) add("sleep " + std::to_string(ms));
    }
    int64_t nowMs() override { return clock; }

    int64_t timeOf(const std::string &s) {
        // Finds the first match, so ask for entries that occur once in a sequence; "cmd /bin/sync"
        // for example occurs several times. An absent entry gives -1.
        for (size_t i = 0; i < trace.size(); ++i)
            if (trace[i] == s) return times[i];
        return -1;
    }
    std::string args() { return camtest::readFile(dir / "formatter.args"); }
    // Reads the record back from the image file, not from memory, so it shows what the dd commands
    // really stored.
    TinyStorage nandTiny() {
        TinyStorage t{};
        int fd = open(image.c_str(), O_RDONLY);
        EXPECT_EQ(ssize_t(sizeof t), pread(fd, &t, sizeof t, nandFiles().tinyOffset));
        close(fd);
        return t;
    }
};

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += x + "\n";
    return s;
}

// Runs a sequence that ends in the reset loop; the log it wrote.
template <class F>
std::string untilTheSecondReboot(F f) {
    // Both streams are captured, and the result holds all of stderr followed by all of stdout. The
    // order between the streams is lost, so search the log for texts but do not rely on their
    // sequence.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    try {
        f();
        ADD_FAILURE() << "the sequence returned";
    } catch (const Budget &) {
    }
    std::string out = testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr() + out;
}

class CardPages : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        board.install();
        *getGlobalSysInfo() = defaultSysInfo();
        backupSysInfo();
        *getTinyStorage() = defaultTinyStorage();
        savedSleep = powerSleep();
        // Pauses that go through powerSleep pass at once and do not move board.clock. The earlier
        // function is kept and put back in TearDown() because the setting is global.
        powerSleep() = [](int) {};
        recorderPID = 0;
        powerDownStarted = 0;
        menuOpening = 0;
    }
    void TearDown() override {
        powerSleep() = savedSleep;
        debugConfig() = DebugConfig();
        powerDownStarted = 0;
        *getGlobalSysInfo() = defaultSysInfo();
        PageTest::TearDown();
    }
    // Lies in the card's SYSTEM folder, so a format wipes it and it comes back through the copy in
    // /tmp.
    std::string cfg() { return board.dir / "mnt/SD0/SYSTEM/sysenv.cfg"; }
    std::string picture(BaseCtrl *page, const char *name) {
        return page->window()->findWidget(name)->getBgImage(MMSWIDGETIMAGE_NORMAL);
    }
    Board board;
    std::function<void(int)> savedSleep;
};

}  // namespace

// Memory page: mmc_ratio (260, 235), mmc_format (540, 235), save (735, 30).
TEST_F(CardPages, MemoryPageQuestionsAnsweredNoPutTheStoredRatioBack) {
    auto *page = new MenuMmcCtrl();
    page->sysEnvPath = cfg();
    const std::string stored = "share/images/menu_mmc/btn_setting_memory_alloc_00_n.png";
    // The button has five positions, 0 to 4. Five taps go 1, 2, 3, 4, 0 and end on the stored
    // ratio, so "save" has nothing to ask; one tap leaves 1 and raises the question.
    struct Case {
        const char *name;
        std::function<void()> steps;
        std::vector<std::string> popups;
        bool open;
    } cases[] = {
        {"save unchanged closes", [&] { tap(735, 30); }, {}, false},
        {"a full round is unchanged", [&] { for (int i = 0; i < 5; ++i) tap(260, 235); tap(735, 30); }, {}, false},
        {"new ratio, no", [&] { tap(260, 235), tap(735, 30); }, {"mmc_ratio 30", "hide", "hide"}, true},
        {"new ratio, format, no", [&] { tap(260, 235), tap(540, 235); }, {"mmc_data 30", "hide", "hide"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        page->show(true);
        ASSERT_TRUE(page->isOpen());
        popups.taken();
        c.steps();
        EXPECT_EQ(c.popups, popups.taken());
        EXPECT_EQ(c.open, page->isOpen());
        if (c.open) {
            EXPECT_EQ(0, page->getButtonsConnItemPos("mmc_ratio"));
            EXPECT_EQ(stored, picture(page, "mmc_ratio"));
        }
        EXPECT_EQ(0, menuOpening.load());
        EXPECT_NE(0, access(cfg().c_str(), F_OK)) << "nothing written";
        // The trace is not cleared between the cases, so it has to stay empty through all of them:
        // no command, popup, sleep or reset.
        EXPECT_TRUE(board.trace.empty()) << joined(board.trace);
        page->show(false);
    }

    // The card check runs while the page opens, before the menu reacts.
    std::vector<std::string> checks;
    setSysCommandHook([&](const std::string &c) {
        // Notes the flag at the moment of the call. "opening 1" proves the check ran before the
        // page lowered menuPageOpening, which the loop below expects to be 0 once show() returns.
        if (c.find("fsck") != std::string::npos) checks.push_back(c + " opening " + std::to_string(menuPageOpening.load()));
        return 0;
    });
    for (bool on : {false, true}) {
        debugConfig().debugFFAT = on;
        menuPageOpening = 1;
        page->show(true);
        EXPECT_EQ(0, menuPageOpening.load());
        page->show(false);
    }
    // Compared once after both rounds: the single entry means debugFFAT off ran no check and
    // debugFFAT on ran one.
    EXPECT_EQ(std::vector<std::string>{"./bin/fsck.fat /dev/mmcblk0p1 opening 1"}, checks);
}

// Information page: factory (660, 365), save (735, 30).
TEST_F(CardPages, InformationPageShowsTheSettingsAndFactoryNoChangesNothing) {
    auto *page = new MenuInfoCtrl();
    page->sysEnvPath = cfg();
    // Second row traced: ratio 3 gives 20, 10 and 60, speaker 4 gives "Volume 4", fFrame 0 gives
    // "15", rFrame 1 gives "30", and fLed 2 picks the picture ending in _02. The last row follows
    // one with filled labels, so its empty texts also show that nothing lingers from the previous
    // opening.
    struct Case {
        int ratio, speaker, fFrame, rFrame, fLed;
        std::vector<std::string> labels;  // the nine labels in their order
    } cases[] = {
        {0, 0, 1, 0, 0, {"1280x720p", "30", "1280x720p", "15", "50", "10", "30", "OFF", "ver 1.144"}},
        {3, 4, 0, 1, 2, {"1280x720p", "15", "1280x720p", "30", "20", "10", "60", "Volume 4", "ver 1.144"}},
        {1, 2, 1, 1, 1, {"1280x720p", "30", "1280x720p", "30", "40", "10", "40", "Volume 2", "ver 1.144"}},
        // no row, no level: the labels keep the dialog's text
        {7, 9, 1, 1, 1, {"1280x720p", "30", "1280x720p", "30", "", "", "", "", "ver 1.144"}},
    };
    const char *names[] = {"f_cam_res", "f_cam_frame", "r_cam_res", "r_cam_frame", "m_drv_nor",
                           "m_drv_evt", "m_prk_mot",   "speaker",   "version"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ratio);
        SysInfo *s = getGlobalSysInfo();
        s->mmc_ratio = c.ratio, s->speakerVolume = c.speaker, s->fFrame = c.fFrame, s->rFrame = c.rFrame;
        s->fLed = c.fLed;
        page->show(true);
        ASSERT_TRUE(page->isOpen());
        std::vector<std::string> shown;
        for (const char *n : names) shown.push_back(dynamic_cast<MMSLabelWidget *>(page->window()->findWidget(n))->getText());
        EXPECT_EQ(c.labels, shown);
        char led[80];
        snprintf(led, sizeof led, "share/images/menu_info/img_setting_informationbg_%02d.png", c.fLed);
        EXPECT_EQ(led, dynamic_cast<MMSImageWidget *>(page->window()->findWidget("led"))->getImage());
        page->show(false);
    }

    // "factory" answered no: nothing changes, the page stays; with
    // debugMonitor the start-time record is cleared before the question.
    *getGlobalSysInfo() = defaultSysInfo();
    for (bool monitor : {false, true}) {
        SCOPED_TRACE(monitor);
        debugConfig().debugMonitor = monitor;
        BootStorage b = emptyBootStorage();
        // A count other than zero makes the clearing visible: 0 is expected afterwards with
        // debugMonitor, 3 without.
        b.count = 3;
        *getBootStorage() = b;
        page->show(true);
        popups.taken();
        tap(660, 365);
        EXPECT_EQ((std::vector<std::string>{"factory_reset 30", "hide", "hide"}), popups.taken());
        EXPECT_TRUE(page->isOpen());
        EXPECT_EQ(0, menuOpening.load());
        EXPECT_EQ(monitor ? 0 : 3, getBootStorage()->count);
        bool shown = false;
        for (const auto &t : board.trace) shown |= t.find("> /dev/fb0") != std::string::npos;
        EXPECT_EQ(monitor, shown) << joined(board.trace);
        tap(735, 30);  // "save" only closes
        EXPECT_FALSE(page->isOpen());
        EXPECT_NE(0, access(cfg().c_str(), F_OK));
        SysInfo defaults = defaultSysInfo();
        EXPECT_EQ(0, memcmp(&defaults, getGlobalSysInfo(), sizeof defaults));
        board.trace.clear();
    }
}

// The format sequences from the pages, their mends and their differences.
TEST_F(CardPages, FormatSequencesKeepTheSystemFolderAndResetTheBoard) {
    auto *memory = new MenuMmcCtrl();
    auto *info = new MenuInfoCtrl();
    memory->sysEnvPath = info->sysEnvPath = cfg();
    // Where each run is disturbed: no card line in the mounts file, an unmount without effect, or
    // no script to run. BUSY differs: the formatter runs and wipes the card but reports the device
    // busy.
    enum Mend { NONE, NO_DEVICE, STILL_MOUNTED, NO_FORMATTER, BUSY };
    struct Case {
        const char *name;
        bool factory;
        int ratio;  // memory page: the new ratio saved and confirmed (or set directly when above 4)
        Mend mend;
        // Ratio 7 has no row of its own and gets 50/10/30, which is not the 50/30/10 of ratio 0.
        const char *row;  // the formatter's "-P" (nullptr: not run)
    } cases[] = {
        {"ratio 3 saved", false, 3, NONE, "20/60/10/5/4/1"},
        {"a ratio without a row", false, 7, NONE, "50/10/30/5/4/1"},
        {"busy", false, 2, BUSY, "50/20/20/5/4/1"},
        {"no card device", false, 1, NO_DEVICE, nullptr},
        {"the card stays mounted", false, 1, STILL_MOUNTED, nullptr},
        {"no formatter", false, 1, NO_FORMATTER, nullptr},
        {"factory reset", true, 0, NONE, "50/30/10/5/4/1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Board &b = board;
        b.trace.clear(), b.times.clear(), b.clock = 0, b.reboots = 0;
        b.unmountWorks = c.mend != STILL_MOUNTED;
        b.setMounted(c.mend != NO_DEVICE);
        b.formatter(c.mend == BUSY ? "mkfs.ffat 1.0\\n/dev/mmcblk0p1 is busy\\n" : "mkfs.ffat 1.0\\nformatted\\n");
        if (c.mend == NO_FORMATTER) unlink((b.dir / "nand1/roadlens/bin/mkfs.ffat").c_str());
        // Arguments left by the previous case would look like a formatter run in the cases that
        // must not format.
        unlink((b.dir / "formatter.args").c_str());
        // An old backup in tmp could hide a failed copy, and the previous format may have removed
        // the card's folders.
        camtest::run("rm -rf '" + (b.dir / "tmp/SYSTEM") + "'; mkdir -p '" + (b.dir / "mnt/SD0/SYSTEM") + "' '" +
                     (b.dir / "mnt/SD0/NORMAL") + "'");
        camtest::writeFile(b.dir / "mnt/SD0/SYSTEM/debug.xml", "<debug/>\n");
        camtest::writeFile(b.dir / "mnt/SD0/NORMAL/old_N1.avi", "old recording");
        *getGlobalSysInfo() = defaultSysInfo();
        getGlobalSysInfo()->speakerVolume = 4;  // a setting the factory reset puts back
        *getTinyStorage() = defaultTinyStorage();
        memcpy(getTinyStorage()->magic, "VEXA", 4);  // as read from NAND at start
        // Differs from the 83 a factory reset stores, so the end of the test can tell a kept value
        // from a reset one.
        getTinyStorage()->utcOffset = 40;
        powerDownStarted = 0;
        popups.yes = true;

        // Taps reach ratios 0 to 4 only, so 7 is handed straight to setMemRatio(). The others
        // start from the default 0, so ratio 3 takes three taps.
        std::string log = untilTheSecondReboot([&] {
            if (c.factory) {
                info->updateInfo(0);
            } else if (c.ratio > 4) {
                memory->setMemRatio(c.ratio);
            } else {
                memory->show(true);
                for (int i = 0; i < c.ratio; ++i) tap(260, 235);
                memory->setSysInfo();
            }
        });
        memory->show(false);
        EXPECT_EQ(1, powerDownStarted.load());

        // What the unit and the board saw, in order.
        std::vector<std::string> want = {c.factory ? "popup popup_set_factory 120" : "popup popup_start_format 10",
                                         "loading 100", "cmd /bin/cp -a /mnt/SD0/SYSTEM /tmp", "cmd /bin/sync",
                                         "cmd /bin/umount /mnt/SD0", "sleep 500"};
        if (c.mend == STILL_MOUNTED) {
            // With the attempt already in the list this makes six unmounts, 500 ms apart, before
            // the lazy one.
            for (int i = 1; i < 6; ++i) want.insert(want.end(), {"cmd /bin/umount /mnt/SD0", "sleep 500"});
            want.push_back("cmd /bin/umount -l /mnt/SD0");
        }
        if (!c.factory) want.push_back("voice sound/008.pcm");
        if (c.row)
            want.insert(want.end(), {"cmd /bin/mount /dev/mmcblk0p1 /mnt/SD0", "sleep 1000",
                                     "cmd /bin/cp -a /tmp/SYSTEM /mnt/SD0/", "cmd /bin/sync", "cmd /bin/sync",
                                     "cmd /bin/umount /mnt/SD0", "sleep 1000"});
        if (c.factory)
            want.insert(want.end(), {"picture share/images/popup/popup_shutdown.png", "sleep 2000"});
        else
            want.insert(want.end(), {"hide", "popup popup_shutdown 120 0"});
        want.insert(want.end(), {"reset", "sleep 1000", "cmd /sbin/reboot", "sleep 1000", "reset", "sleep 1000",
                                 "cmd /sbin/reboot"});
        // A copy, because entries are erased from it below while timeOf() still needs board.trace
        // in step with board.times.
        std::vector<std::string> seen = b.trace;
        // TinyStorage's own syncs, before the backup
        auto backup = std::find(seen.begin(), seen.end(), std::string("cmd /bin/cp -a /mnt/SD0/SYSTEM /tmp"));
        // The removal stops at the backup, so the syncs after it are still compared.
        seen.erase(std::remove(seen.begin(), backup, std::string("cmd /bin/sync")), backup);
        if (c.factory) {
            // the question before the sequence
            seen.erase(std::remove(seen.begin(), seen.end(), std::string("hide")), seen.end());
            want.erase(std::remove(want.begin(), want.end(), std::string("hide")), want.end());
        }
        EXPECT_EQ(joined(want), joined(seen)) << log;

        // The floor: from the backup to the last picture, 5 s (8 s for the
        // factory reset), however fast the formatter was; the remount's
        // 2 s come after the formatter's floor.
        int64_t t0 = b.timeOf("cmd /bin/cp -a /mnt/SD0/SYSTEM /tmp");
        int64_t last = b.timeOf(c.factory ? "picture share/images/popup/popup_shutdown.png" : "popup popup_shutdown 120 0");
        int floor = c.factory ? 8000 : 5000;
        EXPECT_GE(last - t0, floor);
        // For ratio 3 the last picture is due between 5000 and 7010 ms: the floor, two remount
        // sleeps of 1000 ms and 10 ms of slack. With the card still mounted, the six unmount
        // pauses (3000 ms) count towards the floor and the limit is 5010.
        EXPECT_LE(last - t0, floor + (c.row ? 2000 : 0) + 10);

        if (c.row) {
            EXPECT_EQ(std::string("-n\nROADLENS\n-F\n32\n-s\n128\n/dev/mmcblk0p1\n-P\n") + c.row + "\n", b.args());
            EXPECT_NE(0, access((b.dir / "mnt/SD0/NORMAL/old_N1.avi").c_str(), F_OK)) << "the card was formatted";
            // The script emptied the card, so this file can have come back only from the copy in
            // /tmp.
            EXPECT_EQ("<debug/>\n", camtest::readFile(b.dir / "mnt/SD0/SYSTEM/debug.xml")) << "SYSTEM came back";
        } else {
            EXPECT_NE(0, access((b.dir / "formatter.args").c_str(), F_OK)) << "nothing formatted";
            EXPECT_EQ(0, access((b.dir / "mnt/SD0/NORMAL/old_N1.avi").c_str(), F_OK));
        }
        // Works out to true for the NONE cases alone: the two mount failures have no row, and BUSY
        // is false although it has one, because its formatter ran without success.
        EXPECT_EQ(c.mend == NONE || c.mend == NO_DEVICE || c.mend == STILL_MOUNTED ? c.row != nullptr : false,
                  log.find("Format Ending...") != std::string::npos)
            << log;
        const char *why = c.mend == NO_DEVICE       ? "no card device on /mnt/SD0"
                          : c.mend == STILL_MOUNTED ? "the card is still mounted"
                          : c.mend == NO_FORMATTER  ? "Failed to run command"
                                                    : nullptr;
        if (why) {
            EXPECT_NE(std::string::npos, log.find(why)) << log;
        }

        // What carries over: the settings file on the card and TinyStorage.
        SysInfo keep = *getGlobalSysInfo(), file{};
        ASSERT_EQ(1, readSysInfo(cfg().c_str()));
        file = *getGlobalSysInfo();
        *getGlobalSysInfo() = keep;
        TinyStorage tiny = b.nandTiny();
        EXPECT_EQ(0, memcmp(tiny.magic, "VEXA", 4));
        if (c.factory) {
            SysInfo defaults = defaultSysInfo();
            EXPECT_EQ(0, memcmp(&defaults, &file, sizeof file)) << "the card's settings are the defaults";
            EXPECT_EQ(0, memcmp(&defaults, getGlobalSysInfo(), sizeof defaults));
            // The two records have different defaults: the settings go back to ratio 0,
            // TinyStorage to 4.
            EXPECT_EQ(4, tiny.mmc_ratio);
            EXPECT_EQ(83, tiny.utcOffset);
        } else if (c.ratio <= 4) {
            // Also checked where nothing was formatted: the confirmed ratio is stored on the card
            // and in NAND even if the format fails.
            EXPECT_EQ(c.ratio, file.mmc_ratio);
            EXPECT_EQ(c.ratio, tiny.mmc_ratio);
            EXPECT_EQ(40, tiny.utcOffset);
        }
    }
    popups.yes = false;
}
