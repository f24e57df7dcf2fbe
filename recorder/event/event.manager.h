// The event manager: decides when an event recording starts and ends. The
// G-sensor, the motion detection and the record key raise events; the
// manager keeps the one event being recorded (its kinds, start and end),
// merges or replaces overlapping ones, asks the record manager to start
// (601) and stop (602) the event file, and carries out the switch between
// driving and parking (checkSystemMode).
//
// Threads: t_event_manager (mtype 300, polled every 25 ms) writes the
// state; the command loop's thread resets it (event_reset, checkSystemMode);
// the record manager, the writers and the motion detection read it without
// a lock through event_current_kinds and event_current_end.
#pragma once

#include <atomic>
#include <cstdint>

// Event kinds, a bit mask.
enum : uint32_t { EVENT_KIND_GSENSOR = 1, EVENT_KIND_MOTION = 2, EVENT_KIND_MANUAL = 4 };

inline constexpr int32_t kEventObjectId = 65535;

// One event source's request; times are wall-clock seconds, 0 = none, end 1
// = ended by the manager. Each field is one word written by one thread at a
// time and read by others.
struct event_obj_t {
    std::atomic<int32_t> id{kEventObjectId};
    std::atomic<int32_t> kind{0};
    std::atomic<int32_t> start_t{0};
    std::atomic<int32_t> end_t{0};
};

// Start-up: the manager's state, the G-sensor thread, the motion state, the
// GPS, then t_event_manager. 1, or 0 when the thread cannot be started.
int init_event_manager();
// Ends t_event_manager and frees the state (tests).
void event_manager_stop();

// The record key (command 2026): dropped during an event recording or
// flush that is not a motion event, else sent to the manager.
int event_manual_key();
// The mode switch away from `from_mode` (SYSTEM_MODE_PARKING or
// SYSTEM_MODE_NORMAL); the running event ends, at once with stop_now.
void checkSystemMode(int from_mode, int stop_now);

// The merging rules on the manager's state, at `now` for event_stop.
int event_start(event_obj_t *obj);
int event_stop(event_obj_t *obj);
// Clears the whole event state and the sources' trigger states.
void event_reset();

// The kinds being recorded (0: none, or no manager).
uint32_t event_current_kinds();
// End second of the event being recorded (0: none, or no manager).
int32_t event_current_end();

// The manager's own record of the record key (tests).
event_obj_t *event_manual_object();
