// The recorder's audio layer, its capture loop and its alarm thread against
// the board's own sound card (the ALSA plugins of the virtual board, paced in
// real time), with the card's files in a folder of this test's own and a
// private IPC namespace for the recorder's queue.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "card.h"
#include "encoder/encoder.audio.h"
#include "encoder/encoder.data_queue.h"
#include "hal/hal.audio.h"
#include "lanefind/audio.h"
#include "service.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::unique_ptr<sound::Card> g_card;
sound::Paths g_paths;

class SoundCard : public testing::Environment {
public:
    void SetUp() override {
        if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0 && unshare(CLONE_NEWIPC) != 0)
            GTEST_SKIP() << "no private IPC namespace: " << strerror(errno);
        char tmpl[] = "/tmp/dvr-audio-XXXXXX";
        dir_ = mkdtemp(tmpl);
        g_paths.state = dir_ + "/sound.state";
        g_paths.mic = dir_ + "/mic.pcm";
        g_paths.sounds = dir_ + "/sound";
        std::ofstream(dir_ + "/asound.conf") << "</usr/share/alsa/alsa.conf>\n"
                                             << sound::asound_conf(DVR_ALSA_PLUGIN_DIR, &g_paths);
        setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
        g_card = sound::Card::open(g_paths);
        ASSERT_TRUE(g_card);
        g_card->boot();
        ASSERT_EQ(msgq_open(), 1);
    }
    void TearDown() override {
        hal_audio_close_all();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

private:
    std::string dir_;
};
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new SoundCard);

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string wav_path(int n) {
    char b[16];
    snprintf(b, sizeof b, "/%04d.wav", n);
    return g_paths.sounds + b;
}

int newest_wav() {
    int n = 0;
    while (fs::exists(wav_path(n + 1))) ++n;
    return n;
}

std::vector<int16_t> wav_samples(int n) {
    std::ifstream f(wav_path(n), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string b = ss.str();
    if (b.size() < 44) return {};
    std::vector<int16_t> s((b.size() - 44) / 2);
    memcpy(s.data(), b.data() + 44, s.size() * 2);
    return s;
}

// What the speaker of a fresh playback stream played once it ran dry
// (the stream's WAV stops growing).
std::vector<int16_t> played_by_fresh_stream(const std::function<void()> &play, int first_wav) {
    play();
    std::vector<int16_t> got;
    size_t last = ~size_t(0);
    eventually([&] {
        got = newest_wav() >= first_wav ? wav_samples(newest_wav()) : std::vector<int16_t>{};
        bool still = got.size() == last;
        last = got.size();
        std::this_thread::sleep_for(300ms);
        return still;
    }, 10000ms);
    return got;
}

// A clip whose samples all differ (up to 65,536 bytes), so a gap in what
// was played cannot line up with the clip by chance, as a tone's periods can.
std::vector<int16_t> numbered(size_t n) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = int16_t(int(i % 32768) - 16384);
    return s;
}

std::vector<int16_t> head(const std::vector<int16_t> &v, size_t bytes) {
    return std::vector<int16_t>(v.begin(), v.begin() + long(bytes / 2));
}

