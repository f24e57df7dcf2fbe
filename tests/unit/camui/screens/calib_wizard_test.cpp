// The LDWS calibration wizard on the test display with the program's own
// dialogs and pictures: the recorder's end of a private queue, the lane
// finder's segment written by the test. The first run, a calibrated
// automatic run left by "common_back" and "common_home", the manual steps,
// and the wizard's guards: a torn segment, a busy wizard refusing the
// completion, a time-out mid-run, missing dialogs.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

#include "../menus/page_fixture.h"
#include "guikit/mmsevent.h"
#include "guikit/mmstimer.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "screens/CalibLdwsCtrl.h"
#include "shared/ldws_shm.h"

using camtest::eventually;
using pagetest::Command;
using pagetest::PageTest;
using pagetest::recorderCommands;

namespace {

struct TestWizard : CalibLdwsCtrl {
    using CalibLdwsCtrl::betweenCopies;
    using CalibLdwsCtrl::inputBusy;
    std::atomic<int> reads{0};
    // No code pending and the input timer's callback over (busy is cleared
    // last, after a close has deleted the timer).
    bool idle() const {
        return inputBusy == 0 && inputCode() == kNone && (!inputTimer || !inputTimer->isRunning());
    }
    bool readSegment(void *record, size_t size) override {
        ++reads;
        return CalibLdwsCtrl::readSegment(record, size);
    }
};

std::vector<int> ids(const std::vector<Command> &c) {
    std::vector<int> out;
    for (const auto &x : c) out.push_back(x.id);
    return out;
}

// The commands a store sends, from SysInfo (7002 first).
std::vector<Command> storeCommands() {
    const SysInfo *s = getGlobalSysInfo();
    return {{7002, s->ldwsSpeed + 1, ""},       {7010, s->ldwsOffsetX, ""}, {7011, s->ldwsOffsetY, ""},
            {7003, s->TopHLineYPoint, ""},      {7004, s->BottomHLineYPoint, ""}, {7005, s->lTireXPoint, ""},
            {7006, s->rTireXPoint, ""},         {7007, 0, ""}};
}

}  // namespace

