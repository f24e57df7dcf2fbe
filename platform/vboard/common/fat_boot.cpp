/*
 * Builds, stores, loads and interprets the boot sectors at the start of a FAT volume.
 * formatter_boot works out the geometry and write_boot puts the sectors in a file; read_boot loads
 * them again for read_info to decode. foreign_allocation edits a loaded copy in memory only, so
 * its caller has to store the result. The FS information sector holds the free count and the
 * next-cluster hint twice, in the standard fields and in the formatter's own, and read_info
 * reports both pairs so that they can be compared.
 */
#include "fat_boot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ffat_card {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kFats = 2;
constexpr uint32_t kRootCluster = 2;
constexpr uint32_t kFsInfoSector = 1, kBackupSector = 6;
constexpr uint32_t kLeadSignature = 0x41615252, kStructSignature = 0x61417272, kTrailSignature = 0xAA550000;
constexpr const char kCopySignature1[] = "AXeV", kCopySignature2[] = "AXEV";

// Numbers on a FAT volume are little-endian and may lie at odd offsets, such as 11, so they are
// written and read byte by byte.
void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}
uint32_t get16(const uint8_t *p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }
uint32_t get32(const uint8_t *p) { return get16(p) | get16(p + 2) << 16; }

// Bytes outside printable ASCII become dots, and the spaces that pad a label at its end are
// dropped.
std::string text_at(const uint8_t *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '.';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Where the FS information sector lies in the boot sectors; false when the
// geometry does not allow reading it.
bool fsinfo_offset(const std::vector<uint8_t> &boot, size_t *off, uint32_t *bps) {
    if (boot.size() < kSector) return false;
    *bps = get16(&boot[11]);
    uint32_t n = get16(&boot[48]);
    if (*bps != 512 && *bps != 1024 && *bps != 2048 && *bps != 4096) return false;
    // Sector numbers 0 and 0xFFFF mean there is no such sector. The whole sector has to lie in the
    // buffer: sector 1 with 512-byte sectors needs (1 + 1) * 512 = 1024 bytes. The sum is done in
    // 64 bits so that it cannot wrap.
    if (n == 0 || n == 0xFFFF || (static_cast<uint64_t>(n) + 1) * *bps > boot.size()) return false;
    *off = static_cast<size_t>(n) * *bps;
    return true;
}

}  // namespace

