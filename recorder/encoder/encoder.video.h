// Encoder control: the resolution and bit-rate tables, the channel table
// built from the configuration and the board, start-up, stop and the
// driving and parking parameters of the encoder module.
// Threads: start-up and restarts on the main thread; mode parameters on the
// main thread and the record manager's; the tables from any thread.
#pragma once

#include <cstdint>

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

int encoder_data_init();
void encoder_video_close();
// Stops the capture channels of one camera (0 front, 1 rear).
void EncoderVideoStop(int camera);
void encoder_set_mode_param(int driving);
