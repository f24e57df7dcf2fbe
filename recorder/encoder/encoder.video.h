// Encoder control: the resolution and bit-rate tables, the channel table
// built from the configuration and the board, start-up, stop and the
// driving and parking parameters of the encoder module.
// Threads: start-up and restarts on the main thread; mode parameters on the
// main thread and the record manager's; the tables from any thread.
#pragma once

#include <cstdint>

#include "shared/enc_records.h"

inline constexpr int kEncoderResolutions = 7;  // indexes 0..6
inline constexpr int kEncoderQualities = 3;    // 0..2

// Picture size of a resolution index for the video standard (pal 1); 1, or
// 0 for an index without a size (the size is left as it was).
int encoder_get_resolution(int index, int pal, int *width, int *height);
// Bit rate handed to the encoder for a resolution and quality; an index out
// of the table logs and counts as resolution 1, quality 2.
int encoder_get_bitrate(int resolution, int quality);

// One entry of the channel table: 0 front, 1 rear, 2 front sub-stream,
// 3 rear sub-stream.
struct encoder_channel_t {
    int fps;
    int resolution;
    int pal;
    int substream;
    int bitrate;
    int src_width, src_height, dst_width, dst_height;
    int init_quant, min_quant, max_quant;
};
inline constexpr int kEncoderChannels = 4;

// Fills all four entries from the configuration and the board, whatever the
// camera count.
void encoder_fill_channel_table();
const encoder_channel_t *encoder_channel_table();

// The encoder's start-up: channel table, V_ENC_INIT, start, audio push
// size, capture set-up and start of the cameras' devices, the display's
// live set-up. Returns the /dev/vpu_enc descriptor.
int encoder_video_init();
// encoder_video_init, then the data queue with the board's network value;
// a data queue that cannot start ends the process (code 0). 1.
int encoder_data_init();
// Stops the channels of every camera, closes the capture devices and
// stops the encoder. 1.
int encoder_video_close();
// Stops the capture channels of one camera (0: 0 and 2, 1: 1 and 3); only
// the first call after the start does anything (it clears the running flag).
void EncoderVideoStop(int camera);
// Re-parameterises the running encoder: 1 driving, 0 parking. Takes 2 s.
void encoder_set_mode_param(int driving);
// The change record encoder_set_mode_param sends for a mode.
encoder_change_param encoder_mode_param(int driving);
// 1 once the video runs (the overlay waits for it), 0 after the first stop.
int encoder_video_running();
// 1 while capture device 0 (the front camera's encoding) streams.
int encoder_front_capture_running();
// The front camera's state: 1 from the start (the writers report a problem
// when it is 0).
int encoder_front_camera_ok();
