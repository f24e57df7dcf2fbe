// Playback through the command loop, on a recording fake of the decoder,
// display and speaker and on a virtual clock: what reaches the devices and
// the user interface for a start, pause, file change, channel switch, seek,
// the end of a file and the stop, and that the races between them end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/kca_time.h"
#include "h264_fixture.h"
#include "playback/playback.context.h"
#include "playback/playback.manager.h"
#include "playback/playback.reader.h"
#include "playback_env.h"
#include "record/record.avilib.h"
#include "recording_sim.h"
#include "riff_build.h"
#include "system/system.app.h"
#include "virtual_clock.h"

namespace {

using fixture::TempDir;
using pbtest::board;

// A recording and what the test knows of it: its pictures in file order (as
// the pushes' hashes), where they are, and its sound.
struct Media {
    std::string path;
    fixture::SimResult sim;
    std::vector<uint64_t> front, rear;
    std::vector<int64_t> front_pos;
    std::unordered_map<uint64_t, int> channel_of;
    std::vector<std::string> audio;  // the chunks in order
};

Media make(const TempDir &dir, const std::string &name, fixture::SimSpec spec) {
    Media m;
    m.path = dir / name;
    m.sim = fixture::simulate_recording(m.path, spec);
    std::vector<uint8_t> bytes = fixture::read_file(m.path);
    for (const fixture::SimChunk &c : m.sim.chunks) {
        const uint8_t *data = bytes.data() + c.pos + 8;
        if (c.kind == fixture::kFrontPic || c.kind == fixture::kRearPic) {
            uint64_t h = pbtest::fnv(data, c.len + (c.len & 1));
            bool front = c.kind == fixture::kFrontPic;
            (front ? m.front : m.rear).push_back(h);
            if (front) m.front_pos.push_back(c.pos);
            m.channel_of[h] = front ? 0 : 1;
        } else if (c.kind == fixture::kAudio) {
            m.audio.emplace_back(reinterpret_cast<const char *>(data), c.len);
        }
    }
    return m;
}

std::vector<uint64_t> hashes(const std::vector<pbtest::Push> &p) {
    std::vector<uint64_t> out;
    for (const auto &x : p) out.push_back(x.hash);
    return out;
}

std::vector<uint64_t> slice(const std::vector<uint64_t> &v, size_t from, size_t to) {
    return {v.begin() + long(from), v.begin() + long(std::min(to, v.size()))};
}

struct Playback : testing::Test {
    std::unique_ptr<fixture::VirtualClock> clock;
    TempDir dir{"pbman"};
    std::vector<pbtest::Report> got;

