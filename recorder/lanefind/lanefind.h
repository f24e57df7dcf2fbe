// The lane departure warning.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

int lanefind_start();
