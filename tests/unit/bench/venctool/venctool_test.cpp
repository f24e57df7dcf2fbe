// The bench program's own rules: its stream table, which record sizes each
// capture device, and what of a record goes on the wire.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "venctool.h"
#include "video_loop.h"

namespace {

TEST(StreamTable, DefaultsForOneAndTwoCameras) {
    struct Want {
        int channels, record, fps, bitrate, w, h, gop, quant[3];
    };
    const Want want[] = {
        {1, 0, 30, 10240, 1920, 1080, 30, {24, 24, 50}}, {1, 1, 30, 1024, 800, 480, 0, {0, 0, 0}},
        {1, 2, 0, 0, 0, 0, 0, {0, 0, 0}},                {2, 0, 30, 10240, 1920, 1080, 30, {24, 24, 50}},
        {2, 1, 30, 10240, 1920, 1080, 30, {24, 24, 50}}, {2, 2, 30, 1024, 800, 480, 0, {0, 0, 0}},
        {2, 3, 30, 1024, 800, 480, 0, {0, 0, 0}},        {2, 4, 0, 0, 0, 0, 0, {0, 0, 0}},
    };
    for (const Want &w : want) {
        SCOPED_TRACE(std::to_string(w.channels) + " cameras, record " + std::to_string(w.record));
        stream_config_t t[kStreamRecords];
        memset(t, 0x5a, sizeof t);
        stream_table_defaults(t, w.channels);
        const stream_config_t &r = t[w.record];
        EXPECT_EQ(r.frameRate, w.fps);
        EXPECT_EQ(r.bitRate, w.bitrate);
        EXPECT_EQ(r.src.w, w.w);
        EXPECT_EQ(r.src.h, w.h);
        EXPECT_EQ(r.dest.w, w.w);
        EXPECT_EQ(r.dest.h, w.h);
        EXPECT_EQ(r.gop_count, w.gop);
        EXPECT_EQ(r.init_quant, w.quant[0]);
        EXPECT_EQ(r.min_quant, w.quant[1]);
        EXPECT_EQ(r.max_quant, w.quant[2]);
        EXPECT_EQ(r.subStream, 0);
        EXPECT_EQ(r.isPal, 0);
        EXPECT_EQ(r.inputType, 0);
        EXPECT_EQ(r.channel, 0);
    }
}

TEST(StreamTable, QuantisersFollowTheResolution) {
    const int want[][4] = {{0, 24, 24, 50}, {1, 20, 20, 50}, {2, 20, 20, 50}, {6, 20, 20, 50}, {3, 0, 0, 0}, {7, 0, 0, 0}};
    for (const auto &w : want) {
        stream_config_t r{};
        r.resolution = w[0];
        stream_quantisers(&r);
        EXPECT_EQ(r.init_quant, w[1]) << "resolution " << w[0];
        EXPECT_EQ(r.min_quant, w[2]) << "resolution " << w[0];
        EXPECT_EQ(r.max_quant, w[3]) << "resolution " << w[0];
    }
}

TEST(StreamTable, DisplayDevicesTakeTheirChannelsSubStream) {
    // device -> record, for one and for two cameras: with two, each device
    // its own record; with one, device 2 the front sub stream (record 1)
    const int one[] = {0, 1, 1, 2}, two[] = {0, 1, 2, 3};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(capture_config_record(k, 1), one[k]) << "device " << k;
        EXPECT_EQ(capture_config_record(k, 2), two[k]) << "device " << k;
    }
}

// A record as the ring holds it: header, payload, room for the padding.
std::vector<uint8_t> record(uint32_t v_length, uint32_t a_length, int channel) {
    std::vector<uint8_t> r(KC_FSH_SIZE + 512 + 1);  // +1: a header at an odd address
    kc_fsh_t h{};
    h.startcode = KC_FSH_STARTCODE;
    h.v_ch_id_l = uint32_t(channel);
    h.v_length = v_length;
    h.a_length = a_length;
    memcpy(r.data() + 1, &h, sizeof h);
    return r;
}

TEST(VideoLoop, SendsThePayloadOfVideoRecordsThatHoldIt) {
    struct Case {
        uint32_t v_length, a_length, size;
        int channel, want;
    } cases[] = {
        {100, 0, 72 + 104, 1, 100},  // video: its payload behind the header
        {0, 4096, 72 + 4096, 0, 0},  // audio: not sent
        {105, 0, 72 + 104, 0, -1},   // names more than the record holds: skipped
        {0x7FFFF, 0, 72 + 512, 0, -1},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = record(c.v_length, c.a_length, c.channel);
        const auto *rec = reinterpret_cast<const kc_fsh_t *>(r.data() + 1);
        int channel = -1;
        const uint8_t *payload = nullptr;
        EXPECT_EQ(video_record(rec, c.size, &channel, &payload), c.want) << "v_length " << c.v_length;
        if (c.want > 0) {
            EXPECT_EQ(channel, c.channel);
            EXPECT_EQ(payload, r.data() + 1 + KC_FSH_SIZE);
        }
    }
}

}  // namespace
