// The GPS receiver.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

void gps_start();
void gps_request_reopen();
