// The kit on the test display with the program's own dialogs and pictures
// (share/ of the source and of the build), the touch driver's control file
// and the LCD refresh in a scratch folder, popups that record what was
// asked of them, and the recorder's end of a private message queue.
#pragma once

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "../core/camui_test.h"
#include "core/BaseCtrl.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmstestkit.h"
#include "guikit/mmstimer.h"
#include "guikit/mmswindow.h"
#include "core/SysFunc.h"
#include "menus/MenuTimeZoneCtrl.h"
#include "menus/PageServices.h"
#include "menus/SettingsPage.h"
#include "private_ns.h"
#include "shared/system_msg.h"

namespace pagetest {

// Popups that answer at once and keep a log of what was shown.
struct ScriptedPopups : PagePopups {
    std::mutex m;
    std::vector<std::string> calls;
    int saveResult = 1;
    bool yes = false;
    void note(const std::string &s) {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(s);
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> g(m);
        auto c = calls;
        calls.clear();
        return c;
    }
    int popup_save_check(int s, bool wait) override {
        note("save " + std::to_string(s) + (wait ? " wait" : ""));
        return saveResult;
    }
    void showloadingWindow(int s) override { note("loading " + std::to_string(s)); }
    void popup_use_general(int s, const std::string &image) override {
        note("general " + std::to_string(s) + " " + image);
    }
    void hidePopup() override { note("hide"); }
    void popup_mmc_ratio(int s) override { note("mmc_ratio " + std::to_string(s)); }
    void popup_mmc_data(int s) override { note("mmc_data " + std::to_string(s)); }
    void popup_factory_reset(int s) override { note("factory_reset " + std::to_string(s)); }
    void popup_set_ldws(int s) override { note("set_ldws " + std::to_string(s)); }
    int isPopupPending() override { return 0; }
    int getPopupYes() override { return yes ? 1 : 0; }
    void popup_keep_full(int s) override { note("keep_full " + std::to_string(s)); }
    void popup_keep_replace(int s) override { note("keep_replace " + std::to_string(s)); }
    void popup_keep_empty(int s) override { note("keep_empty " + std::to_string(s)); }
    void popup_keep(int s) override { note("keep " + std::to_string(s)); }
    void popup_mycar_guide(int s) override { note("mycar_guide " + std::to_string(s)); }
};

struct Command {
    int id, param;
    std::string text;
    bool operator==(const Command &o) const { return id == o.id && param == o.param && text == o.text; }
};
inline std::ostream &operator<<(std::ostream &os, const Command &c) {
    return os << "{" << c.id << ", " << c.param << (c.text.empty() ? "" : ", " + c.text) << "}";
}

// What the tests let run of the board's commands: only the touch guard's
// write into its scratch control file; everything else is refused.
inline int onlyTheTouchGuard(const std::string &c) {
    return c.find(touchControlPath()) != std::string::npos ? system(c.c_str()) : -1;
}

// The board's clock as the pages see it: the real time moved by what the
// pages set (the host's clock is never touched).
struct TestClock {
    std::mutex m;
    time_t shift = 0;
    std::vector<time_t> sets;
    bool failConversion = false;
    PageClock saved = pageClock();
    TestClock() {
        pageClock().now = [this] {
            std::lock_guard<std::mutex> g(m);
            return time(nullptr) + shift;
        };
        pageClock().set = [this](time_t t) {
            std::lock_guard<std::mutex> g(m);
            shift = t - time(nullptr);
            sets.push_back(t);
            return true;
        };
        pageClock().toTime = [this](struct tm *tm) { return failConversion ? time_t(-1) : mktime(tm); };
    }
    ~TestClock() { pageClock() = saved; }
    void setNow(time_t t) {
        std::lock_guard<std::mutex> g(m);
        shift = t - time(nullptr);
    }
    time_t now() { return pageClock().now(); }
};

// Every command sent to the recorder so far (and taken off the queue).
inline std::vector<Command> recorderCommands() {
    std::vector<Command> out;
    int q = msgget(SYSTEM_MSGQ_KEY, 0);
    if (q < 0) return out;
    system_msg_t m;
    while (msgrcv(q, &m, SYSTEM_MSG_BODY_SIZE, 200, IPC_NOWAIT) >= 0)
        out.push_back({int(m.command), int(m.param), m.text});
    return out;
}

class PageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kit.ok());
        ASSERT_NE(nullptr, getcwd(oldDir, sizeof oldDir));
        mkdir((dir / "share").c_str(), 0755);
        // The dialogs are copied (tests add their own beside them).
        camtest::run("cp -r '" + std::string(CAMUI_SHARE_SOURCE) + "/script' '" + std::string(CAMUI_SHARE_SOURCE) +
                     "/silver_script' '" + (dir / "share") + "'");
        for (const char *f : {"images", "silver_images"})
            ASSERT_EQ(0, symlink((std::string(CAMUI_SHARE_BUILD) + "/" + f).c_str(), (dir / "share/" + f).c_str()));
        ASSERT_EQ(0, chdir(dir.path.c_str()));
        touchControlPath() = dir / "tcc_ts";
        displayPaths().refreshAttr = dir / "refresh";
        displayPaths().refreshDevice = dir / "fbrefresh";
        camtest::writeFile(dir / "refresh", "0\n");
        camtest::writeFile(dir / "fbrefresh", "");
        initScreenFramework();
        pageDialogManager = new MMSDialogManager();
        mainWindow = pageDialogManager->loadDialog("share/script/main.xml");
        mainWindow->show();
        setPagePopups(&popups);
        // No board program runs on the host: a command is only seen, unless
        // it writes into this test's folder (the touch switch).
        setSysCommandHook([this](const std::string &c) {
            return c.find(dir.path) != std::string::npos ? system(c.c_str()) : -1;
        });
        setPageSleep([this](int ms) {
            std::lock_guard<std::mutex> g(sleepMutex);
            ++sleeps;
            slept += ms;
        });
        if (!systemMsgQ) {
            systemMsgQ = new SystemMsgQ(false);
            systemMsgQ->openQueues();
        }
        recorderCommands();
        alphaBlendLast = 0;
        recorderReady = 0;
        mainMenuClosing = 0;
        menuPageOpening = 0;
        accChangePending = 0;
        silverTheme = 0;
    }
    void TearDown() override {
        setPagePopups(nullptr);
        setPageSleep(nullptr);
        setSysCommandHook(nullptr);
        releaseScreenFramework();
        closeLcdRefresh();
        setLcdRefreshEnable(true);
        ASSERT_EQ(0, chdir(oldDir));
    }
    // A tap at screen coordinates, then every 1 ms input timer due has run.
    void tap(int x, int y) {
        ASSERT_TRUE(kit.touch().tap(x, y));
        kit.advance(1);
        settle();
    }
    // Every timer due now has fired and its callback returned.
    void settle() {
        MMSTimer witness(true);
        std::atomic<bool> fired{false};
        witness.timeOut.connect([&] { fired = true; });
        witness.start(0);
        ASSERT_TRUE(camtest::eventually([&] { return fired.load(); }));
        ASSERT_TRUE(camtest::eventually([&] {
            for (BaseCtrl *c : ctrlListSnapshot())
                if (c->isClickPending()) return false;
            return true;
        }));
    }
    std::string touchState() { return camtest::readFile(dir / "tcc_ts"); }

    MMSTestKit kit;
    camtest::ScratchDir dir;
    char oldDir[4096];
    ScriptedPopups popups;
    TestClock clock;
    std::mutex sleepMutex;
    int sleeps = 0, slept = 0;
};

// Runs before main: every test process has queues of its own.
inline const bool kPrivateIpc = [] {
    fixture::private_ipc();
    return true;
}();

}  // namespace pagetest
