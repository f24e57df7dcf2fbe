// The board's sandbox: bubblewrap with a user namespace of its own and every
// capability dropped (a bench board keeps CAP_NET_ADMIN and CAP_NET_RAW of
// it), private IPC, PID and network namespaces, the board folder bound at
// the board's paths and the host's system read-only. Board programs
// (which write /proc/sys, set the clock, reboot) only ever run in here.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "board_layout.h"

namespace vboard {

struct SandboxOptions {
    std::vector<std::string> command;       // program and arguments
    std::vector<std::string> extra_env;     // NAME=VALUE added to the board's environment
    std::string workdir = kWorkDir;         // directory the command starts in
};

// The bubblewrap command line for one command on a board.
std::vector<std::string> sandbox_argv(const Board &board, const BuildTree &build, const SandboxOptions &opt,
                                      int info_fd = -1);

// The sandbox's first process (in the board's namespaces) as bubblewrap
// reports it on its --info-fd; 0 when it did not.
pid_t read_sandbox_pid(int info_fd);

// Replaces the calling (forked) process with bubblewrap; never returns.
[[noreturn]] void exec_bwrap(std::vector<std::string> argv);

// The environment every board program starts with.
std::vector<std::string> board_environment(const SandboxOptions &opt);

// Runs the command in a fresh sandbox and returns its exit status the way a
// shell reports it (code, or 128 + signal). SIGINT, SIGTERM, SIGHUP and
// SIGQUIT sent to the caller are passed on to the command.
int run_sandboxed(const Board &board, const BuildTree &build, const SandboxOptions &opt);

}  // namespace vboard