    virtual double speedup() const { return 20; }
    void SetUp() override {
        clock = std::make_unique<fixture::VirtualClock>(0, speedup());
        pbtest::open_queue();
        pbtest::reports();
        board().reset();
        playback_set_hw(pbtest::fake_ops());
        playback_init();
    }
    void TearDown() override {
        board().hold_push = false;
        playback_stop();
        playback_set_hw(nullptr);
        clock.reset();
    }
    static void command(int id, int param = 0, const std::string &text = "") {
        system_msg_t m;
        memset(&m, 0, sizeof m);
        m.mtype = MSGQ_APP;
        m.command = id;
        m.param = param;
        snprintf(m.text, sizeof m.text, "%s", text.c_str());
        app_handle_command(m);
    }
    void take() {
        for (const auto &r : pbtest::reports()) got.push_back(r);
    }
    std::vector<int> params(int id) {
        take();
        std::vector<int> out;
        for (const auto &r : got)
            if (r.command == id) out.push_back(r.param);
        return out;
    }
    std::vector<int> ids() {
        take();
        std::vector<int> out;
        for (const auto &r : got) out.push_back(r.command);
        return out;
    }
    // Real time, bounded; the condition is tested every 2 ms.
    static bool eventually(const std::function<bool()> &done, double seconds = 20) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool ended(int n = 1) {
        return eventually([&] { return int(params(MSG_UI_PLAYER_STOP).size()) >= n; });
    }
    static bool pushes(size_t n) {
        return eventually([&] { return board().push_count() >= n; });
    }
    static bool audio_done() {
        return eventually([] {
            play_context *c = g_play.load();
            return c && !c->files[0].fpa.load();
        });
    }
    static std::vector<std::string> played_chunks() {
        std::lock_guard<std::mutex> g(board().m);
        std::vector<std::string> out;
        for (size_t at = 0; at + 4096 <= board().audio.size(); at += 4096)
            out.emplace_back(reinterpret_cast<const char *>(board().audio.data() + at), 4096);
        return out;
    }
};

// The whole of a one-camera file: the devices in the start's and the
// stop's order, every front frame once and in order at the file's pace, the
// sound in order, the reports, one end, and the threads still there after it.
TEST_F(Playback, AFilePlaysWholeAtItsPaceWithItsSoundAndEndsOnce) {
    Media m = make(dir, "one.avi", {1, 3, 30, 30});
    command(MSG_UI_PLAYER_START, 0, m.path);
    EXPECT_EQ(board().calls_copy(),
              (std::vector<std::string>{"run echo 1 > /proc/sys/vm/drop_caches", "req44", "fps 30", "source 1",
                                        "start", "req44", "onoff 1", "debug 0"}));
    ASSERT_TRUE(pushes(30));
    command(MSG_UI_PLAYER_POS);
    ASSERT_TRUE(pushes(60));
    command(MSG_UI_PLAYER_POS);
    ASSERT_TRUE(ended());
    ASSERT_TRUE(audio_done());
    std::vector<int> pos = params(MSG_UI_PLAYER_POS);
    ASSERT_EQ(pos.size(), 2u);
    EXPECT_GT(pos[0], 0);
    EXPECT_GT(pos[1], pos[0]);

    auto p = board().pushes_copy();
    EXPECT_EQ(hashes(p), m.front);
    EXPECT_TRUE(p[0].key);
    for (size_t i = 1; i < p.size(); ++i) ASSERT_EQ(get_tick_diff(p[i - 1].tick, p[i].tick), 33) << i;
    EXPECT_EQ(played_chunks(), m.audio);

    // The threads idle in play state 1 until the quit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(playback_get_state(), 1);
    command(MSG_UI_PLAYER_POS);
    EXPECT_EQ(params(MSG_UI_PLAYER_POS).back(), 0);  // no file: -1, sent as 0
    std::vector<int> order = ids();
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order[0], MSG_UI_PLAYER_FRAMES);
    EXPECT_EQ(order[1], MSG_UI_PLAYER_FPS);
    EXPECT_EQ(params(MSG_UI_PLAYER_STOP).size(), 1u);
    EXPECT_EQ(params(MSG_UI_PLAYER_POS).size(), 3u);
    EXPECT_EQ(params(MSG_UI_PLAYER_FRAMES), std::vector<int>{90});
    EXPECT_EQ(params(MSG_UI_PLAYER_FPS), std::vector<int>{30});

    size_t before = board().calls_copy().size();
    command(MSG_UI_PLAYER_QUIT);
    auto calls = board().calls_copy();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + long(before), calls.end()),
              (std::vector<std::string>{"onoff 0", "stop", "req44"}));
    EXPECT_EQ(params(MSG_UI_PLAYER_QUIT), std::vector<int>{0});
    EXPECT_EQ(board().drains, 1);
    EXPECT_EQ(g_play.load(), nullptr);
    command(MSG_UI_PLAYER_QUIT);  // without playback: only the report
    EXPECT_EQ(params(MSG_UI_PLAYER_QUIT).size(), 2u);
    EXPECT_EQ(board().calls_copy().size(), before + 3);
}

// No push before the frame's duration less 1 ms, made of 1 ms sleeps and at
// most 41 of them (so on the reader's own clock a 15 fps file goes at 41 ms:
// the display's own pacing holds the decoder back further); the first frame
// of a one-channel file waits one frame duration. Also across the wrap of the
// millisecond tick.
TEST_F(Playback, FramesArePacedByTheirDurationWithAtMost41Sleeps) {
    struct Case {
        int fps;
        unsigned start_tick;
        int interval;
    } cases[] = {{30, 0, 33}, {25, 999900, 40}, {15, 0, 41}, {10, 999000, 41}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps from tick " << c.start_tick);
        clock.reset();
        clock = std::make_unique<fixture::VirtualClock>(c.start_tick, 20);
        board().reset();
        got.clear();
        Media m = make(dir, "pace.avi", {1, 2, c.fps, c.fps, 1280, 720, 1280, 720, false});
        command(MSG_UI_PLAYER_START, 0, m.path);
        ASSERT_TRUE(ended());
        auto p = board().pushes_copy();
        ASSERT_EQ(p.size(), m.front.size());
        const int duration = int(avi_usec_per_frame(c.fps, 1280) / 1000);
        EXPECT_EQ(get_tick_diff(c.start_tick, p[0].tick), duration);
        for (size_t i = 1; i < p.size(); ++i) ASSERT_EQ(get_tick_diff(p[i - 1].tick, p[i].tick), c.interval) << i;
        command(MSG_UI_PLAYER_QUIT);
    }
}

