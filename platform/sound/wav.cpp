/*
 * Builds and reads WAV data by hand, with header numbers put together byte by byte so that the
 * host's order does not matter. WavWriter lays down the 44-byte header of wav_header and patches
 * its two sizes after each append. read_wav loads a whole file and walks its chunks in whatever
 * layout they come, while wav_seconds relies on the fixed 44-byte layout.
 */
#include "wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace sound {

namespace {

// Low byte first: 22050 (0x5622) becomes 22 56 00 00.
void put32(std::string &s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string &s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
// The cast keeps a top byte of 128 or more from being shifted into the sign of an int.
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool read_all(int fd, std::vector<uint8_t> *out) {
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        out->insert(out->end(), buf, buf + n);
        if (out->size() > (256u << 20)) return false;
    }
}

}  // namespace

std::string wav_header(unsigned rate, unsigned channels, uint32_t data_bytes) {
    std::string h = "RIFF";
    // The RIFF size leaves out its own tag and size field, 8 of the 44 bytes: 100 data bytes give
    // 136.
    put32(h, 36 + data_bytes);
    h += "WAVEfmt ";
    put32(h, 16);
    put16(h, 1);
    put16(h, static_cast<uint16_t>(channels));
    put32(h, rate);
    put32(h, rate * channels * 2);
    put16(h, static_cast<uint16_t>(channels * 2));
    put16(h, 16);
    h += "data";
    put32(h, data_bytes);
    return h;
}

WavWriter::WavWriter(int fd, unsigned rate, unsigned channels) : fd_(fd) {
    std::string h = wav_header(rate, channels, 0);
    if (pwrite(fd_, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) fd_ = -1;
}

WavWriter::~WavWriter() {
    if (fd_ >= 0) close(fd_);
}

void WavWriter::append(const void *frames, size_t bytes) {
    if (fd_ < 0 || !bytes) return;
    // Samples go in before the sizes, so a player killed in between leaves a header that covers
    // only complete data. After 4096 bytes the next block lands at 4140.
    if (pwrite(fd_, frames, bytes, 44 + off_t(bytes_)) != static_cast<ssize_t>(bytes)) return;
    bytes_ += static_cast<uint32_t>(bytes);
    std::string riff, data;
    put32(riff, 36 + bytes_);
    put32(data, bytes_);
    if (pwrite(fd_, riff.data(), 4, 4) != 4 || pwrite(fd_, data.data(), 4, 40) != 4) return;
}

bool read_wav(int fd, WavData *out, std::string *why) {
    std::vector<uint8_t> b;
    if (!read_all(fd, &b)) {
        *why = "cannot read the file (or it is larger than 256 MiB)";
        return false;
    }
    if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) != 0 || memcmp(b.data() + 8, "WAVE", 4) != 0) {
        *why = "not a WAV file (no RIFF/WAVE header)";
        return false;
    }
    bool have_fmt = false;
    for (size_t p = 12; p + 8 <= b.size();) {
        uint32_t len = get32(&b[p + 4]);
        size_t body = p + 8;
        size_t avail = b.size() - body;
        if (memcmp(&b[p], "fmt ", 4) == 0) {
            if (len < 16 || avail < 16) break;
            out->format = get16(&b[body]);
            out->channels = get16(&b[body + 2]);
            out->rate = get32(&b[body + 4]);
            out->bits = get16(&b[body + 14]);
            have_fmt = true;
        } else if (memcmp(&b[p], "data", 4) == 0) {
            if (!have_fmt) break;
            if (out->format != 1 || out->bits != 16) {
                *why = "the samples are not 16-bit PCM";
                return false;
            }
            // A data size larger than the file is cut to what is there, and an odd last byte is
            // dropped: 7 bytes give 3 samples.
            size_t n = len < avail ? len : avail;
            out->samples.resize(n / 2);
            memcpy(out->samples.data(), &b[body], out->samples.size() * 2);
            return true;
        }
        if (len > avail) break;
        // Chunks start on even offsets: one of 5 bytes with its body at 20 is followed by the next
        // at 26.
        p = body + len + (len & 1);
    }
    *why = have_fmt ? "no data chunk" : "no fmt chunk before the data";
    return false;
}

double wav_seconds(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint8_t h[44];
    ssize_t n = pread(fd, h, sizeof h, 0);
    close(fd);
    if (n != 44) return 0;
    unsigned rate = get32(h + 24), block = get16(h + 32);
    // 88200 data bytes in blocks of 2 at 22050 Hz give 2 seconds; a zero rate or block gives 0
    // instead of a division by zero.
    return rate && block ? double(get32(h + 40)) / block / rate : 0;
}

}  // namespace sound