class Wizard : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        *getGlobalSysInfo() = defaultSysInfo();
        recorderReady = 1;
        shmId = shmget(LDWS_SHM_KEY, sizeof(ldws_shm_t), IPC_CREAT | 0600);
        ASSERT_GE(shmId, 0);
        seg = static_cast<ldws_shm_t *>(shmat(shmId, nullptr, 0));
        ASSERT_NE(reinterpret_cast<void *>(-1), seg);
        std::memset(seg, 0, sizeof *seg);
        // Two levels under the wizard: the LDWS page on top.
        for (const char *d : {"share/script/menu_system.xml", "share/script/menu_display.xml"}) {
            MMSWindow *w = pageDialogManager->loadDialog(d);
            windowStackPush({w});
            pages.push_back(w);
        }
        pages.back()->show();
        wiz = new TestWizard();
        wiz->sysEnvPath = dir / "sysenv.cfg";
        wiz->closedSignal.connect([this] { ++closed; });
        wiz->timedOutSignal.connect([this] { ++timedOut; });
    }
    void TearDown() override {
        if (wiz->isShownNow()) wiz->show(false);
        for (MMSWindow *w : pages) {
            windowStackRemove(w);
            delete w;
        }
        shmdt(seg);
        shmctl(shmId, IPC_RMID, nullptr);
        PageTest::TearDown();
    }
    void open(bool calibrated, bool automatic) {
        getGlobalSysInfo()->ldwsCalibrated = calibrated ? 1 : 0;
        wiz->setAutoMode(automatic ? 1 : 0);
        wiz->show(true);
        ASSERT_TRUE(wiz->isShownNow());
    }
    // The code of a tap (or of the poll) handled to its end.
    void handled() {
        kit.advance(1);
        ASSERT_TRUE(eventually([&] { return wiz->idle(); }));
    }
    void tapAt(int x, int y) {
        ASSERT_TRUE(kit.touch().tap(x, y));
        handled();
    }
    // Each widget's middle on the screen.
    void tap(CalibLdwsCtrl::Win w, const char *name) {
        MMSWidget *b = wiz->windowOf(w)->findWidget(name);
        ASSERT_NE(nullptr, b) << name;
        MMSFBRectangle at = wiz->windowOf(w)->getScreenGeometry(), g = b->getGeometry();
        tapAt(at.x + g.x + g.w / 2, at.y + g.y + g.h / 2);
    }
    void back() { tap(CalibLdwsCtrl::WTop, "common_back"); }
    bool visible(CalibLdwsCtrl::Win w, const char *name) {
        MMSWidget *b = wiz->windowOf(w) ? wiz->windowOf(w)->findWidget(name) : nullptr;
        return b && b->isVisible();
    }
    bool shown(CalibLdwsCtrl::Win w) { return wiz->windowOf(w) && wiz->windowOf(w)->isShown(); }
    std::pair<int, int> at(CalibLdwsCtrl::Win w) {
        MMSFBRectangle g = wiz->windowOf(w)->getGeometry();
        return {g.x, g.y};
    }
    // The lane finder's state as the recorder publishes it.
    void publish(int stage, int mode, int left, int right) {
        seg->calib_stage = stage;
        seg->ldws_mode = mode;
        if (stage == 240) {
            seg->lpoint = left;
            seg->rpoint = right;
        } else {
            seg->calib_left_line.x_bottom = left;
            seg->calib_right_line.x_bottom = right;
        }
    }
    std::map<std::string, std::string> stored() { return camtest::records("sysenv", dir / "sysenv.cfg"); }

    int shmId = -1;
    ldws_shm_t *seg = nullptr;
    std::vector<MMSWindow *> pages;
    TestWizard *wiz = nullptr;
    std::atomic<int> closed{0}, timedOut{0};
};

TEST_F(Wizard, TheFirstRunGuidesStoresOnceAndCalibratesAutomatically) {
    open(false, true);
    EXPECT_EQ("top_bonnet.png", wiz->title());
    EXPECT_EQ(std::vector<std::string>({"hide", "mycar_guide 10", "hide"}), popups.taken());
    EXPECT_EQ(std::vector<Command>({{2030, 0, ""}, {2025, 1, ""}}), recorderCommands());
    EXPECT_TRUE(shown(CalibLdwsCtrl::WSteps));
    EXPECT_TRUE(visible(CalibLdwsCtrl::WSteps, "bonnet"));
    for (const char *n : {"vanish", "tire", "ltire", "rtire"}) EXPECT_FALSE(visible(CalibLdwsCtrl::WSteps, n)) << n;
    // The page below has left the screen.
    EXPECT_FALSE(pages.back()->isShown());

    tap(CalibLdwsCtrl::WSteps, "bonnet");
    EXPECT_EQ("top_bonnet.png", wiz->title());
    EXPECT_FALSE(shown(CalibLdwsCtrl::WSteps));
    EXPECT_TRUE(visible(CalibLdwsCtrl::WBody, "up"));
    EXPECT_FALSE(visible(CalibLdwsCtrl::WBody, "left"));
    ASSERT_TRUE(shown(CalibLdwsCtrl::WBottomLine));
    EXPECT_EQ(412, at(CalibLdwsCtrl::WBottomLine).second);
    tap(CalibLdwsCtrl::WBody, "up");
    tap(CalibLdwsCtrl::WBody, "up");
    EXPECT_EQ(392, at(CalibLdwsCtrl::WBottomLine).second);

    // Back from the bottom-line step: stored once without popup, with the
    // calibration flag and the warning on, then the automatic run.
    back();
    EXPECT_TRUE(popups.taken() == std::vector<std::string>({"hide"}));
    EXPECT_EQ("top_sens.png", wiz->title());
    auto sent = recorderCommands();
    auto expect = storeCommands();
    expect.push_back({7008, 1, ""});
    EXPECT_EQ(expect, sent);
    EXPECT_EQ(196, getGlobalSysInfo()->BottomHLineYPoint);
    auto f = stored();
    EXPECT_EQ("1", f["ldwsCalibrated"]);
    EXPECT_EQ("1", f["ldwsOnOff"]);
    EXPECT_EQ("196", f["BottomHLineYPoint"]);
    EXPECT_TRUE(wiz->isCalibRunning());
    EXPECT_TRUE(shown(CalibLdwsCtrl::WLeftMarker) && shown(CalibLdwsCtrl::WRightMarker));

    // The poll timer reads the segment once a second.
    int reads = wiz->reads;
    kit.advance(1000);
    ASSERT_TRUE(eventually([&] { return wiz->reads >= reads + 2; }));
    ASSERT_TRUE(eventually([&] { return wiz->idle(); }));

    publish(240, 4, 81, 319);
    wiz->pollLaneFinder();
    EXPECT_EQ(std::vector<Command>({{7008, 0, ""}}), recorderCommands());
    handled();
    EXPECT_EQ("top_sens_complete.png", wiz->title());
    EXPECT_FALSE(wiz->isShownNow());
    EXPECT_EQ(1, closed.load());
    EXPECT_TRUE(wiz->calibSaved);
    EXPECT_EQ(std::vector<std::string>({"save 2 wait", "hide"}), popups.taken());
    expect = storeCommands();
    expect.push_back({2030, 0, ""});
    expect.push_back({2025, 0, ""});
    EXPECT_EQ(expect, recorderCommands());
    f = stored();
    EXPECT_EQ("81", f["lTireXPoint"]);
    EXPECT_EQ("319", f["rTireXPoint"]);
    EXPECT_EQ("196", f["BottomHLineYPoint"]);
    EXPECT_TRUE(pages.back()->isShown());
}

