// Motion detection while parked.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

void motion_set_sensitivity(int level);
// Starts the motion detection thread (the encoder's start-up).
void motion_thread_start();
