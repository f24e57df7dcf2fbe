// The settings pages on the test display: what "save" stores and applies,
// what "home" and the time-out put back, the links between the pages, and
// every page's dialog and pictures in both themes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <cstring>
#include <map>

#include "core/AudioPlayCtrl.h"
#include "core/DeviceHelpers.h"
#include "core/SysFunc.h"
#include "guikit/mmsimagemanager.h"
#include "guikit/mmswidget.h"
#include "core/SensorTuning.h"
#include "menus/MenuCalCtrl.h"
#include "menus/MenuCamCtrl.h"
#include "menus/MenuDisplayCtrl.h"
#include "menus/MenuInfoCtrl.h"
#include "menus/MenuLdwsCtrl.h"
#include "menus/MenuMmcCtrl.h"
#include "menus/MenuProtectCtrl.h"
#include "menus/MenuSensCtrl.h"
#include "menus/MenuSndCtrl.h"
#include "menus/MenuSystemCtrl.h"
#include "menus/MenuTimeZoneCtrl.h"
#include "page_fixture.h"

using pagetest::PageTest;

namespace {

// The commands camui runs (through the shell helper and the device
// helpers' runner), each turned into a short word by `word` ("" drops it).
class CommandLog {
public:
    // Sends three routes into one list: shell commands, the device helpers' commands and attribute
    // writes. An attribute write is first turned into text of the form "write 1 <path>", so the
    // word function sees a string in each case. The fixture's own hook is replaced, so the touch
    // switch's commands are just noted and not run while a log exists.
    explicit CommandLog(std::function<std::string(std::string)> word) : word_(std::move(word)) {
        setSysCommandHook([this](const std::string &c) { return note(c); });
        devices::commandRunner() = [this](const char *c) { return note(c); };
        devices::attributeWriter() = [this](const std::string &path, int value) {
            return note("write " + std::to_string(value) + " " + path) == 0;
        };
    }
    // The hooks hold a pointer to this object, so they must be replaced before it goes. The log is
    // a local of the test body and ends before TearDown, which may still switch the touch driver;
    // that command is let through again, and the device helpers are refused.
    ~CommandLog() {
        setSysCommandHook(pagetest::onlyTheTouchGuard);
        devices::commandRunner() = [](const char *) { return -1; };
        devices::attributeWriter() = [](const std::string &, int) { return false; };
    }
    // Reading empties the list, so a call whose result is ignored serves to drop whatever was
    // logged before the steps of interest.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> g(m_);
        auto c = seen_;
        seen_.clear();
        return c;
    }

private:
    // Returns 0 even for a command that is dropped from the list, so the calling code goes on as
    // if the command had succeeded. The word is worked out before the lock is taken, which then
    // covers just the list.
    int note(const std::string &c) {
        std::string w = word_(c);
        std::lock_guard<std::mutex> g(m_);
        if (!w.empty()) seen_.push_back(w);
        return 0;
    }
    std::function<std::string(std::string)> word_;
    std::mutex m_;
    std::vector<std::string> seen_;
};

// The sound card: "vol N" for a speaker level, "mic on" / "mic off" for the
// capture switches (once for both).
std::string soundWord(std::string c) {
    // Maps the card's raw value back to the page's position: "22" is logged as "vol 3". A value
    // outside the table is logged as "vol ? " and the value, so a wrong level shows in the failure
    // text.
    static const std::map<std::string, int> kLevel = {{"0", 0}, {"17", 1}, {"19", 2}, {"22", 3}, {"25", 4}};
    const std::string head = "/usr/bin/amixer -q cset numid=17 ";
    if (c.compare(0, head.size(), head) == 0) {
        std::string v = c.substr(head.size());
        // The number may be padded with spaces after the control's id; they are removed so that
        // the table lookup matches.
        v.erase(0, v.find_first_not_of(' '));
        return kLevel.count(v) ? "vol " + std::to_string(kLevel.at(v)) : "vol ? " + v;
    }
    // Only control 59 yields a word, so muting, which sets two switches, appears once in the list.
    // Everything that is neither this nor a level is dropped by the empty string below.
    if (c.find("numid=59 ") != std::string::npos) return c.find("numid=59 1") != std::string::npos ? "mic on" : "mic off";
    return "";
}

// The rear chip's attribute writes as "<attribute> <value>".
std::string rearChipWord(std::string c) {
    // Takes the text made by the log's attribute writer apart again: the value stands between
    // "write " and the next space, the attribute's name after the last slash. A write of 1 to a
    // path ending in "2-0060/mirror" becomes "mirror 1"; writes to other devices are dropped.
    static const std::string kWrite = "write ";
    if (c.compare(0, kWrite.size(), kWrite) != 0 || c.find("2-0060/") == std::string::npos) return "";
    std::string value = c.substr(kWrite.size(), c.find(' ', kWrite.size()) - kWrite.size());
    return c.substr(c.rfind('/') + 1) + " " + value;
}

