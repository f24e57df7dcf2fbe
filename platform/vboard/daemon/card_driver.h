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
#include "card_mount.h"

namespace ffat_card {

struct DriverOptions {
    std::string card_root = vboard::kCardMount;   // the card as the daemon sees it
    std::string card_files = vboard::kCardFiles;  // its files, mounted or not
    std::string card_boot = vboard::kCardBoot;    // what its devices read
    std::string proc_dir;  // the board's /proc files; "" keeps no /proc/mounts
    std::string run_dir;   // the board's run folder (the slot's file); "" keeps the card in
    std::string dev_dir;   // the board's /dev, for the card's devices; "" makes none
    // Changes the card's mount (remounts, mounts, unmounts); false with the reason.
    std::function<bool(vboard::CardMountOp op, std::string *why)> change_mount;
    // The card went in or out of its slot: the board's hardware report.
    std::function<void()> card_report;
};

// One driver per board (its device is a single node).
std::unique_ptr<board::Service> make_driver(DriverOptions opt);

// The board's mount and umount programs ask the daemon, which asks the
// driver: {"mount", DEVICE, MOUNT_POINT} or {"umount", "-l"|"", TARGET}.
// The answer is {exit status, text for standard error}.
std::vector<std::string> mount_request(const std::vector<std::string> &request);

}  // namespace ffat_card
