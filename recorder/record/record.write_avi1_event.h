// The event writer: one file per event (G-sensor impact in EVENT, motion
// while parked in PARK, the record key in MANUAL), starting at the event
// reader's pre-event point and ending at the event's end or after 35.5 s
// of front pictures. Its first front picture tells the normal writer where
// the normal file must end.
//
// Threads: open and close on the record manager's thread, write on the
// event pump; all three under the writer's mutex.
#pragma once

#include <cstdint>

#include "shared/kc_stream.h"

// File kinds of the open file (0: none).
enum { EVENT_FILE_EVENT = 1, EVENT_FILE_PARKING = 2, EVENT_FILE_MANUAL = 4 };

void write_avi_event_init();

// Opens a file for the current event; 1, or 0 when one is already open.
int write_avi_event_open();
// Closes the file, settles it and sends the kind's end notice; 1 when a
// file was open.
int write_avi_event_close();
// One record of the event reader; 1 when it was used.
int write_avi_event_write(const kc_fsh_t *h, const kc_fsh_t *record);
// The record manager's start hook: takes the event kinds, does nothing.
int write_avi_event_start(uint32_t kinds);

// Capture time (ms) of the last front picture of a file the writer ended at
// its length limit while the event goes on; 0 when the file is still open or
// the event has been closed.
int64_t write_avi_event_ended_ms();
// Kind of the open file, 0 when none (tests and the restart check).
int write_avi_event_kind();
