// The recorder's display control without a board: the records it sends and
// the answers of its framebuffer calls before the devices are open. (The
// requests themselves are checked on the virtual board, test_display.py.)
#include <gtest/gtest.h>

#include <string>

#include "hal/hal.display.h"

namespace {

// Builds display records by plain calls and compares their fields with literal numbers, then calls
// the framebuffer functions with nothing open and checks both the printed line and the return
// value. No test opens a device, so the last one depends on nothing else in the process having
// opened one first.
TEST(DisplayLayout, EachLayoutNamesItsCamerasAndThePipWindow) {
    struct Case {
        int layout;
        uint8_t mode, full, pip;
    } cases[] = {{0, MUX_DISP_PIP, 2, 3}, {1, MUX_DISP_FULL, 2, 3}, {2, MUX_DISP_PIP, 3, 2}, {3, MUX_DISP_FULL, 3, 2}};
    mux_disp stored{};
    for (const auto &c : cases) {
        mux_disp d = hal_display_layout_record(c.layout, stored);
        EXPECT_EQ(d.mode, c.mode) << c.layout;
        EXPECT_EQ(d.full_ch, c.full) << c.layout;
        EXPECT_EQ(d.pip_ch, c.pip) << c.layout;
        EXPECT_EQ(d.pip_x, 480);
        EXPECT_EQ(d.pip_y, 240);
        EXPECT_EQ(d.pip_w, 320);
        EXPECT_EQ(d.pip_h, 240);
    }
    // another value: the stored layout again, with the window
    mux_disp kept{MUX_DISP_FULL, 3, 2, 0, 1, 2, 3, 4};
    // 7 lies outside the layouts 0 to 3, so mode and channels come from the stored record. Its
    // window of 1, 2, 3, 4 is still replaced, which the width of 320 shows.
    mux_disp d = hal_display_layout_record(7, kept);
    EXPECT_EQ(d.mode, MUX_DISP_FULL);
    EXPECT_EQ(d.full_ch, 3);
    EXPECT_EQ(d.pip_w, 320);
}

TEST(DisplayComposite, TheLayerRecordFollowsTheVideoSystem) {
    composite_layer ntsc = hal_display_cvbs_layer(0), pal = hal_display_cvbs_layer(1);
    // Words 3, 5 and 14 carry the picture height, 480 here and 576 for the other system.
    const uint32_t want[17] = {2, 1, 720, 480, 720, 480, 0, 0, 0, 0, 0, 24, 0, 0, 480, 0, 720};
    for (int i = 0; i < 17; ++i) EXPECT_EQ(ntsc.word[i], want[i]) << i;
    EXPECT_EQ(pal.word[3], 576u);
    EXPECT_EQ(pal.word[5], 576u);
    EXPECT_EQ(pal.word[14], 576u);
}

TEST(DisplayBlending, FramebufferCallsWithoutTheFramebufferAnswerMinusOne) {
    struct Case {
        int (*call)();
        const char *line;
    } cases[] = {
        {[] { return hal_display_alphablend_set_level(250); },
         "[hal/hal.display.cpp:hal_display_alphablend_set_level] not opened fb_fd0 fd\n"},
        {[] { return hal_display_alphablend_set_onoff(1); },
         "[hal/hal.display.cpp:hal_display_alphablend_set_onoff] not opened fb_fd0 fd\n"},
        {[] { return hal_display_alphablend_set_colorkey(50, 50, 60); },
         "[hal/hal.display.cpp:hal_display_alphablend_set_colorkey] not opened mux fd\n"},
    };
    for (const auto &c : cases) {
        // Capture starts afresh for each call and ends when the text is fetched, so every expected
        // line is matched against the output of one call alone.
        testing::internal::CaptureStdout();
        int rc = c.call();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(rc, -1);
    }
    EXPECT_EQ(hal_decoder_sync(0), -1);  // no decoder device named
    EXPECT_EQ(hal_display_mux_fd(), -1);
    EXPECT_EQ(hal_display_snapshot_map(), nullptr);
}

}  // namespace
