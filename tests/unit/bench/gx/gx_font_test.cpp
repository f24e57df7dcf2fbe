// BDF fonts against FreeType's BDF driver, the glyph cache, and the EUC-KR
// conversion against the C library's converter and Python's codec.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gx_test.h"

namespace {

// Compares what the gx font code reads with outside readings of the same data. expect_same_glyph()
// looks up one code in both font readers and serves the supplied fonts as well as files built by
// crafted_font(). The remaining tests use small hand-written fonts, or look straight into the
// font's cache, where the expected result can be worked out by hand. Each test opens and closes
// its own font, and those that write a temporary file remove it at the end.
const std::string kFonts = GX_FONT_DIR;

// FreeType's reading of one glyph against ours: size, bearings, advance, bits.
void expect_same_glyph(FT_Face face, gx_font_t *font, int code) {
    SCOPED_TRACE("U+" + std::to_string(code));
    gx_glyph_t g;
    // Returns 0 for a code without a glyph. Both readers have to agree on that before there is
    // anything to compare.
    const int ours = ReadFontOfCode(font, font->file, font->index, code, &g);
    const bool theirs = FT_Get_Char_Index(face, FT_ULong(code)) != 0;
    // A failed ASSERT leaves only this helper; the calling test goes on with its next code.
    ASSERT_EQ(ours != 0, theirs);
    if (!theirs) return;
    // The mono target makes FreeType deliver one bit per pixel, the form in which our bitmap is
    // stored.
    ASSERT_EQ(FT_Load_Char(face, FT_ULong(code), FT_LOAD_RENDER | FT_LOAD_TARGET_MONO), 0);
    const FT_Bitmap &bm = face->glyph->bitmap;
    EXPECT_EQ(g.code, code);
    EXPECT_EQ(g.width, int(bm.width));
    EXPECT_EQ(g.height, int(bm.rows));
    EXPECT_EQ(g.x_offset, face->glyph->bitmap_left);
    // FreeType measures from the baseline up to the top of the glyph, ours to its bottom: a height
    // of 10 with an offset of -2 must give a top of 8.
    EXPECT_EQ(g.y_offset + g.height, face->glyph->bitmap_top);
    // FreeType's advance is in 1/64 pixel.
    EXPECT_EQ(g.advance, int(face->glyph->advance.x >> 6));
    // Our rows are packed to whole bytes, 2 for a width of 12, while FreeType's row step is its
    // own pitch and may be larger.
    const int row_bytes = (g.width + 7) / 8;
    for (int r = 0; r < g.height; ++r)
        for (int x = 0; x < g.width; ++x) {
            // The leftmost pixel is the highest bit of a byte.
            const bool a = g.bitmap[r * row_bytes + x / 8] & (0x80 >> (x % 8));
            const bool b = bm.buffer[r * bm.pitch + x / 8] & (0x80 >> (x % 8));
            ASSERT_EQ(a, b) << "row " << r << " column " << x;
        }
}

// Returns null when the file cannot be opened. A bitmap font has fixed sizes, and one has to be
// selected before glyphs can be loaded. The caller releases the face before the library.
FT_Face open_face(FT_Library lib, const std::string &file) {
    FT_Face face = nullptr;
    if (FT_New_Face(lib, file.c_str(), 0, &face) != 0) return nullptr;
    FT_Select_Size(face, 0);
    return face;
}

TEST(GxFont, BothFontsReadAsFreeTypeReadsThem) {
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    for (const char *name : {"gulim12.bdf", "new_gulim_21.bdf"}) {
        SCOPED_TRACE(name);
        const std::string file = kFonts + "/" + name;
        FT_Face face = open_face(lib, file);
        ASSERT_NE(face, nullptr);
        gx_font_t *font = gx_open_font(file.c_str());
        ASSERT_NE(font, nullptr);
        std::vector<int> codes = {0x20, 'A', 'g', 0xC7AC, 0xC0DD, 0xBAA8, 0xB4DC, 0xC124, 0xC815, 0xBA54, 0xB274,
                                  0xC2DC, 0xC2A4, 0xD15C, 0xBCF4, 0xAC00, 0xD7A3, 0x3131, 0x0001, 0xFFFE};
        // A fixed seed, so each run tries the same codes.
        std::mt19937 rng(7);
        // 11172 is the number of Hangul syllables from 0xAC00 to 0xD7A3, so these picks stay
        // inside that block.
        for (int i = 0; i < 150; ++i) codes.push_back(0xAC00 + int(rng() % 11172));
        for (int i = 0; i < 50; ++i) codes.push_back(int(rng() % 0x10000));
        for (int c : codes) expect_same_glyph(face, font, c);
        FT_Done_Face(face);
        gx_close_font(font);
    }
    FT_Done_FreeType(lib);
}

// A BDF font of our own: glyphs 'A' + i of the given widths with random
// bits, CR LF line ends, 'Z' without a glyph.
std::string crafted_font(const std::vector<int> &widths) {
    // Seeded alike on each call: the same widths give the same file.
    std::mt19937 rng(3);
    std::string s = "STARTFONT 2.1\r\nFONT -test-crafted-medium-r-normal--16-160-75-75-c-80-iso10646-1\r\nSIZE 16 75 75\r\n"
                    "FONTBOUNDINGBOX 64 16 0 -4\r\nSTARTPROPERTIES 2\r\nFONT_ASCENT 12\r\nFONT_DESCENT 4\r\nENDPROPERTIES\r\nCHARS " +
                    std::to_string(widths.size()) + "\r\n";
    for (size_t i = 0; i < widths.size(); ++i) {
        const int w = widths[i], h = 10, rb = (w + 7) / 8, code = 'A' + int(i);
        char line[128];
        // The x offset cycles through -1, 0 and 1 and the advance is the width plus 2, so a mix-up
        // of width, offset and advance shows.
        snprintf(line, sizeof line, "STARTCHAR g%d\r\nENCODING %d\r\nSWIDTH 500 0\r\nDWIDTH %d 0\r\nBBX %d %d %d %d\r\nBITMAP\r\n", code,
                 code, w + 2, w, h, int(i % 3) - 1, -2);
        s += line;
        for (int r = 0; r < h; ++r) {
            for (int b = 0; b < rb; ++b) {
                unsigned v = rng() & 0xFF;
                // For a width of 12 the last byte has 4 spare bits and the mask is 0xF0; widths
                // that are multiples of 8 need none.
                if (b == rb - 1 && w % 8) v &= 0xFF << (8 - w % 8) & 0xFF;  // no bits past the width
                snprintf(line, sizeof line, "%02X", v);
                s += line;
            }
            s += "\r\n";
        }
        s += "ENDCHAR\r\n";
    }
    return s + "ENDFONT\r\n";
}

// Returns the name of a new file, which the caller has to unlink. The name is a writable array
// because mkstemp() fills in the X's.
std::string write_temp(const std::string &body) {
    char name[] = "/tmp/gxfontXXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, body.data(), body.size()), ssize_t(body.size()));
    close(fd);
    return name;
}

TEST(GxFont, RowsOfEveryWidthWithCrLfLines) {
    // Rows of 1, 2, 3, 5 and 8 bytes, with and without spare bits. 64 is the widest glyph that is
    // accepted; the next test has 65 refused.
    const std::vector<int> widths = {8, 12, 18, 21, 40, 33, 64, 1};
    const std::string file = write_temp(crafted_font(widths));
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face = open_face(lib, file);
    ASSERT_NE(face, nullptr);
    gx_font_t *font = gx_open_font(file.c_str());
    ASSERT_NE(font, nullptr);
    for (size_t i = 0; i < widths.size(); ++i) expect_same_glyph(face, font, 'A' + int(i));
    gx_glyph_t g;
    // The widths give codes 'A' to 'H', so 'Z' has no entry.
    EXPECT_EQ(ReadFontOfCode(font, font->file, font->index, 'Z', &g), 0);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    gx_close_font(font);
    unlink(file.c_str());
}

TEST(GxFont, OversizedGlyphsCountAsMissing) {
    std::string s = "STARTFONT 2.1\nCHARS 4\n";
    auto glyph = [&](int code, int w, int h, int rows) {
        s += "STARTCHAR x\nENCODING " + std::to_string(code) + "\nDWIDTH 9 0\nBBX " + std::to_string(w) + " " + std::to_string(h) +
             " 0 0\nBITMAP\n";
        // The same long row of set bits serves all glyphs, so for the 8-pixel ones it holds more
        // digits than the width needs.
        for (int r = 0; r < rows; ++r) s += "FFFFFFFFFFFFFFFFFFFF\n";
        s += "ENDCHAR\n";
    };
    glyph('A', 65, 4, 4);    // wider than 64
    glyph('B', 64, 130, 130);  // 8 x 130 bytes: above 1024
    glyph('C', 8, 4, 200);   // more rows than its height
    // A valid glyph after the three refused ones: skipping those must not lose the place in the
    // file.
    glyph('D', 8, 4, 4);
    s += "ENDFONT\n";
    const std::string file = write_temp(s);
    gx_font_t *font = gx_open_font(file.c_str());
    ASSERT_NE(font, nullptr);
    gx_glyph_t g;
    for (int c : {'A', 'B', 'C'}) EXPECT_EQ(ReadFontOfCode(font, font->file, font->index, c, &g), 0) << char(c);
    EXPECT_EQ(ReadFontOfCode(font, font->file, font->index, 'D', &g), 1);
    gx_close_font(font);
    unlink(file.c_str());
}

TEST(GxFont, TheThousandAndFirstGlyphTakesTheLeastUsedSlot) {
    gx_font_t *font = gx_open_font((kFonts + "/new_gulim_21.bdf").c_str());
    ASSERT_NE(font, nullptr);
    gx_glyph_t g;
    // Fills the cache to its 1000 entries, each used once.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ReadFontOfCode(font, font->file, font->index, 0xAC00 + i, &g), 1);
    ASSERT_EQ(ReadFontOfCode(font, font->file, font->index, 0xAC00, &g), 1);  // used twice now
    // The cache is ordered by use count, and among equal counts the newest comes first. The second
    // use lifts 0xAC00 to the front, which leaves 0xAC01, the oldest glyph used once, in the last
    // slot.
    EXPECT_EQ(font->cache[0]->code, 0xAC00);
    EXPECT_EQ(font->cache[1]->code, 0xAC00 + 999) << "newest of the glyphs used once first";
    EXPECT_EQ(font->cache[999]->code, 0xAC01);
    // With the cache full, the new glyph has to replace the one in the last slot; the count stays
    // at 1000.
    ASSERT_EQ(ReadFontOfCode(font, font->file, font->index, 0xAC00 + 1000, &g), 1);
    EXPECT_EQ(font->cached, 1000);
    std::set<int> cached;
    for (int i = 0; i < font->cached; ++i) cached.insert(font->cache[i]->code);
    EXPECT_EQ(cached.count(0xAC01), 0u) << "the least used glyph went";
    EXPECT_EQ(cached.count(0xAC00 + 1000), 1u);
    EXPECT_EQ(cached.count(0xAC00), 1u);
    gx_close_font(font);
}

// A negative length stands for all the bytes. The text is then read back up to the 0 that the
// conversion puts after it.
std::vector<uint16_t> convert(const std::vector<uint8_t> &bytes, int length = -1) {
    uint16_t out[64];
    convertMultibyteToUnicodeString(reinterpret_cast<const char *>(bytes.data()), length < 0 ? int(bytes.size()) : length,
                                    out, 63);
    std::vector<uint16_t> v;
    for (int i = 0; out[i]; ++i) v.push_back(out[i]);
    return v;
}

TEST(GxFont, EucKrTextToUcs2) {
    struct Case {
        std::vector<uint8_t> in;
        int length;
        std::vector<uint16_t> out;
    } cases[] = {
        {{0xC0, 0xE7, 0xBB, 0xFD, 0x20, 0xB8, 0xF0, 0xB5, 0xE5}, -1, {0xC7AC, 0xC0DD, 0x20, 0xBAA8, 0xB4DC}},
        {{0xB0, 'A', 'b'}, -1, {'A', 'b'}},             // a lead byte and an ASCII byte: the ASCII character
        {{'a', 0xB0}, -1, {'a'}},                       // a lead byte at the end of the length
        {{0xB0, 0xA1, 0xB0, 0xA1}, 3, {0xAC00}},        // stops at the length
        {{0xB0, 0x80, 'x'}, -1, {}},                    // a second byte outside A1..FE: 0 (ends the text)
        {{'a', 0, 'b'}, 3, {'a'}},                      // a NUL ends the text
        {{0xA2, 0xE6}, -1, {}},                         // unassigned in the 1987 table
    };
    for (const Case &k : cases) EXPECT_EQ(convert(k.in, k.length), k.out);
}

TEST(GxFont, TableMatchesIconvAndPythonButForTheirKnownAdditions) {
    // The explicit byte order keeps iconv from writing a byte order mark, so one character is
    // exactly 4 bytes.
    iconv_t cd = iconv_open("UTF-32LE", "EUC-KR");
    ASSERT_NE(cd, iconv_t(-1));
    // Python's codec, the whole table in one run
    FILE *p = popen("python3 -c \"import sys\n"
                    "for i in range(93*94):\n"
                    "  b=bytes([0xA1+i//94,0xA1+i%94])\n"
                    "  try: print(ord(b.decode('euc_kr')))\n"
                    "  except Exception: print(-1)\"",
                    "r");
    ASSERT_NE(p, nullptr);
    std::set<int> iconv_diff, python_diff;
    int assigned = 0;
    // i runs through 94 second bytes per lead byte: 0 is A1A1, 93 is A1FE and 94 is A2A1. The
    // Python loop prints in the same order, so one number is read per step.
    for (int i = 0; i < ksc5601max; ++i) {
        char in[2] = {char(0xA1 + i / 94), char(0xA1 + i % 94)}, out[8];
        char *ip = in, *op = out;
        size_t il = 2, ol = sizeof out;
        // Puts the converter back into its initial state, so that a pair it refused does not
        // affect the next.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // -1 stands for unassigned in the table, in the Python output and here, so pairs that both
        // sides lack count as equal.
        int ref = -1;
        // 4 of the 8 output bytes left means exactly one character was written.
        if (iconv(cd, &ip, &il, &op, &ol) != size_t(-1) && ol == 4) memcpy(&ref, out, 4);
        int py = -2;
        ASSERT_EQ(fscanf(p, "%d", &py), 1);
        const int pos = (0xA1 + i / 94) << 8 | (0xA1 + i % 94);
        if (ref != tabksc5601[i]) iconv_diff.insert(pos);
        if (py != tabksc5601[i]) python_diff.insert(pos);
        assigned += tabksc5601[i] >= 0;
    }
    pclose(p);
    iconv_close(cd);
    EXPECT_EQ(assigned, 8224);
    EXPECT_EQ(iconv_diff, (std::set<int>{0xA2E6, 0xA2E7, 0xA2E8}));
    EXPECT_EQ(python_diff, (std::set<int>{0xA2E6, 0xA2E7, 0xA4D4}));
    EXPECT_EQ(tabksc5601[0], 0x3000);
    // Row 3, column 51, so index 3 * 94 + 51 = 333. This is A4D4, one of the places where Python
    // differs from the table.
    EXPECT_EQ(tabksc5601[(0xA4 - 0xA1) * 94 + 0xD4 - 0xA1], 0x3164);
}

TEST(GxFont, TextIsDrawnAtItsBaselineWithoutGaps) {
    // One-pixel glyphs 'A' and 'C' one pixel apart, no 'B'.
    const std::string file = write_temp(
        "STARTFONT 2.1\nCHARS 2\nSTARTCHAR A\nENCODING 65\nDWIDTH 1 0\nBBX 1 1 0 2\nBITMAP\n80\nENDCHAR\n"
        "STARTCHAR C\nENCODING 67\nDWIDTH 1 0\nBBX 1 2 0 0\nBITMAP\n80\n80\nENDCHAR\nENDFONT\n");
    gx_font_t *font = gx_open_font(file.c_str());
    ASSERT_NE(font, nullptr);
    // Wider than 1024 pixels, so that the cut of the long text below falls inside the buffer.
    gx_dc_t *dc = buffer_of_depth(32, 1100, 8);
    const gx_color_t bg = {0, 0, 0, 255};
    gx_clear(dc, bg);
    testing::internal::CaptureStdout();
    EXPECT_EQ(gx_text_out(dc, 0, 5, "A"), -11) << "no font";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("gx_text_out() : no font assigned."), std::string::npos);
    gx_set_font(dc, font);
    EXPECT_EQ(gx_text_out(dc, 10, 5, "ABC"), 0);
    // The y given is the row of the baseline, and a glyph with offset 0 stands on it. 'A' has
    // offset 2 and height 1, so it lands on row 5 - 2 = 3; 'C' has offset 0 and height 2 and
    // covers rows 4 and 5.
    EXPECT_FALSE(same_rgb(pixel(dc, 10, 3), bg)) << "y offset 2 above the baseline";
    EXPECT_FALSE(same_rgb(pixel(dc, 11, 5), bg)) << "C follows A: the missing B leaves no gap";
    EXPECT_FALSE(same_rgb(pixel(dc, 11, 4), bg));
    EXPECT_TRUE(same_rgb(pixel(dc, 12, 5), bg));
    gx_clear(dc, bg);
    const std::string long_text(1500, 'A'), before = long_text;
    EXPECT_EQ(gx_text_out(dc, 0, 5, long_text.c_str()), 0);
    EXPECT_EQ(long_text, before) << "the caller's text is left alone";
    // Each 'A' advances by 1 pixel, so byte number 1024 is drawn at x = 1023.
    EXPECT_FALSE(same_rgb(pixel(dc, 1023, 3), bg));
    EXPECT_TRUE(same_rgb(pixel(dc, 1024, 3), bg)) << "only the first 1024 bytes";
    gx_release_dc(dc);
    gx_close_font(font);
    unlink(file.c_str());
}

}  // namespace
