// The bench microphone's packet rule and its ADC level table.
#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "audio_input.h"

namespace {

int g_busy = 0;  // answers "busy" this many times, then takes the packet
int g_calls = 0;
std::vector<uint8_t> g_taken;

int fake_write(const void *record) {
    ++g_calls;
    if (g_busy > 0) {
        --g_busy;
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(record);
    g_taken.assign(p, p + 4096);
    return 0;
}

TEST(AudioInput, AdcLevelsFromTheTable) {
    const int want[][2] = {{0, 0}, {2, 70}, {9, 85}, {31, 127}, {63, 90}, {1, 90}, {-1, 90}};
    for (const auto &w : want) EXPECT_EQ(audio_adc_level(w[0]), w[1]) << "volume " << w[0];
}

TEST(AudioInput, TwoBlocksMakeAPacketAndABusyEncoderDropsItAfterAHundredTries) {
    audio_set_writer(fake_write);
    std::vector<uint8_t> a(2048, 0x11), b(2048, 0x22), c(2048, 0x33), d(2048, 0x44);
    // taken after three busy answers: the two blocks in order
    g_busy = 3, g_calls = 0;
    EXPECT_EQ(audio_push(a.data(), a.size()), 1);
    EXPECT_EQ(g_calls, 0) << "one block is not written";
    EXPECT_EQ(audio_push(b.data(), b.size()), 1);
    EXPECT_EQ(g_calls, 4);
    ASSERT_EQ(g_taken.size(), 4096u);
    EXPECT_EQ(g_taken[0], 0x11);
    EXPECT_EQ(g_taken[2047], 0x11);
    EXPECT_EQ(g_taken[2048], 0x22);
    // always busy: 100 tries about 2 ms apart, then the packet is dropped and
    // the next two blocks start a new one
    g_busy = 1000, g_calls = 0;
    audio_push(c.data(), c.size());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(audio_push(c.data(), c.size()), -1);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(g_calls, 100);
    EXPECT_GT(s, 0.15);
    g_busy = 0;
    audio_push(d.data(), d.size());
    EXPECT_EQ(audio_push(a.data(), a.size()), 1);
    EXPECT_EQ(g_taken[0], 0x44);
    EXPECT_EQ(g_taken[2048], 0x11);
    audio_set_writer(nullptr);
}

}  // namespace
