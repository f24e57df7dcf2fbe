// The overlay's line: its text for a fix, no fix and odd speeds, the glyphs
// the font has, and the drawn band read back by tesseract-ocr.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/encoder.overlay.h"
#include "h264_fixture.h"

namespace {

struct tm at(int y, int mo, int d, int h, int mi, int s) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

std::string line(const char *info, bool fix, double kmh) {
    char out[kOverlayText];
    overlay_format_line(out, sizeof out, info, at(2014, 1, 2, 10, 30, 5), fix, kmh);
    return out;
}

// What tesseract reads in a drawn band (dark text on white with a margin,
// scaled up three times, the font's characters only: as it reads best). One
// thread: its OpenMP threads spin for each other, and on a busy machine a
// line then takes a minute instead of a fraction of a second.
std::string ocr(const std::string &text) {
    std::vector<uint8_t> y(size_t(kOverlayWidth) * kOverlayHeight, 0);
    overlay_draw_text(y.data(), kOverlayWidth, text.c_str());
    fixture::TempDir dir("overlay-ocr");
    fixture::write_file(dir / "band.y", y);
    fixture::run("ffmpeg -v error -y -f rawvideo -pix_fmt gray -s 1280x30 -i " + (dir / "band.y") +
                 " -vf negate,pad=1280:60:0:15:white,scale=iw*3:ih*3:flags=bicubic " + (dir / "band.png"));
    std::string read;
    fixture::run("{ OMP_THREAD_LIMIT=1 tesseract " + (dir / "band.png") +
                     " stdout --psm 7 -c 'tessedit_char_whitelist=0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ:/.-hkm ' "
                     "2>/dev/null; }",
                 &read);
    return read;
}

std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> out;
    std::string w;
    for (char c : s) {
        if (c == ' ' || c == '\n' || c == '\t') {
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) out.push_back(w);
    return out;
}

}  // namespace

// With a fix the speed stands right-aligned in three places before "km/h";
// without one the line shows "---km/h" and is as long. Odd speeds are held
// to 0..999.
TEST(OverlayLine, TextForFixAndSpeeds) {
    const char *info = "V1.144   12.6V MIC ON";
    struct {
        bool fix;
        double kmh;
        const char *speed;  // the part between the time and the model name
    } cases[] = {
        {true, 18.52, "   18km/h    "}, {true, 7.9, "    7km/h    "},  {true, 0, "    0km/h    "},
        {true, 999.9, "  999km/h    "}, {true, 1e12, "  999km/h    "}, {true, -5, "    0km/h    "},
        {true, NAN, "    0km/h    "},   {false, 18.52, "   ---km/h   "}, {false, NAN, "   ---km/h   "},
    };
    const std::string head = std::string("  ") + info + "   2014/01/02    10:30:05";
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "fix " << c.fix << " speed " << c.kmh);
        EXPECT_EQ(line(info, c.fix, c.kmh), head + c.speed + "RLX700");
    }
    EXPECT_EQ(overlay_speed(18.52), 18);
    EXPECT_EQ(overlay_speed(INFINITY), 999);
    EXPECT_EQ(overlay_speed(-INFINITY), 0);
}

// The user interface's text is taken at 31 bytes at most, whatever the
// segment holds; the line stays within its buffer and only 80 characters
// are drawn (a 1280-pixel band).
TEST(OverlayLine, LongTextsStayInBounds) {
    char shared[40];
    memset(shared, 'W', sizeof shared);  // no terminator at all
    char info[32];
    overlay_copy_info(info, shared);
    EXPECT_EQ(strlen(info), 31u);
    overlay_copy_info(info, nullptr);
    EXPECT_EQ(info[0], '\0');
    overlay_copy_info(info, shared);
    std::string l = line(info, true, 88);
    EXPECT_EQ(l.size(), 31u + 46u);
    EXPECT_LT(l.size(), kOverlayText);

    // A band drawn from 100 characters ends at the 80th: an 81st would
    // run into the next row, so rows 16 to 29 stay dark.
    std::vector<uint8_t> y(size_t(kOverlayWidth) * kOverlayHeight, 0);
    overlay_draw_text(y.data(), kOverlayWidth, std::string(100, 'M').c_str());
    for (size_t i = size_t(kOverlayWidth) * 16; i < y.size(); ++i) ASSERT_EQ(y[i], 0) << "past the 80th at " << i;
    EXPECT_EQ(y[size_t(8) * kOverlayWidth + 1264 + 4], 255) << "the 80th is drawn";
}

// Codes 32 to 95 and h, k, m, u (in the places of '@', '>', '?', '_');
// every other code is drawn blank.
TEST(OverlayLine, GlyphsOfTheFont) {
    EXPECT_EQ(overlay_glyph('h'), overlay_glyph('@'));
    EXPECT_EQ(overlay_glyph('k'), overlay_glyph('>'));
    EXPECT_EQ(overlay_glyph('m'), overlay_glyph('?'));
    EXPECT_EQ(overlay_glyph('u'), overlay_glyph('_'));
    for (int c = 32; c <= 95; ++c) EXPECT_NE(overlay_glyph(static_cast<char>(c)), nullptr) << c;
    for (char c : {'a', 'z', '`', '{', '~', '\x01', '\x1f', '\x7f', '\xe9', '\xff'})
        EXPECT_EQ(overlay_glyph(c), nullptr) << int(static_cast<unsigned char>(c));
    const uint8_t *space = overlay_glyph(' ');
    for (int i = 0; i < 32; ++i) EXPECT_EQ(space[i], 0);
    const uint8_t *m = overlay_glyph('M');
    int bits = 0;
    for (int i = 0; i < 32; ++i) bits += __builtin_popcount(m[i]);
    EXPECT_GT(bits, 30) << "a glyph with ink";
}

// tesseract-ocr reads the drawn band back: the status text, the date, the
// time, the speed with its remapped letters and the model name.
TEST(OverlayLine, DrawnBandReadsBack) {
    const struct {
        bool fix;
        double kmh;
        const char *speed;
    } cases[] = {{true, 18.52, "18km/h"}, {false, 0, "---km/h"}, {true, 7, "7km/h"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.speed);
        const std::string text = line("V1.144   12.6V MIC ON", c.fix, c.kmh);
        const auto got = words(ocr(text));
        EXPECT_EQ(got, words(text)) << "tesseract-ocr (installed: scripts/deps) read: " << testing::PrintToString(got);
    }
}
