// Switching the card of a running board read-only or back. The board's
// programs, the daemon included, have no capability to remount anything.
// The board's supervisor (`vboard up`'s process outside the sandbox, whose
// user owns the sandbox's user namespace) joins the sandbox's user and mount
// namespaces and remounts the card's bind mount; the daemon asks it over a
// socket pair only the daemon holds, with two fixed requests.
#pragma once

#include <sys/types.h>

#include <string>

namespace vboard {

// Remounts kCardMount in the namespaces of `sandbox_pid` read-only or
// read-write, keeping its other mount flags. Runs in a child process (joining
// a user namespace needs a single thread). 0, or an errno value (EBUSY: a
// file on the card is open for writing).
int remount_card(pid_t sandbox_pid, bool readonly);

// The supervisor's side: answers one request that is waiting on `fd`;
// false once the daemon's end is gone.
bool serve_card_request(int fd, pid_t sandbox_pid);

// The daemon's side: one request over `fd`, answered within 10 s; false with
// the reason.
bool ask_card_remount(int fd, bool readonly, std::string *why);

}  // namespace vboard
