// The display-mux module's plain functions: the input queue's rules, the
// window geometry, the pacing, the second build's thinning and the
// rear-camera watchdog's count.
#include <gtest/gtest.h>

#include "mux_core.h"

namespace {

mux_queue_unit pic(int ch, uint32_t y) {
    mux_queue_unit u{};
    u.ch = ch;
    u.y = y;
    u.width = 1280;
    u.height = 720;
    return u;
}

TEST(MuxInputQueue, ASlotCompletesWhenTheFullChannelDelivered) {
    static mux_inq q;
    mux_inq_reset(&q);
    auto rear = pic(3, 0x3000), front = pic(2, 0x2000);
    EXPECT_EQ(mux_inq_push(&q, &rear, 2), MUX_PUSH_STORED);  // the PIP picture waits for the full one
    EXPECT_EQ(q.valid, 0);
    EXPECT_EQ(mux_inq_push(&q, &front, 2), MUX_PUSH_COMPLETE);
    EXPECT_EQ(q.valid, 1);
    EXPECT_EQ(q.push, 1);
    mux_queue_unit got;
    ASSERT_EQ(mux_inq_take(&q, 2, &got), 1);
    EXPECT_EQ(got.y, 0x2000u);
    ASSERT_EQ(mux_inq_take(&q, 3, &got), 1);
    EXPECT_EQ(got.y, 0x3000u);
    EXPECT_EQ(mux_inq_take(&q, 2, &got), 0);  // taken slots are cleared
    EXPECT_EQ(mux_inq_advance(&q), 0);
    EXPECT_EQ(q.valid, 0);
    EXPECT_EQ(mux_inq_advance(&q), -1);  // an empty queue
    EXPECT_EQ(q.valid, 0);
}

TEST(MuxInputQueue, ABehindConsumerLosesTheOldestAndTheNewestIsWrittenOver) {
    static mux_inq q;
    mux_inq_reset(&q);
    for (uint32_t i = 1; i <= 3; ++i) {
        auto u = pic(2, i);
        EXPECT_EQ(mux_inq_push(&q, &u, 2), MUX_PUSH_COMPLETE);
    }
    auto fourth = pic(2, 4);
    EXPECT_EQ(mux_inq_push(&q, &fourth, 2), MUX_PUSH_DROPPED_OLDEST);
    EXPECT_EQ(q.valid, 2);
    EXPECT_EQ(q.pop, 1);   // picture 1 went
    EXPECT_EQ(q.push, 3);  // picture 4 sits where the next one goes
    auto fifth = pic(2, 5);
    EXPECT_EQ(mux_inq_push(&q, &fifth, 2), MUX_PUSH_COMPLETE);
    mux_queue_unit got;
    std::vector<uint32_t> order;
    while (q.valid) {
        ASSERT_EQ(mux_inq_take(&q, 2, &got), 1);
        order.push_back(got.y);
        mux_inq_advance(&q);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 5}));
}

TEST(MuxOutputQueue, FirstInFirstOut) {
    mux_outq q;
    mux_outq_reset(&q);
    mux_out_entry e;
    EXPECT_EQ(mux_outq_pop(&q, &e), -1);
    for (uint32_t i = 0; i < 8; ++i) mux_outq_push(&q, i, i + 1, i + 2, 480, 800);
    ASSERT_EQ(mux_outq_pop(&q, &e), 0);
    EXPECT_EQ(e.y, 6u);  // eight in six entries: the first two were written over
}

TEST(MuxGeometry, WindowsAreCutToThePictureAndTheOutput) {
    struct Case {
        int on;
        mux_rect r;
        mux_win want;
    } cases[] = {
        {0, {10, 10, 100, 100}, {0, 0, 1280, 720}},
        {1, {34, 19, 412, 234}, {34, 19, 412, 234}},
        {1, {1200, 700, 400, 400}, {1200, 700, 80, 20}},
        {1, {1280, 0, 10, 10}, {0, 0, 1280, 720}},  // nothing of the picture: all of it
    };
    for (const auto &c : cases) {
        mux_win w = mux_source_window(c.on, c.r, 1280, 720);
        EXPECT_EQ(w.x, c.want.x);
        EXPECT_EQ(w.y, c.want.y);
        EXPECT_EQ(w.w, c.want.w);
        EXPECT_EQ(w.h, c.want.h);
    }
    mux_win d = mux_dest_window(1, {0, 0, 480, 272}, 800, 480);
    EXPECT_EQ(d.w, 480);
    d = mux_dest_window(1, {700, 400, 480, 272}, 800, 480);
    EXPECT_EQ(d.w, 100);
    EXPECT_EQ(d.h, 80);
    EXPECT_EQ(mux_picture_lines(1088), 1080);
    EXPECT_EQ(mux_picture_lines(720), 720);
}

