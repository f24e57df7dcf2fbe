// The record manager: the recording status word and the writer hand-over.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

int init_recoding();
// 1 once init_recoding has set up the manager's record (its status word).
int record_manager_exists();
uint32_t record_manager_status();
// Written by the record manager's thread only; everyone else reads.
void record_manager_set_status(uint32_t status);
void reset_system_mode();
int record_manager_ready();
int record_manager_event_start();
int record_manager_event_stop(int stop_now);
int record_manager_change_mode(int mode);
int record_manager_close();
