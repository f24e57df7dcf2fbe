// Touch and key input: the decoding of input_event records, the routing to
// the windows' hooks (window coordinates, modal popups, focus), the kit's
// own press and click handling, the touch correction and the pointer
// transform hook.
#include <linux/input.h>

#include <atomic>
#include <cmath>
#include <future>

#include "kit_test.h"

namespace {

// The window takes ownership of the button. The returned pointer is for the test's use and is
// valid only while the window keeps the widget.
MMSButtonWidget *addButton(MMSWindow &w, const std::string &name, MMSFBRectangle r) {
    auto b = std::make_unique<MMSButtonWidget>();
    b->setName(name);
    b->setGeometry(r);
    return static_cast<MMSButtonWidget *>(w.addWidget(std::move(b)));
}

// Records copies of the events, so they can be examined after the delivery is over. The tests read
// them without a lock right after a touch call, and so rely on that call returning once the input
// has been handled.
struct Hook {
    std::vector<MMSInputEvent> seen;
    bool answer = false;
    bool onInput(MMSWindow *, MMSInputEvent *ev) {
        seen.push_back(*ev);
        // True tells the kit to stop handling the event; false lets it go on to inner windows and
        // widgets.
        return answer;
    }
};

}  // namespace

TEST(InputDecoder, TouchReportsBecomePressMotionAndRelease) {
    struct Step {
        uint16_t type, code;
        int value;
        MMSINPUTEVENTTYPE out;  // NONE: no event from this record
        int x, y;
    } steps[] = {
        {EV_ABS, ABS_X, 120, MMSINPUTEVENTTYPE_NONE, 0, 0},
        {EV_ABS, ABS_Y, 40, MMSINPUTEVENTTYPE_NONE, 0, 0},
        {EV_KEY, BTN_TOUCH, 1, MMSINPUTEVENTTYPE_NONE, 0, 0},
        {EV_SYN, SYN_REPORT, 0, MMSINPUTEVENTTYPE_BUTTONPRESS, 120, 40},
        {EV_ABS, ABS_MT_POSITION_X, 130, MMSINPUTEVENTTYPE_NONE, 0, 0},
        {EV_SYN, SYN_REPORT, 0, MMSINPUTEVENTTYPE_AXISMOTION, 130, 40},
        {EV_SYN, SYN_REPORT, 0, MMSINPUTEVENTTYPE_NONE, 0, 0},  // nothing new
        {EV_MSC, MSC_SCAN, 7, MMSINPUTEVENTTYPE_NONE, 0, 0},
        {EV_KEY, BTN_TOUCH, 0, MMSINPUTEVENTTYPE_NONE, 0, 0},
        {EV_SYN, SYN_REPORT, 0, MMSINPUTEVENTTYPE_BUTTONRELEASE, 130, 40},
        {EV_ABS, ABS_X, 99999, MMSINPUTEVENTTYPE_NONE, 0, 0},  // moved while up: no event
        {EV_SYN, SYN_REPORT, 0, MMSINPUTEVENTTYPE_NONE, 0, 0},
        {EV_ABS, ABS_X, 99999, MMSINPUTEVENTTYPE_NONE, 0, 0},
        {EV_KEY, BTN_TOUCH, 1, MMSINPUTEVENTTYPE_NONE, 0, 0},
        {EV_SYN, SYN_REPORT, 0, MMSINPUTEVENTTYPE_BUTTONPRESS, 32767, 40},  // clamped to 16 bits
        {EV_KEY, KEY_POWER, 1, MMSINPUTEVENTTYPE_KEYPRESS, 0, 0},
        {EV_KEY, KEY_POWER, 0, MMSINPUTEVENTTYPE_KEYRELEASE, 0, 0},
    };
    // One decoder takes the whole table, because its state carries over: the first press reports
    // the x and y of earlier records, and the y of 40 is still in force at the second press.
    // Reordering the rows changes what is expected.
    MMSInputDecoder d;
    int i = 0;
    for (const Step &s : steps) {
        input_event rec{};
        rec.type = s.type;
        rec.code = s.code;
        rec.value = s.value;
        MMSInputEvent ev;
        bool made = d.feed(rec, ev);
        // Touch records are gathered until SYN_REPORT, which yields at most one event, whereas a
        // key record yields its event at once without a report.
        ASSERT_EQ(s.out != MMSINPUTEVENTTYPE_NONE, made) << "step " << i;
        if (made) {
            EXPECT_EQ(s.out, ev.type) << "step " << i;
            if (ev.isPointer()) {
                EXPECT_EQ(s.x, ev.posx) << "step " << i;
                EXPECT_EQ(s.y, ev.posy) << "step " << i;
            } else {
                // The table's key rows use KEY_POWER alone, so the code needs no column of its
                // own.
                EXPECT_EQ(KEY_POWER, ev.key);
            }
        }
        i++;
    }
}

