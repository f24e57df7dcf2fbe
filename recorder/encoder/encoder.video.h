// Encoder control: channel parameters, start and stop, the data queue.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

int encoder_data_init();
void encoder_video_close();
void encoder_set_mode_param(int driving);
void encoder_refill_channels();
