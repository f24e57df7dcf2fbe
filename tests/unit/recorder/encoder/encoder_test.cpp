// Encoder control: the picture-size and bit-rate tables and the channel
// table built from the configuration and the board.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "encoder/encoder.video.h"
#include "event/event.gps.h"
#include "hal/hal.capture.h"
#include "hal/hal.encoder.h"
#include "system/system.config.h"
#include "system/system.device.h"

namespace {

// The second number of a row is the PAL flag. It changes only some sizes: index 2 is 480 lines
// high without it and 576 with it, while index 1 is 1280x720 here with the flag set. The rows 7
// and -1 lie just outside the table on either side.
TEST(EncoderTables, ResolutionIndexesGiveTheirPictureSizes) {
    struct {
        int index, pal, ok, width, height;
    } cases[] = {
        {0, 0, 1, 1920, 1080}, {1, 1, 1, 1280, 720}, {2, 0, 1, 720, 480}, {2, 1, 1, 720, 576},
        {3, 1, 1, 720, 288},   {4, 0, 1, 360, 360},  {4, 1, 1, 360, 288}, {5, 0, 1, 800, 480},
        {6, 0, 1, 640, 480},   {7, 0, 0, -1, -1},    {-1, 0, 0, -1, -1},
    };
    for (const auto &c : cases) {
        // Both start at -1, which is also what the refused rows expect, so a refused index that
        // still stored a size would fail.
        int w = -1, h = -1;
        EXPECT_EQ(encoder_get_resolution(c.index, c.pal, &w, &h), c.ok) << c.index;
        EXPECT_EQ(w, c.width) << c.index << "/" << c.pal;
        EXPECT_EQ(h, c.height) << c.index << "/" << c.pal;
    }
    EXPECT_EQ(encoder_get_bitrate(0, 2), 12288);
    EXPECT_EQ(encoder_get_bitrate(2, 0), 512);
    testing::internal::CaptureStdout();
    // The fallback replaces only the bad argument: 9/1 is looked up as 1/1, and 1/7 below as 1/2,
    // the 9216 that the channel table test also gets for that pair.
    EXPECT_EQ(encoder_get_bitrate(9, 1), 5120) << "resolution out of range counts as 1";
    EXPECT_EQ(encoder_get_bitrate(1, 7), 9216) << "quality out of range counts as 2";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("out of range"), std::string::npos);
}

TEST(EncoderChannels, TableFollowsTheConfigurationAndTheBoard) {
    config_t *cfg = config_init();
    // The accessor returns a const pointer; the cast lets the test set the board's sub-stream
    // sizes before the table is built from them.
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
    // The pointer is fetched once and read again after the second fill, so the table has to be
    // refilled in place.
    const encoder_channel_t *t = encoder_channel_table();
    EXPECT_EQ(t[1].bitrate, 9216);
    // Only this flag changes between the two fills, so the drop of entry 1 from 9216 to 4608 comes
    // from it alone; entry 0 keeps the full rate.
    cfg->bHalfRateAt15 = 1;
    encoder_fill_channel_table();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(t[0].bitrate, 9216);
    EXPECT_EQ(t[1].bitrate, 4608) << "a camera at 15 gets half the rate";
    EXPECT_EQ(t[1].fps, 15);
    EXPECT_EQ(t[0].dst_width, 1280);
    EXPECT_EQ(t[0].dst_height, 720);
    EXPECT_EQ(t[0].init_quant, 10);
    EXPECT_EQ(t[0].min_quant, 10);
    EXPECT_EQ(t[0].max_quant, 50);
    EXPECT_EQ(t[2].bitrate, 1024);
    // This width cannot tell the two sources apart, since resolution 5 and the front sub-stream
    // size are both 800x480. Entry 3 can: its resolution of 200 ends up as 1, which would mean
    // 1280x720, yet its size is the rear board's 640x360.
    EXPECT_EQ(t[2].dst_width, 800);
    EXPECT_EQ(t[3].dst_width, 640);
    EXPECT_EQ(t[3].dst_height, 360);
    EXPECT_EQ(t[3].resolution, 1);
    EXPECT_EQ(t[2].init_quant, 20);
    EXPECT_EQ(t[3].init_quant, 10);
}

