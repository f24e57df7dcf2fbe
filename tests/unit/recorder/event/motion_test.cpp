// Motion detection: one channel's background, change mask and blobs, and
// the thread's rounds with a scripted copy source and clock.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "event/event.motion.h"
#include "shared/system_msg.h"
#include "system/system.config.h"

namespace {

using image = std::vector<uint8_t>;

image flat(int luma) { return image(kMotionPixels, uint8_t(luma)); }

// The box isn't clipped. x + w must stay within kMotionW, or the pixels spill into the next row,
// and y + h within kMotionH, or the write leaves the vector.
void box(image &img, int x, int y, int w, int h, int luma) {
    for (int j = y; j < y + h; j++)
        for (int i = x; i < x + w; i++) img[j * kMotionW + i] = uint8_t(luma);
}

// The channel carries its background and counts from one call to the next, so the result depends
// on the pictures shown before. The tables below expect 2 for no blob above the limit and one more
// for each blob that passes it.
int detect(motion_channel &ch, const image &img, int limit) {
    std::memcpy(ch.image, img.data(), kMotionPixels);
    return motion_detect_image(ch, limit);
}

// From the zeroed start every pixel differs; five rounds of the same
// picture make it the background.
void settle(motion_channel &ch, const image &img) {
    for (int k = 0; k < 5; k++) detect(ch, img, 5);
    // A failed assertion here returns from settle only; the calling test carries on.
    ASSERT_EQ(detect(ch, img, 5), 2);
}

// The level is turned into a pixel limit by motion_blob_limit, and the boxes are painted in order
// over a flat background.
struct motion_case {
    const char *name;
    int level;
    int background;
    std::vector<std::array<int, 5>> boxes;  // x, y, w, h, luma
    int result;
};

TEST(motion_detect, table_of_blobs) {
    // A blob must be larger than the limit, and blobs are judged singly. Level 1 has limit 25, so
    // two blobs of 20 give 2 although they total 40; level 3 has limit 15, so both pass and give
    // 4. The L has 4 + 3 = 7 pixels, above limit 5, while seven diagonal pixels are seven blobs of
    // 1.
    const motion_case cases[] = {
        {"6 pixels at 5", 5, 100, {{10, 10, 3, 2, 200}}, 3},
        {"5 pixels at 5", 5, 100, {{10, 10, 5, 1, 200}}, 2},
        {"26 pixels at 1", 1, 100, {{10, 10, 13, 2, 200}}, 3},
        {"25 pixels at 1", 1, 100, {{10, 10, 5, 5, 200}}, 2},
        {"two 20s at 1", 1, 100, {{10, 10, 5, 4, 200}, {60, 60, 5, 4, 200}}, 2},
        {"two 20s at 2 count as one each", 3, 100, {{10, 10, 5, 4, 200}, {60, 60, 5, 4, 200}}, 4},
        {"by exactly 30", 5, 100, {{10, 10, 8, 8, 130}}, 2},
        {"by 31", 5, 100, {{10, 10, 8, 8, 131}}, 3},
        {"darker by 31", 5, 100, {{10, 10, 8, 8, 69}}, 3},
        {"the light turned up by 60 at once", 1, 100, {{0, 0, kMotionW, kMotionH, 160}}, 3},
        {"luma 0 reads as unchanged", 5, 100, {{10, 10, 8, 8, 0}}, 2},
        {"only in rows 115-119", 5, 100, {{50, 115, 20, 5, 200}}, 2},
        {"reaching into row 114", 5, 100, {{50, 114, 20, 6, 200}}, 3},
        {"only in the last column", 5, 100, {{159, 0, 1, 100, 200}}, 2},
        {"an L joins 4-connected", 5, 100, {{10, 10, 4, 1, 200}, {10, 11, 1, 3, 200}}, 3},
        {"diagonal pixels do not join", 5, 100,
         {{10, 10, 1, 1, 200}, {11, 11, 1, 1, 200}, {12, 12, 1, 1, 200}, {13, 13, 1, 1, 200},
          {14, 14, 1, 1, 200}, {15, 15, 1, 1, 200}, {16, 16, 1, 1, 200}}, 2},
    };
    for (const motion_case &c : cases) {
        // make_unique zeroes the channel, the start that settle counts on; a fresh one for each
        // case keeps backgrounds from leaking between cases.
        auto ch = std::make_unique<motion_channel>();
        const image still = flat(c.background);
        settle(*ch, still);
        image moved = still;
        for (auto &b : c.boxes) box(moved, b[0], b[1], b[2], b[3], b[4]);
        EXPECT_EQ(detect(*ch, moved, motion_blob_limit(c.level)), c.result) << c.name;
    }
}

TEST(motion_detect, a_lasting_change_becomes_background) {
    auto ch = std::make_unique<motion_channel>();
    image still = flat(90), moved = still;
    box(moved, 40, 40, 10, 10, 200);
    settle(*ch, still);
    std::vector<int> results;
    // The same channel sees all seven rounds, since the change is absorbed by repetition: the box
    // of 100 pixels is reported four times, then becomes background.
    for (int k = 0; k < 7; k++) results.push_back(detect(*ch, moved, 5));
    // Counted for four rounds (the mask holds the pixels), then taken over.
    EXPECT_EQ(results, (std::vector<int>{3, 3, 3, 3, 2, 2, 2}));
    // A small drift (3 or less) is taken over at once.
    image drift = moved;
    for (auto &p : drift) p = uint8_t(p + 3);
    EXPECT_EQ(detect(*ch, drift, 5), 2);
    // Pixel 0 lies outside the box, so its background goes from 90 to 93 in the single drift
    // round.
    EXPECT_EQ(ch->background[0], 93);
}

TEST(motion_detect, blob_sizes_agree_with_opencv_on_random_masks) {
    // The fixed seed gives the same masks on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; round++) {
        auto ch = std::make_unique<motion_channel>();
        // The density climbs from 0.15 to 0.53, from scattered specks to large, winding blobs.
        std::bernoulli_distribution on(0.15 + 0.02 * round);
        cv::Mat bin(kMotionH, kMotionW, CV_8U, cv::Scalar(0));
        for (int p = 0; p < kMotionPixels; p++) {
            ch->mask[p] = on(rng) ? 200 : 0;
            bin.data[p] = ch->mask[p] ? 1 : 0;
        }
        cv::Mat labels, stats, centroids;
        // Connectivity 4 matches the fill, which doesn't join diagonal pixels; OpenCV's default of
        // 8 would give larger areas.
        const int n = cv::connectedComponentsWithStats(bin, labels, stats, centroids, 4, CV_32S);
        std::memset(ch->labels, 0, sizeof ch->labels);
        for (int y = 0; y < kMotionH; y++)
            for (int x = 0; x < kMotionW; x++) {
                const int at = y * kMotionW + x;
                // A labelled pixel belongs to a blob already filled, so each blob is measured
                // once, from its first pixel in row order.
                if (!ch->mask[at] || ch->labels[at]) continue;
                // 2 + at is different for each starting pixel and never 0, which the check above
                // reads as not yet visited.
                const int filled = motion_seed_fill(*ch, x, y, 2 + at);
                const int cv_label = labels.at<int>(y, x);
                ASSERT_GT(cv_label, 0);
                ASSERT_EQ(filled, stats.at<int>(cv_label, cv::CC_STAT_AREA)) << "round " << round;
            }
        (void)n;
    }
}