// The front sensor's register records in a file, as "reg=value".
std::vector<std::string> sensorRecords(const std::string &path) {
    // The file is a run of 8-byte records, a 32-bit register and a 32-bit value in the host's byte
    // order. The register is printed in hex and the value in decimal, so 0x374 with 91 gives
    // "374=91". An incomplete record at the end is ignored.
    std::string bytes = camtest::readFile(path);
    std::vector<std::string> out;
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        uint32_t reg, value;
        // Copied instead of cast, since the bytes of a string need not be aligned for a 32-bit
        // read.
        memcpy(&reg, bytes.data() + at, 4);
        memcpy(&value, bytes.data() + at + 4, 4);
        char s[32];
        snprintf(s, sizeof s, "%x=%u", reg, value);
        out.push_back(s);
    }
    return out;
}

// Starts and ends each test with the default settings, because the global SysInfo outlives the
// single test, and provides the folder the settings file is saved in.
class Pages : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        mkdir((dir / "SYSTEM").c_str(), 0755);
        *getGlobalSysInfo() = defaultSysInfo();
    }
    void TearDown() override {
        *getGlobalSysInfo() = defaultSysInfo();
        PageTest::TearDown();
    }
    std::string cfg() { return dir / "SYSTEM/sysenv.cfg"; }
    // The stored record, read back into a copy (the global one is kept).
    bool stored(SysInfo &out) {
        // Reading a file fills the global record, so that record is set aside first and put back
        // afterwards. The caller can then compare the live settings with the saved ones. False
        // means that no record could be read, as when nothing was saved since fresh().
        SysInfo keep = *getGlobalSysInfo();
        bool ok = readSysInfo(cfg().c_str()) == 1;
        out = *getGlobalSysInfo();
        *getGlobalSysInfo() = keep;
        return ok;
    }
    // Called before a page is opened, since the page takes its positions from SysInfo at that
    // moment. Removing the file and emptying the popup log ties both to the case that follows.
    void fresh() {
        *getGlobalSysInfo() = defaultSysInfo();
        unlink(cfg().c_str());
        popups.taken();
    }
};

