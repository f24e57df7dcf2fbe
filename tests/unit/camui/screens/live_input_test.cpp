// The live screen's own triggers on the test display: the order of the
// touch filter, the hit areas, the 1 s tick and its countdown, the display
// time-out's stages, the lane finder's overlay and the parking events on a
// settable wall clock. The screen's worker is replaced by one that records
// the codes (the work the codes lead to is the screen's own test's).
#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <future>

#include "../menus/page_fixture.h"
#include "core/DebugConfig.h"
#include "core/DeviceHelpers.h"
#include "core/PopupCtrl.h"
#include "core/SysInfo.h"
#include "eventually.h"
#include "guikit/mmswidget.h"
#include "screens/LiveCtrl.h"
#include "screens/QueueingLiveThread.h"
#include "shared/ldws_shm.h"

using namespace std::chrono_literals;
using pagetest::recorderCommands;
using testwait::eventually;

namespace {

// Button rectangles of the live window (x, y, w, h), as its dialog has them.
struct Rect {
    const char *name;
    int x, y, w, h, code;
};
constexpr Rect kButtons[] = {
    {"bottom_rec", 0, 390, 200, 90, 1},      {"bottom_mic", 200, 390, 200, 90, 3},
    {"bottom_parking", 400, 390, 200, 90, 4}, {"bottom_system", 600, 390, 200, 90, 2},
    {"body_cvbs", 680, 60, 110, 70, 5},
};

// A worker that records codes; with hold set, the first code it takes
// keeps it busy until release().
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> codes;
    bool hold = false, held = false;
    QueueingLiveThread q{60, false};
    Recorder() {
        q.setModeChangeCheck([] { return false; });
        q.signal.connect([this](int code) {
            std::unique_lock<std::mutex> lk(m);
            codes.push_back(code);
            if (hold) {
                held = true;
                cv.notify_all();
                cv.wait(lk, [this] { return !hold; });
            }
        });
        q.start();
        EXPECT_TRUE(testwait::eventually([&] { return q.isRunning(); })) << "the worker did not start";
    }
    ~Recorder() { release(); }
    void release() {
        std::lock_guard<std::mutex> g(m);
        hold = false;
        cv.notify_all();
    }
    // Makes the worker busy (its code 0 waits).
    bool makeBusy() {
        {
            std::lock_guard<std::mutex> g(m);
            hold = true;
            held = false;
        }
        q.push(0);
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, 5s, [this] { return held; }) && q.isBusy();
    }
    bool holding() {
        std::lock_guard<std::mutex> g(m);
        return hold;
    }
    // Every code pushed so far has run: a marker goes in behind them and is
    // waited for (the user's next touch comes after the work of the last).
    void settle() {
        q.push(kMarker);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> g(m);
            return !codes.empty() && codes.back() == kMarker;
        }));
        EXPECT_TRUE(eventually([&] { return !q.isBusy(); }));
        std::lock_guard<std::mutex> g(m);
        codes.pop_back();
    }
    // The codes taken so far (code 0 of makeBusy left out).
    std::vector<int> taken() {
        settle();
        std::lock_guard<std::mutex> g(m);
        std::vector<int> out;
        for (int c : codes)
            if (c != 0) out.push_back(c);
        codes.clear();
        return out;
    }
    static constexpr int kMarker = 1000;
};

}  // namespace

