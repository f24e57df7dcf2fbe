/*
 * Reads little-endian numbers, chunk ids and byte blocks from a stdio stream and moves its
 * position. The wider numbers are put together from pb_get_byte, so one cut off by the end of the
 * stream comes back with zeros in its missing bytes.
 */
#include "playback/playback.util.h"

#include <sys/stat.h>

#include <cstdint>
#include <limits>

int pb_get_byte(FILE *f) {
    int c = fgetc(f);
    return c == EOF ? 0 : c;
}

uint16_t pb_get_le16(FILE *f) {
    // The low byte gets a statement of its own, because C++ leaves open which of two calls in one
    // expression runs first.
    uint16_t lo = uint16_t(pb_get_byte(f));
    return uint16_t(lo | pb_get_byte(f) << 8);
}

uint32_t pb_get_le32(FILE *f) {
    uint32_t lo = pb_get_le16(f);
    return lo | uint32_t(pb_get_le16(f)) << 16;
}

bool pb_get_fourcc(FILE *f, char id[5]) {
    id[4] = 0;
    return fread(id, 1, 4, f) == 4;
}

int pb_skip(FILE *f, uint64_t n) {
    if (n == 0) return 0;
    if (n > uint64_t(std::numeric_limits<off_t>::max())) n = uint64_t(std::numeric_limits<off_t>::max());
    int64_t at = ftello(f);
    if (at < 0) return -1;
    // Far past the end is as good as the end.
    if (n > uint64_t(std::numeric_limits<off_t>::max() - at)) n = uint64_t(std::numeric_limits<off_t>::max() - at);
    if (fseeko(f, off_t(n), SEEK_CUR) == 0) return 0;
    fseeko(f, 0, SEEK_END);  // a position the file system refuses: the end will do
    return -1;
}

int pb_seek(FILE *f, int64_t pos) { return pos >= 0 && fseeko(f, off_t(pos), SEEK_SET) == 0 ? 0 : -1; }

int64_t pb_tell(FILE *f) { return ftello(f); }

size_t pb_read(FILE *f, void *buf, size_t n) { return fread(buf, 1, n, f); }

int64_t pb_file_size(FILE *f) {
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0) return -1;
    return int64_t(st.st_size);
}
