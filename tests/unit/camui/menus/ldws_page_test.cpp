// The LDWS page on the test display: the enabled looks and the touches
// they let through, what "save" sends, the calibration's preparation, the
// recorder's events while the page is open and what a time-out hands back
// to the live screen on the user interface's own queue.
#include <gtest/gtest.h>
#include <sys/msg.h>

#include "core/Globals.h"
#include "core/ModeCtrl.h"
#include "core/NandRecords.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "menus/MenuLdwsCtrl.h"
#include "page_fixture.h"
#include "screens/CalibLdwsCtrl.h"

using pagetest::Command;
using pagetest::PageTest;

namespace {

// What was posted to the user interface's own side of the queue.
std::vector<int> uiQueue() {
    std::vector<int> out;
    int q = msgget(SYSTEM_MSGQ_KEY, 0);
    system_msg_t m;
    while (q >= 0 && msgrcv(q, &m, SYSTEM_MSG_BODY_SIZE, MSGQ_UI, IPC_NOWAIT) >= 0) out.push_back(int(m.command));
    return out;
}

class LdwsPage : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        *getGlobalSysInfo() = defaultSysInfo();
        setPageModeEventHook([this](int e) {
            std::lock_guard<std::mutex> g(m);
            modeEvents.push_back(e);
        });
        setModeHooks({}, {}, [this] { return modeChanging.load(); });
        // A page of this test's kit (its timers run on the kit's clock).
        page = new MenuLdwsCtrl();
        page->sysEnvPath = dir / "sysenv.cfg";
        powerDownStarted = 0;
        uiQueue();
    }
    void TearDown() override {
        page->show(false);
        setPageModeEventHook(nullptr);
        setModeHooks({}, {}, {});
        powerDownStarted = 0;
        *getGlobalSysInfo() = defaultSysInfo();
        PageTest::TearDown();
    }
    std::string look(const char *name) {
        std::string p = page->window()->findWidget(name)->getBgImage(MMSWIDGETIMAGE_NORMAL);
        return p.substr(p.rfind('/') + 1);
    }
    std::vector<int> modes() {
        std::lock_guard<std::mutex> g(m);
        return std::exchange(modeEvents, {});
    }
    MenuLdwsCtrl *page = nullptr;
    std::mutex m;
    std::vector<int> modeEvents;
    std::atomic<bool> modeChanging{false};
};

}  // namespace

// on_off (140, 155), speed (400, 155), auto (140, 325), man (400, 325),
// save (735, 30), home (65, 30).
TEST_F(LdwsPage, DisabledButtonsTakeNoTouchAndSaveSendsTheLevel) {
    page->show(true);
    ASSERT_TRUE(page->isOpen());
    EXPECT_EQ(1, menuOpening.load());
    EXPECT_EQ("btn_setting_ldws_speed_01.png", look("speed"));
    EXPECT_EQ("btn_setting_ldws_auto.png", look("auto"));
    EXPECT_EQ("btn_setting_ldws_manual.png", look("man"));
    tap(400, 155), tap(140, 325), tap(400, 325);  // off: nothing reacts
    EXPECT_EQ(1, page->getButtonsConnItemPos("speed"));
    EXPECT_TRUE(popups.taken().empty());
    EXPECT_TRUE(pagetest::recorderCommands().empty());

    tap(140, 155);  // on, not saved: speed and auto work, man waits for a calibration
    EXPECT_EQ(250, slept);
    EXPECT_EQ("btn_setting_ldws_onoff_01_n.png", look("on_off"));
    EXPECT_EQ("btn_setting_ldws_speed_01_n.png", look("speed"));
    EXPECT_EQ("btn_setting_ldws_auto_n.png", look("auto"));
    EXPECT_EQ("btn_setting_ldws_manual.png", look("man"));
    tap(400, 155);
    EXPECT_EQ("btn_setting_ldws_speed_02_n.png", look("speed"));
    tap(400, 325);
    EXPECT_TRUE(popups.taken().empty()) << "man does nothing";
    tap(735, 30);
    EXPECT_FALSE(page->isOpen());
    EXPECT_EQ(0, menuOpening.load());
    SysInfo *s = getGlobalSysInfo();
    EXPECT_EQ((std::vector<int>{1, 2, 3}), (std::vector<int>{s->ldwsOnOff, s->ldwsSpeed, s->ldwsOnSwitch}));
    EXPECT_EQ((std::vector<Command>{{MSG_LDWS_SET_ENABLE, 3, ""}}), pagetest::recorderCommands());
    EXPECT_EQ(std::vector<std::string>{"save 1 wait"}, popups.taken());
    EXPECT_TRUE(modes().empty()) << "the recorder was not ready: the page closes at once";

    // A stored calibration enables "man"; off again sends 0; an unchanged
    // "save" sends and shows nothing; "home" with the recorder ready stops
    // the recording again and stores nothing.
    s->ldwsCalibrated = 1;
    page->show(true);
    EXPECT_EQ("btn_setting_ldws_manual_n.png", look("man"));
    tap(140, 155), tap(735, 30);
    EXPECT_EQ(0, s->ldwsOnSwitch);
    EXPECT_EQ((std::vector<Command>{{MSG_LDWS_SET_ENABLE, 0, ""}}), pagetest::recorderCommands());
    popups.taken();
    page->show(true);
    tap(735, 30);
    EXPECT_FALSE(page->isOpen());
    EXPECT_TRUE(pagetest::recorderCommands().empty());
    EXPECT_TRUE(popups.taken().empty());
    recorderReady = 1;
    page->show(true);
    tap(140, 155), tap(65, 30);
    EXPECT_FALSE(page->isOpen());
    EXPECT_EQ(0, s->ldwsOnOff);
    EXPECT_EQ(std::vector<std::string>{"loading 10"}, popups.taken());
    EXPECT_EQ(std::vector<int>{MODE_STOP}, modes());
}