class LiveInput : public pagetest::PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        setenv("TZ", "Asia/Seoul", 1);
        tzset();
        devices::attributeRoot() = dir.path;
        devices::commandRunner() = [this](const char *cmd) {
            std::lock_guard<std::mutex> g(cmdMutex);
            commands.push_back(cmd);
            return 0;
        };
        getGlobalSysInfo()->speakerVolume = 0;
        getGlobalSysInfo()->menuHide = 0;
        getGlobalSysInfo()->lcdOffTime = 0;
        debugConfig() = DebugConfig();
        bootPending = 0, accState = 1, recorderReady = 1, driveMode = 1, highTempState = 0, backlightOn = 1;
        recKeyPending = 0, naviDetected = 0, gpsConnected = 0, gpsAnnounced = 0, liveShown = 1;
        displayTimeOutStage = 2;
        popupDialogManager = new MMSDialogManager();
        popupCtrl = new PopupCtrl(popupDialogManager, nullptr);
        live = new LiveCtrl();
        ASSERT_NE(nullptr, live->liveWindow);
        live->queueThread = &worker.q;
        live->wallClock = [this] { return now.load(); };
        live->show(true);
        live->showBottomButtons(true);
        worker.taken();
    }
    void TearDown() override {
        live->queueThread = nullptr;
        devices::commandRunner() = nullptr;
        devices::attributeRoot().clear();
        PageTest::TearDown();
    }
    // A touch as the kit hands it to the window's hook.
    void touch(MMSINPUTEVENTTYPE type, int x, int y) {
        MMSInputEvent ev;
        ev.type = type;
        ev.posx = static_cast<int16_t>(x);
        ev.posy = static_cast<int16_t>(y);
        EXPECT_TRUE(live->liveWindow_onBeforeHandleInput(live->liveWindow, &ev));
    }
    void press(int x, int y) { touch(MMSINPUTEVENTTYPE_BUTTONPRESS, x, y); }
    void release(int x, int y) { touch(MMSINPUTEVENTTYPE_BUTTONRELEASE, x, y); }
    void tapAt(int x, int y) {
        if (!worker.holding()) worker.settle();
        press(x, y);
        release(x, y);
    }
    MMSWidget *widget(const char *name) { return live->liveWindow->findWidget(name); }
    bool anySelected() {
        for (const Rect &b : kButtons)
            if (widget(b.name)->isSelected()) return true;
        return false;
    }
    std::vector<std::string> takenCommands() {
        std::lock_guard<std::mutex> g(cmdMutex);
        auto c = commands;
        commands.clear();
        return c;
    }
    bool backlightWritten(const char *value) {
        for (const auto &c : takenCommands())
            if (c.find("backlight") != std::string::npos && c.find(std::string("echo ") + value + " ") != std::string::npos)
                return true;
        return false;
    }
    // The popup's hide, and its close on the kit's timers.
    void closePopup() {
        auto hidden = std::async(std::launch::async, [] { popupCtrl->showWindow(false); });
        ASSERT_TRUE(eventually([&] {
            kit.advance(1);
            return hidden.wait_for(0s) == std::future_status::ready && !popupCtrl->isPopupPending() &&
                   !popupCtrl->childWindow();
        }));
    }
    std::string popupShown() {
        MMSWindow *w = popupCtrl->childWindow();
        return w && popupCtrl->isPopupPending() ? w->getName() : "";
    }

    Recorder worker;
    LiveCtrl *live = nullptr;
    std::atomic<time_t> now{1700000000};
    std::mutex cmdMutex;
    std::vector<std::string> commands;
};

TEST_F(LiveInput, EachFilterStepStopsTheOnesAfterIt) {
    // Row i sets its own condition and every later one: what happens is
    // row i's alone. A tap on the microphone button.
    const int x = 300, y = 430;
    struct Row {
        const char *step;
        std::vector<int> codes;
        bool backlightOff;
    } rows[] = {
        {"leaving the live view", {}, false},
        {"heat", {}, true},
        {"ACC off", {20}, false},
        {"start-up", {}, false},
        {"worker busy", {}, false},
        {"popup pending", {}, false},
        {"normal", {3}, false},
    };
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].step);
        live->leavingLive = i <= 0;
        highTempState = i <= 1 ? 1 : 0;
        accState = i <= 2 ? 0 : 1;
        bootPending = i <= 3 ? 1 : 0;
        if (i == 5) {
            ASSERT_TRUE(popupCtrl->popup_gps_conn(3));
        }
        backlightOn = 1;
        widget("bottom_mic")->setSelected(true);
        takenCommands();
        if (i <= 4) {
            ASSERT_TRUE(worker.makeBusy());
        }
        tapAt(x, y);
        worker.release();
        EXPECT_EQ(rows[i].codes, worker.taken());
        EXPECT_EQ(rows[i].backlightOff, backlightWritten("0"));
        // Past the start-up every step that looks at a release clears the
        // pressed look.
        if (i >= 4) {
            EXPECT_FALSE(anySelected());
        }
        if (i == 5) closePopup();
    }
    // ACC off: the parking code once, also for press and release; not with
    // the parking debug switch.
    accState = 0;
    ASSERT_TRUE(worker.makeBusy());
    tapAt(x, y);
    tapAt(x, y);
    worker.release();
    EXPECT_EQ(std::vector<int>{20}, worker.taken());
    debugConfig().debugParkingSet = true;
    tapAt(x, y);
    EXPECT_EQ(std::vector<int>{3}, worker.taken());
}

