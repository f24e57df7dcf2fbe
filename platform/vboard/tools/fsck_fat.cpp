// fsck.fat: the virtual board's stand-in for the card's file-system check
// (/nand1/roadlens/bin/fsck.fat DEVICE). It reads the boot sectors of
// DEVICE (the card's partition or the whole card; any file that holds a
// FAT32 file system from its start) and prints what it finds: the geometry,
// the labels, the FS information sector and the area formatter's copies of
// its fields. It changes nothing.
//
// Exit status: 0 when the boot sectors describe a FAT32 file system, 1 when
// they do not (each fault on a line of its own), 2 when DEVICE cannot be read.
#include <cstdio>
#include <string>
#include <vector>

#include "fat_boot.h"

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: fsck.fat DEVICE\n");
        return 2;
    }
    const std::string dev = argv[1];
    std::vector<uint8_t> boot;
    std::string why;
    printf("fsck.fat (virtual board)\n");
    if (!ffat_card::read_boot(dev, &boot, &why)) {
        printf("%s\n", why.c_str());
        return 2;
    }
    const ffat_card::BootInfo b = ffat_card::read_info(boot);
    std::vector<std::string> faults;
    if (!b.signature) faults.push_back("no boot sector signature (55 AA at byte 510)");
    const uint32_t bps = b.bytes_per_sector, spc = b.sectors_per_cluster;
    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)
        faults.push_back(std::to_string(bps) + " bytes per sector (512, 1024, 2048 or 4096)");
    if (spc == 0 || (spc & (spc - 1))) faults.push_back(std::to_string(spc) + " sectors per cluster (a power of two)");
    if (b.reserved == 0 || b.fats == 0) faults.push_back("no reserved sectors or no FAT");
    if (!b.fat32) faults.push_back("not FAT32 (the FAT's size is in the 16-bit field)");
    if (b.clusters == 0) faults.push_back("no data clusters: the sizes do not add up");

    printf("%s: %u bytes per sector, %u sectors per cluster (%llu-byte clusters), %u reserved sectors, %u FATs of %llu "
           "sectors\n",
           dev.c_str(), bps, spc, static_cast<unsigned long long>(bps) * spc, b.reserved, b.fats,
           static_cast<unsigned long long>(b.fat_sectors));
    printf("%s: %llu sectors, %llu data clusters (%llu bytes)%s\n", dev.c_str(),
           static_cast<unsigned long long>(b.total_sectors), static_cast<unsigned long long>(b.clusters),
           static_cast<unsigned long long>(b.clusters * bps * spc), b.clusters > 65524 ? ", FAT32 by its clusters" : "");
    printf("%s: volume label \"%s\", file system label \"%s\"\n", dev.c_str(), b.volume_label.c_str(),
           b.fs_label.c_str());
    if (b.fat32) {
        if (!b.fsinfo_read) {
            faults.push_back("FS information sector " + std::to_string(b.fsinfo_sector) + " cannot be read");
        } else {
            if (!b.fsinfo_standard) faults.push_back("FS information sector without its signatures");
            printf("%s: FS information sector %u: %u free clusters, next free %u\n", dev.c_str(), b.fsinfo_sector,
                   b.free_clusters, b.next_free);
            printf("%s: the formatter's copies: %u free clusters, next free %u, signatures %s: %s\n", dev.c_str(),
                   b.free_copy, b.next_copy, b.formatter_signatures ? "AXeV AXEV" : "absent",
                   b.fsinfo_match() ? "match" : "differ");
        }
    }
    for (const auto &f : faults) printf("%s: %s\n", dev.c_str(), f.c_str());
    printf("%s: %s\n", dev.c_str(), faults.empty() ? "boot sectors OK" : "boot sectors damaged");
    return faults.empty() ? 0 : 1;
}
