// Audio devices: the playback and capture streams on the board's ALSA device.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

int hal_audio_output_open();