// The first-frame delays and the catch-up pauses, row by row.
TEST(PlaybackTables, FirstFrameDelaysAndCatchUpPauses) {
    const float d30 = 33.388f, d25 = 40.0f, d15 = 66.889f, d20 = 50.0f;
    struct First {
        int channels, c;
        float d0, d1, start0, start1;
        int ms;
        float after0, after1;
    } first[] = {
        {1, 0, d30, 0, 0, 0, 33, -1, 0},       {1, 0, d30, 0, 4, 0, 133, -1, 0},  // start0 x d0 at 33
        {1, 0, d25, 0, 4, 0, 40, -1, 0},       {1, 0, d30, 0, -1, 0, 0, -1, 0},
        {2, 0, d30, d30, 0, 0, 66, -1, -1},    // 33 + 33: both offsets 0
        {2, 0, d30, d30, 5, 2, 166 + 100, -1, -1},
        {2, 0, d30, d15, 2, 0, 133 + 66, -1, -1},
        {2, 0, d20, d15, 0, -1, 0, -1, -1},    // 50 is not in the first row's classes
        {2, 0, d15, d20, 0.5f, 0, 0, 0.5f, -1}, // 0 < start0 < 1: none; d1 of 50: none
        {2, 1, d30, d30, 0, 0, 66, -1, -1},
        {2, 1, d30, d25, 1, 3, 40 + 166, -1, -1},  // 40 is not 33: d1
        {2, 1, d30, d30, 3, 4, 133 + 166, -1, -1},
        {2, 1, d30, d15, -1, 0, 0, -1, -1},
    };
    for (const First &f : first) {
        pb_channel_timing t{f.channels, {f.d0, f.d1}, {f.start0, f.start1}};
        SCOPED_TRACE(testing::Message() << f.channels << " ch, c " << f.c << ", starts " << f.start0 << "/"
                                        << f.start1);
        EXPECT_EQ(pb_first_frame_delay(t, f.c), f.ms);
        EXPECT_EQ(t.video_start[0], f.after0);
        EXPECT_EQ(t.video_start[1], f.after1);
        EXPECT_EQ(pb_first_frame_delay(t, f.c), 0) << "each delay happens once";
    }
    struct CatchUp {
        int c;
        float d;
        int skipped, res, ms;
    } catch_up[] = {
        {0, d30, 10, 0, 1001}, {0, d25, 10, 0, 400},  {0, d25, 10, 1, 0},   {0, d15, 5, 0, 2341},
        {0, d15, 5, 1, 2006},  {0, d20, 7, 0, 50},    {1, d30, 1, 0, 701},  {1, d15, 5, 1, 1672},
        {1, d15, 5, 0, 2006},  {1, d20, 9, 1, 50},    {1, d25, 3, 0, 0},    {0, 100.0f, 3, 0, 0},
    };
    for (const CatchUp &r : catch_up) {
        const float durations[2] = {r.c == 0 ? r.d : d30, r.c == 1 ? r.d : d30};
        EXPECT_EQ(pb_catch_up_delay(r.c, r.skipped, durations, r.res), r.ms)
            << "c " << r.c << ", " << r.d << " ms, " << r.skipped << " skipped, flag " << r.res;
    }
}

// 2047 twice: the readers stop (both acks within 100 ms of their clocks),
// nothing is pushed, then playback goes on with the very next frame.
TEST_F(Playback, PauseTwiceStopsAndResumesWhereItStood) {
    Media m = make(dir, "pause.avi", {1, 3, 30, 30});
    command(MSG_UI_PLAYER_START, 0, m.path);
    ASSERT_TRUE(pushes(20));
    command(MSG_UI_PLAYER_PAUSE);
    EXPECT_EQ(playback_get_state(), 2);
    ASSERT_TRUE(eventually([] { return g_pb.video_ack.load() == 1 && g_pb.audio_ack.load() == 1; }));
    size_t n = board().push_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // 3 s of the readers' clocks
    EXPECT_EQ(board().push_count(), n);
    command(MSG_UI_PLAYER_PAUSE);
    EXPECT_EQ(playback_get_state(), 1);
    ASSERT_TRUE(ended());
    EXPECT_EQ(hashes(board().pushes_copy()), m.front);
    ASSERT_TRUE(audio_done());
    EXPECT_EQ(played_chunks(), m.audio);
}