TEST_F(LiveInput, ButtonsReachTwentyPixelsUpwards) {
    naviDetected = 1;
    live->showBottomButtons(true);
    for (const Rect &b : kButtons) {
        SCOPED_TRACE(b.name);
        const int cx = b.x + b.w / 2;
        tapAt(cx, b.y - 19);
        tapAt(cx, b.y - 21);
        tapAt(cx, b.y + b.h - 1);
        EXPECT_EQ((std::vector<int>{b.code, 12, b.code}), worker.taken());
    }
    // Off the buttons: the next layout. Without the navigation unit the TV
    // button is not there.
    naviDetected = 0;
    live->showBottomButtons(true);
    tapAt(400, 220);
    tapAt(735, 95);
    EXPECT_EQ((std::vector<int>{12, 12}), worker.taken());
    // The record key while its reply is pending: neither the key nor a
    // layout change.
    recKeyPending = 1;
    tapAt(100, 430);
    recKeyPending = 0;
    live->recStatus = 4;
    tapAt(100, 430);
    live->recStatus = 0;
    EXPECT_EQ(std::vector<int>{}, worker.taken());
}

TEST_F(LiveInput, AWakingTouchOnlyWakes) {
    // Backlight off: the touch switches it on (and shows the buttons).
    live->showBottomButtons(false);
    backlightOn = 0;
    takenCommands();
    tapAt(300, 430);
    EXPECT_TRUE(backlightWritten("200"));
    EXPECT_TRUE(widget("bottom_mic")->isVisible());
    // Buttons hidden: the touch shows them.
    live->showBottomButtons(false);
    tapAt(300, 430);
    EXPECT_TRUE(widget("bottom_mic")->isVisible());
    EXPECT_EQ(std::vector<int>{}, worker.taken());
    tapAt(300, 430);
    EXPECT_EQ(std::vector<int>{3}, worker.taken());
}

TEST_F(LiveInput, TheTickCountsTheButtonsDown) {
    struct {
        int menuHide, ticks;
        bool shown;
    } rows[] = {{0, 5, true}, {0, 6, false}, {1, 30, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "menuHide " << r.menuHide << ", " << r.ticks << " ticks");
        getGlobalSysInfo()->menuHide = r.menuHide;
        live->showBottomButtons(true);
        for (int i = 0; i < r.ticks; i++) live->onSecondTick();
        EXPECT_EQ(r.shown, widget("bottom_rec")->isVisible());
    }
}

TEST_F(LiveInput, TheClockTimerTicksOnlyWhileDrivingWithTheLiveViewUp) {
    struct {
        const char *state;
        int acc, ready, heat, mode, recStatus, recIndication;
        bool popup;
        std::vector<int> codes;
    } rows[] = {
        {"steady", 1, 1, 0, 1, 0, 0, false, {8}},
        {"event running, shown steady", 1, 1, 0, 1, 4, 0, false, {9}},
        {"motion, shown blinking", 1, 1, 0, 1, 2, 4, false, {8}},
        {"not set yet", 1, 1, 0, 1, 10, 10, false, {9}},
        {"ACC off", 0, 1, 0, 1, 0, 0, false, {}},
        {"recorder not ready", 1, 0, 0, 1, 0, 0, false, {}},
        {"heat", 1, 1, 1, 1, 0, 0, false, {}},
        {"parking", 1, 1, 0, 2, 0, 0, false, {}},
        {"popup", 1, 1, 0, 1, 0, 0, true, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.state);
        accState = r.acc, recorderReady = r.ready, highTempState = r.heat, driveMode = r.mode;
        live->recStatus = r.recStatus, live->recIndication = r.recIndication;
        if (r.popup) {
            ASSERT_TRUE(popupCtrl->popup_gps_conn(3));
        }
        live->onClockTimer();
        EXPECT_EQ(r.codes, worker.taken());
        if (r.popup) {
            closePopup();
        }
    }
}

