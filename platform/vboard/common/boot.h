// Booting the virtual board, its reboots and its power.
//
// The board folder's run/ holds, across every boot:
//   boot.log     one line "N BOARD-TIME CAUSE" per boot (N from 1; the board
//                clock as YYYY-MM-DDTHH:MM:SS; CAUSE "boot" for `vboard boot`,
//                "reboot" for /sbin/reboot, or the cause a peer gave)
//   console.log  what the start-up's programs print, each boot after a line
//                "--- boot N (CAUSE) ---"; a power-off adds "--- power off ---"
//   power        "on" while the board has power, "off" once it was cut or
//                the board went down
//
// Who does what:
// - `vboard boot DIR` brings the daemon up if needed and asks it to boot
//   (fails while a start-up runs);
// - /sbin/reboot on the board asks the daemon for a reboot;
// - a peer of the daemon (the micom) calls board_reboot or board_power_off;
// - a reboot ends the daemon with kExitReboot after it wrote the cause to
//   run/boot.next; the board's supervisor (outside the sandbox) starts a
//   fresh daemon (new IPC namespace, empty /tmp and /dev, no modules) which
//   boots with that cause. Card, NAND, board clock and the peers' state
//   (run/peers) stay.
// - every boot first sets the board clock from the RTC (run/rtc, "hwclock
//   -s") once one was written.
// - a power-off kills every program at once and unloads the modules; the
//   daemon stays and answers, run/power reads "off". The next `vboard boot`
//   is a power-on: the daemon answers kPowerOnAnswer and ends with
//   kExitPowerOn, the supervisor starts a fresh daemon without a boot cause
//   (the micom powers on) and `vboard boot` asks that one to boot. A reboot
//   while the power is off is ignored; both are ignored while `vboard down`
//   runs.
#pragma once

#include <string>
#include <vector>

#include "board_layout.h"

namespace vboard {

inline constexpr int kExitReboot = 75;
inline constexpr int kExitPowerOn = 77;
inline constexpr const char *kPowerOnAnswer = "power-on";
inline constexpr const char *kBootLog = "boot.log";
inline constexpr const char *kConsoleLog = "console.log";
inline constexpr const char *kPowerFile = "power";
inline constexpr const char *kNextBootFile = "boot.next";
// Left by `vboard down`: the supervisor starts no daemon after this one.
inline constexpr const char *kDownFile = "down.asked";

// The board's start-up: what runs at every boot, and where. The one place
// that says it: ./bin/camui in /nand1/roadlens, or ./bin/updui there when
// the card (`card`, the board's /mnt/SD0) holds the update marker
// RLX700_UPDATE.bin and no NODELETE.cfg (a set kept after its update is not
// flashed again).
struct Startup {
    std::string cwd;
    std::vector<std::string> argv;
};
Startup startup_command(const std::string &card = kCardMount);

// How the programs stop: as the system's reboot does (SIGTERM, then SIGKILL
// after 3 s), or at once, as a reset or a power cut does.
enum class Stop { Orderly, Reset };

// The daemon's side, for its peers: both return at once; the daemon ends
// shortly after. A second request, or one during `vboard down`, is ignored.
void board_reboot(const std::string &cause, Stop how);
void board_power_off();

}  // namespace vboard
