// The board's NAND and the SD/MMC boot areas as the flashing tool reaches
// them: the NAND driver's device "ndda" (boot loader, kernel pages, mtd
// blocks) and the hidden boot-area devices ".mmcblk0_boot" and
// ".mmcblk1_boot" to which devio hands the boot-page request made on
// /dev/mmcblk0 or /dev/mmcblk1. Each area is a file in the board folder's
// dev/ that anyone can compare with the images. Like real flash, a block is
// written once after the erase that precedes it, pages must be aligned and
// inside their area, and bad blocks answer -EIO. A service of the board
// daemon, with the `nand` verbs.
#pragma once

#include <memory>
#include <string>

#include "board_services.h"
#include "nand_layout.h"

namespace nand {

struct Options {
    std::string dev_dir;    // the board folder's dev/ as the daemon sees it
    std::string run_dir;    // the board's run folder: nand.log and the ECC word
    std::string node_dir;   // the board's /dev, for the SD/MMC nodes; "" makes none
};

std::unique_ptr<board::Service> make_service(Options opt);

}  // namespace nand
