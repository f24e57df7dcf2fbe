// Board sysfs attributes with behaviour: a file that a driver answers, not
// a plain file. Each is a socket at the attribute's path that the preload
// turns an open into (devio_proto.h kOpenStream): a read gets what the
// attribute's owner answers now, a write hands it what was written. One
// thread serves every attribute, each connection to its end in the order
// the opens came, so a read that follows a write sees what the write did
// (a shell's "echo 2 > ATTR" is done before the next open of ATTR).
//
// The front sensor's "write" attribute (2-0024) and the rear chip's "check"
// (2-0060) are the ones here. The front sensor's "write":
// after "2" a read gives "1" (the sensor answered), else "0";
// `vboard ctl DIR fault front-sensor N` makes the next N reads give "0".
#pragma once

#include <memory>
#include <string>

#include "board_services.h"

namespace vboard {

// The front sensor's attributes under `sys_root` ("/sys" in the daemon).
std::unique_ptr<board::Service> make_front_sensor(const std::string &sys_root);
// The rear chip's 2-0060/check: a read gives the camera's presence, a write
// arms the chip's plug-in check.
std::unique_ptr<board::Service> make_rear_chip(const std::string &sys_root);

}  // namespace vboard