// 2042 while a file plays: the readers are held, the file changes, 2051 and
// 2050 report it, and it plays from its first key frame; the decoder is not
// stopped and no 2046 goes out.
TEST_F(Playback, AnotherFileWhilePlayingReplacesItWithoutAStop) {
    Media a = make(dir, "a.avi", {2, 4, 30, 15});
    Media b = make(dir, "b.avi", {1, 2, 25, 25});
    command(MSG_UI_PLAYER_START, 0, a.path);
    ASSERT_TRUE(pushes(20));
    command(MSG_UI_PLAYER_START, 0, b.path);
    EXPECT_EQ(playback_get_state(), 1);
    ASSERT_TRUE(ended());
    EXPECT_EQ(params(MSG_UI_PLAYER_FRAMES), (std::vector<int>{120, 50}));
    EXPECT_EQ(params(MSG_UI_PLAYER_FPS), (std::vector<int>{30, 25}));
    EXPECT_TRUE(params(MSG_UI_PLAYER_QUIT).empty());
    EXPECT_EQ(board().count("start"), 1);
    EXPECT_EQ(board().count("stop"), 0);
    EXPECT_EQ(board().count("fps 25"), 1);
    auto p = hashes(board().pushes_copy());
    size_t from_a = p.size() - b.front.size();
    EXPECT_EQ(slice(p, 0, from_a), slice(a.front, 0, from_a));
    EXPECT_EQ(slice(p, from_a, p.size()), b.front);
}

// The switch is refused on a one-camera file, while paused and while a
// change is under way; none of them reports 2044.
TEST_F(Playback, SwitchIsRefusedUnlessATwoCameraFilePlays) {
    Media one = make(dir, "one.avi", {1, 3, 30, 30});
    command(MSG_UI_PLAYER_START, 0, one.path);
    ASSERT_TRUE(pushes(5));
    EXPECT_EQ(playback_switch_channel(), -1);
    command(MSG_UI_PLAYER_QUIT);
    board().reset();
    Media two = make(dir, "two.avi", {2, 3, 30, 30});
    command(MSG_UI_PLAYER_START, 0, two.path);
    ASSERT_TRUE(pushes(5));
    command(MSG_UI_PLAYER_PAUSE);
    EXPECT_EQ(playback_switch_channel(), -1);
    command(MSG_UI_PLAYER_PAUSE);
    EXPECT_EQ(playback_switch_channel(), 0);
    EXPECT_EQ(playback_switch_channel(), -1) << "a change under way";
    ASSERT_TRUE(eventually([] { return g_pb.switching.load() == 1; }));
    EXPECT_EQ(playback_switch_channel(), -1) << "a change being carried out";
    ASSERT_TRUE(eventually([&] { return params(MSG_UI_PLAYER_CHANNEL).size() == 1; }));
    EXPECT_EQ(params(MSG_UI_PLAYER_CHANNEL), std::vector<int>{1});
}

// A switch on a two-camera file with a 30 fps front and a 15 fps rear
// camera: 3 s without new pictures, request 44, the rear rate, 2044 with 1
// before the first rear picture, which is a key picture; then back.
TEST_F(Playback, SwitchShowsTheOtherCameraFromItsKeyFrameAfterThreeSeconds) {
    Media m = make(dir, "two.avi", {2, 10, 30, 15});
    command(MSG_UI_PLAYER_START, 0, m.path);
    EXPECT_EQ(board().count("fps 30"), 1);
    take();  // the queue now holds only what the switches send
    ASSERT_TRUE(pushes(15));
    for (int to : {1, 0}) {
        SCOPED_TRACE(to == 1 ? "to the rear" : "back to the front");
        const size_t before = board().push_count();
        const int req44 = board().count("req44");
        ASSERT_EQ(playback_switch_channel(), 0);
        ASSERT_TRUE(eventually([&] {
            auto p = board().pushes_copy();
            return p.size() > before && m.channel_of[p.back().hash] == to;
        }));
        auto p = board().pushes_copy();
        size_t first = before;
        while (m.channel_of[p[first].hash] != to) ++first;
        EXPECT_GE(get_tick_diff(p[first - 1].tick, p[first].tick), 3000);
        EXPECT_TRUE(p[first].key);
        EXPECT_GT(p[first].queued, p[first - 1].queued) << "2044 was sent before the first picture";
        EXPECT_EQ(board().count("req44"), req44 + 1);
        EXPECT_EQ(board().count(to == 1 ? "fps 15" : "fps 30"), to == 1 ? 1 : 2);
        ASSERT_TRUE(pushes(first + 10));
    }
    EXPECT_EQ(params(MSG_UI_PLAYER_CHANNEL), (std::vector<int>{1, 0}));
}

