// G-sensor events.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

void gsensor_set_level(int level);
void gsensor_set_park_level(int level);
