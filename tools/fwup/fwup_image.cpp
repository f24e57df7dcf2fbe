// The three update image layouts and what their CRC (crc32_fw) covers. All
// fields are little-endian; a check only reads, and a file too short for
// what its header claims never passes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fwup.h"
#include "fwup_print.h"
#include "shared/crc32_fw.h"
#include "shared/read_at.h"

namespace {

constexpr size_t kCheckBuffer = 4194304;
constexpr size_t kRomHeader = 32, kMtdHeader = 64, kFaiFirst = 640;
constexpr off_t kFaiRecord1Data = 0x280;

uint8_t *check_buffer() {
    static std::unique_ptr<uint8_t[]> buf(new uint8_t[kCheckBuffer]);
    return buf.get();
}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Feeds the CRC with the bytes [from, to) of the file through the buffer.
bool feed(int fd, off_t from, off_t to, uint32_t *crc) {
    uint8_t *buf = check_buffer();
    for (off_t at = from; at < to;) {
        size_t n = static_cast<size_t>(std::min<off_t>(to - at, static_cast<off_t>(kCheckBuffer)));
        if (!read_exact_at(fd, buf, n, at)) return false;
        *crc = crc32_fw(*crc, buf, n);
        at += static_cast<off_t>(n);
    }
    return true;
}

off_t file_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Every check ends with the file at its start, as the writers expect.
fwup_image_status done(int fd, fwup_image_status s) {
    lseek(fd, 0, SEEK_SET);
    return s;
}

// The first n bytes of an image of at least n bytes; *size its length.
fwup_image_status read_head(int fd, uint8_t *h, size_t n, off_t *size) {
    *size = file_size(fd);
    if (*size < 0) return FWUP_IMAGE_READ_ERROR;
    if (*size < static_cast<off_t>(n)) return FWUP_IMAGE_SHORT;
    return read_exact_at(fd, h, n, 0) ? FWUP_IMAGE_GOOD : FWUP_IMAGE_READ_ERROR;
}

}  // namespace

fwup_image_status fwup_check_rom(int fd, fwup_image_info *info) {
    uint8_t h[kRomHeader];
    off_t size;
    if (fwup_image_status s = read_head(fd, h, sizeof h, &size)) return done(fd, s);
    info->stored_crc = le32(h + 24);
    info->length = le32(h + 28);
    if (info->length < 28 || info->length > static_cast<uint64_t>(size)) return done(fd, FWUP_IMAGE_BAD_LENGTH);
    // Bytes 0 to 15, the CRC field as zeros, then from 28 to the last whole
    // word of the length: bytes 16 to 23 and a tail of length mod 4 are out.
    static const uint8_t zero[4] = {};
    uint32_t crc = crc32_fw(0, h, 16);
    crc = crc32_fw(crc, zero, 4);
    if (!feed(fd, 28, static_cast<off_t>(info->length & ~3u), &crc)) return done(fd, FWUP_IMAGE_READ_ERROR);
    info->computed_crc = crc;
    return done(fd, crc == info->stored_crc ? FWUP_IMAGE_GOOD : FWUP_IMAGE_BAD_CRC);
}

fwup_image_status fwup_check_mtd(int fd, fwup_image_info *info) {
    uint8_t h[kMtdHeader];
    off_t size;
    if (fwup_image_status s = read_head(fd, h, sizeof h, &size)) return done(fd, s);
    info->stored_crc = le32(h + 12);
    info->length = le32(h + 56);
    printf(" File CRC : %08X, FileSize:%08X\n", info->stored_crc, info->length);
    if (info->length == 0 || info->length > static_cast<uint64_t>(size) - kMtdHeader) return done(fd, FWUP_IMAGE_BAD_LENGTH);
    memset(h + 12, 0, 4);
    uint32_t crc = crc32_fw(0, h, sizeof h);
    if (!feed(fd, kMtdHeader, static_cast<off_t>(kMtdHeader + info->length), &crc)) return done(fd, FWUP_IMAGE_READ_ERROR);
    info->computed_crc = crc;
    printf(" Reading CRC : 0x%08X, Calc CRC:0x%08X\n", info->stored_crc, crc);
    return done(fd, crc == info->stored_crc ? FWUP_IMAGE_GOOD : FWUP_IMAGE_BAD_CRC);
}

fwup_image_status fwup_check_fai(int fd, fwup_image_info *info) {
    uint8_t h[kFaiFirst];
    off_t size;
    if (fwup_image_status s = read_head(fd, h, sizeof h, &size)) return done(fd, s);
    info->stored_crc = le32(h + 0x0C);
    info->records = h[0x58] | h[0x59] << 8;
    uint32_t size0 = le32(h + 0x68), size1 = le32(h + 0x278);
    printf("[%s:%d] partition num : %d \n", FWUP_HERE, info->records);
    printf(">>>>> app[%s:%d] Part 1 - File CRC : %08X, FileSize:%08X\n", FWUP_HERE, info->stored_crc, size0);
    printf(">>>>> app[%s:%d] Part 2 - File CRC : %08X, FileSize:%08X\n", FWUP_HERE, info->stored_crc, size1);
    memset(h + 0x0C, 0, 4);
    uint32_t crc = crc32_fw(0, h, sizeof h);
    // Records 2 to N follow record 1's data, each a 16-byte head (only the
    // low 32 bits of its size count) and its data; all of it must be there.
    off_t end = kFaiRecord1Data + size1;
    if (end > size) return done(fd, FWUP_IMAGE_BAD_LENGTH);
    info->sizes.assign(1, size1);
    for (int r = 2; r <= info->records; ++r) {
        uint8_t head[16];
        if (end + 16 > size || !read_exact_at(fd, head, sizeof head, end)) return done(fd, FWUP_IMAGE_BAD_LENGTH);
        uint32_t n = le32(head + 8);
        printf(">>>>> app[%s:%d] Part %d - File CRC : %08X, FileSize:%08X\n", FWUP_HERE, r + 1, info->stored_crc, n);
        info->sizes.push_back(n);
        end += 16 + static_cast<off_t>(n);
        if (end > size) return done(fd, FWUP_IMAGE_BAD_LENGTH);
    }
    if (!feed(fd, kFaiFirst, end, &crc)) return done(fd, FWUP_IMAGE_READ_ERROR);
    info->computed_crc = crc;
    info->length = static_cast<uint32_t>(end);
    printf(">>>>> app[%s:%d] Reading CRC : 0x%08X, Calc CRC:0x%08X\n", FWUP_HERE, info->stored_crc, crc);
    return done(fd, crc == info->stored_crc ? FWUP_IMAGE_GOOD : FWUP_IMAGE_BAD_CRC);
}
