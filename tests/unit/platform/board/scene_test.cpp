// The synthetic road and parked scenes: where the markings and objects
// are, drifts and light by capture time, and the control words.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "lanefind/lanefind.analysis.h"
#include "scene.h"

namespace {

using board::Scene;

// One buffer holds the three 4:2:0 planes back to back. For 400 x 240, luma takes 96000 bytes, cb
// starts at 96000 and cr at 120000, and the whole is 144000.
struct picture {
    int w, h;
    std::vector<uint8_t> mem;
    picture(int w_, int h_) : w(w_), h(h_), mem(size_t(w_) * h_ * 3 / 2) {}
    void render(Scene s, int ch, uint32_t frame, double t) {
        // The capture time is split into whole seconds and truncated microseconds: 110.0667 gives
        // 110 and about 66700. Tests move the scene by choosing t, so nothing here waits for a
        // clock.
        const uint32_t sec = uint32_t(t), usec = uint32_t((t - sec) * 1e6);
        board::scene_render(s, ch, frame, sec, usec, mem.data(), mem.data() + w * h,
                            mem.data() + w * h * 5 / 4, w, h);
    }
    int at(int x, int y) const { return mem[size_t(y) * w + x]; }
    // Centres of the bright runs (markings) of a row.
    std::vector<double> runs(int y) const {
        // The threshold of 180 lies above the sky's 170, so sky is not taken for a marking. x1
        // ends one past the run: bright pixels 78 to 82 give (78 + 83 - 1) / 2 = 80.
        std::vector<double> c;
        for (int x = 0; x < w;) {
            if (at(x, y) < 180) {
                ++x;
                continue;
            }
            int x1 = x;
            while (x1 < w && at(x1, y) >= 180) ++x1;
            c.push_back((x + x1 - 1) / 2.0);
            x = x1;
        }
        return c;
    }
};

// Scene settings are kept by the board between calls and tests, so the road tests begin with a
// bare "road", which restores the default offset and width. The scene chosen by the words is
// dropped; render names its own.
bool ctl(std::vector<std::string> words, std::string *out = nullptr) {
    Scene s = Scene::Moving;
    std::string said;
    const bool ok = board::scene_ctl(words, &s, &said);
    if (out) *out = said;
    return ok;
}

TEST(road_scene, markings_where_the_geometry_says) {
    ASSERT_TRUE(ctl({"road"}));
    picture p(400, 240);
    p.render(Scene::Road, 0, 1, 100.0);
    EXPECT_EQ(p.at(200, 50), 170);       // sky
    EXPECT_EQ(p.at(200, 230), 40);       // bonnet
    auto bottom = p.runs(215);
    ASSERT_EQ(bottom.size(), 2u);
    EXPECT_NEAR(bottom[0], 80, 2);
    EXPECT_NEAR(bottom[1], 320, 2);
    // The half-width shrinks evenly with height: 120 pixels at row 215 and 60 at row 156, so the
    // markings would meet near row 97 at x 200.
    auto mid = p.runs(156);  // half way: half the way in
    ASSERT_EQ(mid.size(), 2u);
    EXPECT_NEAR(mid[0], 140, 2);
    EXPECT_NEAR(mid[1], 260, 2);

    // offset 10: 4 pixels a percent at the bonnet; width 40.
    ASSERT_TRUE(ctl({"road", "offset", "10"}));
    ASSERT_TRUE(ctl({"road", "width", "40"}));
    p.render(Scene::Road, 0, 2, 101.0);
    bottom = p.runs(215);
    ASSERT_EQ(bottom.size(), 2u);
    // Width 40 at 4 pixels a percent is 160 pixels, 120 to 280 around the centre; offset 10 then
    // adds 40. The offset survives the later width command.
    EXPECT_NEAR(bottom[0], 120 + 40, 2);
    EXPECT_NEAR(bottom[1], 280 + 40, 2);

    // The lane finder sees the road the geometry describes.
    ASSERT_TRUE(ctl({"road"}));
    auto w = std::make_unique<lanefind_work>();
    std::memset(w.get(), 0, sizeof *w);
    lanefind_build_tables(*w, 2.0, 3.14159 / 180);
    ldws_shm_t s{};
    // The row ranges are worked out from s, so its rows and wheel positions are filled in first.
    s.top_y = 96, s.bottom_y = 216, s.left_tire_x = 120, s.right_tire_x = 290;
    lanefind_row_ranges(*w, s);
    lanefind_clear_frame(*w, s);
    lanefind_flags f{};
    // The same w and s go through six frames, 1/15 s apart, and the frame's working data is
    // cleared after each one. The results are read from s at the end.
    for (int k = 0; k < 6; k++) {
        p.render(Scene::Road, 0, uint32_t(10 + k), 110.0 + k / 15.0);
        lanefind_analyse_frame(*w, s, f, p.mem.data(), nullptr, nullptr);
        lanefind_clear_frame(*w, s);
    }
    EXPECT_EQ(s.ldws_mode, 4);
    EXPECT_NEAR(s.left_line.x_bottom, 80, 6);
    EXPECT_NEAR(s.right_line.x_bottom, 320, 6);
}

TEST(road_scene, drift_follows_capture_time_and_lines_can_go) {
    ASSERT_TRUE(ctl({"road"}));
    picture p(400, 240);
    // This earlier frame shows that a drift starts at the first frame after its command. Counted
    // from 50, it would be over by 61; counted from 60, it is half done, 5 percent or 20 pixels.
    // At 65 it has stopped at 10 percent, 40 pixels.
    p.render(Scene::Road, 0, 1, 50.0);
    ASSERT_TRUE(ctl({"road", "drift", "10", "2"}));
    p.render(Scene::Road, 0, 2, 60.0);  // the drift starts here
    p.render(Scene::Road, 0, 3, 61.0);
    auto half = p.runs(215);
    ASSERT_EQ(half.size(), 2u);
    EXPECT_NEAR(half[0], 80 + 20, 2);
    p.render(Scene::Road, 0, 4, 65.0);
    EXPECT_NEAR(p.runs(215)[0], 80 + 40, 2);
    EXPECT_NE(board::scene_describe(Scene::Road).find("offset 10.0"), std::string::npos);
    for (auto [mode, n] : {std::pair{"left", 1u}, {"right", 1u}, {"none", 0u}}) {
        ASSERT_TRUE(ctl({"road", "lines", mode}));
        p.render(Scene::Road, 0, 5, 66.0);
        EXPECT_EQ(p.runs(215).size(), n) << mode;
    }
    std::string usage;
    // Values out of range, an unknown style, a drift without its duration and a word that is no
    // number all give the usage text.
    for (auto bad : std::vector<std::vector<std::string>>{
             {"road", "offset", "41"}, {"road", "width", "19"}, {"road", "lines", "dotted"},
             {"road", "drift", "5"}, {"road", "offset", "x"}}) {
        EXPECT_FALSE(ctl(bad, &usage));
        EXPECT_NE(usage.find("camera scene road"), std::string::npos);
    }
    EXPECT_NE(board::scene_describe(Scene::Road).find("lines none"), std::string::npos) << "bad words change nothing";
}

TEST(parked_scene, still_view_objects_and_light) {
    ASSERT_TRUE(ctl({"parked"}));
    picture a(320, 240), b(320, 240);
    a.render(Scene::Parked, 0, 1, 10.0);
    b.render(Scene::Parked, 0, 2, 11.0);
    int lo = 255, hi = 0, maxdiff = 0;
    for (int k = 0; k < 320 * 240; k++) {
        lo = std::min<int>(lo, a.mem[k]), hi = std::max<int>(hi, a.mem[k]);
        maxdiff = std::max(maxdiff, std::abs(a.mem[k] - b.mem[k]));
    }
    // The still view stays within 38 to 162, which leaves a gap below the object's 200. The checks
    // against 170 below rely on that gap.
    EXPECT_GE(lo, 38);
    EXPECT_LE(hi, 162);
    EXPECT_LE(maxdiff, 4) << "only noise: no capture time drawn";

    std::string said;
    // The object covers 70 to 82 by 50 to 70 in copy pixels, each two picture pixels wide and
    // high, hence the factor 2 in the probes. At 10 a second for 3 seconds it ends at 100 to 112,
    // where the probe at 102 finds it.
    ASSERT_TRUE(ctl({"parked", "object", "front", "70", "50", "12", "20", "10", "0", "3"}, &said));
    EXPECT_EQ(said, "object 1");
    a.render(Scene::Parked, 0, 3, 20.0);  // the object starts moving here
    EXPECT_GE(a.at(2 * 72, 2 * 55), 200);
    a.render(Scene::Parked, 1, 3, 20.0);
    EXPECT_LT(a.at(2 * 72, 2 * 55), 170) << "the rear camera has no object";
    a.render(Scene::Parked, 0, 4, 30.0);  // moved 30 copy pixels in 3 s, then stopped
    EXPECT_GE(a.at(2 * 102, 2 * 55), 200);
    EXPECT_LT(a.at(2 * 72, 2 * 55), 170);
    ASSERT_TRUE(ctl({"parked", "clear"}));
    a.render(Scene::Parked, 0, 5, 31.0);
    EXPECT_LT(a.at(2 * 102, 2 * 55), 170);

    ASSERT_TRUE(ctl({"parked", "light", "60", "0"}));
    a.render(Scene::Parked, 0, 6, 32.0);
    // b still holds the unlit view from the start, so it serves as the reference; the tolerance
    // covers the noise in both pictures.
    EXPECT_NEAR(a.at(10, 10), b.at(10, 10) + 60, 5);
    EXPECT_FALSE(ctl({"parked", "object", "side", "1", "1", "2", "2"}, &said));
    EXPECT_FALSE(ctl({"parked", "light", "101", "0"}, &said));
    // This object would reach from 150 to 170, while a 320-wide picture is only 160 copy pixels
    // across.
    EXPECT_FALSE(ctl({"parked", "object", "front", "150", "1", "20", "2"}, &said));
}

}  // namespace
