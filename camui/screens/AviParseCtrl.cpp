/*
 * Takes timing, stream count and the bounds of the "movi" list from an AVI file, reading strictly
 * forwards. Every read ends in readByte, which counts the offset and enforces the limit, so one
 * failed byte ends the whole walk. Open must come before getMoviChunk; the values found stay
 * readable after close.
 */
#include "AviParseCtrl.h"

#include "core/CamLog.h"

namespace {

// Puts the first character in the lowest byte, matching readDword's little-endian order: "LIST"
// gives 0x5453494C.
constexpr uint32_t fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

}  // namespace

AviParseCtrl::AviParseCtrl(const std::string &p, const std::string &n) : name(n), path(p) {}

bool AviParseCtrl::Open() {
    file.open(path, std::ios::binary);
    if (!file.is_open()) {
        CAMLOG(name.c_str(), "open Failure");
        return false;
    }
    offset = 0;
    return true;
}

void AviParseCtrl::close() {
    if (file.is_open()) file.close();
}

bool AviParseCtrl::readByte(uint8_t *b) {
    if (offset >= kWalkLimit) return false;
    int c = file.get();
    if (c == std::char_traits<char>::eof()) return false;
    *b = uint8_t(c);
    ++offset;
    return true;
}

bool AviParseCtrl::readWord(uint16_t *w) {
    uint8_t lo, hi;
    if (!readByte(&lo) || !readByte(&hi)) return false;
    *w = uint16_t(lo | hi << 8);
    return true;
}

bool AviParseCtrl::readDword(uint32_t *d) {
    uint16_t lo, hi;
    if (!readWord(&lo) || !readWord(&hi)) return false;
    *d = uint32_t(lo) | uint32_t(hi) << 16;
    return true;
}

bool AviParseCtrl::skipBytes(int n) {
    uint8_t b;
    for (int i = 0; i < n; ++i)
        if (!readByte(&b)) return false;
    return true;
}

// Stops at whichever comes first, so after the main header a further call reads on from there
// towards the "movi" list.
bool AviParseCtrl::getMoviChunk() {
    if (!file.is_open()) return false;
    for (;;) {
        uint32_t id, size;
        if (!readDword(&id) || !readDword(&size)) return false;
        if (id == fourcc("LIST")) {
            int64_t typeAt = offset;
            uint32_t type;
            if (!readDword(&type)) return false;
            // Other lists, and a "movi" list of size 0, are entered: the walk goes on with the
            // words inside them.
            if (type == fourcc("movi") && size != 0) {
                moviStart = typeAt;
                // Chunks are padded to even length: start 100 and size 7 give 100 + 7 + 1 = 108.
                moviEnd = moviStart + int64_t(size) + (size & 1);
                return true;
            }
        } else if (id == fourcc("avih")) {
            uint32_t f[14];
            for (uint32_t &v : f)
                if (!readDword(&v)) return false;
            // us per frame, max bytes/s, padding, flags, total frames,
            // initial frames, streams, buffer size, width, height, 4 reserved
            microSecPerFrame = int(f[0]);
            streamCount = int(f[6]);
            // Multiplied in 64 bits, as 32 would wrap after about 4295 seconds; 900 frames of
            // 33333 us give 29, the fraction dropped.
            durationSeconds = int64_t(uint64_t(f[4]) * f[0] / 1000000);
            CAMLOG(name.c_str(), "WIDTH: %4d HEIGHT: %4d STREAMS: %d\n", int(f[8]), int(f[9]), streamCount);
            CAMLOG(name.c_str(), "msPerFrames: %d Seconds:%lld", microSecPerFrame, (long long)durationSeconds);
            return true;
        } else if (id == fourcc("strh")) {
            uint32_t type;
            // The type's 4 bytes and these 52 make up the 56-byte stream header.
            if (!readDword(&type) || !skipBytes(52)) return false;
            if (type == fourcc("vids"))
                lastStreamType = 0;
            else if (type == fourcc("auds"))
                lastStreamType = 1;
            else if (type == fourcc("dats") || type == fourcc("txts"))
                lastStreamType = 2;
            else {
                CAMLOG(name.c_str(), "unknown stream type %X\n", type);
                return false;
            }
        } else if (id == fourcc("strf")) {
            // Relies on the type left by the preceding "strh"; for other types nothing is skipped.
            if (lastStreamType == 0 && !skipBytes(40)) return false;
            if (lastStreamType == 1 && !skipBytes(18)) return false;
        }
    }
}
