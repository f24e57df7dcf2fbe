// The board's card driver: the hidden misc device ".ffat_card" that answers
// the area file system's requests (FfatAreaTable and the notices) which
// programs issue on a descriptor of the card's mount point and devio carries
// here, and the `card` verbs of `vboard ctl`. A service of the board daemon.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "board_layout.h"
#include "board_services.h"

namespace ffat_card {

struct DriverOptions {
    std::string card_root = vboard::kCardMount;  // the card as the daemon sees it
    std::string proc_dir;                // the board's /proc files; "" keeps no /proc/mounts
    // Switches the card's mount read-only or back; false with the reason.
    std::function<bool(bool readonly, std::string *why)> remount;
};

// One driver per board (its device is a single node).
std::unique_ptr<board::Service> make_driver(DriverOptions opt);

}  // namespace ffat_card
