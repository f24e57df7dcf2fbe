// The video text overlay burned into the front camera's pictures.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

int overlay_start();