TEST_F(Wizard, ACalibratedAutomaticRunFollowsTheLanesAndLeavesByBackOrHome) {
    for (bool home : {false, true}) {
        SCOPED_TRACE(home ? "home" : "back");
        silverTheme = home ? 1 : 0;
        getGlobalSysInfo()->lTireXPoint = 95;
        getGlobalSysInfo()->ldwsCalibrated = 1;
        writeSysInfo(wiz->sysEnvPath.c_str(), getGlobalSysInfo());
        std::string before = camtest::readFile(wiz->sysEnvPath);
        publish(0, 0, 0, 0);
        open(true, true);
        EXPECT_EQ("top_auto.png", wiz->title());
        EXPECT_EQ(std::string(home ? "share/silver_images" : "share/images") + "/calibration/top_auto.png",
                  wiz->windowOf(CalibLdwsCtrl::WTop)->getBgImage());
        EXPECT_FALSE(shown(CalibLdwsCtrl::WSteps));
        for (const char *n : {"left", "right", "up", "down", "function"})
            EXPECT_FALSE(visible(CalibLdwsCtrl::WBody, n)) << n;
        auto sent = recorderCommands();
        ASSERT_LE(2u, sent.size());
        EXPECT_EQ(std::vector<int>({7008, 2030}), std::vector<int>({sent[0].id, sent[1].id}));
        // The markers start across the top line's window.
        EXPECT_EQ(140, at(CalibLdwsCtrl::WLeftMarker).first);
        EXPECT_EQ(630, at(CalibLdwsCtrl::WRightMarker).first);

        // Running, both lanes: the markers follow; one lane: they stay.
        publish(176, 4, 90, 310);
        wiz->pollLaneFinder();
        handled();
        EXPECT_EQ(std::make_pair(180, 409), at(CalibLdwsCtrl::WLeftMarker));
        EXPECT_EQ(std::make_pair(560, 409), at(CalibLdwsCtrl::WRightMarker));
        publish(176, 2, 60, 340);
        wiz->pollLaneFinder();
        EXPECT_EQ(CalibLdwsCtrl::kNone, wiz->inputCode());
        EXPECT_EQ(180, at(CalibLdwsCtrl::WLeftMarker).first);

        if (!home) {
            back();
            EXPECT_FALSE(wiz->isShownNow());
            EXPECT_EQ(1, closed.load());
            EXPECT_EQ(std::vector<Command>({{7008, 0, ""}, {2030, 0, ""}, {2025, 0, ""}}), recorderCommands());
            EXPECT_TRUE(popups.taken().empty());
            EXPECT_FALSE(wiz->calibSaved);
            EXPECT_TRUE(pages.back()->isShown());
        } else {
            std::atomic<int> timeouts{0};
            MMSEventSignup signup("VEXAINPUTEVENT.TIMEOUT");
            signup.onEvent.connect([&](MMSEvent *ev) {
                if (ev->getData("TIMEOUT") == "DISPLAY") ++timeouts;
            });
            ASSERT_TRUE(signup.executeSignup());
            ASSERT_TRUE(kit.touch().tap(65, 30));
            kit.advance(1);
            // The stored values come back and nothing is stored; the live
            // screen takes over through the display time-out.
            ASSERT_TRUE(eventually([&] { return timeouts == 1; }));
            EXPECT_EQ(std::vector<Command>({{7008, 0, ""}}), recorderCommands());
            EXPECT_EQ(190, wiz->leftMarkerX);
            EXPECT_TRUE(popups.taken().empty());
            EXPECT_TRUE(eventually([&] { return touchState() == "d\n"; }));  // left off
            EXPECT_EQ(0, wiz->handleInputEvent.load());
            // No more input until it opens again.
            ASSERT_TRUE(kit.touch().tap(65, 30));
            kit.advance(1);
            EXPECT_EQ(CalibLdwsCtrl::kHome, wiz->inputCode());
            EXPECT_EQ(1, timeouts.load());
            wiz->runTimeOutEvent();  // the live screen's close of all pages
            EXPECT_EQ(1, timedOut.load());
            EXPECT_FALSE(wiz->isShownNow());
            EXPECT_TRUE(recorderCommands().empty());  // nothing was running
        }
        EXPECT_EQ(before, camtest::readFile(wiz->sysEnvPath));
    }
    silverTheme = 0;
}

