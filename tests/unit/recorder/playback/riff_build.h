// Small RIFF/AVI pieces for hand-made test files: chunks, lists and the
// fixed records of an AVI header, as bytes.
#pragma once

#include <cstdint>
#include <string>

namespace riff {

inline std::string le32(uint32_t v) {
    std::string s(4, '\0');
    // RIFF stores the low byte first, whatever the machine: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
    return s;
}
inline std::string le16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }

// A chunk with its declared size (the payload's unless given) and a pad byte.
inline std::string chunk(const char *id, const std::string &payload, int64_t declared = -1) {
    // The 64-bit parameter leaves -1 free to mean "not given" while 0xFFFFFFF0 is still a size
    // that can be declared.
    uint32_t size = declared < 0 ? uint32_t(payload.size()) : uint32_t(declared);
    std::string s = std::string(id, 4) + le32(size) + payload;
    // The pad follows the real payload, not the declared size, and is not counted: 9 bytes declare
    // 9 and take 10.
    if (payload.size() & 1) s += '\0';
    return s;
}
inline std::string list(const char *type, const std::string &body, int64_t declared = -1) {
    // A given size goes out unchanged, so it must include the 4 bytes of the list type.
    return chunk("LIST", std::string(type, 4) + body, declared < 0 ? -1 : declared);
}
inline std::string avi(const std::string &body, uint32_t riff_size = 0xFFFFFFFF) {
    // The largest value means "measure it", which leaves 0 free for a file that declares no size.
    return "RIFF" + le32(riff_size == 0xFFFFFFFF ? uint32_t(4 + body.size()) : riff_size) + "AVI " + body;
}

inline std::string avih(uint32_t usec_per_frame, uint32_t frames, uint32_t streams = 1) {
    // Ten words and 16 reserved bytes make the 56 bytes of the record.
    std::string s = le32(usec_per_frame) + le32(0) + le32(0) + le32(0x10) + le32(frames) + le32(0) + le32(streams) +
                    le32(0) + le32(320) + le32(240);
    return chunk("avih", s + std::string(16, '\0'));
}

struct Strh {
    const char *type = "vids";
    uint32_t scale = 1000000, rate = 30000000;  // 30 fps in microseconds
    uint32_t start = 0, length = 10, sample_size = 0;
};
inline std::string strh(const Strh &h) {
    std::string s = std::string(h.type, 4) + "H264" + le32(0) + le16(0) + le16(0) + le32(0) + le32(h.scale) +
                    le32(h.rate) + le32(h.start) + le32(h.length) + le32(0) + le32(0xFFFFFFFF) +
                    le32(h.sample_size) + le16(0) + le16(0) + le16(320) + le16(240);
    return chunk("strh", s);
}
inline std::string strf_video(uint32_t w, uint32_t h, int64_t declared = -1) {
    // A 40-byte bitmap header. Declaring more than that makes a strf that claims to run past its
    // list.
    std::string s = le32(40) + le32(w) + le32(h) + le16(1) + le16(24) + "H264" + le32(w * h * 3) + le32(0) +
                    le32(0) + le32(0) + le32(0);
    return chunk("strf", s, declared);
}
inline std::string strf_audio() {
    // 22050 samples of 2 bytes give the 44100 bytes a second.
    std::string s = le16(1) + le16(1) + le32(22050) + le32(44100) + le16(2) + le16(16);
    return chunk("strf", s);
}

}  // namespace riff
