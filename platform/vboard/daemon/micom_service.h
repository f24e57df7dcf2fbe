// The micom simulator, a service of the board daemon: /dev/ttyTCC2 and
// /dev/ttyTCC3 are ptys whose slaves it holds open (so their settings stay
// what the program set), DIR/run/micom.log a line per packet and event,
// DIR/run/micom-flash.bin the program flash, DIR/run/micom.state what the
// car and the micom's settings are (both outlive the daemon's restarts),
// and the `micom` verbs of `vboard ctl`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "board_services.h"

namespace micom {

struct Options {
    std::string run_dir;           // the board's run folder
    std::string dev_dir = "/dev";  // where ttyTCC2 and ttyTCC3 appear
    std::string sys_dir = "/sys";  // the board's sysfs (vexa-gpio/m3watchdog)
    // The micom cuts the board's power: every board program ends at once and
    // the modules are unloaded (the daemon stays).
    std::function<void()> power_off;
    // The micom restarts the board, which boots again with this cause
    // ("micom-reset", "watchdog-reset").
    std::function<void(const std::string &cause)> reset;
};

std::unique_ptr<board::Service> make_service(Options opt);

// The board (re)gets its power: DIR/run/power "on", the watchdog off and its
// attribute 0, "event power-on" in micom.log.
void power_on();

}  // namespace micom