TEST_F(LdwsPage, TheCalibrationIsPreparedAndItsStoreReachesNandOnClose) {
    SysInfo *s = getGlobalSysInfo();
    s->ldwsOnOff = 1;
    s->ldwsCalibrated = 1;
    // A power-down has started: the preparation runs, the wizard stays shut.
    powerDownStarted = 1;
    for (int x : {140, 400}) {
        SCOPED_TRACE(x);
        recorderReady = 0;
        page->show(true);
        tap(x, 325);
        EXPECT_EQ(std::vector<std::string>{"set_ldws 10"}, popups.taken());
        EXPECT_EQ((std::vector<Command>{{MSG_UI_SET_DISP_MODE, 2, ""}}), pagetest::recorderCommands());
        EXPECT_EQ(std::vector<int>{MODE_START}, modes());
        EXPECT_FALSE(page->wizard()->isOpen());
        // "man" waits for the recorder: at most 151 pauses of 100 ms.
        EXPECT_EQ(x == 400 ? 151 * 100 : 0, slept);
        slept = 0;
        page->show(false);
    }
    powerDownStarted = 0;

    // TinyStorage is written (off the closing thread) only after a
    // calibration was stored: the copy into NAND is asked for.
    static std::string tmp;
    tmp = dir / "tinyStorage.cfg";
    camtest::writeFile(tmp, std::string(1024, '\0'));
    nandFiles().tinyTmp = tmp.c_str();
    std::mutex dm;
    int dd = 0;
    setSysCommandHook([&](const std::string &c) {
        std::lock_guard<std::mutex> g(dm);
        if (c.find("/bin/dd") != std::string::npos) ++dd;
        return pagetest::onlyTheTouchGuard(c);
    });
    for (bool saved : {false, true}) {
        page->wizard()->calibSaved = saved;
        page->show(true);
        page->show(false);
        kit.advance(1);
        settle();
        if (saved) {
            EXPECT_TRUE(camtest::eventually([&] {
                kit.advance(1);
                std::lock_guard<std::mutex> g(dm);
                return dd > 0;
            }));
        } else {
            std::lock_guard<std::mutex> g(dm);
            EXPECT_EQ(0, dd);
        }
    }
    page->wizard()->calibSaved = false;
    nandFiles() = NandFiles();
}

TEST_F(LdwsPage, ATimeOutHandsTheMissedConfirmationsBack) {
    using Ev = std::pair<const char *, const char *>;
    struct Case {
        const char *name;
        std::vector<Ev> events;
        bool modeChange;
        std::vector<Command> acknowledged;  // to the recorder
        std::vector<int> reposted;          // on the user interface's queue
        int driveMode;
    } cases[] = {
        {"drive then evt", {{"drive", ""}, {"rec", "evt"}}, false, {{2040, 0, ""}}, {2040, 2061}, 1},
        {"drive over parking", {{"parking", ""}, {"drive", ""}}, false, {{2039, 0, ""}, {2040, 0, ""}}, {2040}, 1},
        {"parking and motion", {{"parking", ""}, {"rec", "mot"}}, false, {{2039, 0, ""}}, {2039, 2059}, 2},
        {"norend leaves the report", {{"drive", ""}, {"rec", "evt"}, {"rec", "norend"}}, false, {{2040, 0, ""}},
         {2040, 2061}, 1},
        {"stop confirmed clears the mode", {{"drive", ""}, {"stopcfm", ""}}, false, {{2040, 0, ""}}, {}, 1},
        {"recorder not ready", {{"rec", "evt"}}, false, {}, {}, 0},
        {"during a mode change", {{"drive", ""}, {"rec", "evtend"}}, true, {{2040, 0, ""}}, {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recorderReady = 0;
        driveMode = 0;
        displayTimeOutStage = 3;
        page->show(true);
        ASSERT_EQ(REG_RECORD_EVENT, page->recordEvent.load());
        for (const auto &[status, value] : c.events) page->runRecordEvent(status, value);
        EXPECT_EQ(c.acknowledged, pagetest::recorderCommands());
        modeChanging = c.modeChange;
        page->runTimeOutEvent();
        modeChanging = false;
        EXPECT_FALSE(page->isOpen());
        EXPECT_EQ(0, page->recordEvent.load());
        EXPECT_EQ(c.reposted, uiQueue());
        EXPECT_EQ(c.driveMode, driveMode.load());
        bool stopped = false;
        for (const auto &e : c.events) stopped |= std::string(e.first) == "stopcfm";
        EXPECT_EQ(stopped ? 0 : 3, displayTimeOutStage.load());
    }
}
