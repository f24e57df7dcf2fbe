// Audio capture from the microphone into the stream ring.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

void audio_input_setup();
