// The AVI header reader over files of the recorder's writer and of ffmpeg
// (checked against a read of byte 32 and ffprobe's frame rate), and over
// hostile files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../core/camui_test.h"
#include "recording_sim.h"
#include "screens/AviParseCtrl.h"

using camtest::run;
using camtest::ScratchDir;
using camtest::writeFile;

namespace {

// Drives AviParseCtrl through Open, getMoviChunk, the getters and close, over generated recordings
// and files built byte by byte. Small helpers write and read little-endian words, so a test can
// place a header field at a known offset and compare the getter with it. The walk collects three
// results in one value, which lets the generated and the malformed files share the same steps.
// Every file lives in a scratch directory owned by its test.
struct Walk {
    bool opened, found;
    int us;
};

Walk walk(const std::string &path) {
    // The steps run whatever Open returns, so the reader must also accept getMoviChunk, the getter
    // and close after a failed open; the "missing" row depends on that.
    AviParseCtrl avi(path);
    Walk w;
    w.opened = avi.Open();
    w.found = avi.getMoviChunk();
    w.us = avi.getMicroSecPerFrame();
    avi.close();
    return w;
}

// Each byte goes through uint8_t first because a plain char may be signed and 0x82 would then
// widen to a negative number. The bytes 35 82 00 00 (hex) give 0x8235 = 33333. The caller must
// make sure that at + 3 lies inside the string.
uint32_t le32(const std::string &b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
// The inverse of le32, lowest byte first: 33333 becomes 35 82 00 00 in hex. The explicit char
// casts keep only the low eight bits of each shift.
std::string dw(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// ffprobe's frame rate of the first video stream (its stream time base).
double probeRate(const std::string &path) {
    std::string r = run("ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate -of csv=p=0 '" +
                        path + "'");
    int num = 0, den = 1;
    // The rate arrives as a fraction, such as 25/1. Output that does not parse, or a zero
    // denominator, becomes 0, which the caller rejects before it divides by the rate.
    if (sscanf(r.c_str(), "%d/%d", &num, &den) != 2 || den == 0) return 0;
    return double(num) / den;
}

// The start of a recorder's file up to "avih" and its size.
std::string riffHead() { return "RIFF" + dw(1000) + "AVI " + "LIST" + dw(200) + "hdrl" + "avih" + dw(56); }

}  // namespace

TEST(AviParse, RecordingsOfOurWriterAndOfFfmpegGiveTheirFrameDuration) {
    ScratchDir dir;
    std::string ours = dir / "20240101_120000_N1.avi";
    fixture::SimSpec spec;
    spec.cameras = 1;
    spec.seconds = 1;
    spec.audio = false;
    fixture::simulate_recording(ours, spec);
    std::string theirs = dir / "ffmpeg.avi";
    ASSERT_EQ("", run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mpeg4 '" + theirs +
                      "' 2>&1"));
    for (const std::string &file : {ours, theirs}) {
        SCOPED_TRACE(file);
        std::string bytes = camtest::readFile(file);
        // More than 36 bytes guarantees that both the tag at 24 and the four bytes read at 32
        // exist.
        ASSERT_GT(bytes.size(), 36u);
        ASSERT_EQ("avih", bytes.substr(24, 4));  // the main header where the walk meets it
        Walk w = walk(file);
        EXPECT_TRUE(w.opened && w.found);
        EXPECT_EQ(int(le32(bytes, 32)), w.us);
        double rate = probeRate(file);
        ASSERT_GT(rate, 0);
        // The header holds whole microseconds, so a rate such as 30 gives 33333.33 against 33333;
        // one microsecond of slack covers the rounding. At 25 frames a second the value is 40000.
        EXPECT_NEAR(1e6 / rate, w.us, 1.0);
    }
}

TEST(AviParse, TheHeaderValuesAndTheMoviListOfAHandMadeFile) {
    ScratchDir dir;
    // 33333 us and 1800 frames: 59 s, the walk's fourth pair.
    std::string f = riffHead() + dw(33333) + dw(0) + dw(0) + dw(0x10) + dw(1800) + dw(0) + dw(2) + dw(0) + dw(1280) +
                    dw(720) + dw(0) + dw(0) + dw(0) + dw(0);
    writeFile(dir / "a.avi", f);
    AviParseCtrl avi(dir / "a.avi");
    ASSERT_TRUE(avi.Open());
    EXPECT_TRUE(avi.getMoviChunk());
    EXPECT_EQ(33333, avi.getMicroSecPerFrame());
    // 33333 x 1800 = 59999400 us, and the part below a full second is dropped, not rounded up to
    // 60.
    EXPECT_EQ(59, avi.getDurationSeconds());
    EXPECT_EQ(2, avi.getStreamCount());

    // 0xFFFFFFFF frames of 0xFFFFFFFF us: the duration does not overflow.
    std::string big = riffHead() + dw(0xFFFFFFFF) + dw(0) + dw(0) + dw(0) + dw(0xFFFFFFFF) + std::string(36, '\0');
    writeFile(dir / "big.avi", big);
    AviParseCtrl b(dir / "big.avi");
    ASSERT_TRUE(b.Open());
    EXPECT_TRUE(b.getMoviChunk());
    // The product of the two largest 32-bit values still fits in an unsigned 64-bit integer but
    // not in a signed one, so the multiplication is unsigned and only the quotient is converted.
    EXPECT_EQ(int64_t(uint64_t(0xFFFFFFFFu) * 0xFFFFFFFFu / 1000000), b.getDurationSeconds());

    // Stream headers before "movi": the list's start and its odd size.
    std::string strh = "strh" + dw(56) + "vids" + std::string(52, '\0');
    std::string strf = "strf" + dw(40) + std::string(40, '\0');
    std::string movi = "RIFF" + dw(0) + "AVI " + "LIST" + dw(200) + "hdrl" + strh + strf + "LIST" + dw(7) + "movi";
    writeFile(dir / "m.avi", movi);
    AviParseCtrl m(dir / "m.avi");
    ASSERT_TRUE(m.Open());
    EXPECT_TRUE(m.getMoviChunk());
    EXPECT_EQ(0, m.getMicroSecPerFrame());
    EXPECT_EQ(0, m.getLastStreamType());
    int64_t at = int64_t(movi.size()) - 4;
    // The start is the offset of the "movi" tag itself, 144 in this 148-byte file. The size of 7
    // is padded to 8, so the end is 152, a position past the last byte that is reported without
    // being cut to the file's length.
    EXPECT_EQ(at, m.getMoviStart());
    EXPECT_EQ(at + 8, m.getMoviEnd());
}

TEST(AviParse, HostileFilesEndTheWalkWithoutAFrameDuration) {
    ScratchDir dir;
    std::string head = riffHead();
    struct {
        const char *name;
        std::string bytes;
        bool exists;
        bool found;
    } table[] = {
        {"empty", "", true, false},
        {"seven bytes", "RIFF\x10\0\0", true, false},
        {"cut inside avih", head + dw(33333) + dw(0), true, false},
        {"movi of size 0", "LIST" + dw(0) + "movi" + "LIST" + dw(0) + "movi", true, false},
        {"unknown strh", "strh" + dw(56) + "abcd" + std::string(52, '\0') + head + dw(40000), true, false},
        {"20 MiB of zeros", std::string(20 << 20, '\0'), true, false},
        {"missing", "", false, false},
    };
    for (const auto &t : table) {
        SCOPED_TRACE(t.name);
        std::string path = dir / "hostile.avi";
        // All rows use one path, so the previous row's file has to go first; otherwise "missing"
        // would open it.
        unlink(path.c_str());
        if (t.exists) writeFile(path, t.bytes);
        Walk w = walk(path);
        EXPECT_EQ(t.exists, w.opened);
        EXPECT_EQ(t.found, w.found);
        // The cut header does carry 33333, yet the duration must stay 0: a value from an
        // incomplete main header is not reported.
        EXPECT_EQ(0, w.us);
    }
}