TEST_F(Wizard, ManualStepsMoveTheirPartsAndTheStepMenuStoresOnLeaving) {
    open(true, false);
    EXPECT_EQ("top_man.png", wiz->title());
    for (const char *n : {"bonnet", "vanish", "tire", "ltire", "rtire"}) EXPECT_TRUE(visible(CalibLdwsCtrl::WSteps, n));
    recorderCommands();

    // Both tyres: position, then width mode.
    tap(CalibLdwsCtrl::WSteps, "tire");
    EXPECT_EQ("top_tire_pos.png", wiz->title());
    EXPECT_TRUE(visible(CalibLdwsCtrl::WBody, "function"));
    EXPECT_FALSE(visible(CalibLdwsCtrl::WBody, "up"));
    EXPECT_EQ(std::make_pair(200, 409), at(CalibLdwsCtrl::WLeftMarker));
    EXPECT_EQ(std::make_pair(540, 409), at(CalibLdwsCtrl::WRightMarker));
    tap(CalibLdwsCtrl::WBody, "right");
    EXPECT_EQ(210, at(CalibLdwsCtrl::WLeftMarker).first);
    tap(CalibLdwsCtrl::WBody, "function");
    EXPECT_EQ(1, wiz->markerMode);
    EXPECT_EQ("share/images/calibration/wide_n.png",
              wiz->windowOf(CalibLdwsCtrl::WBody)->findWidget("left")->getBgImage(MMSWIDGETIMAGE_NORMAL));
    // A second tap while one is pending is not looked at.
    ASSERT_TRUE(kit.touch().tap(75, 225));
    ASSERT_TRUE(kit.touch().tap(75, 225));
    handled();
    EXPECT_EQ(std::make_pair(200, 560), std::make_pair(wiz->leftMarkerX, wiz->rightMarkerX));
    ASSERT_TRUE(kit.savePNG(std::string(CAMUI_SHARE_BUILD) + "/../calib_tyres.png"));
    MMSFBColor c = kit.pixel(200 + 8, 409 + 8);  // the marker's face
    EXPECT_TRUE(c.r > 200 && c.g > 120 && c.b < 80) << int(c.r) << "," << int(c.g) << "," << int(c.b);

    // Back inside a step: the step menu again, in position mode, nothing stored.
    back();
    EXPECT_EQ("top_man.png", wiz->title());
    EXPECT_TRUE(shown(CalibLdwsCtrl::WSteps));
    EXPECT_FALSE(shown(CalibLdwsCtrl::WLeftMarker));
    EXPECT_EQ(0, wiz->markerMode);
    EXPECT_TRUE(recorderCommands().empty());

    // One tyre: its offset step, its picture.
    tap(CalibLdwsCtrl::WSteps, "ltire");
    EXPECT_EQ("top_l_tire.png", wiz->title());
    EXPECT_FALSE(shown(CalibLdwsCtrl::WRightMarker));
    tap(CalibLdwsCtrl::WBody, "left");
    EXPECT_EQ(6, wiz->leftOffset);
    EXPECT_EQ(std::make_pair(190, 409), at(CalibLdwsCtrl::WLeftMarker));
    EXPECT_EQ("share/images/calibration/tire06_n.png", wiz->windowOf(CalibLdwsCtrl::WLeftMarker)->getBgImage());
    back();

    // The top line.
    tap(CalibLdwsCtrl::WSteps, "vanish");
    EXPECT_EQ("top_line.png", wiz->title());
    tap(CalibLdwsCtrl::WBody, "down");
    EXPECT_EQ(282, at(CalibLdwsCtrl::WTopLine).second);
    back();

    // Back on the step menu stores what changed, with the saved popup.
    popups.taken();
    back();
    EXPECT_FALSE(wiz->isShownNow());
    EXPECT_EQ(1, closed.load());
    EXPECT_EQ(std::vector<std::string>({"save 2 wait", "hide"}), popups.taken());
    auto f = stored();
    EXPECT_EQ("141", f["TopHLineYPoint"]);
    EXPECT_EQ("100", f["lTireXPoint"]);
    EXPECT_EQ("310", f["rTireXPoint"]);
    EXPECT_EQ("6", f["ldwsOffsetX"]);
    auto expect = storeCommands();
    expect.push_back({2030, 0, ""});
    expect.push_back({2025, 0, ""});
    EXPECT_EQ(expect, recorderCommands());

    // Opened again and left unchanged: nothing stored, no popup.
    open(true, false);
    recorderCommands();
    back();
    EXPECT_TRUE(popups.taken().empty());
    EXPECT_EQ(std::vector<int>({2030, 2025}), ids(recorderCommands()));
}

