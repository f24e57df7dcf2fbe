// The lane departure warning: reset, lock, calibration, the departure
// decision and its messages, frame by frame in virtual time.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "lanefind/lanefind.h"
#include "private_ns.h"
#include "road_fixture.h"
#include "system/system.app.h"
#include "system/system.msgq.h"

namespace {

// Runs the departure warning without a camera or a real clock: callbacks hand out a picture, a
// millisecond count moved by hand and a log of the messages sent. Drawn roads pass through the
// whole frame processing, while other tests set line positions directly and call the decision or
// the lock alone, so that a limit can be hit exactly. The last test steps the loop with a real
// shared segment and queue. Settings live in one process-wide record, so they are zeroed before
// use; the state is initialised next, then the axis reset, and only then do frames or decisions
// follow.
struct fake_io {
    unsigned now = 5000;
    std::vector<std::array<int, 3>> sent;  // mtype, command, param
    std::vector<uint8_t> pic = std::vector<uint8_t>(kLaneFrameBytes, 0);
    int ready = 0, clears = 0, sleeps = 0;

    static fake_io &of(void *ctx) { return *static_cast<fake_io *>(ctx); }
    // The callbacks capture nothing and find this object again through the context pointer, the
    // last member. The object must therefore stay at its address for as long as the state uses the
    // callbacks. Clearing also drops ready, so one picture is offered once, and sleeping moves the
    // clock instead of waiting.
    lanefind_io io() {
        return {[](void *c) { return of(c).ready; },
                [](void *c) { of(c).ready = 0, of(c).clears++; },
                [](void *c) -> const uint8_t * { return of(c).pic.data(); },
                [](void *c, long mtype, int command, int param) {
                    of(c).sent.push_back({int(mtype), command, param});
                },
                [](void *c) { return of(c).now; },
                [](void *c, unsigned ms) { of(c).sleeps++, of(c).now += ms; },
                this};
    }
    // Matches the command alone, whichever queue the message was sent to.
    int count(int command) const {
        int n = 0;
        for (auto &m : sent) n += m[1] == command;
        return n;
    }
};

struct ldws : ::testing::Test {
    std::unique_ptr<lanefind_work> work = std::make_unique<lanefind_work>();
    ldws_state st;
    fake_io fake;
    // The decision reads speed and fix from the process-wide record.
    config_t &cfg = *config_get();