TEST(motion_detect, sensitivity_limits) {
    const int expect[] = {0, 25, 20, 15, 10, 5};
    for (int level = 0; level <= 5; level++) EXPECT_EQ(motion_blob_limit(level), expect[level]);
    motion_set_sensitivity(3);
    EXPECT_EQ(motion_get_sensitivity(), 3);
    motion_set_sensitivity(6);
    EXPECT_EQ(motion_get_sensitivity(), 0);
    motion_set_sensitivity(-1);
    EXPECT_EQ(motion_get_sensitivity(), 0);
}

// ---- the thread's rounds ---------------------------------------------------------
struct scripted {
    // Milliseconds that move only when rounds() or the scripted wait adds to them, so timeouts are
    // exact and take no real time.
    unsigned now = 10000;
    long secs = 1700000000;
    uint32_t status = SYSTEM_MODE_PARKING, kinds = 0;
    int cameras = 1;
    bool rear_ready = true;
    image pictures[2] = {flat(100), flat(100)};
    int reads[2] = {0, 0};
    std::vector<int> sent;

    static scripted &of(void *c) { return *static_cast<scripted *>(c); }
    // The initialisers are positional and must follow the member order of motion_io. The last one
    // is the context handed back to each callback, so this object must stay at its address while
    // the io is in use.
    motion_io io() {
        return {[](void *c, int ch) { return ch == 0 || of(c).rear_ready ? 1 : 0; },
                [](void *, int) {},
                [](void *c, int ch) -> const uint8_t * {
                    of(c).reads[ch]++;
                    return of(c).pictures[ch].data();
                },
                [](void *c, int command) { of(c).sent.push_back(command); },
                [](void *c) { return of(c).now; },
                [](void *c) { return of(c).secs; },
                [](void *c, unsigned ms) { of(c).now += ms; },
                [](void *c) { return of(c).status; },
                [](void *c) { return of(c).kinds; },
                [](void *c) { return of(c).cameras; },
                this};
    }
    // The clock steps 10 ms after each round, so a test that adds time afterwards starts from 10
    // ms past the round.
    void rounds(int n) {
        for (int k = 0; k < n; k++) {
            motion_round();
            now += 10;
        }
    }
};

