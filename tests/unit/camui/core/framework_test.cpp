// The screen framework on the test display: pages on the window stack, the
// click path, the toggles, the touch guard, the display time-out, the LCD
// refresh and the touch calibration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "camui_test.h"
#include "core/BaseCtrl.h"
#include "core/DebugConfig.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/SysCtrl.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmsevent.h"
#include "guikit/mmstestkit.h"
#include "guikit/mmstimer.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"

using camtest::eventually;
using camtest::readFile;
using camtest::ScratchDir;
using camtest::writeFile;

namespace {

const char *kMain = R"(<rootwindow name="main" bgcolor="#000000ff"/>)";
// A page: a toggle of three values, one of one value, a plain button.
const char *kPage = R"(<childwindow name="%s" x="0" y="0" w="800" h="480" bgcolor="#203040ff">
  <button name="toggle" x="100" y="100" w="100" h="60" bgcolor="#ff0000ff"/>
  <button name="single" x="300" y="100" w="100" h="60" bgcolor="#00ff00ff"/>
  <button name="plain" x="500" y="100" w="100" h="60" bgcolor="#0000ffff"/>
</childwindow>)";

// A page as the screens are built: it registers its toggles in init and
// takes the click on its input timer's thread.
class TestPage : public BaseCtrl {
public:
    TestPage(const std::string &name, const std::string &file) {
        ctrlName = name;
        dialogFile = file;
        ctrlListAppend(this);  // pages live as long as the program
    }
    bool init() override {
        return setButtonsConn(pageWindow, "toggle", 3) && setButtonsConn(pageWindow, "single", 1);
    }
    void runHandleInput() override {
        lastClick = clickedWidget.load() ? clickedWidget.load()->getName() : "";
        clickThread = std::this_thread::get_id();
        ++handled;
    }
    std::atomic<int> handled{0};
    std::string lastClick;
    std::thread::id clickThread;
};

// The kit on the test display, the root window, and a scratch board: the
// dialogs, the touch driver's control file, the LCD's refresh attribute and
// the refresh device (a file: one byte per refresh).
class Framework : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kit.ok());
        ASSERT_EQ(0, getcwd(oldDir, sizeof oldDir) ? 0 : -1);
        mkdir((dir / "share").c_str(), 0755);
        mkdir((dir / "share/script").c_str(), 0755);
        writeFile(dir / "share/script/main.xml", kMain);
        for (const char *name : {"page_a", "page_b"}) {
            char xml[1024];
            snprintf(xml, sizeof xml, kPage, name);
            writeFile(dir / (std::string("share/script/") + name + ".xml"), xml);
        }
        writeFile(dir / "share/script/broken.xml", "<childwindow name=");
        ASSERT_EQ(0, chdir(dir.path.c_str()));
        touchControlPath() = dir / "tcc_ts";
        displayPaths().refreshAttr = dir / "refresh";
        displayPaths().refreshDevice = dir / "fbrefresh";
        writeFile(dir / "refresh", "0\n");
        writeFile(dir / "fbrefresh", "");
        initScreenFramework();
        pageDialogManager = new MMSDialogManager();
        mainWindow = pageDialogManager->loadDialog("share/script/main.xml");
        mainWindow->show();
    }
    void TearDown() override {
        releaseScreenFramework();
        closeLcdRefresh();
        delete mainWindow;
        mainWindow = nullptr;
        delete pageDialogManager;
        pageDialogManager = nullptr;
        setLcdRefreshEnable(true);
        ASSERT_EQ(0, chdir(oldDir));
    }
    size_t refreshes() { return readFile(dir / "fbrefresh").size(); }
    // Every timer whose time has come on the test clock has fired: a
    // witness due now has (the clock stands still, so none later can).
    bool timersDue() {
        MMSTimer witness(true);
        std::atomic<bool> fired{false};
        witness.timeOut.connect([&] { fired = true; });
        witness.start(0);
        return eventually([&] { return fired.load(); });
    }
    std::string touchState() { return readFile(dir / "tcc_ts"); }

    MMSTestKit kit;
    ScratchDir dir;
    char oldDir[4096];
};

std::vector<std::vector<MMSWindow *>> levels(std::initializer_list<std::initializer_list<MMSWindow *>> l) {
    std::vector<std::vector<MMSWindow *>> out;
    for (auto &v : l) out.emplace_back(v);
    return out;
}

}  // namespace