TEST_F(LiveInput, TheTopBarAnnouncesTheGpsOnceAndBlinksTheRecordMark) {
    // The texts against GNU date at the same instant and zone.
    now = 1394688600;  // 2014-03-13 05:30 UTC, 14:30 in Seoul
    std::string want = camtest::run("date -d @1394688600 '+%Y.%m.%d %P %I:%M' | tr a-z A-Z");
    want.erase(want.find_last_not_of('\n') + 1);
    live->updateTopBar(true);
    EXPECT_EQ(want, dynamic_cast<MMSLabelWidget *>(widget("top_datetime"))->getText());
    EXPECT_EQ("2014.03.13 PM 02:30", want);
    live->updateClockTexts();
    for (auto [name, format] : {std::pair{"body_ampm", "%p"}, {"body_time", "%I:%M"}, {"body_date", "%Y/%m/%d %a"}}) {
        std::string d = camtest::run(std::string("date -d @1394688600 '+") + format + "' | tr a-z A-Z");
        d.erase(d.find_last_not_of('\n') + 1);
        EXPECT_EQ(d, dynamic_cast<MMSLabelWidget *>(widget(name))->getText()) << name;
    }

    gpsConnected = 1;
    live->updateTopBar(true);
    EXPECT_EQ(1, gpsAnnounced.load());
    EXPECT_EQ("popup_gps_conn_window", popupShown().substr(0, popupShown().find_last_of('_') + 7));
    EXPECT_TRUE(widget("top_gps")->isVisible());
    closePopup();
    live->updateTopBar(true);
    EXPECT_EQ("", popupShown());  // once per period

    bool shown = widget("top_rec")->isVisible();
    live->updateTopBar(true);
    EXPECT_NE(shown, widget("top_rec")->isVisible());
    live->updateTopBar(true);
    EXPECT_EQ(shown, widget("top_rec")->isVisible());
    driveMode = 2;
    live->updateTopBar(true);
    live->updateTopBar(true);
    EXPECT_FALSE(widget("top_rec")->isVisible());
    live->updateTopBar(false);
    EXPECT_FALSE(widget("top_gps")->isVisible());
}

TEST_F(LiveInput, TheDisplayTimeOutGoesThroughItsStages) {
    struct {
        int stage, ready, shown, lcdOff, mode;
        bool integrate;
        std::vector<int> codes;
        int nextStage;
        const char *backlight;  // written, or ""
    } rows[] = {
        {0, 1, 0, 0, 1, false, {18}, 1, ""},
        {0, 0, 0, 0, 1, false, {}, 1, ""},
        {1, 1, 0, 0, 1, false, {7}, 2, ""},
        {1, 1, 1, 0, 1, false, {}, 2, ""},
        {2, 1, 1, 0, 1, false, {}, 2, "0"},
        {2, 1, 1, 1, 1, false, {}, 2, "0"},
        {2, 1, 1, 2, 1, false, {13}, 2, "200"},
        {2, 1, 1, 3, 1, false, {}, 2, "200"},
        {2, 1, 1, 0, 2, false, {}, 2, ""},
        {2, 1, 1, 0, 1, true, {2}, 2, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "stage " << r.stage << " ready " << r.ready << " shown " << r.shown
                                        << " lcdOffTime " << r.lcdOff << " mode " << r.mode);
        displayTimeOutStage = r.stage, recorderReady = r.ready, liveShown = r.shown, driveMode = r.mode;
        getGlobalSysInfo()->lcdOffTime = r.lcdOff;
        debugConfig().debugIntegrate = r.integrate;
        backlightOn = 1;
        takenCommands();
        live->runTimeOutEvent();
        EXPECT_EQ(r.codes, worker.taken());
        EXPECT_EQ(r.nextStage, displayTimeOutStage.load());
        if (*r.backlight) {
            EXPECT_TRUE(backlightWritten(r.backlight));
        } else {
            EXPECT_TRUE(takenCommands().empty());
        }
        if (r.stage == 0 && !r.ready) {
            EXPECT_EQ("popup_start_drive", popupShown().substr(0, 17));
            closePopup();
        }
    }
}

