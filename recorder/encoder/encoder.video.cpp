/*
 * Turns the configuration and the board description into encoder settings and drives the encoder,
 * capture and display layers with them. The channel table is the shared state: start-up and a mode
 * change refill it first, and the change record and the live display then take values from it.
 * encoder_data_init runs the video start-up, gives the resulting descriptor to the data queue and
 * then raises the running flag, which EncoderVideoStop takes down. Indexes from the settings pass
 * through bounding helpers before they reach a table.
 */
#include "encoder/encoder.video.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/kca_time.h"
#include "common/sysutil.h"
#include "encoder/encoder.data_queue.h"
#include "event/event.motion.h"
#include "hal/hal.capture.h"
#include "hal/hal.display.h"
#include "hal/hal.encoder.h"
#include "system/system.config.h"
#include "system/system.device.h"

namespace {

// Rows are resolution indexes and columns are qualities 0 to 2, so resolution 1 at quality 1 gives
// 5120. Both indexes must be bounded first.
const int kBitrate[kEncoderResolutions][kEncoderQualities] = {
    {8192, 10240, 12288}, {4096, 5120, 9216}, {512, 1024, 4096}, {512, 1024, 1024},
    {512, 1024, 1024},    {512, 1024, 2048},  {512, 1024, 2048},
};

encoder_channel_t g_channels[kEncoderChannels];
std::atomic<int> g_video_running{0};
// Nothing in the recorder finds the front camera missing yet.
std::atomic<int> g_front_camera_ok{1};

constexpr int kAudioPushSize = 4096;  // 1 channel x 2 bytes x 2048 samples
constexpr int kPreEventSeconds = 5;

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

// A camera's bit rate: from the table, halved when half rates at 15 are on
// and the camera's frame-rate choice is 15.
int camera_bitrate(int camera, int resolution, int quality) {
    const config_t *cfg = config_get();
    int bitrate = encoder_get_bitrate(resolution, quality);
    // Camera 0 follows the front frame-rate choice and another index the rear one, not the nFPS of
    // the mode being built. When halving applies, 5120 becomes 2560.
    int choice = camera == 0 ? cfg->nFrontFps : cfg->nRearFps;
    if (cfg->bHalfRateAt15 == 1 && choice == 15) bitrate >>= 1;
    return bitrate;
}

void quant_defaults(encoder_channel_t &c) {
    // The resolution must be set before this call, since it picks the first two values: 24 for
    // index 0, 10 for index 1, 20 for the rest.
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
    // A pal value other than 1 counts as 0, which keeps the second index in range; index 2 gives
    // 720x480 for 0 and 720x576 for 1.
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
        // Bounded before use, because the size look-up below would leave the fields unset for a
        // bad index.
        c.resolution = bounded_resolution(cam.Record.nResol);
        c.pal = cfg->System.bPAL;
        c.substream = cfg->RecMan.bSubStream;
        c.bitrate = camera_bitrate(i, c.resolution, cam.Record.nQuality);
        encoder_get_resolution(c.resolution, c.pal, &c.src_width, &c.src_height);
        c.dst_width = c.src_width;
        c.dst_height = c.src_height;
        quant_defaults(c);
    }
    for (int i = 2; i < 4; ++i) {
        encoder_channel_t &c = g_channels[i];
        const camera_record_t &cam = cfg->Camera[i];
        // The sub-stream size comes from the board, not from the resolution index; the index still
        // decides the quant values.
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

// Reads the quant limits from the channel table, so the table must be filled first. A driving
// value other than 1 selects the parking rate, resolution and quality.
encoder_change_param encoder_mode_param(int driving) {
    const config_t *cfg = config_get();
    encoder_change_param p;
    memset(&p, 0, sizeof p);
    p.record_mode = 0;
    for (int i = 0; i < MAX_CAMERA_CHANNEL && i < 2; ++i) {
        const camera_record_t &cam = cfg->Camera[i];
        const int fps = driving == 1 ? cam.Record.nFPS : cam.Park.nFPS;
        p.enable[i] = 1;
        // One number serves as frame rate and GOP length, so a GOP spans about a second: 30 fps
        // gives a GOP of 30.
        p.fps[i] = p.gop[i] = static_cast<uint32_t>(fps);
        p.bitrate[i] = static_cast<uint32_t>(driving == 1 ? camera_bitrate(i, cam.Record.nResol, cam.Record.nQuality)
                                                           : camera_bitrate(i, cam.Park.nResol, cam.Park.nQuality));
        p.max_quant[i] = static_cast<uint32_t>(g_channels[i].max_quant);
        p.min_quant[i] = static_cast<uint32_t>(g_channels[i].min_quant);
    }
    return p;
}

namespace {

// The live picture on the display once the capture runs: rotation and sizes
// for the board's outputs, then the cameras on the LCD (channel table entry
// 2 holds the front sub-stream size, the LCD's).
void display_live_setup() {
    const encoder_channel_t &lcd = g_channels[2];
    hal_display_live_startup(device_config()->liveDisplay, config_get()->System.bPAL, lcd.src_width,
                             lcd.src_height, rear_camera_present() == 0 ? 1 : 0);
}

}  // namespace

int encoder_video_init() {
    const device_config_t *dev = device_config();
    const int count = MAX_CAMERA_CHANNEL;
    // The encoder is handed the channel table at initialisation, so the table has to be complete
    // before that call.
    encoder_fill_channel_table();
    int fd = hal_encoder_init(count, g_channels);
    hal_encoder_start();
    hal_encoder_audio_init(kAudioPushSize);

    hal_display_onoff(0);
    hal_capture_init(count);
    hal_capture_set_sensor_types(dev->front.sensorType, dev->rear.sensorType);
    if (count == 2) {
        // Devices 0 and 2 belong to the front camera, 1 and 3 to the rear, as EncoderVideoStop
        // pairs them. Device 3 is left out when the rear sensor type is 5.
        for (int device = 0; device < 4; ++device)
            if (device != 3 || dev->rear.sensorType != 5) hal_capture_start(device);
    } else {
        hal_capture_start(0);
        hal_capture_start(2);
    }
    motion_thread_start();
    display_live_setup();

    hal_capture_set_debug(0);
    hal_encoder_set_debug(0);
    system_cmd("cat /proc/clocks");
    return fd;
}

int encoder_data_init() {
    int fd = encoder_video_init();
    if (!data_queue_init(device_config()->network.enable, fd, kPreEventSeconds)) {
        printf("ERROR: Init data queue.\n");
        fflush(stdout);
        exit(0);
    }
    // Raised last, so encoder_video_running stays 0 until the video and the queue have both
    // started; encoder_video_init alone does not raise it.
    g_video_running = 1;
    return 1;
}

void EncoderVideoStop(int camera) {
    // The exchange tests and clears the flag in one step, so of two threads stopping at once just
    // one reaches the capture calls.
    if (g_video_running.exchange(0) == 0) return;
    hal_capture_stop(camera == 0 ? 0 : 1);
    hal_capture_stop(camera == 0 ? 2 : 3);
    printf("[%s:%d] EncoderVideoStop(ch:%d)\n", __func__, __LINE__, camera);
}

int encoder_video_close() {
    for (int camera = 0; camera < MAX_CAMERA_CHANNEL; ++camera) EncoderVideoStop(camera);
    hal_capture_close();
    hal_encoder_stop();
    g_video_running = 0;
    return 1;
}

void encoder_set_mode_param(int driving) {
    // Refilled before the record is built, because encoder_mode_param copies the quant limits from
    // the table.
    encoder_fill_channel_table();
    encoder_change_param p = encoder_mode_param(driving);
    // For 0 or 1 the display is off while the encoder clock is set and for a second after it.
    // Other values skip this and go straight to sending the parking parameters.
    if (driving == 0 || driving == 1) {
        hal_display_onoff(0);
        hal_encoder_set_clock(0);
        kca_msleep(1000);
        hal_display_onoff(1);
    }
    hal_encoder_set_param(&p);
    kca_msleep(1000);
}

int encoder_video_running() { return g_video_running.load(); }

int encoder_front_capture_running() { return hal_capture_get_state(0) == CAPTURE_STREAMING ? 1 : 0; }

int encoder_front_camera_ok() { return g_front_camera_ok.load(); }
