// Switching the card of a running board read-only or back, unmounting and
// mounting it. The board's programs, the daemon included, have no
// capability to mount anything. The board's supervisor (`vboard up`'s
// process outside the sandbox, whose user owns the sandbox's user namespace)
// joins the sandbox's user and mount namespaces and changes the card's bind
// mount; the daemon asks it over a socket pair only the daemon holds, with a
// few fixed requests.
#pragma once

#include <sys/types.h>

#include <string>

namespace vboard {

// What can be done to the card's mount.
enum class CardMountOp {
    ReadOnly,    // remount read-only; with files open for writing, a fresh read-only
                 // mount takes the place of the one those files keep
    ReadWrite,   // remount read-write
    Mount,       // bind the card's files (kCardFiles) at kCardMount (EEXIST: mounted already)
    Unmount,     // EBUSY: the card is in use; EINVAL: not mounted
    UnmountLazy  // detach it; programs that use it keep it until they let go
};

// Does `op` to kCardMount in the namespaces of `sandbox_pid`, keeping the
// mount's other flags on a remount. Runs in a child process (joining a user
// namespace needs a single thread). 0, or an errno value.
int change_card_mount(pid_t sandbox_pid, CardMountOp op);

// The supervisor's side: answers one request that is waiting on `fd`;
// false once the daemon's end is gone.
bool serve_card_request(int fd, pid_t sandbox_pid);

// The daemon's side: one request over `fd`, answered within 10 s; false with
// the reason.
bool ask_card_mount(int fd, CardMountOp op, std::string *why);

}  // namespace vboard