struct motion_thread : ::testing::Test {
    scripted s;
    // Some tests call this again midway for a clean start, which is why it destroys before it
    // creates.
    void SetUp() override {
        s = scripted{};
        motion_destroy();
        ASSERT_NE(motion_create(), nullptr);
        motion_reset();
        motion_set_io(s.io());
        motion_set_sensitivity(5);
        for (int c = 0; c < 2; c++) {
            motion_channel &ch = motion_channel_of(c);
            // Both channels are zeroed and settled on their flat pictures, so the first round sees
            // a change only where a test paints one.
            std::memset(&ch, 0, sizeof ch);
            settle(ch, s.pictures[c]);
        }
    }
    void TearDown() override { motion_destroy(); }
    void object(int channel) { box(s.pictures[channel], 30, 30, 8, 8, 220); }
};

TEST_F(motion_thread, a_trigger_then_the_period_ends_with_303_only_for_a_motion_recording) {
    const int duration = config_get_motion_post_time(0) * 1000 + 5000;
    object(0);
    s.rounds(1);
    ASSERT_EQ(s.sent, (std::vector<int>{MSG_EVENT_MOTION_ON}));
    EXPECT_EQ(motion_object()->start_t, s.secs);
    EXPECT_EQ(motion_object()->end_t, s.secs + config_get_post_event_time());
    s.kinds = EVENT_KIND_MOTION;
    // The trigger round has already added 10 ms, so the next round runs at duration - 10, just
    // inside the period. The one after it runs at duration + 30.
    s.now += duration - 20;
    s.rounds(1);
    EXPECT_EQ(s.sent.size(), 1u) << "not before the period is over";
    s.now += 30;
    s.rounds(1);
    EXPECT_EQ(s.sent, (std::vector<int>{MSG_EVENT_MOTION_ON, MSG_EVENT_MOTION_OFF}));
    EXPECT_EQ(motion_object()->start_t, 0);
}