// Sound page: home (65, 30), save (735, 30), speaker (140, 215),
// microphone (400, 215), event sound (660, 215).
TEST_F(Pages, SoundPageHearsEachStepAndStoresOnlyWhatSaveChanged) {
    // Must exist before the page is opened, so that no command of the sound page goes past it.
    CommandLog card(soundWord);
    auto *page = new MenuSndCtrl();
    page->sysEnvPath = cfg();
    auto speaker = [&] { tap(140, 215); };
    struct Case {
        const char *name;
        std::function<void()> steps;
        // The speaker is heard at each step, so the steps and the final command both appear: a
        // saved step from 2 to 3 gives "vol 3" twice, once for the touch and once for the save.
        // The microphone is silent until the save. "home" sends the opening level even if the
        // speaker was not touched.
        std::vector<std::string> commands;
        // Five speaker steps from the default 2 run 3, 4, 0, 1, 2, so the full round ends
        // unchanged and writes no file.
        int speaker, mic, alarm;  // SysInfo afterwards (defaults 2, 0, 0)
        bool written;
    } cases[] = {
        {"steps heard, home puts the level back", [&] { speaker(), speaker(), tap(65, 30); },
         {"vol 3", "vol 4", "vol 2"}, 2, 0, 0, false},
        {"a full round and save: nothing stored",
         [&] { for (int i = 0; i < 5; ++i) speaker(); tap(735, 30); },
         {"vol 3", "vol 4", "vol 0", "vol 1", "vol 2"}, 2, 0, 0, false},
        {"volume saved", [&] { speaker(), tap(735, 30); }, {"vol 3", "vol 3"}, 3, 0, 0, true},
        {"microphone muted at save", [&] { tap(400, 215), tap(735, 30); }, {"mic off"}, 2, 1, 0, true},
        {"event sound: stored, the card untouched", [&] { tap(660, 215), tap(735, 30); }, {}, 2, 0, 1, true},
        {"home drops the switches", [&] { tap(400, 215), tap(660, 215), tap(65, 30); }, {"vol 2"}, 2, 0, 0, false},
        {"the time-out puts the level back", [&] { speaker(), page->runTimeOutEvent(); }, {"vol 3", "vol 2"}, 2, 0, 0,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // The player is a single object that fresh() does not reset, so its level is brought in
        // line with the default speaker setting by hand.
        AudioPlayCtrl::getInstance()->setVolumeLevel(2);
        page->show(true);
        ASSERT_TRUE(page->isOpen());
        // The level remembered at opening is the one that "home" and the time-out go back to.
        EXPECT_EQ(2, page->openedVolume());
        // Drops what opening the page itself sent; the expected lists begin with the first step.
        card.taken();
        c.steps();
        EXPECT_FALSE(page->isOpen());
        EXPECT_EQ(c.commands, card.taken());
        SysInfo *sys = getGlobalSysInfo();
        EXPECT_EQ(c.speaker, sys->speakerVolume);
        EXPECT_EQ(c.mic, sys->micMute);
        EXPECT_EQ(c.alarm, sys->alarmOnSwitch);
        // The voice player restores this level after a loud prompt.
        EXPECT_EQ(c.speaker, AudioPlayCtrl::getInstance()->getVolumeLevel());
        SysInfo file{};
        // A case that should not save must leave no readable file, and one that should must hold
        // the same values as SysInfo.
        EXPECT_EQ(c.written, stored(file));
        if (c.written) {
            EXPECT_EQ(c.speaker, file.speakerVolume);
            EXPECT_EQ(c.mic, file.micMute);
            EXPECT_EQ(c.alarm, file.alarmOnSwitch);
        }
        // The saved popup goes together with the file: shown once if something was written, not at
        // all otherwise.
        EXPECT_EQ(c.written ? std::vector<std::string>{"save 1 wait"} : std::vector<std::string>{}, popups.taken());
    }
}

// Camera page: f_frame (200, 160), r_frame (200, 300), f_brightness
// (600, 160), r_brightness (600, 300).
TEST_F(Pages, CameraPageSendsChangedRatesFrontFirstAndMarksTheRestart) {
    using pagetest::Command;
    auto *page = new MenuCamCtrl();
    page->sysEnvPath = cfg();
    struct Case {
        const char *name;
        // The rear camera's state decides whether a change of the rear rate alone marks a restart;
        // a change of the front rate marks it even with this at 0.
        int rear;  // rearRecording
        std::function<void()> steps;
        // One touch moves a rate from position 1 to 0, which is sent as 15; a second touch returns
        // to 1, so nothing is sent. In the case with both rates, the rear button is touched first
        // and the front message still comes first, so the order is the page's and not the user's.
        std::vector<Command> sent;
        int restart, fFrame, rFrame;  // frameRateChanged, SysInfo (defaults 1, 1)
        bool written;
    } cases[] = {
        {"front 15 saved", 0, [&] { tap(200, 160), tap(735, 30); }, {{2017, 15, ""}}, 1, 0, 1, true},
        {"rear alone, no rear camera", 0, [&] { tap(200, 300), tap(735, 30); }, {{2018, 15, ""}}, 0, 1, 0, true},
        {"rear alone while it records", 1, [&] { tap(200, 300), tap(735, 30); }, {{2018, 15, ""}}, 1, 1, 0, true},
        {"both: front first", 0, [&] { tap(200, 300), tap(200, 160), tap(735, 30); }, {{2017, 15, ""}, {2018, 15, ""}},
         1, 0, 0, true},
        {"wrapped: nothing sent", 1, [&] { tap(200, 160), tap(200, 160), tap(735, 30); }, {}, 0, 1, 1, false},
        {"home drops", 1, [&] { tap(200, 160), tap(65, 30); }, {}, 0, 1, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Neither this flag nor rearRecording is part of SysInfo, so fresh() leaves them alone and
        // they are set for each case.
        frameRateChanged = 0;
        rearRecording = c.rear;
        // Takes leftover messages off the queue, so that the comparison below sees this case's
        // messages alone.
        pagetest::recorderCommands();
        // The test display has no refresh device: logged, the page works on.
        testing::internal::CaptureStderr();
        page->show(true);
        ASSERT_TRUE(page->isOpen());
        c.steps();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(page->isOpen());
        // Searching again from one character behind the first hit asks for a second message; one
        // failure alone would mean that the refresh was switched at just one end of the page's
        // life.
        size_t first = err.find("FAILURE");
        EXPECT_NE(std::string::npos, first) << err;
        EXPECT_NE(std::string::npos, err.find("FAILURE", first + 1)) << err;  // at opening and at closing
        EXPECT_EQ(c.sent, pagetest::recorderCommands());
        EXPECT_EQ(c.restart, frameRateChanged.load());
        SysInfo file{};
        EXPECT_EQ(c.written, stored(file));
        EXPECT_EQ(c.fFrame, getGlobalSysInfo()->fFrame);
        EXPECT_EQ(c.rFrame, getGlobalSysInfo()->rFrame);
        if (c.written) {
            EXPECT_EQ(c.fFrame, file.fFrame);
            EXPECT_EQ(c.rFrame, file.rFrame);
        }
        EXPECT_EQ(c.written ? std::vector<std::string>{"save 1 wait"} : std::vector<std::string>{}, popups.taken());
    }
    rearRecording = 0;
    frameRateChanged = 0;
}

// Picture pages, opened from the camera page: sharpness (140, 185), shade
// (400, 185), brightness (660, 185), the rear location (400, 355).
TEST_F(Pages, PicturePagesPutSavedLevelsOnTheSensorAndTheRearChip) {
    // Rear chip writes are caught here as words, while the front sensor's go to a file: two
    // routes, checked separately, so a page writing to the wrong camera fails its case.
    CommandLog chip(rearChipWord);
    auto *camera = new MenuCamCtrl();
    const std::string fio = dir / "fio";
    // A plain file takes the place of the sensor device, and the records written to it can be read
    // back.
    sensorPaths().frontDevice = fio;
    // The two pages belong to the camera page and have their own save paths, so both are pointed
    // into the scratch folder.
    for (BaseCtrl *p : {static_cast<BaseCtrl *>(camera->frontPage()), static_cast<BaseCtrl *>(camera->rearPage())})
        static_cast<SettingsPage *>(p)->sysEnvPath = cfg();
    struct Case {
        const char *name;
        bool rearPage;
        int rear;  // rearRecording
        std::function<void()> steps;
        // A front save writes all six registers even if only one level changed. The rear levels
        // have three positions starting at 1: one touch on sharpness gives 2, two on shade give 2
        // and then 0, one on brightness gives 2. Shade appears as the chip's contrast. The mirror
        // is written only when the location changed and the rear camera records.
        std::vector<std::string> records, attributes;
        bool written;
    } cases[] = {
        {"front brightness", false, 0, [&] { tap(660, 185), tap(735, 30); },
         {"374=91", "5b0=5", "4b0=83", "4b6=34", "4bd=49", "4c0=7"}, {}, true},
        {"front sharpness and shade", false, 0, [&] { tap(140, 185), tap(140, 185), tap(400, 185), tap(735, 30); },
         {"374=40", "5b0=0", "4b0=134", "4b6=30", "4bd=0", "4c0=0"}, {}, true},
        {"front wrapped", false, 0, [&] { for (int i = 0; i < 3; ++i) tap(660, 185); tap(735, 30); }, {}, {}, false},
        {"front home", false, 0, [&] { tap(660, 185), tap(65, 30); }, {}, {}, false},
        {"rear location while it records", true, 1, [&] { tap(400, 355), tap(735, 30); }, {},
         {"mirror 1", "brightness 1", "contrast 1", "sharpness 1"}, true},
        {"rear location, no rear camera", true, 0, [&] { tap(400, 355), tap(735, 30); }, {},
         {"brightness 1", "contrast 1", "sharpness 1"}, true},
        {"rear levels", true, 1, [&] { tap(140, 185), tap(400, 185), tap(400, 185), tap(660, 185), tap(735, 30); }, {},
         {"brightness 2", "contrast 0", "sharpness 2"}, true},
        {"rear unchanged", true, 1, [&] { tap(735, 30); }, {}, {}, false},
    };
    // Opened once for all cases; each picture page is entered from it and must bring it back when
    // it closes.
    camera->show(true);
    ASSERT_TRUE(camera->isOpen());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Empties the file, since the page's records would otherwise be read together with those
        // of the case before.
        camtest::writeFile(fio, "");
        rearRecording = c.rear;
        SettingsPage *page = c.rearPage ? static_cast<SettingsPage *>(camera->rearPage())
                                        : static_cast<SettingsPage *>(camera->frontPage());
        // The two brightness buttons of the camera page lie in the same column, the rear one at y
        // 300 and the front one at y 160.
        tap(600, c.rearPage ? 300 : 160);
        ASSERT_TRUE(page->isOpen());
        // Opening a page may write to the chip as well; what counts is what follows from the
        // steps.
        chip.taken();
        c.steps();
        EXPECT_FALSE(page->isOpen());
        EXPECT_TRUE(camera->window()->isShown());
        EXPECT_EQ(c.records, sensorRecords(fio));
        EXPECT_EQ(c.attributes, chip.taken());
        SysInfo file{};
        EXPECT_EQ(c.written, stored(file));
        if (c.written) {
            // Compares the whole record, so a field the page should not have touched is caught
            // too.
            EXPECT_EQ(0, memcmp(getGlobalSysInfo(), &file, sizeof file));
        }
        EXPECT_EQ(c.written ? std::vector<std::string>{"save 1 wait"} : std::vector<std::string>{}, popups.taken());
    }
    camera->show(false);
    rearRecording = 0;
    // Puts the default paths back, since the scratch file they name goes away with this test's
    // folder.
    sensorPaths() = SensorPaths();
}

// The sensitivity and parking protection pages, opened from the system
// page; their settings at (140, 215), (400, 215), (660, 215).
TEST_F(Pages, SensitivityAndProtectionSendTheirChangesInTheirOrder) {
    using pagetest::Command;
    auto *system = new MenuSystemCtrl();
    SettingsPage *sens = system->sensitivityPage(), *protect = system->protectPage();
    sens->sysEnvPath = protect->sysEnvPath = cfg();
    // The settings of both pages lie in one row at y 215, so the column and the number of touches
    // are enough.
    auto taps = [&](int x, int n) {
        for (int i = 0; i < n; ++i) tap(x, 215);
    };
    const std::string volt = "general 2 share/images/popup/popup_volt.png";
    struct Case {
        const char *name;
        SettingsPage *page;
        std::function<void()> steps;
        // The messages follow the buttons from left to right and not their numbers: 2013 for
        // motion, 2015 for the parked level, 2014 for the driving level. The voltage and the
        // parking time send none.
        std::vector<Command> sent;
        std::vector<std::string> shown;  // popups
        // Only the step to cut position 4 waits: its popup is followed by 2000 ms of sleep,
        // counted by the fixture and not really spent.
        int slept;                       // ms
        // Null means that nothing may be stored. The numbers follow from the defaults: motion
        // starts at 3 and goes 4, 5, 0 in three touches; the cut starts at 3, so one touch gives 4
        // and two give 0; the parking time starts at 1, so four touches give 0 and five bring it
        // back.
        std::function<bool(const SysInfo &)> fields;
    } cases[] = {
        {"all three levels", sens, [&] { taps(140, 1), taps(400, 1), taps(660, 1), tap(735, 30); },
         {{2013, 4, ""}, {2015, 3, ""}, {2014, 3, ""}}, {"save 1 wait"}, 0,
         [](const SysInfo &s) { return s.motion == 4 && s.parkSensitive == 3 && s.driveSensitive == 3; }},
        {"parked level wraps after 4", sens, [&] { taps(400, 3), tap(735, 30); }, {{2015, 0, ""}}, {"save 1 wait"}, 0,
         [](const SysInfo &s) { return s.parkSensitive == 0; }},
        {"motion wraps after 5", sens, [&] { taps(140, 3), tap(735, 30); }, {{2013, 0, ""}}, {"save 1 wait"}, 0,
         [](const SysInfo &s) { return s.motion == 0; }},
        {"sensitivity home", sens, [&] { taps(140, 1), tap(65, 30); }, {}, {}, 0, nullptr},
        {"cut off: its popup first", protect, [&] { taps(400, 1), tap(735, 30); }, {}, {volt, "save 1 wait"}, 2000,
         [](const SysInfo &s) { return s.cutVoltage == 4; }},
        {"cut to 11.6 V", protect, [&] { taps(400, 2), tap(735, 30); }, {}, {"save 1 wait"}, 0,
         [](const SysInfo &s) { return s.cutVoltage == 0; }},
        {"rear while parked", protect, [&] { taps(140, 1), tap(735, 30); }, {{2016, 0, ""}}, {"save 1 wait"}, 0,
         [](const SysInfo &s) { return s.parkRearRec == 0; }},
        {"cut off and rear: popup before the message", protect,
         [&] {
             // Changes all three settings in one visit: the rear recording yields the message, the
             // cut yields the popup and the wait, and the time is only stored.
             taps(140, 1), taps(400, 1), taps(660, 4);
             tap(735, 30);
         },
         {{2016, 0, ""}}, {volt, "save 1 wait"}, 2000,
         [](const SysInfo &s) { return s.parkRearRec == 0 && s.cutVoltage == 4 && s.parkingTime == 0; }},
        {"protection unchanged", protect, [&] { taps(660, 5), tap(735, 30); }, {}, {}, 0, nullptr},
    };
    system->show(true);
    ASSERT_TRUE(system->isOpen());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        pagetest::recorderCommands();
        // The protection page is behind the "parking" button at y 175, the sensitivity page behind
        // the one at y 355.
        tap(c.page == sens ? 205 : 205, c.page == sens ? 355 : 175);
        ASSERT_TRUE(c.page->isOpen());
        {
            // The counter is shared with the sleep hook, hence the lock; it is cleared after the
            // page has opened so that only the steps count.
            std::lock_guard<std::mutex> g(sleepMutex);
            slept = 0;
        }
        c.steps();
        EXPECT_FALSE(c.page->isOpen());
        EXPECT_EQ(c.sent, pagetest::recorderCommands());
        EXPECT_EQ(c.shown, popups.taken());
        EXPECT_EQ(c.slept, slept);
        SysInfo file{};
        EXPECT_EQ(c.fields != nullptr, stored(file));
        if (c.fields) {
            EXPECT_TRUE(c.fields(*getGlobalSysInfo()));
            EXPECT_EQ(0, memcmp(getGlobalSysInfo(), &file, sizeof file));
        } else {
            // Without a save the live record must equal the defaults byte for byte, so a page that
            // changed SysInfo while being touched would fail here.
            SysInfo defaults = defaultSysInfo();
            EXPECT_EQ(0, memcmp(getGlobalSysInfo(), &defaults, sizeof defaults));
        }
    }
    system->show(false);
}

