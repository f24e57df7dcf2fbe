// The normal writer: the continuous driving recording, one file a minute in
// NORMAL. Every file starts at a front key picture, a file is split after
// 60 s at the end of a second, a jump of the capture clock starts a new
// file, and when an event file takes over the normal file is cut back to
// where the event file's pre-event part begins.
//
// Threads: open and close on the record manager's thread, write on the
// normal pump; all three under the writer's mutex. The cut time is set by
// the event pump without a lock.
#pragma once

#include <cstdint>

#include "shared/kc_stream.h"

// Creates the writer (once; later calls do nothing).
void write_avi_init();

// Opens a new file set; 1, or 0 when a file is already open.
int write_avi_open();
// Closes the open file and settles it; 1 when a file was closed.
int write_avi_close();
// One record of the normal reader: `h` is the pump's copy of its header
// (camera number already renumbered), `record` the record in the ring
// (payload 72 bytes in). 1 when the record was used.
int write_avi_write(const kc_fsh_t *h, const kc_fsh_t *record);

// The event writer's first front picture (ms): the normal file that is
// closed for the event ends before it.
void write_avi_mark_event_start(int64_t t_ms);

// 1 while a file is open (the record manager's restart check).
int write_avi_is_open();
