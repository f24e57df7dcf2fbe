// The record manager: turns the recording commands (mtype 600) into files.
// It owns the recording status word, the data-queue readers of the writers,
// opens and closes the normal and the event file through the writers'
// operations, waits for the end of an event's post-event part, and reports
// the recording state to the user interface. Three pump threads move
// records from the data queue into the writers (t_recording_normal,
// t_recording_event) or into the network copy (t_recording_net).
//
// Threads: t_record_manager alone changes the status word, except that the
// event pump clears the flushing bit and the command loop's
// reset_system_mode sets the mode; every other module reads it without a
// lock.
#pragma once

#include <cstdint>

#include "shared/kc_stream.h"

// Status word bits.
enum : uint32_t {
    RECORD_STATUS_NORMAL = 0x00000001,    // a normal file is open (normal recording on)
    RECORD_STATUS_EVENT = 0x00000002,     // an event file is being written
    RECORD_STATUS_FLUSHING = 0x00000010,  // the event's post-event records are still being written
    RECORD_STATUS_MODES = 0x30000000,     // SYSTEM_MODE_NORMAL | SYSTEM_MODE_PARKING
};

// The writers' operations as the manager calls them.
struct record_writer_ops {
    int (*open)();
    int (*close)();
    int (*write)(const kc_fsh_t *h, const kc_fsh_t *record);
    int (*start)(uint32_t kinds);  // event writer only
    int64_t (*ended_ms)();         // event writer only: end of a file cut short
};

// Start-up: the record, the writers and the four threads. 1, or 0 when a
// thread cannot be started.
int init_recoding();
// Ends the four threads (tests; the process itself never stops them).
void record_manager_stop();

int record_manager_exists();
uint32_t record_manager_status();             // the whole word
uint32_t record_manager_activity();           // without the mode bits
int record_manager_recording();               // the word as a signed number above 0
uint32_t record_manager_mode();               // 0x30000000 masked
int record_manager_event_recording();         // RECORD_STATUS_EVENT set
int record_manager_event_flushing();          // RECORD_STATUS_FLUSHING set
// Written by the record manager's thread (tests set it directly).
void record_manager_set_status(uint32_t status);

// Reader ids of the writers; -1 when none.
int record_manager_normal_reader();
int record_manager_event_reader();

// Sets the mode from ACC before a recording start: driving with normal
// recording, or parking.
void reset_system_mode();

// Senders to mtype 600; each returns 1.
int record_manager_ready();
int record_manager_event_start();
int record_manager_event_stop(int stop_now);
int record_manager_change_mode(int mode);
int record_manager_close();
// Audio capture on (flag not 0) or off; gives the flag.
int record_manager_voice(int flag);

// The network value of the board description, as the pumps use it.
int record_manager_network();