TEST_F(KitTest, ATapOnAButtonFiresItsSlotOnce) {
    MMSRootWindow root("root", {0, 0, 800, 480});
    MMSButtonWidget *rec = addButton(root, "bottom_rec", {20, 380, 200, 90});
    std::atomic<int> clicks{0};
    std::thread::id clickThread;
    rec->onClick.connect([&](MMSWidget *w) {
        EXPECT_EQ(rec, w);
        // Noted here and compared after the tap: slots run on the input manager's thread, not on
        // the thread that made the touch.
        clickThread = std::this_thread::get_id();
        clicks++;
    });
    root.show();

    ASSERT_TRUE(touch().tap(100, 420));
    EXPECT_EQ(1, clicks);
    EXPECT_EQ(mmsInputManager->getThreadId(), clickThread);
    // Edges: x from the left edge up to but not including left + width.
    ASSERT_TRUE(touch().tap(20, 380));
    ASSERT_TRUE(touch().tap(220, 420));
    EXPECT_EQ(2, clicks);
    // Pressed inside and let go outside, or the other way: no click.
    ASSERT_TRUE(touch().press(100, 420));
    EXPECT_TRUE(rec->isPressed());
    ASSERT_TRUE(touch().move(400, 200));
    // Dragging off the button clears its pressed look at once, before the finger is lifted.
    EXPECT_FALSE(rec->isPressed());
    ASSERT_TRUE(touch().release(400, 200));
    ASSERT_TRUE(touch().press(400, 200));
    ASSERT_TRUE(touch().release(100, 420));
    EXPECT_EQ(2, clicks);
    // Hidden or inactive buttons take no touch.
    rec->setActivated(false);
    ASSERT_TRUE(touch().tap(100, 420));
    // Made active again before it is hidden, so that the second tap tests visibility alone.
    rec->setActivated(true);
    rec->setVisible(false);
    ASSERT_TRUE(touch().tap(100, 420));
    EXPECT_EQ(2, clicks);
    EXPECT_FALSE(rec->isPressed());
}

TEST_F(KitTest, ABeforeInputHookThatSaysTrueEndsTheKitsHandling) {
    MMSRootWindow root("root", {0, 0, 800, 480});
    // The page's origin on the screen is (100, 50), so its button covers x 110 to 209 and y 60 to
    // 119 there. A tap at (150, 100) is (50, 50) to the page and hits it.
    MMSChildWindow page(&root, "page", {100, 50, 600, 400});
    MMSButtonWidget *save = addButton(page, "save", {10, 10, 100, 60});
    std::atomic<int> clicks{0};
    save->onClick.connect([&](MMSWidget *) { clicks++; });
    Hook rootHook, pageHook;
    root.onBeforeHandleInput.connect(sigc::mem_fun(rootHook, &Hook::onInput));
    page.onBeforeHandleInput.connect(sigc::mem_fun(pageHook, &Hook::onInput));
    root.show();
    page.show();

    pageHook.answer = true;
    ASSERT_TRUE(touch().tap(150, 100));
    EXPECT_EQ(0, clicks);
    // The outer window first, with screen positions; the page with its own.
    ASSERT_EQ(2u, rootHook.seen.size());
    ASSERT_EQ(2u, pageHook.seen.size());
    EXPECT_EQ(MMSINPUTEVENTTYPE_BUTTONPRESS, pageHook.seen[0].type);
    // The numeric values are checked beside the names, so reordering the enum would fail here.
    EXPECT_EQ(3, pageHook.seen[0].type);
    EXPECT_EQ(MMSINPUTEVENTTYPE_BUTTONRELEASE, pageHook.seen[1].type);
    EXPECT_EQ(4, pageHook.seen[1].type);
    EXPECT_EQ(150, rootHook.seen[0].posx);
    EXPECT_EQ(50, pageHook.seen[0].posx);
    EXPECT_EQ(50, pageHook.seen[0].posy);
    EXPECT_TRUE(save->getGeometry().contains(pageHook.seen[0].posx, pageHook.seen[0].posy));

    pageHook.answer = false;
    ASSERT_TRUE(touch().tap(150, 100));
    EXPECT_EQ(1, clicks);
    rootHook.answer = true;  // an outer hook ends it before the page sees it
    ASSERT_TRUE(touch().tap(150, 100));
    EXPECT_EQ(1, clicks);
    // The page saw press and release of the first two taps, which makes 4. The third was ended by
    // the root's hook and added none.
    EXPECT_EQ(4u, pageHook.seen.size());
}

