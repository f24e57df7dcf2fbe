// The G-sensor's detection, sample by sample, and its thread on a folder of
// attribute files laid out as the sensor's driver has them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "event/event.gsensor.h"
#include "h264_fixture.h"
#include "private_ns.h"
#include "record/record.manager.h"
#include "system/system.app.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

namespace {

using clk = std::chrono::steady_clock;

// After the warm-up, one sample with axis x at `x`: the detection's value
// for it (the others stay at rest).
int value_after_step(bool parking, int x) {
    gsensor_filter f;
    gsensor_filter_init(&f);
    const int rest[3] = {1024, 1024, 1536};
    const int warmup = parking ? 11 : 21;
    for (int i = 0; i < warmup; ++i) EXPECT_EQ(gsensor_filter_step(&f, rest, parking), 0) << "warming up";
    const int step[3] = {x, 1024, 1536};
    EXPECT_EQ(gsensor_filter_step(&f, step, parking), 1);
    return f.axis[0].value;
}

}  // namespace

// An axis triggers when its swing less the vibration estimate passes the
// level's threshold: driving at level 2 a value of 56 does, 55 does not (a
// three-sample mean: one sample of 1192 after rest gives 56). Parking works
// on the samples themselves. Level 5 switches detection off in both modes.
TEST(GsensorFilter, ThresholdsByModeAndLevel) {
    struct {
        bool parking;
        int level, x;
        int value;
        bool triggers;
    } cases[] = {
        {false, 2, 1192, 56, true},  {false, 2, 1189, 55, false}, {false, 0, 1500, 158, true},
        {false, 5, 2000, 325, false}, {true, 2, 1046, 22, true},   {true, 2, 1045, 21, false},
        {true, 4, 1035, 11, true},    {true, 5, 2000, 976, false}, {true, -1, 2000, 976, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "parking " << c.parking << " level " << c.level << " x " << c.x);
        int v = value_after_step(c.parking, c.x);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(v > gsensor_threshold(c.level, c.parking), c.triggers);
    }
    EXPECT_EQ(gsensor_threshold(5, false), kGsensorOff);
    EXPECT_EQ(gsensor_threshold(5, true), kGsensorOff) << "the parking table ends at level 4";
    EXPECT_EQ(gsensor_threshold(99, false), kGsensorOff);
}

// A swing that rises slowly is taken as vibration: the estimate follows it.
TEST(GsensorFilter, SlowlyRisingVibrationDoesNotTrigger) {
    gsensor_filter f;
    gsensor_filter_init(&f);
    int max_value = 0;
    for (int i = 0; i < 200; ++i) {
        // Road vibration on x, its swing rising from +-2 to +-21 counts.
        const int swing = 2 + i / 10;
        const int s[3] = {1024 + (i % 2 ? swing : -swing), 1024, 1536};
        if (gsensor_filter_step(&f, s, false)) max_value = std::max(max_value, f.axis[0].value);
    }
    EXPECT_LT(max_value, gsensor_threshold(2, false));
}

namespace {

// The samples the thread hands over for the frame headers.
std::mutex g_samples_m;
std::vector<std::array<float, 3>> g_samples;
int keep_sample(float x, float y, float z) {
    std::lock_guard<std::mutex> l(g_samples_m);
    g_samples.push_back({x, y, z});
    return 0;
}

struct GsensorThread : testing::Test {
    fixture::TempDir dir{"input0"};