TEST_F(Wizard, ATornSegmentIsNotUsed) {
    open(true, true);
    recorderCommands();
    // The recorder finishes its copy between the wizard's two reads: the
    // stage already says complete, the points are still the old ones.
    publish(240, 4, 40, 360);
    seg->lpoint = 11;
    seg->rpoint = 22;
    int calls = 0;
    wiz->betweenCopies = [&] {
        if (calls++ == 0) publish(240, 4, 82, 318);
    };
    wiz->pollLaneFinder();
    EXPECT_EQ(CalibLdwsCtrl::kNone, wiz->inputCode());
    EXPECT_TRUE(wiz->isCalibRunning());
    EXPECT_TRUE(recorderCommands().empty());
    wiz->pollLaneFinder();
    handled();
    EXPECT_FALSE(wiz->isShownNow());
    auto f = stored();
    EXPECT_EQ("82", f["lTireXPoint"]);
    EXPECT_EQ("318", f["rTireXPoint"]);
}

TEST_F(Wizard, ABusyWizardKeepsPollingUntilItTakesTheCompletion) {
    open(true, true);
    recorderCommands();
    publish(240, 4, 84, 316);
    wiz->inputBusy = 1;
    wiz->pollLaneFinder();
    // Not taken: the lane finder stays in its calibration mode and the
    // poll goes on.
    EXPECT_TRUE(wiz->isCalibRunning());
    EXPECT_TRUE(recorderCommands().empty());
    EXPECT_FALSE(wiz->calibSaved);
    wiz->inputBusy = 0;
    kit.advance(1000);
    // Taken: the calibration mode goes off, then the code runs.
    ASSERT_TRUE(eventually([&] { return !wiz->isCalibRunning(); }));
    kit.advance(1);
    ASSERT_TRUE(eventually([&] { return !wiz->isShownNow(); }));
    ASSERT_TRUE(eventually([&] { return closed == 1; }));
    auto sent = recorderCommands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ((Command{7008, 0, ""}), sent.front());
    EXPECT_EQ("84", stored()["lTireXPoint"]);
}

