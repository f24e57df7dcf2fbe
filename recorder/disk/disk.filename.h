// Names of new recordings by kind and time, and the settling of closed
// recordings: too short ones are deleted, the others get their finished name
// ('-' between date and time becomes '_') and join their area's list.
//
// Threads: called by the writer threads and the record manager's thread;
// every list change is made under the disk manager's list lock.
#pragma once

#include <ctime>

inline constexpr int DISK_NAME_SIZE = 128;

// Each makes "<folder>/<YYYYMMDD-hhmmss>_<kind><channels>.avi" in `buf` (128
// bytes) and sends the kind's notice to the user interface; 1, or 0 when no
// folder could be had (nothing written, no notice). The event, manual and
// parking names carry `key_time`, the capture second of the first key
// picture waiting for the event writer (the start of the pre-event part);
// 0 takes the current time.
int disk_make_normal_name(char *buf);
int disk_make_event_name(char *buf, time_t key_time = 0);
int disk_make_manual_name(char *buf, time_t key_time = 0);
int disk_make_park_name(char *buf, time_t key_time = 0);

// Settling of a closed recording; `remove` drops a normal file whatever
// its size. The normal variant reports the end of the file to the user
// interface.
void rl_file_created_normal(const char *path, int remove);
void rl_file_created_event(const char *path);
void rl_file_created_manual(const char *path);
void rl_file_created_motion(const char *path);

// One message through the recorder's queue.
int disk_send_msg(long mtype, int id, int param);