// Returns kBootBytes bytes holding the boot sector, the FS information sector and a backup of
// both; whatever is not set stays zero. Cards too small for any data get a cluster count of 0
// instead of a wrapped subtraction.
std::vector<uint8_t> formatter_boot(uint64_t card_bytes, int sectors_per_cluster, const std::string &volume_label) {
    std::vector<uint8_t> b(kBootBytes, 0);
    const uint64_t sectors64 = card_bytes / kSector;
    // The total field has 32 bits, so a larger card is described as having 0xFFFFFFFF sectors.
    const uint32_t total = sectors64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sectors64);
    const uint32_t spc = static_cast<uint32_t>(sectors_per_cluster);
    // FAT size as FAT32 sizes it: every data cluster has a 4-byte entry.
    const uint64_t room = total > kReservedSectors ? total - kReservedSectors : 0;
    // One FAT sector holds 128 entries. With 64 sectors per cluster it covers 8192 data sectors,
    // and `per` is 8193 to allow for the FATs' own space. A room of 1000000 sectors gives 123 FAT
    // sectors, leaving 999754 for data, which is 15621 clusters; the 15744 entries are enough for
    // them.
    const uint64_t per = (256ull * spc + kFats) / 2;
    const uint32_t fat = static_cast<uint32_t>((room + per - 1) / per);
    const uint64_t data = room > static_cast<uint64_t>(fat) * kFats ? room - static_cast<uint64_t>(fat) * kFats : 0;
    const uint32_t clusters = spc ? static_cast<uint32_t>(data / spc) : 0;

    uint8_t *s = b.data();
    s[0] = 0xEB, s[1] = 0x58, s[2] = 0x90;
    memcpy(s + 3, "MKFSFFAT", 8);
    put16(s + 11, kSector);
    s[13] = static_cast<uint8_t>(spc);
    put16(s + 14, kReservedSectors);
    s[16] = kFats;
    s[21] = 0xF8;             // fixed disk
    put16(s + 24, 63);        // sectors per track
    put16(s + 26, 255);       // heads
    put32(s + 32, total);
    put32(s + 36, fat);
    put32(s + 44, kRootCluster);
    put16(s + 48, kFsInfoSector);
    put16(s + 50, kBackupSector);
    s[64] = 0x80;
    s[66] = 0x29;
    // The serial follows from the sector and cluster counts alone, so formatting the same size in
    // the same way gives the same serial.
    put32(s + 67, static_cast<uint32_t>(total * 2654435761u) ^ clusters);  // volume serial
    // The label field is 11 bytes wide: longer labels are cut, shorter ones keep the spaces set
    // below.
    std::string label = volume_label.empty() ? "NO NAME" : volume_label.substr(0, 11);
    memset(s + 71, ' ', 11);
    memcpy(s + 71, label.data(), label.size());
    memcpy(s + 82, kFormatterLabel, 8);
    s[510] = 0x55, s[511] = 0xAA;

    uint8_t *i = s + kFsInfoSector * kSector;
    // This count is stored both at offset 4 and at 488, so the two agree on a fresh card.
    const uint32_t free = clusters ? clusters - 1 : 0;  // the root folder has one
    put32(i, kLeadSignature);
    put32(i + 4, free);
    put32(i + 8, kRootCluster);
    memcpy(i + 12, kCopySignature1, 4);
    memcpy(i + 16, kCopySignature2, 4);
    put32(i + 484, kStructSignature);
    put32(i + 488, free);
    put32(i + 492, kRootCluster);
    put32(i + 508, kTrailSignature);
    // the backups of both
    memcpy(s + kBackupSector * kSector, s, 2 * kSector);
    return b;
}

