// The board's NAND as files of the board folder's dev/: the four partition
// images (ndda1 to ndda4, bound at their device names) and the boot loader,
// kernel and mtd areas that the board daemon's NAND device writes.
#pragma once

#include <string>

namespace nand {

inline constexpr long long kPartitionBytes = 128ll << 20;  // ndda1 to ndda4
inline constexpr long long kKernelAreaBytes = 64ll << 20;
inline constexpr long long kMtdAreaBytes = 64ll << 20;
inline constexpr long long kBootAreaBytes = 1ll << 20;
inline constexpr int kPartitions = 4;
// The ECC fault word (an int32) in the board's run folder: the next N
// 4096-byte partition reads by a board program come back with one bit
// flipped (the preload does it).
inline constexpr const char *kEccFaultFile = "nand-ecc";

// `vboard create`: the partition images (sparse) and the kernel area.
void lay_out(const std::string &dev_dir);

}  // namespace nand
