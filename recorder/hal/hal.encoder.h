// The encoder device /dev/vpu_enc and the VPU manager.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

int hal_encoder_start();
int hal_encoder_stop();
int hal_encoder_queue_reset();
