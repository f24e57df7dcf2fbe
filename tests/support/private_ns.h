// Namespaces for tests that use the recorder's System V queue (key 4753)
// or need a read-only card: each test program gets queues of its own, so
// parallel tests never meet and nothing is left in the host's queues.
#pragma once

#include <functional>
#include <string>

namespace fixture {

// Moves this process into a new IPC namespace (once; call before any
// thread starts). Throws when that is not possible.
void private_ipc();

// Runs `body` in a child process that sees `dir` mounted read-only (a
// private mount namespace); gives the child's exit status (body's return
// value, or 100+ when the set-up failed).
int with_readonly_mount(const std::string &dir, const std::function<int()> &body);

// Runs `body` in a child process with a mount namespace of its own (every
// mount private to it) after `setup` has made its mounts there; gives the
// child's exit status as with_readonly_mount does.
int with_private_mounts(const std::function<bool()> &setup, const std::function<int()> &body);

// Runs `body` in a child process with a network namespace of its own (only
// its loopback device at first, nothing of the host's reachable); gives the
// child's exit status as with_readonly_mount does.
int with_private_network(const std::function<int()> &body);

}  // namespace fixture
