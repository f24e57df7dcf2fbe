// The capture devices /dev/video0 to /dev/video3.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

int hal_capture_init(int count);
int hal_capture_start(int device);
void hal_capture_stop_all();
int hal_capture_restart_request();
