// The card's FAT32 boot sectors: the first 64 KiB of its partition, kept
// beside the card (/mnt/SD0.boot, a sparse file of the card's size that
// reads zeros after them). The area formatter writes them; another system's
// FAT driver changes the FS information sector; the board's own writes to
// the card leave them as they are.
//
// The area formatter's boot sector: 512-byte sectors, 32 reserved, two FATs
// sized from the capacity, the FS information sector at 1 (backups at 6 and
// 7), the volume label at 71 and "VEXATOPZ" at 82 (where FAT32 keeps its
// file-system type). Its FS information sector has the standard fields and
// signatures, and copies of the free-cluster count (488) and the next-free
// hint (492) at 4 and 8 with "AXeV" at 12 and "AXEV" at 16; the copies match
// the standard fields until another system writes to the card.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ffat_card {

inline constexpr size_t kBootBytes = 65536;
inline constexpr const char *kFormatterLabel = "VEXATOPZ";
inline constexpr uint32_t kReservedSectors = 32;

// The boot sectors the area formatter writes for a partition of
// `card_bytes` with clusters of `sectors_per_cluster` 512-byte sectors.
std::vector<uint8_t> formatter_boot(uint64_t card_bytes, int sectors_per_cluster, const std::string &volume_label);

// Writes `boot` (up to 64 KiB; the rest of the first 64 KiB reads zeros)
// at the start of `path`, which then has `card_bytes` bytes; false with the
// reason.
bool write_boot(const std::string &path, const std::vector<uint8_t> &boot, uint64_t card_bytes, std::string *why);
// The first 64 KiB of `path` (a shorter file reads zeros after its end).
bool read_boot(const std::string &path, std::vector<uint8_t> *boot, std::string *why);
// The same from an open file (read from its start).
bool read_boot_fd(int fd, std::vector<uint8_t> *boot, size_t *got, std::string *why);

// What the boot sectors say.
struct BootInfo {
    bool signature = false;  // 55 AA at 510
    uint32_t bytes_per_sector = 0, sectors_per_cluster = 0, reserved = 0, fats = 0, root_entries = 0;
    uint64_t total_sectors = 0, fat_sectors = 0;
    uint32_t root_cluster = 0, fsinfo_sector = 0, backup_sector = 0;
    bool fat32 = false;       // the FAT's size is in the FAT32 field
    uint64_t clusters = 0;    // data clusters (0 when the sizes do not add up)
    std::string volume_label;  // bytes 71..81, trailing blanks cut
    std::string fs_label;      // bytes 82..89, trailing blanks cut
    // The FS information sector, when the geometry lets it be read.
    bool fsinfo_read = false;
    bool fsinfo_standard = false;  // its three standard signatures
    uint32_t free_clusters = 0, next_free = 0;
    uint32_t free_copy = 0, next_copy = 0;  // the formatter's copies (4, 8)
    bool formatter_signatures = false;      // "AXeV" at 12, "AXEV" at 16
    // The copies and signatures are as the area formatter left them.
    bool fsinfo_match() const {
        return fsinfo_read && formatter_signatures && free_copy == free_clusters && next_copy == next_free;
    }
};
BootInfo read_info(const std::vector<uint8_t> &boot);

// Another system's FAT driver allocated `clusters`: the free-cluster count
// goes down by them (an unknown count, 0xFFFFFFFF, stays unknown) and the
// next-free hint moves past them; the formatter's copies stay. False when
// the boot sectors have no FS information sector to change.
bool foreign_allocation(std::vector<uint8_t> *boot, uint32_t clusters, std::string *why);

}  // namespace ffat_card