TEST_F(Framework, PagesOpenAndCloseOnTheWindowStack) {
    auto *a = new TestPage("PageA", "page_a.xml");
    auto *b = new TestPage("PageB", "page_b.xml");

    a->show(true);
    ASSERT_TRUE(a->isOpen());
    MMSWindow *wa = a->window();
    EXPECT_EQ(levels({{wa}}), windowLevels());
    EXPECT_TRUE(wa->isShown());
    EXPECT_EQ("i\n", touchState());
    size_t before = refreshes();
    EXPECT_GE(before, 1u);

    // Open twice: nothing pushed, nothing loaded again.
    a->show(true);
    EXPECT_EQ(levels({{wa}}), windowLevels());
    EXPECT_EQ(wa, a->window());

    // A sub-page: the new level shows, the one below is hidden.
    b->show(true);
    MMSWindow *wb = b->window();
    EXPECT_EQ(levels({{wa}, {wb}}), windowLevels());
    EXPECT_TRUE(wb->isShown());
    EXPECT_FALSE(wa->isShown());
    EXPECT_EQ((std::vector<BaseCtrl *>{a, b}), openCtrlsSnapshot());
    EXPECT_GT(refreshes(), before);

    // Closing it shows the level below again.
    b->show(false);
    EXPECT_FALSE(b->isOpen());
    EXPECT_EQ(nullptr, b->window());
    EXPECT_EQ(0, b->timeOutEvent.load());
    EXPECT_EQ(levels({{wa}}), windowLevels());
    EXPECT_TRUE(wa->isShown());

    // The only level: nothing below to show, the stack is empty.
    a->show(false);
    EXPECT_TRUE(windowLevels().empty());
    EXPECT_TRUE(openCtrlsSnapshot().empty());
    EXPECT_EQ("i\n", touchState());
    // A closed page closed again: nothing happens.
    a->show(false);
    EXPECT_TRUE(windowLevels().empty());
}

