// Encoder control: the picture-size and bit-rate tables and the channel
// table built from the configuration and the board.
#include <gtest/gtest.h>

#include <string>

#include "encoder/encoder.video.h"
#include "system/system.config.h"
#include "system/system.device.h"

namespace {

// The second column changes the height only: index 2 is 480 or 576 lines at the same width of 720.
// Indexes 7 and -1 lie just outside the table on either side.
TEST(EncoderTables, ResolutionIndexesGiveTheirPictureSizes) {
    struct {
        int index, pal, ok, width, height;
    } cases[] = {
        {0, 0, 1, 1920, 1080}, {1, 1, 1, 1280, 720}, {2, 0, 1, 720, 480}, {2, 1, 1, 720, 576},
        {3, 1, 1, 720, 288},   {4, 0, 1, 360, 360},  {4, 1, 1, 360, 288}, {5, 0, 1, 800, 480},
        {6, 0, 1, 640, 480},   {7, 0, 0, -1, -1},    {-1, 0, 0, -1, -1},
    };
    for (const auto &c : cases) {
        // Preset to -1, so a refused index also has to leave both outputs untouched.
        int w = -1, h = -1;
        EXPECT_EQ(encoder_get_resolution(c.index, c.pal, &w, &h), c.ok) << c.index;
        EXPECT_EQ(w, c.width) << c.index << "/" << c.pal;
        EXPECT_EQ(h, c.height) << c.index << "/" << c.pal;
    }
    EXPECT_EQ(encoder_get_bitrate(0, 2), 12288);
    EXPECT_EQ(encoder_get_bitrate(2, 0), 512);
    testing::internal::CaptureStdout();
    // The bad value alone is replaced: (9, 1) reads as (1, 1), and (1, 7) as (1, 2).
    EXPECT_EQ(encoder_get_bitrate(9, 1), 5120) << "resolution out of range counts as 1";
    EXPECT_EQ(encoder_get_bitrate(1, 7), 9216) << "quality out of range counts as 2";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("out of range"), std::string::npos);
}

TEST(EncoderChannels, TableFollowsTheConfigurationAndTheBoard) {
    config_t *cfg = config_init();
    // The board's description is handed out as const; the cast lets the test set picture sizes
    // without that hardware. The change stays for the rest of the process.
    auto *dev = const_cast<device_config_t *>(device_config());
    dev->front.subWidth = 800;
    dev->front.subHeight = 480;
    dev->rear.subWidth = 640;
    dev->rear.subHeight = 360;
    for (int i = 0; i < 2; ++i) {
        cfg->Camera[i].Record.nResol = 1;
        cfg->Camera[i].Record.nQuality = 2;
    }
    cfg->Camera[1].Record.nFPS = 15;
    cfg->nFrontFps = 30;
    cfg->nRearFps = 15;
    cfg->Camera[2].Record.nResol = 5;
    cfg->Camera[3].Record.nResol = 200;  // from a message: bounded

    // The first start-up, before the main loop allows half rates.
    cfg->bHalfRateAt15 = 0;
    testing::internal::CaptureStdout();
    encoder_fill_channel_table();
    // Fetched once and read again after the second fill, so the table has to be refilled in place.
    const encoder_channel_t *t = encoder_channel_table();
    EXPECT_EQ(t[1].bitrate, 9216);
    cfg->bHalfRateAt15 = 1;
    encoder_fill_channel_table();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(t[0].bitrate, 9216);
    // The full 9216 for resolution 1 and quality 2, halved. Channel 0 runs at 30 and keeps all of
    // it.
    EXPECT_EQ(t[1].bitrate, 4608) << "a camera at 15 gets half the rate";
    EXPECT_EQ(t[1].fps, 15);
    EXPECT_EQ(t[0].dst_width, 1280);
    EXPECT_EQ(t[0].dst_height, 720);
    EXPECT_EQ(t[0].init_quant, 10);
    EXPECT_EQ(t[0].min_quant, 10);
    EXPECT_EQ(t[0].max_quant, 50);
    EXPECT_EQ(t[2].bitrate, 1024);
    EXPECT_EQ(t[2].dst_width, 800);
    // The size comes from the board's rear values, not from the resolution index: 200 is brought
    // back to 1, which would be 1280 by 720.
    EXPECT_EQ(t[3].dst_width, 640);
    EXPECT_EQ(t[3].dst_height, 360);
    EXPECT_EQ(t[3].resolution, 1);
    EXPECT_EQ(t[2].init_quant, 20);
    EXPECT_EQ(t[3].init_quant, 10);
}

}  // namespace
