// The encoder bench program: its stream configuration table and the
// capture, display and image-processor set-up (called from the main thread
// during the start-up only, no locking). The recorder's encoder interface,
// capture records, display requests and sleep helper are linked in from the
// recorder (recorder/hal, recorder/common).
#pragma once

#include <cstdint>

// One record of the stream configuration table, one per encoder stream:
// with a channel count of n, records 0..n-1 are the cameras' main streams,
// n..2n-1 their sub streams.
struct stream_size_t {
    uint16_t w, h;
};
struct stream_config_t {
    int inputType;
    int frameRate;
    int resolution;  // 0 full HD, other values HD
    int isPal;
    int subStream;  // 1: the channel's sub stream is encoded
    int bitRate;
    int channel;
    stream_size_t src, dest;
    int gop_count;
    int snapshot;
    int init_quant, min_quant, max_quant;
};
inline constexpr int kStreamRecords = 8;

// Fills the table with the defaults for `channels` cameras (1 or 2); the
// records past the sub streams are zero.
void stream_table_defaults(stream_config_t table[kStreamRecords], int channels);
// Quantiser limits of a main stream by its resolution (0: 24, 24, 50; 1, 2
// and 6: 20, 20, 50; others none).
void stream_quantisers(stream_config_t *r);
// The configuration record that sizes capture device k (0..3): the main
// stream k for the encoding devices, the sub stream of channel k - 2 for the
// display devices 2 and 3 (with two channels the record of the same number).
int capture_config_record(int device, int channels);

// ---- capture and display set-up ------------------------------------------------------

// Opens /dev/video<id> (a failure ends the program, status 1), sends the
// centred crop of the output size out of the source size, closes it. 0.
int hal_capture_set_camera_frame(int id, int src_w, int src_h, int out_w, int out_h);
// Keeps a copy of the table and the count; the first call sets up the four
// devices (0, 2, 1, 3), the LCD size, the composite output and the LCD's
// vertical sync off. 0.
int hal_capture_init(int channels, const stream_config_t table[kStreamRecords]);
// Starts streaming device k at the size of its configuration record. 0.
int hal_capture_start(int k);
// The LCD size the set-up read from the framebuffer (printed).
void hal_capture_get_lcd_size(int *width, int *height);
// Capture debug messages of the four devices. 0.
int hal_capture_set_debug(int value);
// The composite output's size for the video system (PAL: 576 lines).
int hal_display_set_cvbs_size(int isPal);
int hal_display_set_lcd_size(int width, int height);
// Full screen on the LCD: the front camera, its window the LCD less its
// bottom 50 lines (the picture-in-picture window at half of that).
int hal_display_set_layout(int lcd_w, int lcd_h);

// The image processor: registers 6 and 7 for the video system of record 0.
void isp_setup(const stream_config_t table[kStreamRecords]);
// A register write: 1 while the device is open (a failed request printed),
// -1 without a request when it is closed.
int isp_write(unsigned reg, uint32_t value);
