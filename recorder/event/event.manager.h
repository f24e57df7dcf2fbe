// The event manager: event objects, merging and the mode check.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

int init_event_manager();
void event_reset();
int event_manual_key();
void checkSystemMode(int from_mode, int stop_now);