// 2049 outside 2..98 changes nothing; 50 on an index of 100 key frames goes
// on from entry 50: a key picture first, the sound from the chunk behind it.
TEST_F(Playback, SeekGoesOnFromTheKeyFrameOfItsShareWithTheSoundBehind) {
    clock.reset();
    clock = std::make_unique<fixture::VirtualClock>(0, 100);
    Media m = make(dir, "seek.avi", {1, 100, 10, 10, 320, 240, 320, 240});
    ASSERT_EQ(m.front.size(), 1000u);
    command(MSG_UI_PLAYER_START, 0, m.path);
    ASSERT_TRUE(pushes(30));
    EXPECT_EQ(playback_seek(1), -1);
    EXPECT_EQ(playback_seek(99), -1);
    const size_t before = board().push_count();
    ASSERT_EQ(g_pb.key_count, 100);
    const int64_t key50 = g_pb.key_index[50].pos;
    EXPECT_EQ(playback_seek(50), 0);
    ASSERT_TRUE(ended());
    ASSERT_TRUE(audio_done());

    // Every frame before the seek, then every frame from key entry 50 on.
    size_t k = 0;
    while (m.front_pos[k] != key50) ++k;
    EXPECT_EQ(k, 500u);
    auto p = board().pushes_copy();
    ASSERT_GE(p.size(), before + (m.front.size() - k));
    const size_t at = p.size() - (m.front.size() - k);
    EXPECT_EQ(slice(hashes(p), 0, at), slice(m.front, 0, at));
    EXPECT_EQ(slice(hashes(p), at, p.size()), slice(m.front, k, m.front.size()));
    EXPECT_TRUE(p[at].key);

    // The sound: what played before, then the chunks after that key frame.
    size_t first_after = 0;
    for (size_t i = 0, a = 0; i < m.sim.chunks.size(); ++i) {
        if (m.sim.chunks[i].kind != fixture::kAudio) continue;
        if (m.sim.chunks[i].pos > key50) {
            first_after = a;
            break;
        }
        ++a;
    }
    auto played = played_chunks();
    const size_t tail = m.audio.size() - first_after;
    ASSERT_GE(played.size(), tail);
    const size_t head = played.size() - tail;
    EXPECT_EQ(std::vector<std::string>(played.begin(), played.begin() + long(head)),
              std::vector<std::string>(m.audio.begin(), m.audio.begin() + long(head)));
    EXPECT_TRUE(std::vector<std::string>(played.begin() + long(head), played.end()) ==
                std::vector<std::string>(m.audio.begin() + long(first_after), m.audio.end()));
}

