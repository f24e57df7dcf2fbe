#include "encoder/encoder.video.h"

#include <atomic>
#include <cstdio>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.msgq.h"

namespace {

const int kBitrate[kEncoderResolutions][kEncoderQualities] = {
    {8192, 10240, 12288}, {4096, 5120, 9216}, {512, 1024, 4096}, {512, 1024, 1024},
    {512, 1024, 1024},    {512, 1024, 2048},  {512, 1024, 2048},
};

encoder_channel_t g_channels[kEncoderChannels];

// Resolution and quality from settings or the board, bounded: a miss gives
// the 720p picture at the best quality instead of an unset size.
int bounded_resolution(int index) {
    if (index >= 0 && index < kEncoderResolutions) return index;
    printf("[%s:%d] resolution index %d out of range, using 1\n", __FILE__, __LINE__, index);
    return 1;
}
int bounded_quality(int quality) {
    if (quality >= 0 && quality < kEncoderQualities) return quality;
    printf("[%s:%d] quality %d out of range, using 2\n", __FILE__, __LINE__, quality);
    return 2;
}

void quant_defaults(encoder_channel_t &c) {
    c.init_quant = c.min_quant = c.resolution == 0 ? 24 : c.resolution == 1 ? 10 : 20;
    c.max_quant = 50;
}

}  // namespace

int encoder_get_resolution(int index, int pal, int *width, int *height) {
    static const int sizes[kEncoderResolutions][2][2] = {
        {{1920, 1080}, {1920, 1080}}, {{1280, 720}, {1280, 720}}, {{720, 480}, {720, 576}},
        {{720, 240}, {720, 288}},     {{360, 360}, {360, 288}},   {{800, 480}, {800, 480}},
        {{640, 480}, {640, 480}},
    };
    if (index < 0 || index >= kEncoderResolutions) return 0;
    int p = pal == 1 ? 1 : 0;
    *width = sizes[index][p][0];
    *height = sizes[index][p][1];
    return 1;
}

int encoder_get_bitrate(int resolution, int quality) {
    return kBitrate[bounded_resolution(resolution)][bounded_quality(quality)];
}

void encoder_fill_channel_table() {
    const config_t *cfg = config_get();
    const device_config_t *dev = device_config();
    for (int i = 0; i < 2; ++i) {
        encoder_channel_t &c = g_channels[i];
        const camera_record_t &cam = cfg->Camera[i];
        c.fps = cam.Record.nFPS;
        c.resolution = bounded_resolution(cam.Record.nResol);
        c.pal = cfg->System.bPAL;
        c.substream = cfg->RecMan.bSubStream;
        c.bitrate = encoder_get_bitrate(c.resolution, cam.Record.nQuality);
        int choice = i == 0 ? cfg->nFrontFps : cfg->nRearFps;
        if (cfg->bHalfRateAt15 == 1 && choice == 15) c.bitrate >>= 1;
        encoder_get_resolution(c.resolution, c.pal, &c.src_width, &c.src_height);
        c.dst_width = c.src_width;
        c.dst_height = c.src_height;
        quant_defaults(c);
    }
    for (int i = 2; i < 4; ++i) {
        encoder_channel_t &c = g_channels[i];
        const camera_record_t &cam = cfg->Camera[i];
        const device_camera_t &board = i == 2 ? dev->front : dev->rear;
        c.fps = cam.Record.nFPS;
        c.resolution = bounded_resolution(cam.Record.nResol);
        c.pal = cfg->System.bPAL;
        c.substream = 0;
        c.bitrate = 1024;
        c.src_width = c.dst_width = board.subWidth;
        c.src_height = c.dst_height = board.subHeight;
        quant_defaults(c);
    }
}

const encoder_channel_t *encoder_channel_table() { return g_channels; }

int encoder_data_init() {
    MODULE_NOT_BUILT("encoder and data queue");
    return 1;
}

void encoder_video_close() {
    MODULE_NOT_BUILT("encoder close");
}

void EncoderVideoStop(int camera) {
    (void)camera;
    MODULE_NOT_BUILT("encoder stop");
}

void encoder_set_mode_param(int driving) {
    (void)driving;
    MODULE_NOT_BUILT("encoder parameters");
}