TEST_F(KitTest, ThePointerTransformRunsBeforeAnyWindow) {
    MMSRootWindow root("root", {0, 0, 800, 480});
    Hook hook;
    root.onBeforeHandleInput.connect(sigc::mem_fun(hook, &Hook::onInput));
    root.show();
    std::vector<MMSInputEvent> raw;
    // The transform edits the event in place, and the copy is kept before the change. For (100,
    // 50) it gives 2 * 100 - 10 = 190 and 50 + 5 = 55.
    mmsInputManager->setPointerTransform([&](MMSInputEvent &ev) {
        raw.push_back(ev);
        ev.posx = int16_t(ev.posx * 2 - 10);
        ev.posy = int16_t(ev.posy + 5);
    });
    ASSERT_TRUE(touch().tap(100, 50));
    ASSERT_TRUE(touch().key(KEY_MENU, true));  // keys are not pointer events
    // Still the press and release of the tap: the key event did not pass through the transform.
    ASSERT_EQ(2u, raw.size());
    EXPECT_EQ(100, raw[0].posx);
    ASSERT_GE(hook.seen.size(), 2u);
    EXPECT_EQ(190, hook.seen[0].posx);
    EXPECT_EQ(55, hook.seen[0].posy);
    EXPECT_EQ(190, hook.seen[1].posx);
    // The transform refers to a local vector, so it has to be taken out before the test ends. The
    // next tap then arrives unchanged at 100.
    mmsInputManager->setPointerTransform(nullptr);
    ASSERT_TRUE(touch().tap(100, 50));
    EXPECT_EQ(100, hook.seen.back().posx);
}

TEST(TouchCorrection, ThePointIsMappedFromTheRawPointOrNotAtAll) {
    const double inf = INFINITY;
    // Coefficients are in the order x' = c0*x + c1*y + c2 and y' = c3*x + c4*y + c5. In the second
    // row y' is 0.5 * 100 + 50 = 100; using the already mapped x of 110 would give 105. In the
    // third, 2.4 becomes 2 and -0.5 becomes 0.
    struct {
        double c[6];
        int x, y;
        bool ok;
        int wantX, wantY;
    } table[] = {
        {{2, 0, -10, 0, 1, 5}, 100, 50, true, 190, 55},
        {{1, 0, 10, 0.5, 1, 0}, 100, 50, true, 110, 100},  // y' from the raw x
        {{0.5, 0, 0.9, 0, 1, -0.5}, 3, 0, true, 2, 0},     // toward zero, both ways
        {{1, 0, -500, 0, 1, 0}, 100, 50, true, -400, 50},  // off the screen: the caller keeps it on
        {{NAN, 0, 0, 0, 1, 0}, 100, 50, false, 0, 0},      // a coefficient not finite
        {{1, 0, 0, 0, 1, inf}, 100, 50, false, 0, 0},
        {{1e300, 0, 0, 0, 1, 0}, 1000, 50, false, 0, 0},   // a result beyond an int
        {{1e308, 1e308, 0, 0, 1, 0}, 4000, 4000, false, 0, 0},  // a result that overflows
    };
    for (const auto &t : table) {
        // Preset to 0, the value the failing rows expect, so a refused point must not leave a
        // half-computed result such as a valid y beside a bad x.
        int x = 0, y = 0;
        EXPECT_EQ(t.ok, mmsCalibratePoint(t.c, t.x, t.y, &x, &y)) << t.c[0] << " " << t.x;
        EXPECT_EQ(t.wantX, x);
        EXPECT_EQ(t.wantY, y);
    }
}

