// The host side of the board daemon: `vboard up`, `down`, `ctl`, and `run`
// through a daemon that is up.
#pragma once

#include <string>
#include <vector>

#include "board_layout.h"
#include "sandbox.h"

namespace vboard {

int board_up(const Board &board, const BuildTree &build);
// `vboard boot`: the daemon up (when it is not), then the board's start-up
// (boot.h); prints "boot N". Fails while a start-up runs.
int board_boot(const Board &board, const BuildTree &build);
int board_down(const Board &board);
int board_ctl(const Board &board, const std::vector<std::string> &args);
// The command's status, or -1 when no daemon is up for the board.
int run_on_daemon(const Board &board, const SandboxOptions &opt);

}  // namespace vboard
