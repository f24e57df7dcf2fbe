// Motion detection while parked.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

void motion_set_sensitivity(int level);