// ---- the layer against the board's plugin --------------------------------------------------------
TEST(AudioLayer, PlaysWholeBlocksAndLosesWhatTheDeviceLost) {
    struct Case {
        const char *what;
        size_t bytes;
        std::function<void()> fault;  // during the clip, from another thread
        size_t played_bytes;          // 0: checked by the case itself
    };
    const Case cases[] = {
        {"65,084 bytes play 31 blocks", 65084, nullptr, 31 * 2048},
        {"under 2048 bytes play nothing", 2000, nullptr, 0},
        {"an xrun drops what was queued and one block, the next plays", 65084,
         [] { g_card->request_xrun(sound::kPlayback); }, 0},
        // (A blocking write waits through the stall, as on a device.)
        {"a 1000 ms stall loses at most the rest of one block", 65084,
         [] { g_card->stall(sound::kPlayback, 1000); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hal_audio_close_all();
        int before = newest_wav();
        ASSERT_EQ(hal_audio_output_open(), 1);
        auto clip = numbered(c.bytes / 2);
        auto got = played_by_fresh_stream(
            [&] {
                std::thread f;
                if (c.fault) f = std::thread([&] {
                    std::this_thread::sleep_for(500ms);
                    c.fault();
                });
                EXPECT_EQ(hal_audio_play(clip.data(), c.bytes), 0);
                if (f.joinable()) f.join();
            },
            before + 1);
        if (c.bytes < 2048) {
            EXPECT_EQ(newest_wav(), before) << "a stream that played nothing leaves no file";
            continue;
        }
        ASSERT_EQ(newest_wav(), before + 1);
        if (c.played_bytes) {
            EXPECT_EQ(got, head(clip, c.played_bytes));
            continue;
        }
        // A head of the clip, a gap, then the clip again from a block on to its last whole block.
        size_t same = 0;
        while (same < got.size() && got[same] == clip[same]) ++same;
        size_t whole = 31 * 1024, tail = 0;
        while (same + tail < got.size() && tail < whole && got[got.size() - 1 - tail] == clip[whole - 1 - tail])
            ++tail;
        EXPECT_EQ(same + tail, got.size()) << "nothing but the clip's own samples";
        EXPECT_EQ((whole - tail) % 1024, 0u) << "playing takes up at a block";
        if (std::string(c.what).find("stall") != std::string::npos)
            EXPECT_LE(whole - got.size(), 1024u) << "a stall costs the rest of one block at most";
        else
            EXPECT_GE(whole - got.size(), 1024u) << "the block being written when the xrun came is dropped";
    }
}

TEST(AudioLayer, MicrophoneGainOfTheAdc) {
    g_card->set(59, 1);
    g_card->set(66, 1);
    g_card->mic_tone(1000, -12);
    ASSERT_EQ(hal_audio_input_open(), 1);
    hal_audio_input_start();
    for (int gain : {0, 127}) {
        SCOPED_TRACE(gain);
        hal_audio_set_adc_volume(gain);
        EXPECT_EQ(g_card->get(67), gain);
        int16_t block[1024];
        // The block after the one the gain change found under way.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(hal_audio_input_read(block), 0);
        double sum = 0;
        for (int16_t v : block) sum += double(v) * v;
        double rms_dbfs = 10 * std::log10(sum / 1024 / (32768.0 * 32768.0) + 1e-20) + 3.01;
        if (gain == 0)
            EXPECT_LT(rms_dbfs, -100);
        else
            EXPECT_NEAR(rms_dbfs, -12, 0.5);
    }
    g_card->mic_off();
    hal_audio_close_all();
}

// ---- the capture loop ------------------------------------------------------------------------
std::atomic<int> g_audio_writes{0};
std::atomic<int> g_front_running{0};

TEST(AudioCapture, VoiceMessagesAndTheFrontCapture) {
    data_queue_set_encoder_ops({[] { return 0; }, [](const void *) {
                                    ++g_audio_writes;
                                    return 0;
                                }});
    audio_set_capture_running_check([] { return g_front_running.load(); });
    testing::internal::CaptureStdout();
    audio_input_setup();  // before the settings: microphone muted
    EXPECT_EQ(g_card->get(67), 0);
    EXPECT_EQ(audio_get_record_size(), 2048);
    auto send = [](int id) { msgq_post_at("t", 1, MSGQ_AUDIO_REC, id); };
    send(MSG_AUDIO_REC_STOP);  // already off: nothing
    send(MSG_AUDIO_REC_START);
    send(MSG_AUDIO_REC_START);
    // (the thread raises voice_on, then the gain)
    ASSERT_TRUE(eventually([] { return audio_voice_on() == 1 && g_card->get(67) == 127; }));

    // Front capture stopped: the microphone is read on, nothing reaches the ring.
    auto frames = [] {
        for (const auto &s : g_card->streams())
            if (s.dir == sound::kCapture) return s.frames;
        return uint64_t(0);
    };
    uint64_t f0 = frames();
    ASSERT_TRUE(eventually([&] { return frames() > f0 + 4 * 1024; }));
    EXPECT_EQ(g_audio_writes.load(), 0);
    g_front_running = 1;
    ASSERT_TRUE(eventually([] { return g_audio_writes.load() >= 3; }));
    audio_capture_stop();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("audio Input status : mute:ON, volume:0"), std::string::npos);
    size_t first = out.find(">>MSG_AUDIO_REC_START :1");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(out.find(">>MSG_AUDIO_REC_START :1", first + 1), std::string::npos) << "raised once";
    EXPECT_EQ(out.find(">>MSG_AUDIO_REC_STOP"), std::string::npos) << "501 while off logs nothing";
    hal_audio_close_all();
}

// ---- alarms ---------------------------------------------------------------------------------
std::vector<int16_t> concat(std::initializer_list<std::pair<const alarm_clip *, size_t>> parts) {
    std::vector<int16_t> v;
    for (auto [clip, blocks] : parts) v.insert(v.end(), clip->samples, clip->samples + blocks * 1024);
    return v;
}

TEST(AlarmSounds, ClipsPlayInOrderOnTheirThread) {
    EXPECT_EQ(alarm_clip_a.bytes, 65084u);
    EXPECT_EQ(alarm_clip_b.bytes, 75776u);
    EXPECT_EQ(alarm_clip_c.bytes, 69212u);
    struct Case {
        const char *what;
        std::vector<int> params;
        std::vector<int16_t> played;
    };
    const Case cases[] = {
        {"1901 1: A then B without a gap", {1}, concat({{&alarm_clip_a, 31}, {&alarm_clip_b, 37}})},
        {"two 1901 0: two A's", {0, 0}, concat({{&alarm_clip_a, 31}, {&alarm_clip_a, 31}})},
        {"1902: C", {-1}, concat({{&alarm_clip_c, 33}})},
        {"1901 3: nothing", {3}, {}},
    };
    ASSERT_EQ(alarm_start(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hal_audio_close_all();
        ASSERT_EQ(hal_audio_output_open(), 1);
        int before = newest_wav();
        auto got = played_by_fresh_stream(
            [&] {
                for (int p : c.params)
                    alarm_send_msg(MSGQ_ALARM_SOUND, p < 0 ? MSG_ALARM_SOUND_PLAY_C : MSG_ALARM_SOUND_PLAY, p);
            },
            before + 1);
        EXPECT_EQ(got, c.played);
    }
    // The quit ends the thread once the clip under way was handed over.
    alarm_send_msg(MSGQ_ALARM_SOUND, MSG_ALARM_SOUND_PLAY, 0);
    alarm_sound_quit();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(alarm_wait_end(5000));
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 1000ms) << "clip A was played first";
    hal_audio_close_all();
}

}  // namespace