TEST_F(Wizard, ATimeOutMidRunSwitchesTheCalibrationOff) {
    open(true, true);
    recorderCommands();
    publish(176, 4, 90, 310);
    wiz->runTimeOutEvent();
    EXPECT_FALSE(wiz->isShownNow());
    EXPECT_EQ(1, timedOut.load());
    EXPECT_EQ(0, closed.load());
    EXPECT_FALSE(wiz->isCalibRunning());
    EXPECT_EQ(std::vector<Command>({{7008, 0, ""}}), recorderCommands());
    // A poll after the close finds no windows.
    publish(240, 4, 80, 320);
    wiz->pollLaneFinder();
    EXPECT_EQ(CalibLdwsCtrl::kNone, wiz->inputCode());
    EXPECT_FALSE(wiz->calibSaved);
}

TEST_F(Wizard, MissingDialogsAreSkippedAndWithoutTheBodyItClosesAtOnce) {
    ASSERT_EQ(0, unlink((dir / "share/script/ldws_ltire.xml").c_str()));
    open(true, false);
    tap(CalibLdwsCtrl::WSteps, "ltire");
    EXPECT_EQ("top_l_tire.png", wiz->title());
    tap(CalibLdwsCtrl::WBody, "left");  // no marker: nothing to move, nothing breaks
    back();
    back();
    EXPECT_FALSE(wiz->isShownNow());

    ASSERT_EQ(0, unlink((dir / "share/script/ldws_body.xml").c_str()));
    recorderCommands();
    getGlobalSysInfo()->ldwsCalibrated = 1;
    wiz->setAutoMode(1);
    wiz->show(true);
    EXPECT_FALSE(wiz->isShownNow());
    EXPECT_EQ(nullptr, wiz->windowOf(CalibLdwsCtrl::WTop));
    EXPECT_TRUE(recorderCommands().empty());  // no calibration started
    EXPECT_EQ(0, wiz->recordEvent.load());
    EXPECT_TRUE(lcdRefreshEnabled());
    EXPECT_TRUE(pages.back()->isShown());
}

TEST(WizardPictures, EveryPictureTheWizardReleasesIsDrawnInBothThemes) {
    for (const char *theme : {"images", "silver_images"}) {
        std::ifstream m(std::string(CAMUI_SHARE_SOURCE) + "/" + theme + "/manifest.txt");
        std::set<std::string> names;
        for (std::string line; std::getline(m, line);)
            if (line.rfind("calibration/", 0) == 0) names.insert(line.substr(12, line.find(' ') - 12));
        EXPECT_EQ(57u, names.size()) << theme;
        for (const auto &n : names)
            EXPECT_EQ(0, access((std::string(CAMUI_SHARE_BUILD) + "/" + theme + "/calibration/" + n).c_str(), R_OK))
                << theme << "/" << n;
    }
}
