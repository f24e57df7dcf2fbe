// The event manager: its merging rules, and the messages its thread sends
// the record manager for the G-sensor, motion and record-key events as the
// status word stands. The record manager is not running: the test reads
// mtype 600 itself and plays the status word.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "event/event.gsensor.h"
#include "event/event.manager.h"
#include "event/event.motion.h"
#include "h264_fixture.h"
#include "private_ns.h"
#include "record/record.manager.h"
#include "system/system.app.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

namespace {

using clk = std::chrono::steady_clock;

struct Sent {
    int command, param2;
    bool operator==(const Sent &o) const { return command == o.command && param2 == o.param2; }
};
std::ostream &operator<<(std::ostream &os, const Sent &s) { return os << "{" << s.command << "," << s.param2 << "}"; }

int32_t now() { return static_cast<int32_t>(time(nullptr)); }

struct EventManager : testing::Test {
    fixture::TempDir dir{"input0"};

    void SetUp() override {
        fixture::private_ipc();
        ASSERT_EQ(msgq_open(), 1);
        config_init();
        config_get()->Camera[0].Motion.nPostEventRecTime = 31;
        // A sensor that never answers: its thread keeps to its set-up.
        gsensor_attr_dir = dir.path.c_str();
        record_manager_set_status(0);
        modeChangeBusy = 0;
        drain(MSGQ_RECORD_MANAGER);
        drain(MSGQ_EVENT_MANAGER);
        ASSERT_EQ(init_event_manager(), 1);
        // The thread drops what waits when it starts; the test's messages
        // come after.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        event_reset();
    }
    void TearDown() override {
        event_manager_stop();
        gsensor_stop();
        record_manager_set_status(0);
        modeChangeBusy = 0;
    }
    static std::vector<Sent> drain(long mtype) {
        std::vector<Sent> out;
        system_msg_t m;
        while (msgq_recv(&m, mtype, 1) >= 0) out.push_back({m.command, m.param2});
        return out;
    }
    // What the manager sends the record manager within `ms`.
    static std::vector<Sent> sent_within(int ms) {
        std::vector<Sent> out;
        auto end = clk::now() + std::chrono::milliseconds(ms);
        while (clk::now() < end) {
            for (const Sent &s : drain(MSGQ_RECORD_MANAGER)) out.push_back(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }
    static void to_manager(int command) { msgq_post_at(__FILE__, __LINE__, MSGQ_EVENT_MANAGER, command); }
    static void arm(event_obj_t *o, int32_t end) {
        o->start_t = now();
        o->end_t = end;
    }
};

}  // namespace

// Overlapping events merge into one recording that lasts to the later end;
// the last kind to end stops it. A manual event replaces the others and
// keeps them out while it runs.
TEST_F(EventManager, OverlappingEventsMergeAndTheManualOneReplaces) {
    event_obj_t *g = gsensor_object(), *m = motion_object(), *k = event_manual_object();
    arm(g, now() + 100);
    arm(m, now() - 1);
    EXPECT_EQ(event_start(g), 1) << "the first event starts a recording";
    EXPECT_EQ(event_start(m), 0) << "a second one is absorbed";
    EXPECT_EQ(event_current_kinds(), EVENT_KIND_GSENSOR | EVENT_KIND_MOTION);
    EXPECT_EQ(event_current_end(), now() + 100) << "the later end";
    EXPECT_EQ(event_stop(m), 0) << "the G-sensor part still runs";
    EXPECT_EQ(event_current_kinds(), EVENT_KIND_GSENSOR);

    k->kind = EVENT_KIND_MANUAL;
    arm(k, now() + 5);
    EXPECT_EQ(event_start(k), 1) << "a manual event replaces the running one";
    EXPECT_EQ(event_current_kinds(), EVENT_KIND_MANUAL);
    EXPECT_EQ(event_current_end(), now() + 5);
    arm(g, now() + 100);
    EXPECT_EQ(event_start(g), 0);
    EXPECT_EQ(g->end_t, 0) << "refused during a manual event";
    EXPECT_EQ(event_stop(k), 0) << "before its end";
    k->end_t = now() - 1;
    event_reset();
    EXPECT_EQ(event_current_kinds(), 0u);
    EXPECT_EQ(event_stop(g), 0) << "nothing to stop";
}

// Impacts: recorded when a mode is set and no event records; ignored (and
// not lengthening anything) during an event or its flush, with no mode, or
// during a mode change.
TEST_F(EventManager, AnImpactStartsARecordingOnlyWhenNoneRuns) {
    struct {
        uint32_t status;
        int busy;
        std::vector<Sent> expect;
    } cases[] = {
        {SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL, 0, {{MSG_RECORD_EVENT_START, 0}}},
        {SYSTEM_MODE_PARKING, 0, {{MSG_RECORD_EVENT_START, 0}}},
        {SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT, 0, {}},
        {SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL | RECORD_STATUS_FLUSHING, 0, {}},
        {0, 0, {}},
        {SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL, 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.status << " busy " << c.busy);
        event_reset();
        record_manager_set_status(c.status);
        modeChangeBusy = c.busy;
        arm(gsensor_object(), now() + 31);
        to_manager(MSG_EVENT_GSENSOR_ON);
        EXPECT_EQ(sent_within(500), c.expect);
        if (c.expect.empty() && c.status && !c.busy) {
            EXPECT_EQ(gsensor_object()->end_t, 0);
        }
        EXPECT_EQ(event_current_kinds(), c.expect.empty() ? 0u : EVENT_KIND_GSENSOR);
    }
}

// The record key: a manual event of the post-event length; a second press
// during it is ignored; a press during a parked motion recording stops that
// recording at once and starts the manual one half a second later. Keys
// are kept during a mode change (only impacts and motion are not).
TEST_F(EventManager, TheRecordKeyStartsAManualEvent) {
    record_manager_set_status(SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL);
    modeChangeBusy = 1;
    to_manager(MSG_EVENT_MANUAL_KEY);
    EXPECT_EQ(sent_within(500), (std::vector<Sent>{{MSG_RECORD_EVENT_START, 0}}));
    EXPECT_EQ(event_current_kinds(), EVENT_KIND_MANUAL);
    EXPECT_NEAR(event_current_end(), now() + 31, 1);
    to_manager(MSG_EVENT_MANUAL_KEY);
    EXPECT_TRUE(sent_within(500).empty()) << "a manual event runs";
    modeChangeBusy = 0;

    event_reset();
    record_manager_set_status(SYSTEM_MODE_PARKING | RECORD_STATUS_EVENT);
    arm(motion_object(), now() + 31);
    motion_object()->kind = EVENT_KIND_MOTION;
    ASSERT_EQ(event_start(motion_object()), 1);
    EXPECT_EQ(event_manual_key(), 1) << "a motion recording lets the key through";
    auto t0 = clk::now();
    auto sent = sent_within(900);
    EXPECT_EQ(sent, (std::vector<Sent>{{MSG_RECORD_EVENT_STOP, 1}, {MSG_RECORD_EVENT_START, 0}}));
    EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(event_current_kinds(), EVENT_KIND_MANUAL);

    // During a recording that is not a motion one the key goes nowhere.
    record_manager_set_status(SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT);
    EXPECT_EQ(event_manual_key(), 0);
    EXPECT_TRUE(drain(MSGQ_EVENT_MANAGER).empty());
}

// An impact while parked during a motion recording ends that recording at
// once and starts one for the impact.
TEST_F(EventManager, AParkedImpactTakesOverFromMotion) {
    record_manager_set_status(SYSTEM_MODE_PARKING | RECORD_STATUS_EVENT);
    arm(motion_object(), now() + 31);
    ASSERT_EQ(event_start(motion_object()), 1);
    arm(gsensor_object(), now() + 31);
    to_manager(MSG_EVENT_GSENSOR_ON);
    EXPECT_EQ(sent_within(500), (std::vector<Sent>{{MSG_RECORD_EVENT_STOP, 1}, {MSG_RECORD_EVENT_START, 0}}));
    EXPECT_EQ(event_current_kinds(), EVENT_KIND_GSENSOR);
}

// The event ends when its end second has passed: the manager's own check
// sends the stop, once.
TEST_F(EventManager, AnEventStopsAtItsEnd) {
    record_manager_set_status(SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT);
    event_obj_t *k = event_manual_object();
    k->kind = EVENT_KIND_MANUAL;
    arm(k, now() + 1);
    ASSERT_EQ(event_start(k), 1);
    EXPECT_EQ(sent_within(2300), (std::vector<Sent>{{MSG_RECORD_EVENT_STOP, 0}}));
    EXPECT_EQ(event_current_kinds(), 0u);
}

// The mode switch stops the running event at once, waits for its flush
// (giving up after 5 s), changes the mode, sets the sensor up for the new
// mode and clears the event state.
TEST_F(EventManager, TheModeSwitchGivesUpOnALongFlush) {
    record_manager_set_status(SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL | RECORD_STATUS_FLUSHING);
    arm(gsensor_object(), now() + 31);
    event_start(gsensor_object());
    auto t0 = clk::now();
    checkSystemMode(SYSTEM_MODE_NORMAL, 1);
    auto took = clk::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::milliseconds(7000));
    EXPECT_EQ(drain(MSGQ_RECORD_MANAGER),
              (std::vector<Sent>{{MSG_RECORD_EVENT_STOP, 1}, {MSG_RECORD_CHANGE_MODE, SYSTEM_MODE_PARKING}}));
    EXPECT_EQ(event_current_kinds(), 0u);
    EXPECT_EQ(gsensor_object()->end_t, 0);
    auto bw = fixture::read_file(dir / "bandwidth"), gather = fixture::read_file(dir / "gather");
    EXPECT_EQ(std::string(bw.begin(), bw.end()), "1\n");
    EXPECT_EQ(std::string(gather.begin(), gather.end()), "0\n");

    // Parked without a recording: nothing to stop, straight to driving.
    record_manager_set_status(SYSTEM_MODE_PARKING);
    checkSystemMode(SYSTEM_MODE_PARKING, 1);
    EXPECT_EQ(drain(MSGQ_RECORD_MANAGER), (std::vector<Sent>{{MSG_RECORD_CHANGE_MODE, SYSTEM_MODE_NORMAL}}));
}