// What V_ENC_INIT carries: main streams first, then the sub-streams, whose
// channel is enabled only with the main entry's sub-stream flag.
TEST(EncoderChannels, InitRecordHoldsMainStreamsThenSubStreams) {
    // Nearly every field varies with the index, so a channel filled from the wrong entry shows up.
    // Entry 2, for example, has 28 fps, bit rate 1002 and 1080x700. Only the upper quantizer limit
    // is the same throughout.
    encoder_channel_t t[kEncoderChannels] = {};
    for (int i = 0; i < kEncoderChannels; ++i) {
        t[i].fps = 30 - i;
        t[i].bitrate = 1000 + i;
        t[i].dst_width = t[i].src_width = 1280 - 100 * i;
        t[i].dst_height = t[i].src_height = 720 - 10 * i;
        t[i].init_quant = t[i].min_quant = 10 + i;
        t[i].max_quant = 50;
    }
    struct Case {
        int count, substream_flag;
        int enabled[5];
        int from_entry[5];  // -1: not filled
    } cases[] = {
        {2, 0, {1, 1, 0, 0, 0}, {0, 1, 2, 3, -1}},
        {2, 1, {1, 1, 1, 1, 0}, {0, 1, 2, 3, -1}},
        {1, 0, {1, 0, 0, 0, 0}, {0, 1, -1, -1, -1}},  // one camera: its sub-stream is channel 1 from entry 1
        {7, 0, {1, 1, 0, 0, 0}, {0, 1, 2, 3, -1}},    // a count from a message is bounded
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        // The flag sits on the main entries 0 and 1 and is set anew for each case, because the
        // table is shared by all of them.
        t[0].substream = t[1].substream = c.substream_flag;
        HAL_ENC_CH rec;
        // Channels that are not filled must read as zero below, which holds only if the record
        // starts out cleared.
        memset(&rec, 0, sizeof rec);
        testing::internal::CaptureStdout();
        hal_encoder_fill_channels(&rec, c.count, t);
        std::string out = testing::internal::GetCapturedStdout();
        // The count is 5 whatever the number of cameras; unused channels stay in the record,
        // disabled.
        EXPECT_EQ(rec.channel_cnt, 5);
        for (int ch = 0; ch < 5; ++ch) {
            const trk_enc_channel_param &p = rec.enc_param[ch];
            EXPECT_EQ(p.enabled, c.enabled[ch]) << ch;
            if (c.from_entry[ch] < 0) {
                EXPECT_EQ(p.enc.desWidth, 0) << ch;
                continue;
            }
            const encoder_channel_t &e = t[c.from_entry[ch]];
            EXPECT_EQ(p.channel, ch);
            EXPECT_EQ(p.enc.frameRate, e.fps) << ch;
            // With as many pictures between key pictures as there are in a second, each stream
            // gets one key picture a second.
            EXPECT_EQ(p.enc.keyInterval, e.fps) << "key interval = frame rate";
            EXPECT_EQ(p.enc.bitRate, e.bitrate) << ch;
            EXPECT_EQ(p.enc.desWidth, e.dst_width) << ch;
            EXPECT_EQ(p.enc.min_quant, e.min_quant) << ch;
            // One sum checks four fields at once; it relies on none of them being negative.
            EXPECT_EQ(p.inputType + p.di_mode + p.enc.enc_type + p.vp_param.is_3DI, 0);
        }
        EXPECT_NE(out.find("enc[0]: res:1280x720, fps:30, bitrate:1000, gop:30, substream:" +
                           std::to_string(c.substream_flag) + ", init_quant:10, min_quant:10, max_quant:50"),
                  std::string::npos)
            << out;
        // Comparing the two conditions checks both directions: the sub-stream's line must appear
        // for two cameras with the flag set, and must be absent in the other cases.
        EXPECT_EQ(out.find("enc[2]") != std::string::npos, c.count == 2 && c.substream_flag == 1) << out;
    }
}