TEST_F(Framework, ABulkCloseOrAModeChangeTakesParentAndChildOff) {
    // The parent closes first (list order), from under its child.
    struct Way {
        const char *name;
        void (*close)(BaseCtrl *parent);
    } ways[] = {
        {"closeAllWindows", [](BaseCtrl *parent) {
             // Nested bulk closes keep the state until the outer one ends.
             BulkClose outer;
             parent->closeAllWindows();
             EXPECT_EQ(5, bulkCloseState());
         }},
        {"MODE", [](BaseCtrl *) {
             // A display time-out leaves the pages open; a mode change not.
             dispatchInputEvent(MMSEvent("VEXAINPUTEVENT.TIMEOUT"));
             EXPECT_EQ(2u, openCtrlsSnapshot().size());
             MMSEvent mode("VEXAINPUTEVENT.MODE");
             mode.setData("MODE", "CHANGE");
             dispatchInputEvent(mode);
         }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        auto *parent = new TestPage(std::string("Parent-") + way.name, "page_a.xml");
        auto *child = new TestPage(std::string("Child-") + way.name, "page_b.xml");
        parent->show(true);
        child->show(true);
        ASSERT_EQ(2u, windowLevels().size());
        way.close(parent);
        EXPECT_EQ(0, bulkCloseState());
        EXPECT_FALSE(parent->isOpen() || child->isOpen());
        EXPECT_TRUE(windowLevels().empty());
        EXPECT_TRUE(openCtrlsSnapshot().empty());
        EXPECT_EQ("i\n", touchState());
    }
}

TEST_F(Framework, APageWhoseDialogFailsStaysClosed) {
    auto *page = new TestPage("Broken", "broken.xml");
    auto *missing = new TestPage("Missing", "no_such_page.xml");
    for (TestPage *p : {page, missing}) {
        p->show(true);
        EXPECT_FALSE(p->isOpen());
        EXPECT_EQ(0, p->timeOutEvent.load());
        EXPECT_EQ(0, p->handleInputEvent.load());
        EXPECT_EQ(0u, p->buttonsConnCount());
    }
    EXPECT_TRUE(windowLevels().empty());
}

TEST_F(Framework, AClickRunsOnTheInputTimerAndASecondOneWhilePendingIsIgnored) {
    auto *page = new TestPage("Clicks", "page_a.xml");
    page->show(true);
    ASSERT_TRUE(kit.touch().tap(150, 130));
    EXPECT_TRUE(page->isClickPending());
    EXPECT_EQ(1, page->getButtonsConnItemPos("toggle"));
    // Pending: the next tap is not looked at.
    ASSERT_TRUE(kit.touch().tap(150, 130));
    EXPECT_EQ(1, page->getButtonsConnItemPos("toggle"));
    EXPECT_EQ(0, page->handled.load());

    kit.advance(1);
    ASSERT_TRUE(eventually([&] { return !page->isClickPending(); }));
    EXPECT_EQ(1, page->handled.load());
    EXPECT_EQ("toggle", page->lastClick);
    EXPECT_NE(std::this_thread::get_id(), page->clickThread);

    // A tap outside every toggle gives no click.
    ASSERT_TRUE(kit.touch().tap(550, 130));
    EXPECT_FALSE(page->isClickPending());
    page->show(false);
}

TEST_F(Framework, TogglesStepWrapAndKeepTheirInvariant) {
    auto *page = new TestPage("Toggles", "page_a.xml");
    page->show(true);
    MMSWindow *w = page->window();
    MMSWidget *toggle = w->findWidget("toggle");
    MMSWidget *single = w->findWidget("single");

    struct Tap {
        int x, y;           // where the press and the release land
        int releaseX;       // the release (same y)
        const char *widget;  // released toggle or null
        int toggle, single;  // values after it
    } taps[] = {
        {150, 130, 150, "toggle", 1, 0},
        {150, 130, 150, "toggle", 2, 0},
        {150, 130, 150, "toggle", 0, 0},       // 2 wraps to 0
        {350, 130, 350, "single", 0, 0},       // a count of 1 stays at 0
        {150, 130, 550, nullptr, 0, 0},        // released off the toggle
        {550, 130, 150, nullptr, 0, 0},        // released over an unpressed one
    };
    for (const auto &t : taps) {
        page->buttons_getPress(w, t.x, t.y);
        MMSWidget *got = page->buttons_getRelese(w, t.releaseX, t.y);
        EXPECT_EQ(t.widget ? std::string(t.widget) : "", got ? got->getName() : "") << t.x << " " << t.releaseX;
        EXPECT_EQ(t.toggle, page->getButtonsConnItemPos("toggle"));
        EXPECT_EQ(t.single, page->getButtonsConnItemPos("single"));
        // Every look is cleared after a release.
        for (MMSWidget *x : {toggle, single}) EXPECT_FALSE(x->isPressed() || x->isSelected());
    }

    // Values out of range give 0; a count below 1 or a missing widget is
    // refused; two toggles of one name are set together, read and released
    // first one first.
    EXPECT_EQ(1, page->setButtonsConnItemPos("toggle", 2));
    EXPECT_EQ(1, page->setButtonsConnItemPos("toggle", 3));
    EXPECT_EQ(0, page->getButtonsConnItemPos("toggle"));
    page->setButtonsConnItemPos("toggle", 2);
    EXPECT_EQ(1, page->setButtonsConnItemPos("toggle", -1));
    EXPECT_EQ(0, page->getButtonsConnItemPos("toggle"));
    EXPECT_FALSE(page->setButtonsConn(w, "plain", 0));
    EXPECT_FALSE(page->setButtonsConn(w, "nothing", 2));
    EXPECT_EQ(0, page->getButtonsConnItemPos("nothing"));
    ASSERT_TRUE(page->setButtonsConn(w, "toggle", 5));
    EXPECT_EQ(2, page->setButtonsConnItemPos("toggle", 4));  // 4 is beyond the first one's end
    EXPECT_EQ(0, page->getButtonsConnItemPos("toggle"));
    page->setButtonsDisConn("toggle");
    EXPECT_EQ(4, page->getButtonsConnItemPos("toggle"));
    EXPECT_EQ(2u, page->buttonsConnCount());

    // Picture names.
    BaseCtrl::setButtonImages(toggle, 2, "share/images/menu_sound/btn_setting_speaker");
    EXPECT_EQ("share/images/menu_sound/btn_setting_speaker_02_n.png", toggle->getBgImage(MMSWIDGETIMAGE_NORMAL));
    EXPECT_EQ("share/images/menu_sound/btn_setting_speaker_02_p.png",
              toggle->getBgImage(MMSWIDGETIMAGE_SELECTED_PRESSED));
    page->setButtonsConnImageEnable(toggle, "a/b", false);
    EXPECT_EQ("a/b_04.png", toggle->getBgImage(MMSWIDGETIMAGE_PRESSED));
    BaseCtrl::setButtonImageEnable(single, "a/c", true);
    EXPECT_EQ("a/c_p.png", single->getBgImage(MMSWIDGETIMAGE_PRESSED));
    EXPECT_EQ("a/c_n.png", single->getBgImage(MMSWIDGETIMAGE_SELECTED));
    BaseCtrl::setWidgetImage(single, std::string(200, 'x'), 1);
    EXPECT_EQ(127u, single->getBgImage(MMSWIDGETIMAGE_NORMAL).size());
    page->show(false);
}

TEST_F(Framework, TheTouchGuardSwitchesThePanelOnAfterFiveSeconds) {
    setTouchEnable(false);
    EXPECT_EQ("d\n", touchState());
    kit.advance(4999);
    ASSERT_TRUE(timersDue());
    EXPECT_EQ("d\n", touchState());
    kit.advance(1);
    EXPECT_TRUE(eventually([&] { return touchState() == "i\n"; }));
}

TEST_F(Framework, TheDisplayTimeOutPostsItsEventOnTheTestClock) {
    struct {
        int lcdOffTime;
        bool integrate;
        int seconds;
    } table[] = {{0, false, 60}, {1, false, 180}, {2, false, 60}, {3, false, 60},
                 {4, false, 180}, {-1, false, 180}, {1, true, 5}};
    for (const auto &t : table)
        EXPECT_EQ(t.seconds, displayTimeOutSeconds(t.lcdOffTime, t.integrate)) << t.lcdOffTime << t.integrate;

    std::atomic<int> timeouts{0};
    MMSEventSignup signup("VEXAINPUTEVENT.TIMEOUT");
    signup.onEvent.connect([&](MMSEvent *ev) {
        if (ev->getData("TIMEOUT") == "DISPLAY") ++timeouts;
    });
    ASSERT_TRUE(signup.executeSignup());
    startDisplayTimer(60);
    kit.advance(59999);
    ASSERT_TRUE(timersDue());
    EXPECT_EQ(0, timeouts.load());
    kit.advance(1);
    ASSERT_TRUE(eventually([&] { return timeouts == 1; }));
    // While the dispatcher is busy the expiry waits for it.
    setEventDispatching(true);
    kit.advance(60000);
    ASSERT_TRUE(timersDue());
    EXPECT_FALSE(eventually([&] { return timeouts > 1; }, 150));
    setEventDispatching(false);
    EXPECT_TRUE(eventually([&] { return timeouts == 2; }));
    stopDisplayTimer();
}

TEST_F(Framework, TheLcdRefreshCollapsesConcurrentCallsAndObeysItsSwitches) {
    EXPECT_TRUE(lcdRefresh());
    EXPECT_EQ(1u, refreshes());
    setLcdRefreshEnable(false);
    EXPECT_FALSE(lcdRefresh());
    EXPECT_EQ(1u, refreshes());
    setLcdRefreshEnable(true);

    // An LCD that refreshes itself ("1", or no attribute): no request.
    closeLcdRefresh();
    int before = kit.refreshCount();
    for (const char *value : {static_cast<const char *>("1\n"), static_cast<const char *>(nullptr)}) {
        if (value)
            writeFile(dir / "refresh", value);
        else
            unlink((dir / "refresh").c_str());
        EXPECT_FALSE(lcdRefresh());
    }
    EXPECT_EQ(1u, refreshes());
    EXPECT_EQ(before, kit.refreshCount());

    // Two at once: the second returns while the first reads the attribute
    // (a pipe that answers when the test says so).
    std::string fifo = dir / "refresh";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::atomic<bool> first{false};
    std::thread t([&] { first = lcdRefresh(); });
    int w = -1;
    ASSERT_TRUE(eventually([&] { return (w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    EXPECT_FALSE(lcdRefresh());
    ASSERT_EQ(2, write(w, "0\n", 2));
    close(w);
    t.join();
    EXPECT_TRUE(first.load());
    // The device was opened again from its start: one byte, then the next
    // refresh on the same descriptor.
    EXPECT_EQ(1u, refreshes());
    EXPECT_TRUE(lcdRefresh());  // the attribute is read no more once the device is open
    EXPECT_EQ(2u, refreshes());
}

TEST_F(Framework, TheCalibrationMovesTapsAndNonFiniteCoefficientsLeaveItOff) {
    auto *page = new TestPage("Calibrated", "page_a.xml");
    page->show(true);
    // The raw point (40, 20) lands on the toggle at (150, 130).
    const double c[6] = {1, 0, 110, 0, 1, 110};
    setTouchCalibration(c);
    setTouchCalibrationEnable(true);
    ASSERT_TRUE(kit.touch().tap(40, 20));
    EXPECT_EQ(1, page->getButtonsConnItemPos("toggle"));
    kit.advance(1);
    ASSERT_TRUE(eventually([&] { return !page->isClickPending(); }));

    const double bad[6] = {NAN, 0, 0, 0, 1, 0};
    setTouchCalibration(bad);
    setTouchCalibrationEnable(true);
    ASSERT_TRUE(kit.touch().tap(40, 20));
    EXPECT_EQ(1, page->getButtonsConnItemPos("toggle"));
    ASSERT_TRUE(kit.touch().tap(150, 130));
    EXPECT_EQ(2, page->getButtonsConnItemPos("toggle"));
    kit.advance(1);
    ASSERT_TRUE(eventually([&] { return !page->isClickPending(); }));
    setTouchCalibrationEnable(false);
    page->show(false);
}
