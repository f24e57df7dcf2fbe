// Alarm sounds of the lane warning.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

int alarm_start();
int alarm_sound_quit();