// System page: parking (205, 175), display (595, 175), sensitivity
// (205, 355), ldws (595, 355). Display page: lcd_off (140, 155), menu_hide
// (400, 155), time (660, 155), f_led (140, 325), r_led (400, 325), touch
// (660, 325).
TEST_F(Pages, DisplayPageStoresItsTogglesAndReturnsToTheSystemPage) {
    auto *system = new MenuSystemCtrl();
    MenuDisplayCtrl *display = system->displayPage();
    // Only the display page gets a save path here, as the system page has no settings of its own
    // to store.
    display->sysEnvPath = cfg();
    struct Case {
        const char *name;
        std::function<void()> steps;  // on the open display page
        // From 1, one touch on lcd_off gives 2 and four come round to 1; one on menu_hide gives 0;
        // one on an LED gives 2 and two give 0.
        int lcd, hide, fled, rled;   // defaults 1, 1, 1, 1
        bool written;
        const char *log;  // a sub-page it opened
    } cases[] = {
        {"lcd_off round and save", [&] { for (int i = 0; i < 4; ++i) tap(140, 155); tap(735, 30); }, 1, 1, 1, 1,
         false, nullptr},
        {"front LED saved", [&] { tap(140, 325), tap(735, 30); }, 1, 1, 2, 1, true, nullptr},
        {"home drops changes", [&] { tap(400, 325), tap(400, 155), tap(65, 30); }, 1, 1, 1, 1, false, nullptr},
        {"a change kept over the time page",
         [&] {
             // Leaves changes unsaved before going to the time page: lcd_off at 2, menu_hide at 0
             // and the rear LED at 0. They must still be there when the page returns, and the save
             // at the end stores them.
             tap(140, 155), tap(400, 155), tap(400, 325), tap(400, 325);
             tap(660, 155);
             EXPECT_TRUE(display->timePage()->isOpen());
             EXPECT_FALSE(display->window()->isShown());
             tap(65, 30);  // the time page's "home": its saved popup
             EXPECT_FALSE(display->timePage()->isOpen());
             // Taking the time page's popup here leaves the log empty, so the check after the
             // steps sees just the display page's own.
             EXPECT_EQ(std::vector<std::string>{"save 1 wait"}, popups.taken());
             EXPECT_TRUE(display->isOpen());
             tap(735, 30);
         },
         2, 0, 1, 0, true, nullptr},
        {"touch calibration and back",
         [&] {
             tap(660, 325);
             EXPECT_TRUE(display->calibrationPage()->isOpen());
             tap(400, 440);  // its "save" closes it
             EXPECT_FALSE(display->calibrationPage()->isOpen());
             EXPECT_TRUE(display->window()->isShown());
             tap(65, 30);
         },
         1, 1, 1, 1, false, nullptr},
    };
    system->show(true);
    ASSERT_TRUE(system->isOpen());
    {
        // A second touch while the first is handled gets its click (heard
        // as "Off" with the speaker off) but opens nothing.
        getGlobalSysInfo()->speakerVolume = 0;
        testing::internal::CaptureStderr();
        // Both touches are delivered before the clock moves, so the second reaches the system page
        // while the first is still waiting to be handled.
        ASSERT_TRUE(kit.touch().tap(595, 175));
        ASSERT_TRUE(kit.touch().tap(205, 355));
        kit.advance(1);
        settle();
        std::string err = testing::internal::GetCapturedStderr();
        // Each click leaves one line in the error output, so counting the lines counts the clicks:
        // two for the two touches, although just the first opens its page.
        int clicks = 0;
        for (size_t at = err.find("MenuSystemCtrl:playClick"); at != std::string::npos;
             at = err.find("MenuSystemCtrl:playClick", at + 1))
            ++clicks;
        EXPECT_EQ(2, clicks) << err;
        EXPECT_TRUE(display->isOpen());
        EXPECT_FALSE(system->sensitivityPage()->isOpen());
        tap(65, 30);
        EXPECT_TRUE(system->window()->isShown());
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        tap(595, 175);
        ASSERT_TRUE(display->isOpen());
        EXPECT_FALSE(system->window()->isShown());
        // Set to 1 by hand as a marker: if opening or closing a page below the system page cleared
        // it, the check after the steps would find 0.
        menuPageOpening = 1;  // a sub-page leaves the main menu's flag alone
        testing::internal::CaptureStderr();
        c.steps();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, menuPageOpening.load());
        menuPageOpening = 0;
        if (c.log) {
            EXPECT_NE(std::string::npos, err.find(c.log)) << err;
        }
        EXPECT_FALSE(display->isOpen());
        // Closing the display page must give the system page back, open and visible, since the
        // next case starts with a touch on it.
        EXPECT_TRUE(system->isOpen());
        EXPECT_TRUE(system->window()->isShown());
        SysInfo *sys = getGlobalSysInfo();
        EXPECT_EQ(c.lcd, sys->lcdOffTime);
        EXPECT_EQ(c.hide, sys->menuHide);
        EXPECT_EQ(c.fled, sys->fLed);
        EXPECT_EQ(c.rled, sys->rLed);
        SysInfo file{};
        EXPECT_EQ(c.written, stored(file));
        if (c.written) {
            EXPECT_EQ(0, memcmp(sys, &file, sizeof file));
        }
        EXPECT_EQ(c.written ? std::vector<std::string>{"save 1 wait"} : std::vector<std::string>{}, popups.taken());
    }
    // The system page stores nothing: "save" closes it like "home".
    tap(735, 30);
    EXPECT_FALSE(system->isOpen());
    SysInfo file{};
    // The last case saved nothing and fresh() had removed the file, so a file found here could
    // only come from the system page.
    EXPECT_FALSE(stored(file));
    EXPECT_TRUE(popups.taken().empty());
}

