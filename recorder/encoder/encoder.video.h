// Encoder control: channel parameters, start and stop, the data queue.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

int encoder_data_init();
void encoder_video_close();
// Stops the capture channels of one camera (0 front, 1 rear).
void EncoderVideoStop(int camera);
void encoder_set_mode_param(int driving);
void encoder_refill_channels();
