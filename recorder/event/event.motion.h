// Motion detection while parked.
// (Not built yet: the detection thread; what the event manager and the
// event writer need of it is here: the motion event object and its resets.)
#pragma once

#include <cstdint>

#include "event/event.manager.h"

void motion_set_sensitivity(int level);
// The detection state and its event object, once; null when it exists.
event_obj_t *motion_create();
// The motion event object (it always exists).
event_obj_t *motion_object();
int motion_exists();
// No motion period; the event object's times cleared.
void motion_reset();
// The detection rounds after an event reset pass without a trigger.
void motion_skip_after_reset();
// Ends the running motion period at the next round (a clock jump).
void motion_clear_start(long time);
// Starts the motion detection thread (the encoder's start-up).
void motion_thread_start();