bool write_boot(const std::string &path, const std::vector<uint8_t> &boot, uint64_t card_bytes, std::string *why) {
    // Input of another length is cut or filled with zeros, so exactly kBootBytes are written.
    std::vector<uint8_t> b(boot.begin(), boot.begin() + static_cast<long>(std::min(boot.size(), kBootBytes)));
    b.resize(kBootBytes, 0);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < b.size()) {
        ssize_t w = pwrite(fd, b.data() + done, b.size() - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    // Growing the file this way adds a hole that reads as zeros and takes no disk space. The size
    // never drops below the boot sectors, even for a card size of 0.
    bool ok = done == b.size() && ftruncate(fd, static_cast<off_t>(std::max<uint64_t>(card_bytes, kBootBytes))) == 0;
    if (!ok) *why = path + ": " + strerror(errno ? errno : EIO);
    // A close error counts only when nothing failed before, so the first reason is the one
    // reported.
    if (close(fd) != 0 && ok) {
        *why = path + ": " + strerror(errno);
        ok = false;
    }
    return ok;
}

// A file that ends early is no error: the missing bytes stay zero, and `got` tells how many were
// really read. pread leaves the descriptor's own position alone.
bool read_boot_fd(int fd, std::vector<uint8_t> *boot, size_t *got, std::string *why) {
    boot->assign(kBootBytes, 0);
    size_t done = 0;
    while (done < kBootBytes) {
        ssize_t r = pread(fd, boot->data() + done, kBootBytes - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            *why = strerror(errno);
            return false;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    if (got) *got = done;
    return true;
}

bool read_boot(const std::string &path, std::vector<uint8_t> *boot, std::string *why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    bool ok = read_boot_fd(fd, boot, nullptr, why);
    if (!ok) *why = path + ": " + *why;
    close(fd);
    return ok;
}

// Decodes without judging: a wrong signature is only recorded in the result, and a buffer shorter
// than one sector gives the default values.
BootInfo read_info(const std::vector<uint8_t> &boot) {
    BootInfo in;
    if (boot.size() < kSector) return in;
    const uint8_t *s = boot.data();
    in.signature = s[510] == 0x55 && s[511] == 0xAA;
    in.bytes_per_sector = get16(s + 11);
    in.sectors_per_cluster = s[13];
    in.reserved = get16(s + 14);
    in.fats = s[16];
    in.root_entries = get16(s + 17);
    // A 16-bit total of 0 means that the count is in the 32-bit field.
    in.total_sectors = get16(s + 19) ? get16(s + 19) : get32(s + 32);
    // A 16-bit FAT size of 0 marks FAT32 here. The choice also decides where the labels are, as
    // FAT32 has more fields ahead of them.
    in.fat32 = get16(s + 22) == 0;
    in.fat_sectors = in.fat32 ? get32(s + 36) : get16(s + 22);
    in.root_cluster = in.fat32 ? get32(s + 44) : 0;
    in.fsinfo_sector = in.fat32 ? get16(s + 48) : 0;
    in.backup_sector = in.fat32 ? get16(s + 50) : 0;
    if (in.fat32) {
        in.volume_label = text_at(s + 71, 11);
        in.fs_label = text_at(s + 82, 8);
    } else {
        in.volume_label = text_at(s + 43, 11);
        in.fs_label = text_at(s + 54, 8);
    }
    if (in.bytes_per_sector && in.sectors_per_cluster) {
        // Root folder entries take 32 bytes each, rounded up to whole sectors: 512 entries with
        // 512-byte sectors give (16384 + 511) / 512 = 32. With no entries, as on FAT32, this is 0.
        uint64_t root = (static_cast<uint64_t>(in.root_entries) * 32 + in.bytes_per_sector - 1) / in.bytes_per_sector;
        uint64_t meta = in.reserved + root + in.fat_sectors * in.fats;
        in.clusters = in.total_sectors > meta ? (in.total_sectors - meta) / in.sectors_per_cluster : 0;
    }
    size_t off;
    uint32_t bps;
    if (in.fat32 && fsinfo_offset(boot, &off, &bps)) {
        const uint8_t *i = s + off;
        in.fsinfo_read = true;
        in.fsinfo_standard =
            get32(i) == kLeadSignature && get32(i + 484) == kStructSignature && get32(i + 508) == kTrailSignature;
        in.free_clusters = get32(i + 488);
        in.next_free = get32(i + 492);
        in.free_copy = get32(i + 4);
        in.next_copy = get32(i + 8);
        in.formatter_signatures = memcmp(i + 12, kCopySignature1, 4) == 0 && memcmp(i + 16, kCopySignature2, 4) == 0;
    }
    return in;
}

// Makes the FS information look as if a driver that knows only the standard fields had given out
// `clusters` clusters. With 1000 free, hint 2 and 10 clusters, the standard fields become 990 and
// 12, while the formatter's copies at offsets 4 and 8 stay 1000 and 2. The backup sector is not
// updated either.
bool foreign_allocation(std::vector<uint8_t> *boot, uint32_t clusters, std::string *why) {
    size_t off;
    uint32_t bps;
    if (get16(&(*boot)[22]) != 0 || !fsinfo_offset(*boot, &off, &bps)) {
        *why = "the card's boot sectors have no FS information sector";
        return false;
    }
    uint8_t *i = boot->data() + off;
    uint32_t free = get32(i + 488), next = get32(i + 492);
    // An unknown count (all bits set) stays unknown, and a known one stops at 0 instead of
    // wrapping.
    if (free != 0xFFFFFFFFu) put32(i + 488, free > clusters ? free - clusters : 0);
    // the hint names the last cluster given out; unknown: the root folder's
    put32(i + 492, (next == 0xFFFFFFFFu || next < kRootCluster ? kRootCluster : next) + clusters);
    return true;
}

}  // namespace ffat_card