// Each page in each theme: its dialog has every button, every picture it
// shows exists, the toggles show the stored values, and closing releases
// the default theme's pictures. With CAMUI_PAGE_SHOTS set, the screens are
// saved there as PNG files to be looked at.
TEST_F(Pages, EveryPageOpensInBothThemesWithItsPictures) {
    auto *system = new MenuSystemCtrl();
    auto *sound = new MenuSndCtrl();
    auto *camera = new MenuCamCtrl();
    // One row per page with what must be true of it when opened. The toggle's picture carries the
    // stored position in its name, so a page that ignored SysInfo would show another file.
    struct Page {
        BaseCtrl *page;
        const char *shot;
        std::vector<std::string> buttons;
        // The picture is null for the camera page alone, because its file name, and not just its
        // folder, differs between the themes; the loop below fills it in.
        const char *toggle, *picture;  // a toggle and its stored value's picture (theme folder below)
        // Set for the time page, which keeps the default folder even while the silver theme is on.
        bool oneDialog = false;        // the default theme's dialog and pictures in both
    } pages[] = {
        {sound, "sound", {"home", "save", "speaker", "sound", "alarm"}, "speaker", "menu_sound/btn_setting_speaker_02_n.png"},
        {system->displayPage(), "display", {"home", "save", "lcd_off", "time", "menu_hide", "f_led", "r_led", "touch"},
         "lcd_off", "menu_display/btn_setting_lcd_01_n.png"},
        {system, "system", {"home", "save", "parking", "display", "sensitivity", "ldws"}, "display",
         "menu_system/btn_setting_display_normal.png"},
        {system->sensitivityPage(), "sensitivity", {"home", "save", "motion", "park_sensitive", "drive_sensitive"},
         "park_sensitive", "menu_sensitive/btn_setting_parking_02_n.png"},
        {system->protectPage(), "protect", {"home", "save", "park_r_rec", "voltage", "time"}, "voltage",
         "menu_protect/lowvolt_03_n.png"},
        {camera, "camera", {"home", "save", "f_frame", "r_frame", "f_brightness", "r_brightness"}, "r_frame",
         nullptr},
        {camera->frontPage(), "front", {"home", "save", "f_sharp", "f_shade", "f_bright"}, "f_bright",
         "menu_cam/f_bright/btn_setting_night_bright_01_n.png"},
        {camera->rearPage(), "rear", {"home", "save", "r_sharp", "r_shade", "r_bright", "r_location"}, "r_location",
         "menu_cam/r_bright/btn_setting_location_01_n.png"},
        {new MenuMmcCtrl(), "memory", {"home", "save", "mmc_ratio", "mmc_format"}, "mmc_ratio",
         "menu_mmc/btn_setting_memory_alloc_03_n.png"},
        {new MenuInfoCtrl(), "info", {"save", "factory"}, "factory", "menu_info/btn_setting_factory_reset_n.png"},
        // the warning on, not calibrated: "man" disabled
        {system->ldwsPage(), "ldws", {"home", "save", "on_off", "speed", "auto", "man"}, "speed",
         "menu_ldws/btn_setting_ldws_speed_01_n.png"},
        {system->displayPage()->timePage(), "time",
         {"home", "up", "down", "year", "month", "day", "afternoon", "hour", "minute", "utc"}, "utc",
         "menu_timezone/utc.png", true},
    };
    // Stored values whose pictures differ from the dialogs' own.
    getGlobalSysInfo()->mmc_ratio = 3;
    // With the warning on, the speed button shows its ordinary picture; together with the memory
    // setting above this lets the table name pictures that come from stored values.
    getGlobalSysInfo()->ldwsOnOff = 1;
    const char *shots = getenv("CAMUI_PAGE_SHOTS");
    MMSImageManager *cache = mainWindow->getImageManager();
    for (int silver : {0, 1}) {
        // Set before the pages are shown, because the same page objects are opened again in the
        // second round and have to follow the theme then in force.
        silverTheme = silver;
        const std::string folder = silver ? "share/silver_images/" : "share/images/";
        for (const auto &p : pages) {
            SCOPED_TRACE(std::string(p.shot) + (silver ? " silver" : ""));
            testing::internal::CaptureStderr();
            p.page->show(true);
            std::string err = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(p.page->isOpen()) << err;
            // A button missing from the dialog is reported in the error output and does not have
            // to stop the page from opening, so the text is checked as well.
            EXPECT_EQ(std::string::npos, err.find("Error")) << err;
            for (const auto &name : p.buttons) {
                MMSWidget *w = p.page->window()->findWidget(name);
                ASSERT_NE(nullptr, w) << name;
                for (auto look : {MMSWIDGETIMAGE_NORMAL, MMSWIDGETIMAGE_PRESSED}) {
                    struct stat st;
                    // The picture names are relative, so they resolve from the scratch folder,
                    // where the fixture has linked the built pictures. Checking the file finds a
                    // name that is set on the button but has no picture behind it.
                    EXPECT_EQ(0, stat(w->getBgImage(look).c_str(), &st)) << name << " " << w->getBgImage(look);
                }
            }
            // The silver camera page shows one picture set for both rates.
            const std::string picture =
                (p.oneDialog ? "share/images/" : folder) + (p.picture ? p.picture : silver ? "menu_cam/btn_setting_fps_01_n.png"
                                                         : "menu_cam/btn_setting_r_fps_01_n.png");
            EXPECT_EQ(picture, p.page->window()->findWidget(p.toggle)->getBgImage(MMSWIDGETIMAGE_NORMAL));
            // Saved while the page is still open; the silver round adds "_silver" to the name, so
            // it does not overwrite the first round's pictures.
            if (shots) kit.savePNG(std::string(shots) + "/" + p.shot + (silver ? "_silver" : "") + ".png");
            p.page->show(false);
            if (!silver) {
                // Checked for the default theme only, because the pages do not release the silver
                // pictures, and a count of 0 can't be expected there.
                EXPECT_EQ(0, cache->getReferences(picture));
            }
        }
    }
    // Above 19 V the cut shows the 24 V pictures.
    silverTheme = 0;
    // The stored cut position stays at its default 3; only the picture set changes, from
    // "lowvolt_03" to "lowvolt24_03". The flag is not part of SysInfo, so it is put back by hand
    // at the end.
    battery24V = 1;
    system->protectPage()->show(true);
    EXPECT_EQ("share/images/menu_protect/lowvolt24_03_n.png",
              system->protectPage()->window()->findWidget("voltage")->getBgImage(MMSWIDGETIMAGE_NORMAL));
    system->protectPage()->show(false);
    battery24V = 0;
}

}  // namespace