TEST_F(LiveInput, ParkingEventsOlderThanTheGuardAreOffered) {
    const time_t t0 = now;
    live->resetParkingEvents();
    struct {
        int at, acc;  // seconds into parking
    } events[] = {{60, 0}, {120, 0}, {121, 0}, {300, 1}, {400, 0}, {500, 0}};
    for (const auto &e : events) {
        now = t0 + e.at;
        accState = e.acc;
        live->noteParkingEvent();
    }
    EXPECT_EQ(3u, live->parkingEventCount());  // 121, 400, 500
    // Driving again at 600 s: the one 100 s old is too young.
    accState = 1;
    now = t0 + 600;
    recorderCommands();
    alphaBlendLast = 1;
    ASSERT_TRUE(live->getParkingEventFiles());
    EXPECT_EQ((std::pair<time_t, time_t>{t0 + 111, t0 + 400}), live->eventRange());
    EXPECT_EQ(1, live->eventPopupShown.load());
    EXPECT_EQ("popup_event_count", popupShown().substr(0, 17));
    auto *count = popupCtrl->childWindow() ? dynamic_cast<MMSLabelWidget *>(popupCtrl->childWindow()->findWidget("evt_cnt")) : nullptr;
    ASSERT_NE(nullptr, count);
    EXPECT_NE(std::string::npos, count->getText().find('2'));
    EXPECT_EQ((std::vector<pagetest::Command>{{MSG_UI_SET_ALPHABLEND, 0, ""}}), recorderCommands());

    // "yes": the range is taken and code 6 pushed; the close that follows
    // is not taken for a "no".
    live->onEventCountAnswer(true);
    live->onEventCountAnswer(false);
    EXPECT_EQ(std::vector<int>{6}, worker.taken());
    EXPECT_EQ((std::pair<time_t, time_t>{t0 + 111, t0 + 400}), live->selectedRange());
    EXPECT_TRUE(recorderCommands().empty());
    EXPECT_EQ(0u, live->parkingEventCount());
    EXPECT_EQ(0, live->eventPopupShown.load());
    closePopup();

    // A period whose events are all too young, or none at all: no offer.
    live->resetParkingEvents();
    now += 200;
    accState = 0;
    live->noteParkingEvent();
    accState = 1;
    now += 100;
    EXPECT_FALSE(live->getParkingEventFiles());
    live->resetParkingEvents();
    EXPECT_FALSE(live->getParkingEventFiles());

    // "no": blending back on, the clock view again for layout 3.
    live->resetParkingEvents();
    now += 130;
    accState = 0;
    live->noteParkingEvent();
    accState = 1;
    now += 130;
    ASSERT_TRUE(live->getParkingEventFiles());
    recorderCommands();
    gpsAnnounced = 1;
    live->onEventCountAnswer(false);
    EXPECT_EQ((std::vector<pagetest::Command>{{MSG_UI_SET_ALPHABLEND, 1, ""}}), recorderCommands());
    EXPECT_EQ(0, gpsAnnounced.load());
    EXPECT_EQ(std::vector<int>{}, worker.taken());
}

TEST_F(LiveInput, TheLaneOverlayStaysInsideItsRegion) {
    debugConfig().debugLDWS = true;
    ldws_shm_t l{};
    l.ldws_mode = 4;
    l.top_y = 100, l.bottom_y = 180;  // screen 200 .. 360 (+40)
    l.left_line = {150, 100, 100, 180};
    l.right_line = {250, 100, 300, 180};
    l.left_tire_x = 110, l.right_tire_x = 290;
    live->ldwsSegment = &l;
    MMSFBSurface *s = live->liveWindow->getSurface();
    ASSERT_NE(nullptr, s);
    s->setColor(1, 2, 3, 255);
    s->setClip(static_cast<const MMSFBRegion *>(nullptr));
    s->fillRectangle(0, 0, 800, 480);
    live->drawLdwsDebug();
    auto at = [&](int x, int y) { return MMSFBColor::fromArgb(s->pixel(x, y)); };
    EXPECT_EQ(MMSFBColor(0, 255, 0, 255), at(400, 200));     // top bar
    EXPECT_EQ(MMSFBColor(0, 255, 0, 255), at(400, 361));     // bottom bar
    EXPECT_EQ(MMSFBColor(255, 255, 255, 255), at(240, 380));  // left tire box at 220
    EXPECT_EQ(MMSFBColor(255, 255, 255, 255), at(550, 380));  // right tire box at 520
    EXPECT_EQ(MMSFBColor(255, 0, 0, 255), at(250, 280));      // half-way down the left lane
    EXPECT_EQ(MMSFBColor(50, 50, 60, 255), at(400, 300));     // cleared
    EXPECT_EQ(MMSFBColor(1, 2, 3, 255), at(99, 300));         // outside: untouched
    EXPECT_EQ(MMSFBColor(1, 2, 3, 255), at(400, 199));
    EXPECT_EQ(MMSFBColor(1, 2, 3, 255), at(400, 401));

    // Values the lane finder should never write draw nothing outside.
    for (int32_t v : {INT_MAX, INT_MIN, -5000, 5000}) {
        SCOPED_TRACE(v);
        ldws_shm_t bad{};
        bad.ldws_mode = 1;
        bad.top_y = 10, bad.bottom_y = v;
        const int32_t other = v > 0 ? INT_MIN : INT_MAX;  // the far end the other way
        bad.left_line = {v, v, other, v};
        bad.right_line = {v, 0, v, v};
        bad.left_tire_x = v, bad.right_tire_x = v;
        live->ldwsSegment = &bad;
        s->setColor(1, 2, 3, 255);
        s->fillRectangle(0, 0, 800, 480);
        live->drawLdwsDebug();
        for (auto [x, y] : {std::pair{50, 100}, {750, 100}, {400, 5}, {50, 470}, {750, 470}})
            EXPECT_EQ(MMSFBColor(1, 2, 3, 255), at(x, y)) << x << "," << y;
    }
    live->ldwsSegment = nullptr;
}