TEST(MuxGeometry, APipWindowOverTheEdgeIsCutAndAnEmptyOneIsSkipped) {
    mux_win pip = {480, 240, 320, 240};
    ASSERT_EQ(mux_cut_pip(&pip, 800, 480), 1);
    EXPECT_EQ(pip.w, 319);
    EXPECT_EQ(pip.h, 239);
    ASSERT_EQ(mux_cut_pip(&pip, 800, 480), 1);  // cut once, it stays so
    EXPECT_EQ(pip.w, 319);
    mux_win inside = {0, 0, 320, 240};
    ASSERT_EQ(mux_cut_pip(&inside, 800, 480), 1);
    EXPECT_EQ(inside.w, 320);
    mux_win outside[] = {{800, 0, 320, 240}, {799, 0, 320, 240}, {0, 480, 10, 10}, {-4, 0, 10, 10}, {0, 0, 0, 0}};
    for (auto w : outside) EXPECT_EQ(mux_cut_pip(&w, 800, 480), 0) << w.x << "," << w.y;
    EXPECT_EQ(mux_even_up(319), 320);
    EXPECT_EQ(mux_even_up(240), 240);
}

TEST(MuxGeometry, BuffersHoldTheOutputsThatFit) {
    EXPECT_TRUE(mux_output_fits(800, 480));
    EXPECT_TRUE(mux_output_fits(720, 576));  // exactly one buffer
    EXPECT_TRUE(mux_output_fits(720, 480));
    EXPECT_FALSE(mux_output_fits(1280, 720));
    EXPECT_FALSE(mux_output_fits(722, 576));
    EXPECT_FALSE(mux_output_fits(0, 480));
    EXPECT_EQ(mux_planar_bytes(400, 240), 144000u);
}

TEST(MuxGeometry, GuiRectangleLandsMirroredOnTheTurnedPanel) {
    mux_rect r = {100, 50, 200, 80};
    int x, y;
    mux_gui_position(1, 800, 480, r, &x, &y);
    EXPECT_EQ(x, 480 - 80 - 50);
    EXPECT_EQ(y, 100);
    mux_gui_position(3, 800, 480, r, &x, &y);
    EXPECT_EQ(x, 50);
    EXPECT_EQ(y, 800 - 200 - 100);
    mux_gui_position(2, 800, 480, r, &x, &y);
    EXPECT_EQ(x, 800 - 200 - 100);
    EXPECT_EQ(y, 480 - 80 - 50);
}

TEST(MuxGeometry, SnapshotWindowStopsAtThePictureEdge) {
    mux_win w = mux_snapshot_window({1000, 600, 800, 480}, 1280, 720);
    EXPECT_EQ(w.x, 1000);
    EXPECT_EQ(w.w, 280);
    EXPECT_EQ(w.h, 120);
    w = mux_snapshot_window({0, 0, 800, 480}, 1280, 720);
    EXPECT_EQ(w.w, 800);
}

TEST(MuxPacing, RateTwentyShowsTwentyInEveryWindowOf62Syncs) {
    for (unsigned rate : {20u, 25u, 30u, 60u, 70u}) {
        unsigned t = 0, s = 0, shown = 0;
        for (int sync = 0; sync < 62 * 3; ++sync) {
            ++t;
            if (t > 61) t = s = 0;  // the window restarts after its 62nd sync
            if (!mux_pace_show(rate, t, s)) continue;
            ++s;
            ++shown;
        }
        EXPECT_EQ(shown, 3 * std::min(rate, 61u)) << rate;  // the window's first sync never shows
    }
}

TEST(MuxThinning, TwentyFiveOfThirtyPassAndTheDropsFallOnSixthSteps) {
    int step = 0;
    std::vector<int> dropped;
    int kept = 0;
    for (int i = 1; i <= 60; ++i) {
        if (mux_skip_step(&step))
            ++kept;
        else
            dropped.push_back(i);
    }
    EXPECT_EQ(kept, 50);
    // the first picture reaches step 1; steps 0, 6, 12, 18, 24 drop
    EXPECT_EQ(dropped, (std::vector<int>{6, 12, 18, 24, 30, 36, 42, 48, 54, 60}));
}

TEST(MuxRearWatch, FiveIdlePeriodsReportTheRearCameraAndTheCountRestarts) {
    mux_rear_watch w{};
    std::vector<int> reported;
    for (int period = 1; period <= 12; ++period)
        if (mux_rear_watch_tick(&w, 2, 30, 0, 1)) reported.push_back(period);
    EXPECT_EQ(reported, (std::vector<int>{5, 10}));
    // rear pictures reset the count; with the rear full screen its own pushes count
    mux_rear_watch v{};
    for (int i = 0; i < 4; ++i) mux_rear_watch_tick(&v, 2, 30, 0, 1);
    EXPECT_EQ(mux_rear_watch_tick(&v, 2, 30, 12, 1), 0);
    EXPECT_EQ(v.idle, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(mux_rear_watch_tick(&v, 3, 0, 30, 1), 0);
    EXPECT_EQ(mux_rear_watch_tick(&v, 3, 0, 30, 1), 1);
    // decoded pictures full screen: the rear camera counts as present
    mux_rear_watch d{};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(mux_rear_watch_tick(&d, 0, 0, 0, 1), 0);
    // while the display is off no picture is taken: such periods tell nothing
    mux_rear_watch off{};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(mux_rear_watch_tick(&off, 2, 0, 0, 0), 0);
    EXPECT_EQ(off.idle, 0);
}

}  // namespace