    // Tests with a table call this again for each case, so it has to put back everything a case
    // may have changed. The fake is assigned in place before its callbacks are taken, which keeps
    // the context pointer good. A fresh state begins inside a departure; tests that want to see
    // one confirmed clear st.departing first.
    void SetUp() override {
        fake = fake_io{};
        std::memset(&cfg, 0, sizeof cfg);
        cfg.nLdwsEnable = 1;
        cfg.nLdwsTopLine = 96;
        cfg.nLdwsBottomLine = 216;
        cfg.nLdwsLeftTire = 120;
        cfg.nLdwsRightTire = 290;
        cfg.nLdwsLeftOffset = 5;
        cfg.nLdwsRightOffset = 5;
        cfg.GpsSpeed = 90;
        cfg.bGpsValid = 1;
        ldws_init(st, work.get(), fake.io());
        cfg.bLdwsResetAxis = 1;
        VEXA_ResetAxis(st, cfg, 0);
    }
    // Frames of a road whose markings are offset by `shift` pixels at the
    // bonnet (positive: the car drifts left), 15 a second.
    void drive(int frames, int shift = 0, int to_shift = 0) {
        for (int k = 0; k < frames; k++) {
            road r;
            // Moves evenly from shift to to_shift, both ends included: 45 frames from 0 to 48 give
            // 0 at k = 0, 24 at k = 22 and 48 at k = 44. A single frame takes shift, which avoids
            // dividing by zero. Holding an offset needs both arguments, as in drive(15, 48, 48),
            // because an omitted to_shift leads back to 0.
            const int d = frames > 1 ? shift + (to_shift - shift) * k / (frames - 1) : shift;
            r.left_bottom += to_shift || shift ? d : 0;
            r.right_bottom += to_shift || shift ? d : 0;
            // The clock differs on each frame of a drive, so each frame is drawn with its own
            // seed.
            r.seed = fake.now;
            lanefind_process_frame(st, cfg, draw_road(r).data());
            fake.now += 66;
        }
    }
};

TEST_F(ldws, reset_applies_offsets_and_holds_the_settings_inside_the_picture) {
    EXPECT_EQ(st.rec.top_y, 96);
    EXPECT_EQ(st.rec.left_tire_x, 120);
    EXPECT_EQ(int(cfg.bLdwsResetAxis), 0);
    // An offset step of 5 is neutral and each step away from it moves the tyre 5 pixels: 120 with
    // step 0 gives 120 - 25 = 95, and 290 with step 10 gives 290 + 25 = 315. In the last row -3
    // counts as 0 and 77 as 10, hence 30 - 25 = 5 and 370 + 25 = 395.
    struct tc {
        int top, bottom, lt, rt, lo, ro;
        int e_top, e_bottom, e_lt, e_rt;
    } cases[] = {
        {96, 216, 120, 290, 0, 10, 96, 216, 95, 315},
        {-5, 999, -40, 9000, 5, 5, 0, 240, 0, 399},
        {10, 20, 30, 370, -3, 77, 10, 20, 5, 395},  // steps held to 0..10
    };
    for (const tc &c : cases) {
        cfg.nLdwsTopLine = c.top, cfg.nLdwsBottomLine = c.bottom;
        cfg.nLdwsLeftTire = c.lt, cfg.nLdwsRightTire = c.rt;
        cfg.nLdwsLeftOffset = c.lo, cfg.nLdwsRightOffset = c.ro;
        VEXA_ResetAxis(st, cfg, 0);
        EXPECT_EQ(st.rec.top_y, c.e_top);
        EXPECT_EQ(st.rec.bottom_y, c.e_bottom);
        EXPECT_EQ(st.rec.left_tire_x, c.e_lt);
        EXPECT_EQ(st.rec.right_tire_x, c.e_rt);
        EXPECT_EQ(st.rec.set_left_tire_x, c.e_lt);
        EXPECT_EQ(st.rec.set_right_tire_x, c.e_rt);
    }
}

TEST_F(ldws, drawn_drive_locks_then_warns_once_per_departure) {
    drive(6);
    EXPECT_EQ(st.departing, 1) << "no way out of the start's departure within six frames";
    drive(20);
    EXPECT_EQ(st.departing, 0);
    EXPECT_EQ(st.rec.ldws_mode, 4);
    EXPECT_EQ(st.rec.locked, 1);
    EXPECT_NEAR(st.rec.left_line.x_bottom, 80, 6);
    EXPECT_NEAR(st.rec.right_line.x_bottom, 320, 6);
    EXPECT_NEAR(st.rec.left_line.x_top, 200, 6);
    EXPECT_NEAR(st.rec.right_line.x_top, 200, 6);
    // The lock puts the tyres inside the markings by a margin that grows with the bottom line: 216
    // * 30 / 200 is 32 in whole numbers. Markings near 80 and 320 thus give tyres near 112 and
    // 288.
    const int margin = 216 * 30 / 200;
    EXPECT_EQ(st.rec.left_tire_x, st.rec.lock_left_bottom_x + margin);
    EXPECT_EQ(st.rec.right_tire_x, st.rec.lock_right_bottom_x - margin);
    // The departure the state starts in ends without any message.
    EXPECT_TRUE(fake.sent.empty());

    // Drift left over three seconds: the markings move right 48 pixels.
    drive(45, 0, 48);
    // The left marking now stands near 80 + 48 = 128, past the tyre at about 112, and the right
    // one has moved away from its own. Holding it there must not raise a second warning.
    drive(15, 48, 48);
    ASSERT_EQ(fake.count(MSG_UI_LDWS_WARNING), 1);
    ASSERT_GE(fake.sent.size(), 2u);
    EXPECT_EQ(fake.sent[0], (std::array<int, 3>{MSGQ_ALARM_SOUND, MSG_ALARM_SOUND_PLAY, 0}));
    EXPECT_EQ(fake.sent[1], (std::array<int, 3>{MSGQ_UI, MSG_UI_LDWS_WARNING, 1}));
    drive(60);  // back into the lane, 7012 on the way
    EXPECT_EQ(fake.count(MSG_UI_LDWS_ENABLE), 1);
    EXPECT_EQ(int(cfg.nLdwsWarning), 0);
    EXPECT_EQ(fake.sent.back(), (std::array<int, 3>{MSGQ_UI, MSG_UI_LDWS_ENABLE, 1}));
    // The mirror image: the right marking comes in to about 320 - 48 = 272, inside the tyre at
    // about 288, so the side reported is 2.
    drive(45, 0, -48);
    drive(15, -48, -48);
    ASSERT_EQ(fake.count(MSG_UI_LDWS_WARNING), 2);
    EXPECT_EQ(fake.count(MSG_ALARM_SOUND_PLAY), 2);
    std::vector<int> sides;
    for (auto &m : fake.sent)
        if (m[1] == MSG_UI_LDWS_WARNING) sides.push_back(m[2]);
    EXPECT_EQ(sides, (std::vector<int>{1, 2}));
}

// The decision on hand-set lines: the four-frame confirmation, the speed
// gate and the fix, the 3000 ms to 7012.
TEST_F(ldws, decision_table) {
    // Each row confirms the departure in the same way. Speed, fix and level decide only whether
    // the messages go out and nLdwsWarning is set, so a row with 0 warnings still expects
    // departing and the side.
    struct tc {
        const char *name;
        int level;
        double speed;
        int fix;
        int warnings;
    } cases[] = {
        {"above the threshold", 1, 60.5, 1, 1}, {"exactly the threshold", 1, 60, 1, 0},
        {"level 3 at 79", 3, 79, 1, 0},         {"no fix", 1, 90, 0, 0},
        {"level 0", 0, 200, 1, 0},              {"level outside the table", 9, 200, 1, 0},
        {"negative level", -1, 200, 1, 0},
    };
    for (const tc &c : cases) {
        SetUp();
        cfg.nLdwsEnable = c.level, cfg.GpsSpeed = c.speed, cfg.bGpsValid = c.fix;
        st.departing = 0;
        st.rec.ldws_mode = 1;
        st.rec.left_line.x_bottom = st.rec.left_tire_x + 5;  // over the left tyre
        // Three frames over the tyre are not enough; the fourth call below confirms.
        for (int k = 0; k < 3; k++) lanefind_decide(st, cfg);
        EXPECT_EQ(st.departing, 0) << c.name;
        EXPECT_TRUE(fake.sent.empty()) << c.name;
        lanefind_decide(st, cfg);
        EXPECT_EQ(st.departing, 1) << c.name;
        EXPECT_EQ(st.warning_side, 1) << c.name;
        EXPECT_EQ(fake.count(MSG_UI_LDWS_WARNING), c.warnings) << c.name;
        EXPECT_EQ(fake.count(MSG_ALARM_SOUND_PLAY), c.warnings) << c.name;
        EXPECT_EQ(int(cfg.nLdwsWarning), c.warnings) << c.name;
        // The clock moves only by hand, so the warning began at exactly 5000. At 8000 the
        // difference is 3000 and nothing is sent; at 8001 the warning ends.
        fake.now += 3000;
        lanefind_decide(st, cfg);
        EXPECT_EQ(fake.count(MSG_UI_LDWS_ENABLE), 0) << c.name << ": 3000 ms is not more";
        fake.now += 1;
        cfg.GpsSpeed = 10;  // the speed dropped meanwhile
        lanefind_decide(st, cfg);
        EXPECT_EQ(fake.count(MSG_UI_LDWS_ENABLE), c.warnings) << c.name;
        // Rows without a warning have sent nothing, and back() on an empty vector is undefined.
        // The parameter is 0 because the speed is now 10; in the drawn drive, still at 90, the
        // same message carries 1.
        if (c.warnings) {
            EXPECT_EQ(fake.sent.back()[2], 0) << c.name;
        }
        EXPECT_EQ(int(cfg.nLdwsWarning), 0) << c.name;
    }
}

TEST_F(ldws, warning_across_the_tick_wrap_and_at_tick_zero) {
    // The tick count runs from 0 to 999999. Starting at 998500, the two later checks fall at 1500
    // and 1502, so a plain subtraction would go negative. Starting at 0, the stored start must
    // still differ from 0.
    for (unsigned start : {998500u, 0u}) {
        SetUp();
        fake.now = start;
        st.departing = 0;
        st.rec.ldws_mode = 2;
        st.rec.right_line.x_bottom = st.rec.right_tire_x - 1;
        for (int k = 0; k < 4; k++) lanefind_decide(st, cfg);
        ASSERT_EQ(fake.count(MSG_UI_LDWS_WARNING), 1);
        EXPECT_EQ(fake.sent.back()[2], 2);
        EXPECT_NE(st.warning_start_ms, 0u);
        fake.now = (start + 3000) % 1000000;
        lanefind_decide(st, cfg);
        EXPECT_EQ(fake.count(MSG_UI_LDWS_ENABLE), 0) << start;
        // If a start at 0 is stored as 1, tick 3001 is only 3000 ms later; 3002 is past the limit
        // for both starts.
        fake.now = (start + 3002) % 1000000;
        lanefind_decide(st, cfg);
        EXPECT_EQ(fake.count(MSG_UI_LDWS_ENABLE), 1) << start;
    }
}

TEST_F(ldws, a_lane_half_again_as_wide_confirms_at_once_on_the_side_that_moved_more) {
    struct tc {
        int dl, dr, side;
    } cases[] = {{-30, 100, 2}, {-100, 30, 1}, {-60, 60, 2}};
    // The locked lane is 200 wide and the cases make it 330, 330 and 320, all above 300. Neither
    // line crosses its tyre (left at most 70 against 120, right at least 330 against 290), so the
    // width alone must confirm, and in a single call. Equal movement, -60 and 60, counts as side
    // 2.
    for (const tc &c : cases) {
        SetUp();
        st.departing = 0;
        st.rec.locked = 1;
        st.rec.ldws_mode = 4;
        st.rec.lock_left_bottom_x = 100, st.rec.lock_right_bottom_x = 300;
        st.rec.left_line.x_bottom = 100 + c.dl;
        st.rec.right_line.x_bottom = 300 + c.dr;
        lanefind_decide(st, cfg);
        EXPECT_EQ(st.departing, 1);
        EXPECT_EQ(st.warning_side, c.side) << c.dl << " " << c.dr;
        EXPECT_EQ(fake.count(MSG_UI_LDWS_WARNING), 1);
    }
}

TEST_F(ldws, a_departure_relocks_on_every_91st_frame_while_segments_stay_inside) {
    st.rec.locked = 1;
    st.rec.left_tire_x = 150, st.rec.right_tire_x = 250;  // tyres taken from a lock
    st.rec.left_history.bottom[0].x = 90;
    st.rec.ldws_mode = 0;
    st.rec.left_accepted = 2, st.rec.left_outside = 1;
    // The departure is the one the state starts in, as SetUp leaves it. Ninety calls use up the
    // countdown and the next one acts.
    for (int k = 0; k < 90; k++) lanefind_decide(st, cfg);
    EXPECT_EQ(st.rec.locked, 1) << "not before the 91st frame";
    lanefind_decide(st, cfg);
    EXPECT_EQ(st.rec.locked, 0);
    EXPECT_EQ(st.rec.left_tire_x, 120);
    EXPECT_EQ(st.rec.right_tire_x, 290);
    // Measured from the restored tyre to the stored bottom point, 120 - 90 = 30. The tyre of the
    // old lock would have given 60, and the history is emptied only after its point has been used.
    EXPECT_EQ(st.rec.gap_left, 30);
    EXPECT_EQ(st.rec.lock_countdown, 3);
    EXPECT_EQ(st.rec.left_history.bottom[0].x, 0);
    EXPECT_EQ(st.warning_side, 3);
    EXPECT_EQ(st.departing, 1) << "a relock does not end the departure";
    EXPECT_EQ(st.recheck_countdown, 90);
    // With every segment running out of the picture there is no relock.
    st.rec.locked = 1;
    st.rec.left_outside = 5;
    // The relock set the countdown back to 90, so these 91 calls reach the next frame on which one
    // would be due.
    for (int k = 0; k < 91; k++) lanefind_decide(st, cfg);
    EXPECT_EQ(st.rec.locked, 1);
}

TEST_F(ldws, lock_needs_four_steady_symmetric_frames) {
    st.departing = 0;
    st.rec.lock_countdown = 3;
    st.rec.left_line = {200, 96, 80, 216};
    st.rec.right_line = {200, 96, 320, 216};
    // Gaps that already match the lines, 40 and 30, make the first call count as steady. Each of
    // the three calls then takes one off the countdown, and the fourth finds it at 0 and locks.
    st.rec.gap_left = 120 - 80, st.rec.gap_right = 320 - 290;  // steady since the last frame
    for (int k = 0; k < 3; k++) {
        lanefind_lock(st, 0);
        EXPECT_EQ(st.rec.locked, 0);
    }
    EXPECT_EQ(st.rec.lock_countdown, 0);
    lanefind_lock(st, 0);
    EXPECT_EQ(st.rec.locked, 1);
    EXPECT_EQ(st.rec.left_tire_x, 80 + 32);
    EXPECT_EQ(st.rec.right_tire_x, 320 - 32);
    // The gap still refers to the tyre as it was before the lock moved it from 120 to 112.
    EXPECT_EQ(st.rec.gap_left, 120 - 80);
    lanefind_lock(st, 1);
    EXPECT_EQ(st.rec.locked, 0);
    EXPECT_EQ(st.rec.lock_countdown, 3);
    // A line inside a tyre changes nothing, not even the gaps.
    st.rec.left_line.x_bottom = st.rec.left_tire_x + 1;
    st.rec.gap_left = 7;
    lanefind_lock(st, 0);
    EXPECT_EQ(st.rec.gap_left, 7);
    // Not symmetric: the countdown starts over at 0.
    st.rec.left_line = {150, 96, 80, 216};
    // The gaps are worked out from the tyres as they now stand, so the lines count as steady and
    // only the symmetry fails: the left line leans 150 - 80 = 70 pixels, the right one 320 - 200 =
    // 120.
    st.rec.gap_left = st.rec.left_tire_x - 80, st.rec.gap_right = 320 - st.rec.right_tire_x;
    st.rec.lock_countdown = 0;
    lanefind_lock(st, 0);
    EXPECT_EQ(st.rec.locked, 0);
    EXPECT_EQ(st.rec.lock_countdown, 3);
}

TEST_F(ldws, calibration_stages) {
    drive(3);
    cfg.nLdwsCalibMode = 1;
    const int segments = st.rec.line_count;
    drive(1);
    EXPECT_EQ(st.rec.calib_stage, 176);
    EXPECT_EQ(st.rec.left_tire_x, 160);
    EXPECT_EQ(st.rec.right_tire_x, 320);
    EXPECT_EQ(st.rec.line_count, segments) << "the starting frame is not analysed";
    // A frame without lanes puts the count back.
    std::vector<uint8_t> grey(kLaneFrameBytes, 80);
    // Three good frames are counted first, so that the flat grey picture, which has no edges and
    // so no lanes, has a count to put back. Of the seven frames after it, six leave the stage at
    // 176 and the seventh completes it.
    drive(3);
    lanefind_process_frame(st, cfg, grey.data());
    EXPECT_EQ(st.calib_count, 0);
    drive(6);
    EXPECT_EQ(st.rec.calib_stage, 176);
    EXPECT_EQ(st.calib_count, 6);
    drive(1);
    EXPECT_EQ(st.rec.calib_stage, 240);
    EXPECT_NEAR(st.rec.lpoint, 80, 6);
    EXPECT_NEAR(st.rec.rpoint, 320, 6);
    EXPECT_EQ(st.rec.calib_left_line.x_bottom, st.rec.lpoint);
    cfg.nLdwsCalibMode = 0;
    drive(1);
    EXPECT_EQ(st.rec.calib_stage, 0);
    EXPECT_EQ(st.rec.left_tire_x, 160) << "the tyres wait for the next reset";
}

// The loop's pass with a real segment and the real queue of a private IPC
// namespace: publication, the first copy handed back unread, pauses.
TEST(ldws_thread, publishes_into_the_segment_and_pauses) {
    // The segment key is fixed, so the private namespace must exist before the queue and the
    // segment are created; otherwise the test would share them with other processes on the
    // machine.
    fixture::private_ipc();
    ASSERT_EQ(msgq_open(), 1);
    const int id = shmget(LDWS_SHM_KEY, sizeof(ldws_shm_t), IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    auto *seg = static_cast<ldws_shm_t *>(shmat(id, nullptr, 0));
    ASSERT_NE(seg, reinterpret_cast<ldws_shm_t *>(-1));
    // A filled segment makes the zero mode checked below proof that the step wrote it.
    std::memset(seg, 0x55, sizeof *seg);

    auto work = std::make_unique<lanefind_work>();
    fake_io fake;
    lanefind_io io = fake.io();
    // Only sending is real here. Pictures, clock and sleeping stay with the fake, and its log of
    // messages stays empty.
    io.send = lanefind_default_io().send;
    ldws_state st;
    st.shm = seg;
    ldws_init(st, work.get(), io);
    // The decision reads speed and fix from the process-wide record.
    config_t &cfg = *config_get();
    std::memset(&cfg, 0, sizeof cfg);
    cfg.nLdwsEnable = 1, cfg.nLdwsTopLine = 96, cfg.nLdwsBottomLine = 216;
    cfg.nLdwsLeftTire = 120, cfg.nLdwsRightTire = 290;
    cfg.nLdwsLeftOffset = cfg.nLdwsRightOffset = 5;
    cfg.GpsSpeed = 90, cfg.bGpsValid = 1, cfg.bLdwsResetAxis = 1;
    bool paused = false;
    lanefind_step(st, cfg, paused);  // the reset publishes; no frame yet
    EXPECT_EQ(seg->top_y, 96);
    EXPECT_EQ(seg->left_tire_x, 120);
    EXPECT_EQ(seg->ldws_mode, 0);
    EXPECT_EQ(fake.sleeps, 1);

    fake.pic = draw_road(road{});
    fake.ready = 1;
    lanefind_step(st, cfg, paused);
    EXPECT_EQ(fake.clears, 1);
    EXPECT_EQ(seg->line_count, 0) << "the first copy is handed back unread";
    for (int k = 0; k < 3; k++) {
        fake.ready = 1;
        lanefind_step(st, cfg, paused);
    }
    EXPECT_EQ(fake.clears, 4);
    EXPECT_GT(seg->line_count, 0);
    EXPECT_EQ(seg->ldws_mode, 4);

    // A pause freezes the segment; the copy after it is handed back unread.
    modeChangeBusy = 1;
    // The picture stays ready through the pause and is not cleared. The first step afterwards
    // clears it without analysing it, so the segment must still equal this copy byte for byte.
    const ldws_shm_t before = *seg;
    fake.ready = 1;
    lanefind_step(st, cfg, paused);
    EXPECT_TRUE(paused);
    EXPECT_EQ(fake.clears, 4);
    modeChangeBusy = 0;
    lanefind_step(st, cfg, paused);
    EXPECT_EQ(fake.clears, 5);
    EXPECT_EQ(std::memcmp(&before, seg, sizeof before), 0);
    // Switching the warning off pauses the loop in the same way as a mode change.
    cfg.nLdwsEnable = 0;
    fake.ready = 1;
    lanefind_step(st, cfg, paused);
    EXPECT_TRUE(paused);

    // A warning goes through the real queue: alarm then 7013.
    cfg.nLdwsEnable = 1;
    st.departing = 0;
    st.rec.ldws_mode = 1;
    st.rec.left_line.x_bottom = st.rec.left_tire_x + 3;
    for (int k = 0; k < 4; k++) lanefind_decide(st, cfg);
    system_msg_t m{};
    ASSERT_GT(msgq_recv(&m, MSGQ_ALARM_SOUND, 1), 0);
    EXPECT_EQ(m.command, MSG_ALARM_SOUND_PLAY);
    ASSERT_GT(msgq_recv(&m, MSGQ_UI, 1), 0);
    EXPECT_EQ(m.command, MSG_UI_LDWS_WARNING);
    EXPECT_EQ(m.param, 1);
    shmdt(seg);
    shmctl(id, IPC_RMID, nullptr);
}

}  // namespace
