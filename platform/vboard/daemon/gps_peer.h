// The board's GPS receiver: a pty the daemon opens when the board comes up,
// its slave at /dev/ttyTCC1 (real termios), fed at the line rate of the
// receiver's speed (9600 baud: 960 characters a second) with the sentences
// of its mode, and the board's GPS report attribute it watches. A service
// of the board daemon; its verbs are `vboard ctl DIR gps ...`.
#pragma once

#include <memory>
#include <string>

#include "board_services.h"

namespace vgps {

struct PeerOptions {
    std::string dev_dir = "/dev";  // where the port's node is made
    std::string node = "ttyTCC1";
    // The report driver's attribute the recorder writes ("0" fix, "1" lost).
    std::string report_attr = "/sys/devices/platform/report/gps";
};

std::unique_ptr<board::Service> make_peer(PeerOptions opt = {});

}  // namespace vgps