TEST_F(KitTest, TheTouchCorrectionMapsPointerEventsOntoTheScreen) {
    MMSRootWindow root("root", {0, 0, 800, 480});
    Hook hook;
    root.onBeforeHandleInput.connect(sigc::mem_fun(hook, &Hook::onInput));
    root.show();
    // Here the result is also kept within the screen of 800x480: in the third row x = 100 - 500 =
    // -400 becomes 0 and y = 50 + 900 = 950 becomes 479, the last line. A point that cannot be
    // mapped passes through raw.
    struct {
        double c[6];
        bool on;
        int x, y, wantX, wantY;
    } table[] = {
        {{1, 0, 10, 0.5, 1, 0}, true, 100, 50, 110, 100},
        {{1, 0, 10, 0.5, 1, 0}, false, 100, 50, 100, 50},  // switched off
        {{1, 0, -500, 0, 1, 900}, true, 100, 50, 0, 479},  // kept on the screen
        {{NAN, 0, 0, 0, 1, 0}, true, 100, 50, 100, 50},    // cannot map: unchanged
    };
    for (const auto &t : table) {
        mmsInputManager->setTouchCalibration(t.c[0], t.c[1], t.c[2], t.c[3], t.c[4], t.c[5]);
        mmsInputManager->setTouchCalibrationEnable(t.on);
        EXPECT_EQ(t.on, mmsInputManager->getTouchCalibrationEnable());
        // Emptied for each row, so that exactly the press and release of this tap are counted.
        // Both must be corrected, or a tap would start and end at different places.
        hook.seen.clear();
        ASSERT_TRUE(touch().tap(t.x, t.y));
        ASSERT_EQ(2u, hook.seen.size());
        for (const auto &ev : hook.seen) {
            EXPECT_EQ(t.wantX, ev.posx) << t.c[2];
            EXPECT_EQ(t.wantY, ev.posy) << t.c[2];
        }
    }
    // The last row leaves the correction switched on, so it is switched off again here.
    mmsInputManager->setTouchCalibrationEnable(false);
}

TEST_F(KitTest, PopupsAreOnTopAndAModalOneTakesEveryTouch) {
    MMSRootWindow root("root", {0, 0, 800, 480});
    MMSPopupWindow popup("popup", {200, 100, 400, 280});
    Hook rootHook, popupHook;
    root.onBeforeHandleInput.connect(sigc::mem_fun(rootHook, &Hook::onInput));
    popup.onBeforeHandleInput.connect(sigc::mem_fun(popupHook, &Hook::onInput));
    // Shown before the root window, and the root is then raised as well. Neither the order of
    // showing nor raising may put a root window above a popup.
    popup.show();
    root.show();
    root.raiseToTop();  // stays below the popup all the same
    ASSERT_TRUE(touch().tap(300, 200));
    EXPECT_EQ(2u, popupHook.seen.size());
    // Outside the popup, which covers x 200 to 599 and y 100 to 379, so the touch falls through to
    // the root while the popup is not modal.
    ASSERT_TRUE(touch().tap(10, 10));
    EXPECT_EQ(2u, rootHook.seen.size());
    popup.setModal(true);
    ASSERT_TRUE(touch().tap(10, 10));
    EXPECT_EQ(2u, rootHook.seen.size());
    ASSERT_EQ(4u, popupHook.seen.size());
    // A modal popup also gets touches outside its area, still in its own coordinates, so hooks
    // must cope with negative positions: here x is -190.
    EXPECT_EQ(10 - 200, popupHook.seen[2].posx);

    // Keys go to the focused window, else to the top-level window.
    mmsWindowManager->setToplevelWindow(&root);
    ASSERT_TRUE(touch().key(KEY_ENTER, true));
    ASSERT_EQ(3u, rootHook.seen.size());
    EXPECT_EQ(MMSINPUTEVENTTYPE_KEYPRESS, rootHook.seen.back().type);
    EXPECT_EQ(KEY_ENTER, rootHook.seen.back().key);
    // Focus outranks the top-level window: the press above went to the root, but the release now
    // goes to the popup.
    popup.setFocus();
    ASSERT_TRUE(touch().key(KEY_ENTER, false));
    EXPECT_EQ(MMSINPUTEVENTTYPE_KEYRELEASE, popupHook.seen.back().type);
}