    void SetUp() override {
        fixture::private_ipc();
        ASSERT_EQ(msgq_open(), 1);
        drain(MSGQ_EVENT_MANAGER);
        drain(MSGQ_UI);
        config_init();
        config_get()->Sensor.nSenseGsensor = 2;
        config_get()->Sensor.nPostEventRecTime = 31;
        gsensor_attr_dir = dir.path.c_str();
        put("name", "vsensor\n");
        put("probing", "1      \n");
        set_value(0);
        record_manager_set_status(SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL);
        modeChangeBusy = 0;
        gsensor_set_sample_sink(keep_sample);
        std::lock_guard<std::mutex> l(g_samples_m);
        g_samples.clear();
    }
    void TearDown() override {
        gsensor_stop();
        gsensor_set_sample_sink(nullptr);
        record_manager_set_status(0);
    }
    void put(const char *name, const std::string &text) {
        fixture::write_file(dir / name, std::vector<uint8_t>(text.begin(), text.end()));
    }
    std::string get(const char *name) {
        auto b = fixture::read_file(dir / name);
        return std::string(b.begin(), b.end());
    }
    // The driver's sample: x away from rest by `dx` counts; replaced whole.
    void set_value(int dx) {
        int16_t v[4] = {static_cast<int16_t>(1024 + dx), 1024, 1536, 0};
        std::vector<uint8_t> b(reinterpret_cast<uint8_t *>(v), reinterpret_cast<uint8_t *>(v) + 8);
        fixture::write_file(dir / "value.new", b);
        rename((dir / "value.new").c_str(), (dir / "value").c_str());
    }
    void pulse(int dx, int ms = 400) {
        set_value(dx);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        set_value(0);
    }
    static std::vector<int> drain(long mtype) {
        std::vector<int> out;
        system_msg_t m;
        while (msgq_recv(&m, mtype, 1) >= 0) out.push_back(m.command);
        return out;
    }
    static void wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    // Messages of mtype that arrive within `ms` (all of them once one came).
    static std::vector<int> wait_for(long mtype, int ms) {
        auto end = clk::now() + std::chrono::milliseconds(ms);
        std::vector<int> got;
        while (got.empty() && clk::now() < end) {
            got = drain(mtype);
            wait_ms(20);
        }
        wait_ms(50);
        for (int m : drain(mtype)) got.push_back(m);
        return got;
    }
};

}  // namespace

// The thread sets the sensor up, warms up, and raises one event per impact:
// a strong one is also a crash report, one during the hold after it is not
// raised, a weak one never.
TEST_F(GsensorThread, AnImpactRaisesOneEvent) {
    ASSERT_NE(gsensor_init(), nullptr);
    EXPECT_EQ(gsensor_init(), nullptr) << "the thread already runs";
    wait_ms(1400);
    EXPECT_EQ(get("enable"), "1");
    EXPECT_EQ(get("bandwidth"), "2");
    EXPECT_EQ(get("delay"), "50");
    EXPECT_EQ(get("range"), "0");
    {
        // Every sample after the first goes to the frame headers, in g.
        std::lock_guard<std::mutex> l(g_samples_m);
        ASSERT_GE(g_samples.size(), 15u);
        EXPECT_EQ(g_samples.back(), (std::array<float, 3>{0.0f, 0.0f, 1.0f}));
    }

    const int32_t before = static_cast<int32_t>(time(nullptr));
    pulse(512);  // 1 g
    EXPECT_EQ(wait_for(MSGQ_EVENT_MANAGER, 2000), std::vector<int>{MSG_EVENT_GSENSOR_ON});
    EXPECT_EQ(wait_for(MSGQ_UI, 1000), std::vector<int>{MSG_UI_GSENSOR_CRASH});
    event_obj_t *g = gsensor_object();
    EXPECT_GE(g->start_t, before);
    EXPECT_EQ(g->end_t, g->start_t + 31);

    pulse(512);
    wait_ms(300);
    EXPECT_TRUE(drain(MSGQ_EVENT_MANAGER).empty()) << "held after the trigger";

    wait_ms(700);  // the swing of the last impact leaves the history
    gsensor_reset();
    pulse(60);
    wait_ms(300);
    EXPECT_TRUE(drain(MSGQ_EVENT_MANAGER).empty()) << "below the threshold";
    wait_ms(700);
    pulse(256);  // half a g: an event, not a crash
    EXPECT_EQ(wait_for(MSGQ_EVENT_MANAGER, 2000), std::vector<int>{MSG_EVENT_GSENSOR_ON});
    EXPECT_TRUE(drain(MSGQ_UI).empty());
}

// No trigger during a mode change, and none while driving with no recording
// set up.
TEST_F(GsensorThread, NoTriggerWithoutARecordingOrDuringAModeChange) {
    ASSERT_NE(gsensor_init(), nullptr);
    wait_ms(1400);
    modeChangeBusy = 1;
    pulse(512);
    wait_ms(300);
    modeChangeBusy = 0;
    record_manager_set_status(0);
    wait_ms(700);
    pulse(512);
    wait_ms(300);
    EXPECT_TRUE(drain(MSGQ_EVENT_MANAGER).empty());
}

// A sensor that reports it is not probed is not set up (and nothing is
// detected), and the set-up is tried again every second.
TEST_F(GsensorThread, ASensorNotProbedIsNotSetUp) {
    put("probing", "0      \n");
    ASSERT_NE(gsensor_init(), nullptr);
    wait_ms(1300);
    EXPECT_FALSE(std::filesystem::exists(dir / "enable"));
    put("probing", "1      \n");
    wait_ms(1300);
    EXPECT_EQ(get("enable"), "1");
}