TEST_F(motion_thread, a_trigger_without_its_recording_expires_after_5_s) {
    for (uint32_t k : {0u, unsigned(EVENT_KIND_GSENSOR), unsigned(EVENT_KIND_MANUAL)}) {
        SetUp();
        object(0);
        s.sent.clear();
        s.rounds(1);
        ASSERT_EQ(s.sent.size(), 1u);
        s.kinds = k;
        // With the 10 ms from the trigger round this is exactly 5000 ms, which still counts as
        // running; the next round comes at 5030.
        s.now += 4990;
        s.rounds(1);
        EXPECT_NE(motion_object()->start_t, 0);
        s.now += 20;
        s.rounds(1);
        EXPECT_EQ(motion_object()->start_t, 0) << k;
        EXPECT_EQ(s.sent.size(), 1u) << "no 303 unless only a motion event records";
    }
    // A period the event manager reset does not lend its channel to the
    // next trigger's line.
    s.kinds = 0;
    s.cameras = 2;
    for (int c = 0; c < 2; c++) {
        s.pictures[c] = flat(100);
        settle(motion_channel_of(c), s.pictures[c]);
    }
    motion_reset();
    box(s.pictures[1], 10, 10, 8, 8, 220);
    s.rounds(1);  // a rear trigger
    motion_reset();
    // The rear picture goes back to its background, so only the front can trigger in the captured
    // round.
    s.pictures[1] = flat(100);
    settle(motion_channel_of(1), s.pictures[1]);
    box(s.pictures[0], 100, 60, 8, 8, 30);
    testing::internal::CaptureStdout();
    s.rounds(1);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Motion Triggered: Detect Channel (F:1) (R:0) (mode=0)"), std::string::npos) << log;
}

TEST_F(motion_thread, no_trigger_in_the_255_rounds_after_a_reset_nor_while_an_event_records) {
    motion_skip_after_reset();
    object(0);
    for (int k = 0; k < 255; k++) {
        // The values avoid 0, which detection reads as unchanged.
        s.pictures[0][0] = uint8_t(k % 2 ? 255 : 1);  // something moves all along
        // Position and luma keep changing because a still object would become background after
        // four rounds and prove nothing about the skip.
        box(s.pictures[0], 30 + k % 3, 30, 8, 8, k % 2 ? 220 : 20);
        s.rounds(1);
    }
    EXPECT_TRUE(s.sent.empty());
    // The 255 skipped rounds are used up, so from here the status alone holds the trigger back.
    // Each step paints a new box to give a fresh change, and the last one shows that detection
    // works again.
    s.status |= 2;
    box(s.pictures[0], 80, 60, 9, 9, 250);
    s.rounds(1);
    EXPECT_TRUE(s.sent.empty());
    s.status = SYSTEM_MODE_PARKING | 16;
    box(s.pictures[0], 100, 20, 9, 9, 10);
    s.rounds(1);
    EXPECT_TRUE(s.sent.empty());
    s.status = SYSTEM_MODE_PARKING;
    box(s.pictures[0], 120, 80, 9, 9, 250);
    s.rounds(1);
    EXPECT_EQ(s.sent, (std::vector<int>{MSG_EVENT_MOTION_ON}));
}

TEST_F(motion_thread, outside_parking_or_at_level_0_nothing_is_read) {
    const int before = s.reads[0];
    s.status = 0x10000000;
    object(0);
    s.rounds(5);
    // The parking status comes back together with level 0, so the level alone must keep the
    // picture from being read.
    motion_set_sensitivity(0);
    s.status = SYSTEM_MODE_PARKING;
    s.rounds(5);
    EXPECT_EQ(s.reads[0], before);
    EXPECT_TRUE(s.sent.empty());
}

TEST_F(motion_thread, rear_copy_read_only_with_two_cameras_and_a_withheld_one_is_skipped) {
    EXPECT_EQ(s.reads[1], 0) << "one camera: the rear copy is never read";
    s.cameras = 2;
    s.rounds(3);
    object(1);
    s.rounds(1);
    EXPECT_EQ(s.sent, (std::vector<int>{MSG_EVENT_MOTION_ON}));
    SetUp();
    s.cameras = 2;
    s.rear_ready = false;
    const unsigned t0 = s.now;
    s.rounds(1);  // waits a second for the rear copy, then skips it
    EXPECT_GE(s.now - t0, 1000u);
    const unsigned t1 = s.now;
    s.rounds(1);
    EXPECT_LT(s.now - t1, 100u) << "then asked once a round";
    // A missing rear copy must not stop the front channel from triggering.
    object(0);
    s.rounds(1);
    EXPECT_EQ(s.sent, (std::vector<int>{MSG_EVENT_MOTION_ON}));
}

}  // namespace