TEST_F(KitTest, ShowAndHideWaitsReturnOnEveryKitThread) {
    MMSRootWindow root("root", {0, 0, 800, 480});
    MMSChildWindow other(&root, "other", {0, 0, 100, 100});
    root.show();
    // Shows and hides the window and waits for both, stopping at the first step that fails. A wait
    // that needed the calling thread to do the work would never return, so the cycle is run on
    // three kit threads in turn.
    auto cycle = [&] { return other.show() && other.waitUntilShown() && other.hide() && other.waitUntilHidden(); };
    std::atomic<int> done{0};
    root.onBeforeHandleInput.connect([&](MMSWindow *, MMSInputEvent *ev) {
        // A tap brings a press and a release to this hook. Counting the press alone gives one
        // cycle per tap.
        if (ev->type == MMSINPUTEVENTTYPE_BUTTONPRESS && cycle()) done++;
        return true;
    });
    ASSERT_TRUE(touch().tap(400, 400));  // the input thread
    EXPECT_EQ(1, done);

    MMSTimer timer(true);
    timer.timeOut.connect([&] {
        if (cycle()) done++;
    });
    timer.start(5);
    // The test moves the kit's time forward itself. The timer's slot runs on another thread, so
    // the result is polled for rather than read at once.
    kit->advance(5);  // a timer's thread
    ASSERT_TRUE(eventually([&] { return done == 2; }));

    MMSEventSignup signup("VEXAINPUTEVENT");
    signup.onEvent.connect([&](MMSEvent *) {
        if (cycle()) done++;
    });
    signup.executeSignup();
    MMSEvent("VEXAINPUTEVENT.MODE").send();  // the event dispatcher
    ASSERT_TRUE(eventually([&] { return done == 3; }));
}

TEST_F(KitTest, HideReturnsOnlyWhenTheWindowsHookHasEnded) {
    // Held by pointer so that the window can be destroyed in the middle of the test, on another
    // thread.
    auto root = std::make_unique<MMSRootWindow>("root", MMSFBRectangle(0, 0, 800, 480));
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<bool> inHook{false};
    root->onBeforeHandleInput.connect([&](MMSWindow *, MMSInputEvent *) {
        inHook = true;
        // Holds the hook open until the test lets it go. The limit of 10 seconds keeps a failed
        // test from hanging for good.
        released.wait_for(std::chrono::seconds(10));
        return true;
    });
    root->show();
    // The press gets its own thread because the hook blocks, and the test must go on meanwhile.
    std::thread toucher([&] { touch().press(10, 10); });
    // The hook must be running before hide is called. Otherwise hide could return early with
    // nothing to wait for, and the test would prove nothing.
    ASSERT_TRUE(eventually([&] { return inHook.load(); }));
    // The async policy forces a real thread. A deferred task would not start, and the timed wait
    // below would report it as deferred.
    auto hidden = std::async(std::launch::async, [&] {
        root->hide();
        root.reset();  // delete right after hide: the usual close of a page
    });
    // The hook still runs on the input thread: hide must not have returned.
    EXPECT_EQ(std::future_status::timeout, hidden.wait_for(std::chrono::milliseconds(100)));
    // Once the hook can end, hide must return and the window be deleted within 5 seconds, which
    // also shows that the two threads do not lock each other out.
    go.set_value();
    EXPECT_EQ(std::future_status::ready, hidden.wait_for(std::chrono::seconds(5)));
    // Destroying a thread that is still joinable ends the whole program, so it is joined before
    // the test returns.
    toucher.join();
}