TEST(EncoderChannels, ModeParametersFollowTheDrivingOrParkingRecords) {
    config_t *cfg = config_init();
    MAX_CAMERA_CHANNEL = 2;
    cfg->nFrontFps = 30;
    cfg->nRearFps = 15;
    cfg->bHalfRateAt15 = 1;
    for (int i = 0; i < 2; ++i) {
        // Clearing both records first leaves no values from the defaults in them, only those set
        // here.
        cfg->Camera[i].Record = {};
        cfg->Camera[i].Park = {};
        cfg->Camera[i].Record.nResol = 1;
        cfg->Camera[i].Record.nQuality = 2;
        cfg->Camera[i].Park.nResol = 2;
        cfg->Camera[i].Park.nQuality = 1;
    }
    cfg->Camera[0].Record.nFPS = 30;
    cfg->Camera[1].Record.nFPS = 15;
    cfg->Camera[0].Park.nFPS = cfg->Camera[1].Park.nFPS = 5;
    testing::internal::CaptureStdout();
    encoder_fill_channel_table();
    encoder_change_param drive = encoder_mode_param(1), park = encoder_mode_param(0);
    // The count drops after the table was filled, and the table is not filled again, so the mode
    // parameters must take the number of cameras from this variable at the time of the call. The
    // count stays at 1 when the test ends.
    MAX_CAMERA_CHANNEL = 1;
    encoder_change_param one = encoder_mode_param(1);
    testing::internal::GetCapturedStdout();
    // The sense is reversed: the argument 1 asks for driving, but the record mode it produces is
    // 0.
    EXPECT_EQ(drive.record_mode, 0u);
    EXPECT_EQ(drive.enable[0] + drive.enable[1], 2u);
    EXPECT_EQ(drive.enable[2] + drive.enable[3], 0u);
    EXPECT_EQ(drive.fps[1], 15u);
    EXPECT_EQ(drive.gop[1], 15u);
    EXPECT_EQ(drive.bitrate[0], 9216u);
    EXPECT_EQ(drive.bitrate[1], 4608u) << "the rear camera at 15 gets half";
    EXPECT_EQ(drive.min_quant[0], 10u);
    EXPECT_EQ(drive.max_quant[0], 50u);
    EXPECT_EQ(park.fps[0], 5u);
    EXPECT_EQ(park.bitrate[0], 1024u) << "parking: resolution 2, quality 1";
    // Both cameras park at 5, yet only the rear one is halved, from 1024 to 512. The parking rate
    // alone therefore does not decide the halving; the driving rates, 30 and 15, are what the
    // configuration sets differently.
    EXPECT_EQ(park.bitrate[1], 512u);
    EXPECT_EQ(one.enable[1], 0u) << "one camera";
    EXPECT_EQ(one.fps[1], 0u);
}

TEST(CaptureLayer, ValuesForTheDriversAreBuiltAsTheFrameHeaderHoldsThem) {
    // The raw value 1024 is the zero point and 512 steps make 1 g: (1536 - 1024) / 512 = 1 and (0
    // - 1024) / 512 = -2.
    EXPECT_FLOAT_EQ(hal_capture_gsensor_g(1024), 0.0f);
    EXPECT_FLOAT_EQ(hal_capture_gsensor_g(1536), 1.0f);
    EXPECT_FLOAT_EQ(hal_capture_gsensor_g(0), -2.0f);

    gps_block_t fix{};
    fix.hour = 23;
    fix.minute = 59;
    fix.second = 58;
    // The latitude already carries its sign and must come out unchanged; the hemisphere is given
    // separately, in the flags.
    fix.latitude = -33.5f;
    fix.north = 0;
    fix.longitude = 151.25f;
    fix.east = 1;
    fix.speed = 42.0f;
    fix.day = 29;
    fix.month = 2;
    fix.year = 24;
    uint8_t out[CAPTURE_GPS_BYTES];
    hal_capture_gps_data(fix, out);
    uint32_t flags, when;
    float speed, lat, lon;
    // The block is five 4-byte values in the machine's own byte order, at offsets 0 to 16. They
    // are copied out because a byte array need not be aligned for wider types.
    memcpy(&flags, out, 4);
    memcpy(&speed, out + 4, 4);
    memcpy(&lat, out + 8, 4);
    memcpy(&lon, out + 12, 4);
    memcpy(&when, out + 16, 4);
    EXPECT_EQ(flags, 1u << 2) << "south, east";
    EXPECT_EQ(speed, 42.0f);
    EXPECT_EQ(lat, -33.5f);
    EXPECT_EQ(lon, 151.25f);
    struct tm t{};
    // The fix has a two-digit year and months from 1, while struct tm counts years from 1900 and
    // months from 0: 24 becomes 124 and month 2 becomes 1. The date is a leap day, so a slip in
    // the year or month would move the result.
    t.tm_year = 124;
    t.tm_mon = 1;
    t.tm_mday = 29;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
    EXPECT_EQ(when, static_cast<uint32_t>(mktime(&t))) << "the fix's date and time as local time";

    struct Case {
        int sw, sh, w, h;
        bool ok;
        int x, y;
    } crops[] = {{1920, 1080, 1280, 720, true, 320, 180}, {1280, 720, 1280, 720, true, 0, 0},
                 {1280, 720, 1920, 1080, false, 0, 0}, {1280, 720, 0, 720, false, 0, 0}};
    for (const auto &c : crops) {
        capture_crop_t r{};
        EXPECT_EQ(hal_capture_crop_window(c.sw, c.sh, c.w, c.h, &r), c.ok) << c.w;
        if (!c.ok) continue;
        EXPECT_EQ(r.x, c.x);
        EXPECT_EQ(r.y, c.y);
        EXPECT_EQ(r.width, c.w);
        EXPECT_EQ(r.height, c.h);
    }
    testing::internal::CaptureStdout();
    // The second argument, 4, is the one refused, and the message has to name it.
    EXPECT_EQ(hal_capture_set_osd(1, 4, 0, 0, 16, 16, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("out of range(4)"), std::string::npos);
}

}  // namespace