// A file that cannot be opened, parsed or played ends as one read to its
// end: 2050, then one 2045; the recorder answers 2048 and the quit cleans up.
TEST_F(Playback, FilesThatCannotPlayEndOnce) {
    using namespace riff;
    const std::string auds = list("strl", strh({"auds", 1, 22050, 0, 100, 2}) + strf_audio());
    struct Case {
        const char *what;
        std::string bytes;
        bool exists;
        bool frames_report;  // the header was read: 2051
    } cases[] = {
        {"removed before the start", "", false, false},
        {"empty", "", true, false},
        {"5 bytes", "RIFF\x04", true, false},
        {"RIFX", "RIFX" + std::string(400, '\x10'), true, false},
        {"unknown stream type", avi(list("hdrl", avih(33333, 10) + list("strl", strh({"xxxx"}))) +
                                     list("movi", chunk("00dc", std::string(16, 'v')))),
         true, false},
        {"sound only", avi(list("hdrl", avih(33333, 10) + auds) + list("movi", chunk("00wb", std::string(4096, 's')))),
         true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        got.clear();
        board().reset();
        std::string path = dir / "bad.avi";
        fixture::write_file(path, std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
        if (!c.exists) unlink(path.c_str());
        command(MSG_UI_PLAYER_START, 0, path);
        ASSERT_TRUE(ended());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        command(MSG_UI_PLAYER_POS);
        command(MSG_UI_PLAYER_QUIT);
        std::vector<int> want = {MSG_UI_PLAYER_FPS, MSG_UI_PLAYER_STOP, MSG_UI_PLAYER_POS, MSG_UI_PLAYER_QUIT};
        if (c.frames_report) want.insert(want.begin(), MSG_UI_PLAYER_FRAMES);
        EXPECT_EQ(ids(), want);
        EXPECT_EQ(params(MSG_UI_PLAYER_FPS), std::vector<int>{-1});
        EXPECT_EQ(board().count("start"), 1);
        EXPECT_EQ(board().count("stop"), 1);
        EXPECT_EQ(board().push_count(), 0u);
        EXPECT_EQ(board().count("fps -1"), 0) << "no rate of -1 reaches the display";
    }
}

// The races of the command loop with the threads all end: a quit before the
// monitor ran, a file change while a reader is held in the decoder (the old
// file plays on after 5 s), a seek after the audio reader ended.
TEST_F(Playback, RacesWithTheThreadsEndInBoundedTime) {
    Media m = make(dir, "race.avi", {2, 3, 30, 30, 1280, 720, 1280, 720, false});
    for (int i = 0; i < 5; ++i) {
        command(MSG_UI_PLAYER_START, 0, m.path);
        command(MSG_UI_PLAYER_QUIT);
        EXPECT_EQ(g_play.load(), nullptr);
    }
    EXPECT_EQ(params(MSG_UI_PLAYER_QUIT).size(), 5u);

    board().reset();
    command(MSG_UI_PLAYER_START, 0, m.path);
    ASSERT_TRUE(pushes(10));
    board().hold_push = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Media other = make(dir, "other.avi", {1, 2, 25, 25});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(playback_change_file(other.path.c_str()), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "5 s of the virtual clock";
    EXPECT_EQ(playback_get_state(), 1);
    board().hold_push = false;
    ASSERT_TRUE(ended());
    EXPECT_EQ(hashes(board().pushes_copy()), m.front) << "the old file played on";

    // No audio chunks: the audio reader is done at once; a seek does not wait for it.
    command(MSG_UI_PLAYER_QUIT);
    board().reset();
    Media long_one = make(dir, "long.avi", {1, 6, 30, 30, 1280, 720, 1280, 720, false});
    command(MSG_UI_PLAYER_START, 0, long_one.path);
    ASSERT_TRUE(audio_done());
    ASSERT_TRUE(pushes(10));
    EXPECT_EQ(playback_seek(50), 0);
}

// A stop or a pause during the 3 s of a channel change is kept: the stop
// ends at once, the pause holds the readers after the change.
struct SwitchRaces : Playback {
    double speedup() const override { return 1; }  // the change's 3 s are real
};

TEST_F(SwitchRaces, StopAndPauseDuringAChannelChangeAreKept) {
    Media m = make(dir, "two.avi", {2, 6, 30, 30, 1280, 720, 1280, 720, false});
    command(MSG_UI_PLAYER_START, 0, m.path);
    ASSERT_TRUE(pushes(3));
    ASSERT_EQ(playback_switch_channel(), 0);
    ASSERT_TRUE(eventually([] { return g_pb.switching.load() == 1; }, 5));
    command(MSG_UI_PLAYER_PAUSE);
    ASSERT_TRUE(eventually([&] { return params(MSG_UI_PLAYER_CHANNEL).size() == 1; }, 10));
    const size_t n = board().push_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(playback_get_state(), 2);
    EXPECT_EQ(board().push_count(), n);

    command(MSG_UI_PLAYER_PAUSE);
    ASSERT_TRUE(eventually([&] { return board().push_count() > n; }, 10));
    ASSERT_EQ(playback_switch_channel(), 0);
    ASSERT_TRUE(eventually([] { return g_pb.switching.load() == 1; }, 5));
    auto t0 = std::chrono::steady_clock::now();
    command(MSG_UI_PLAYER_QUIT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(g_play.load(), nullptr);
}

}  // namespace
