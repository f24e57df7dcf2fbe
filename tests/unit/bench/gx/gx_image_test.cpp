// Image canvases against independent decoders: files made by ImageMagick,
// read back by ImageMagick itself (PNG, BMP) or by djpeg (JPEG).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gx_test.h"

namespace {

// Builds a set of sample pictures once for the whole suite, opens each with the gx code and
// compares the canvas with the RGBA bytes another decoder gives for the same file. The set-up
// creates the directory that path() refers to, reference_rgba() and djpeg_rgba() produce the
// expected bytes, and expect_pixels() does the comparison. For headers and pixel data that are
// damaged on purpose, bmp_bytes() assembles a file and open_bytes() writes and opens it, keeping
// the printed message. The tests need convert and djpeg on the machine.
std::string g_dir;

// The command goes through the shell, hence the quotes around some arguments; 0 means it
// succeeded.
int run(const std::string &cmd) { return system(cmd.c_str()); }

// The command's exit status is not looked at. A command that fails gives too few bytes, which the
// size check in expect_pixels() reports.
std::vector<uint8_t> output_of(const std::string &cmd) {
    std::vector<uint8_t> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}

// Usable only once SetUpTestSuite() has set the directory.
std::string path(const std::string &name) { return g_dir + "/" + name; }

const char *kConvert = "/usr/bin/convert";
// No chunks that change how the pixels read (gamma, colour profiles) or carry dates.
const char *kPlainPng = "-define png:exclude-chunk=gAMA,cHRM,sRGB,iCCP,date,tIME,vpAg,oFFs,zTXt,tEXt";

class GxImage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char dir[] = "/tmp/gximageXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        g_dir = dir;
        const std::string c = kConvert, plain = kPlainPng;
        // Comes first because most of the later files are converted from it. Its content need not
        // be known, as the expected pixels are read from the files themselves. A width of 33 makes
        // rows end in padding or inside a byte.
        ASSERT_EQ(run(c + " -size 33x7 plasma:fractal -seed 5 " + path("plasma.png")), 0);
        ASSERT_EQ(run(c + " -size 7x5 gradient:red-blue -alpha on -channel A -fx 'i/7' +channel -type PaletteAlpha " + plain +
                      " PNG8:" + path("palette_trns.png")),
                  0);
        // Bit depth and colour type are forced, since convert would otherwise choose its own. At 1
        // bit, 9 pixels run one bit into a second byte.
        for (int d : {1, 2, 4, 8, 16})
            ASSERT_EQ(run(c + " -size 9x3 gradient:black-white -depth " + std::to_string(d) + " -type Grayscale " + plain +
                          " -define png:bit-depth=" + std::to_string(d) + " -define png:color-type=0 " +
                          path("grey" + std::to_string(d) + ".png")),
                      0);
        ASSERT_EQ(run(c + " " + path("plasma.png") + " -depth 16 -interlace PNG " + plain + " " + path("interlaced.png")), 0);
        // The background colour comes back in the PNG test as 0x33, 0x66 and 0x99.
        ASSERT_EQ(run(c + " -size 4x4 xc:gray -background '#336699' -define png:include-chunk=bKGD " + plain +
                      " -define png:color-type=2 " + path("bkgd.png")),
                  0);
        const std::string pl = path("plasma.png");
        ASSERT_EQ(run(c + " " + pl + " -quality 90 " + path("rgb.jpg")), 0);
        ASSERT_EQ(run(c + " " + pl + " -quality 90 -interlace JPEG " + path("progressive.jpg")), 0);
        ASSERT_EQ(run(c + " " + pl + " -colorspace Gray -quality 90 " + path("grey.jpg")), 0);
        // Made to be refused: the JPEG test expects a null pointer for it.
        ASSERT_EQ(run(c + " " + pl + " -colorspace CMYK " + path("cmyk.jpg")), 0);
        ASSERT_EQ(run(c + " -size 3x2 xc:orange " + path("three.jpg")), 0);
        ASSERT_EQ(run(c + " " + pl + " -colors 2 -type Palette BMP3:" + path("b1.bmp")), 0);
        ASSERT_EQ(run(c + " " + pl + " -colors 16 -type Palette BMP3:" + path("b4.bmp")), 0);
        ASSERT_EQ(run(c + " " + pl + " -colors 200 -type Palette -compress None BMP3:" + path("b8.bmp")), 0);
        ASSERT_EQ(run(c + " " + pl + " -colors 200 -type Palette -compress RLE BMP3:" + path("rle8.bmp")), 0);
        ASSERT_EQ(run(c + " " + pl + " -type TrueColor BMP3:" + path("b24.bmp")), 0);
        ASSERT_EQ(run(c + " " + pl + " -alpha on -channel A -fx 0.5 +channel -define bmp3:alpha=true BMP3:" + path("b32.bmp")), 0);
        ASSERT_EQ(run(c + " " + pl + " -define bmp:subtype=RGB565 BMP:" + path("rgb565.bmp")), 0);
        ASSERT_EQ(run(c + " " + pl + " -define bmp:subtype=RGB555 BMP:" + path("rgb555.bmp")), 0);
    }
    // Runs once after the last test, so files made by single tests in this directory go as well.
    static void TearDownTestSuite() { run("rm -rf " + g_dir); }
};

// ImageMagick's reading of a file as 8-bit RGBA (16-bit files: the high bytes).
std::vector<uint8_t> reference_rgba(const std::string &file, bool sixteen = false) {
    if (!sixteen) return output_of(std::string(kConvert) + " " + file + " -depth 8 rgba:-");
    // With the high byte first, every second byte starting at 0 is the one wanted. Converting to 8
    // bits would round instead: 0x12FF would become 0x13, while its high byte is 0x12.
    std::vector<uint8_t> wide = output_of(std::string(kConvert) + " " + file + " -depth 16 -endian MSB rgba:-"), out;
    for (size_t i = 0; i < wide.size(); i += 2) out.push_back(wide[i]);
    return out;
}

// Every pixel of a canvas against a reference; `quantise` turns both into
// the precision the format holds.
void expect_pixels(gx_dc_t *dc, const std::vector<uint8_t> &rgba, bool with_alpha,
                   const std::function<gx_color_t(gx_color_t)> &quantise = nullptr) {
    // Stops here when the sizes differ, since the loop below indexes the reference by the canvas
    // size.
    ASSERT_EQ(rgba.size(), size_t(dc->width) * size_t(dc->height) * 4);
    int bad = 0;
    for (int y = 0; y < dc->height; ++y)
        for (int x = 0; x < dc->width; ++x) {
            const uint8_t *r = &rgba[(size_t(y) * size_t(dc->width) + size_t(x)) * 4];
            gx_color_t want = {r[0], r[1], r[2], r[3]}, got = pixel(dc, x, y);
            if (quantise) want = quantise(want), got = quantise(got);
            if (!same_rgb(got, want) || (with_alpha && got.alpha != want.alpha)) {
                // Only the first four wrong pixels are described; the total is reported at the
                // end.
                if (++bad < 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(got.red) << " " << int(got.green) << " "
                                  << int(got.blue) << " " << int(got.alpha) << " want " << int(want.red) << " "
                                  << int(want.green) << " " << int(want.blue) << " " << int(want.alpha);
            }
        }
    EXPECT_EQ(bad, 0);
}

TEST_F(GxImage, PngFilesMatchTheReference) {
    struct Case {
        const char *file;
        int bits_per_pixel;  // 24 RGB canvas, 32 RGBA canvas
        bool sixteen;
    } cases[] = {
        {"palette_trns.png", 32, false}, {"grey1.png", 24, false}, {"grey2.png", 24, false}, {"grey4.png", 24, false},
        {"grey8.png", 24, false},        {"grey16.png", 24, true}, {"interlaced.png", 24, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        gx_png_t *png = gx_png_open(path(k.file).c_str());
        ASSERT_NE(png, nullptr);
        EXPECT_EQ(png->dc.dc_type, GX_DC_PNG);
        EXPECT_EQ(png->dc.bits_per_pixel, k.bits_per_pixel);
        // A 24-bit canvas holds no alpha, so alpha is compared only at 32 bits.
        expect_pixels(&png->dc, reference_rgba(path(k.file), k.sixteen), k.bits_per_pixel == 32);
        gx_png_close(png);
    }
    gx_png_t *bg = gx_png_open(path("bkgd.png").c_str());
    ASSERT_NE(bg, nullptr);
    EXPECT_EQ(bg->bg_red, 0x33);
    EXPECT_EQ(bg->bg_green, 0x66);
    EXPECT_EQ(bg->bg_blue, 0x99);
    gx_png_close(bg);
}

// djpeg's PNM output as RGBA (a grey file through the same 256-level quantiser).
std::vector<uint8_t> djpeg_rgba(const std::string &file, bool grey_file = false) {
    std::vector<uint8_t> pnm = output_of(std::string("djpeg ") + (grey_file ? "-colors 256 " : "") + "-pnm " + file), out;
    int w = 0, h = 0, max = 0, consumed = 0;
    char kind[3] = {};
    // %n stores the length of the header but is not counted in the result, so 4 means all fields
    // were read. Otherwise the empty result fails the later size check.
    if (sscanf(reinterpret_cast<const char *>(pnm.data()), "%2s %d %d %d%n", kind, &w, &h, &max, &consumed) != 4) return out;
    // One whitespace byte separates the header from the pixels.
    const uint8_t *px = pnm.data() + consumed + 1;
    // Kind P5 holds one byte per pixel, used here for all three colours; otherwise there are
    // three.
    const bool grey = kind[1] == '5';
    for (int i = 0; i < w * h; ++i) {
        const uint8_t *p = px + (grey ? i : 3 * i);
        out.insert(out.end(), {p[0], grey ? p[0] : p[1], grey ? p[0] : p[2], 255});
    }
    return out;
}

TEST_F(GxImage, JpegFilesMatchDjpeg) {
    for (const char *f : {"rgb.jpg", "progressive.jpg", "grey.jpg"}) {
        SCOPED_TRACE(f);
        gx_bmp_t *jpg = gx_jpg_open(path(f).c_str());
        ASSERT_NE(jpg, nullptr);
        EXPECT_EQ(jpg->dc.dc_type, GX_DC_JPEG);
        // A grey JPEG gives an 8-bit canvas, the colour ones 24 bits.
        EXPECT_EQ(jpg->bit_count, std::string(f) == "grey.jpg" ? 8 : 24);
        expect_pixels(&jpg->dc, djpeg_rgba(path(f), std::string(f) == "grey.jpg"), false);
        gx_jpg_close(jpg);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(gx_jpg_open(path("cmyk.jpg").c_str()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("gx_jpg_open() : processing error."), std::string::npos);
    gx_bmp_t *three = gx_jpg_open(path("three.jpg").c_str());
    ASSERT_NE(three, nullptr);
    // 3 pixels of 3 bytes are 9, padded to a multiple of 4.
    EXPECT_EQ(three->dc.bytes_per_line, 12);
    expect_pixels(&three->dc, djpeg_rgba(path("three.jpg")), false);
    gx_jpg_close(three);
}

// An n-bit channel as ImageMagick scales it (v x 255 / max) back to its n bits.
uint8_t channel_bits(uint8_t v, int n) { return uint8_t((v * ((1 << n) - 1) + 127) / 255); }

TEST_F(GxImage, BmpFilesMatchTheReference) {
    struct Case {
        const char *file;
        int bit_count;
        int rbits, gbits, bbits;  // 8 for full channels
        bool alpha;
    } cases[] = {
        {"b1.bmp", 1, 8, 8, 8, false},  {"b4.bmp", 4, 8, 8, 8, false},     {"b8.bmp", 8, 8, 8, 8, false},
        {"rle8.bmp", 8, 8, 8, 8, false}, {"b24.bmp", 24, 8, 8, 8, false},  {"b32.bmp", 32, 8, 8, 8, true},
        {"rgb565.bmp", 16, 5, 6, 5, false}, {"rgb555.bmp", 16, 5, 5, 5, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        gx_bmp_t *bmp = gx_bmp_open(path(k.file).c_str());
        ASSERT_NE(bmp, nullptr);
        EXPECT_EQ(bmp->bit_count, k.bit_count);
        // Taken from the same file, so colours lost when the palette was reduced are lost on both
        // sides.
        std::vector<uint8_t> ref = reference_rgba(path(k.file));
        if (k.rbits < 8)  // the canvas widens an n-bit channel by a shift
            for (size_t i = 0; i < ref.size(); i += 4) {
                // ImageMagick spreads a 5-bit 16 to 132 and a 31 to 255. channel_bits() brings
                // them back to 16 and 31, and the shift by 3 gives the 128 and 248 that the canvas
                // shows.
                ref[i] = uint8_t(channel_bits(ref[i], k.rbits) << (8 - k.rbits));
                ref[i + 1] = uint8_t(channel_bits(ref[i + 1], k.gbits) << (8 - k.gbits));
                ref[i + 2] = uint8_t(channel_bits(ref[i + 2], k.bbits) << (8 - k.bbits));
            }
        expect_pixels(&bmp->dc, ref, k.alpha);
        gx_bmp_close(bmp);
    }
    for (auto size : {std::pair{33, 1}, std::pair{3, 24}}) {
        gx_bmp_t *b = gx_bmp_create(size.first, 2, size.second, size.second == 1 ? 2 : 0);
        // 33 pixels of 1 bit take 5 bytes and are padded to 8; 3 pixels of 24 bits take 9 and are
        // padded to 12.
        EXPECT_EQ(b->dc.bytes_per_line, size.second == 1 ? 8 : 12);
        gx_bmp_close(b);
    }
}

TEST_F(GxImage, ReadOnlyFilesOpen) {
    const std::string ro = path("readonly.bmp");
    // The file must open without write access being asked for. For root the mode makes no
    // difference, so the test only tells something when run as another user.
    ASSERT_EQ(run("cp " + path("b24.bmp") + " " + ro + " && chmod 0444 " + ro), 0);
    gx_bmp_t *bmp = gx_bmp_open(ro.c_str());
    EXPECT_NE(bmp, nullptr);
    gx_bmp_close(bmp);
}

// A BMP file of our own: the 54 header bytes, `extra` bytes after them and the pixel data.
std::vector<uint8_t> bmp_bytes(int32_t w, int32_t h, uint16_t bits, uint32_t compression, uint32_t offset,
                               const std::vector<uint8_t> &extra, const std::vector<uint8_t> &data, uint32_t image_size = 0) {
    std::vector<uint8_t> f(54);
    // Looks up f anew on each call, so it still works after the inserts below have moved the
    // vector's storage. The bytes go in as the host orders them, which matches the format on a
    // little-endian machine.
    auto put32 = [&](size_t at, uint32_t v) { memcpy(&f[at], &v, 4); };
    f[0] = 'B', f[1] = 'M';
    // Taken as given and not worked out from `extra`, so a test can point it at a wrong place.
    // With a palette of two entries the right value is 54 + 8 = 62.
    put32(10, offset);
    put32(14, 40);
    put32(18, uint32_t(w));
    put32(22, uint32_t(h));
    f[26] = 1;
    f[28] = uint8_t(bits);
    put32(30, compression);
    put32(34, image_size);
    f.insert(f.end(), extra.begin(), extra.end());
    f.insert(f.end(), data.begin(), data.end());
    // Written last, when the total size is known.
    put32(2, uint32_t(f.size()));
    return f;
}

gx_bmp_t *open_bytes(const std::vector<uint8_t> &bytes, std::string *out) {
    const std::string f = path("hostile.bmp");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is opened for reading. Each call overwrites the same file.
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    testing::internal::CaptureStdout();
    gx_bmp_t *b = gx_bmp_open(f.c_str());
    *out = testing::internal::GetCapturedStdout();
    return b;
}

TEST_F(GxImage, HostileBmpsAreRefused) {
    // Two palette entries of 4 bytes each, black and white.
    const std::vector<uint8_t> grey2 = {0, 0, 0, 0, 255, 255, 255, 0};
    // The message tells at which stage a file was refused. 65536 x 65536 pixels of 4 bytes would
    // need 2^34 bytes, far more than 32 bits can count; 8 x 8 pixels of 3 bytes need 192, and the
    // short file has 20.
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *message;
    } cases[] = {
        {"width 0", bmp_bytes(0, 4, 24, 0, 54, {}, std::vector<uint8_t>(64)), "header info error"},
        {"top-down height", bmp_bytes(4, -4, 24, 0, 54, {}, std::vector<uint8_t>(64)), "header info error"},
        {"a size past 2 GiB", bmp_bytes(1 << 16, 1 << 16, 32, 0, 54, {}, {}), "header info error"},
        {"pixel offset inside the header", bmp_bytes(2, 2, 24, 0, 20, {}, std::vector<uint8_t>(16)), "header info error"},
        {"pixel offset past the file", bmp_bytes(2, 2, 24, 0, 5000, {}, std::vector<uint8_t>(16)), "header info error"},
        {"short pixel data", bmp_bytes(8, 8, 24, 0, 54, {}, std::vector<uint8_t>(20), 4), "read error"},
        {"2 bits a pixel", bmp_bytes(4, 1, 2, 0, 54, {}, std::vector<uint8_t>(4)), "color depth error"},
        {"4-bit run lengths", bmp_bytes(4, 1, 4, 2, 54, {}, std::vector<uint8_t>(4)), "read error"},
        {"16 bits with a palette", bmp_bytes(2, 1, 16, 0, 62, grey2, std::vector<uint8_t>(4)), "palette info error"},
        {"bit fields without masks", bmp_bytes(2, 1, 16, 3, 54, {}, std::vector<uint8_t>(4)), "palette info error"},
        {"not a BMP", std::vector<uint8_t>{'B', 'X', 0, 0}, "header info error"},
    };
    for (const Case &k : cases) {
        std::string out;
        gx_bmp_t *b = open_bytes(k.bytes, &out);
        EXPECT_EQ(b, nullptr) << k.what;
        EXPECT_NE(out.find(k.message), std::string::npos) << k.what << ": " << out;
        // b is null when the case passes, so closing has to accept a null pointer.
        gx_bmp_close(b);
    }
}

TEST_F(GxImage, RunLengthsAndPaletteIndexesStayInBounds) {
    // 8-bit 4 x 2 with two palette entries: runs past the row end, a skip past the
    // picture, a literal run past the data, an index beyond the palette.
    const std::vector<uint8_t> pal = {0, 0, 255, 0, 0, 255, 0, 0};  // red, green
    // In order: 200 times index 1 in a row of 4; end of row; twice index 7; a skip by 250 and 250;
    // a literal run that announces 5 indexes with a single byte left.
    const std::vector<uint8_t> rle = {200, 1, 0, 0, 2, 7, 0, 2, 250, 250, 0, 5, 1};
    std::string out;
    gx_bmp_t *b = open_bytes(bmp_bytes(4, 2, 8, 1, 62, pal, rle, uint32_t(rle.size())), &out);
    ASSERT_NE(b, nullptr) << out;
    // bottom row (y = 1): the first run fills it with green and stops at its end
    for (int x = 0; x < 4; ++x) EXPECT_TRUE(same_rgb(pixel(&b->dc, x, 1), gx_color(0, 255, 0, 255)));
    // top row: index 7 is beyond the palette and reads black
    EXPECT_TRUE(same_rgb(pixel(&b->dc, 0, 0), gx_color(0, 0, 0, 255)));
    gx_bmp_close(b);
    // pixels of an uncompressed 8-bit file beyond the palette read black too
    b = open_bytes(bmp_bytes(4, 1, 8, 0, 62, pal, {0, 1, 2, 255}), &out);
    ASSERT_NE(b, nullptr) << out;
    // Palette entries are stored blue, green, red and a spare byte, so {0, 0, 255, 0} is red.
    EXPECT_TRUE(same_rgb(pixel(&b->dc, 0, 0), gx_color(255, 0, 0, 255)));
    EXPECT_TRUE(same_rgb(pixel(&b->dc, 1, 0), gx_color(0, 255, 0, 255)));
    EXPECT_TRUE(same_rgb(pixel(&b->dc, 3, 0), gx_color(0, 0, 0, 255)));
    gx_bmp_close(b);
}

TEST_F(GxImage, BmpCanvasPixelRules) {
    gx_bmp_t *b = gx_bmp_create(2, 2, 24, 0);
    gx_set_pixel(&b->dc, 0, 0, gx_color(1, 2, 3, 255));
    // Rows are stored bottom up. 2 pixels of 3 bytes are padded to 8, so the top row starts at
    // byte 8, and its bytes run blue, green, red.
    const uint8_t *last_row = b->data + b->dc.bytes_per_line;  // pixel (0, 0) is the first of the last row
    EXPECT_EQ(last_row[0], 3);
    EXPECT_EQ(last_row[2], 1);
    gx_bmp_close(b);
    gx_bmp_t *four = gx_bmp_create(4, 1, 4, 16);
    // 4 bytes per entry with red third, so this is byte 6.
    four->palette[4 * 1 + 2] = 255;  // entry 1 red
    // The high half of a byte is the left pixel: 0x10 gives index 1 at x = 0 and index 0 at x = 1.
    four->data[0] = 0x10;
    gx_set_pixel(&four->dc, 0, 0, gx_color(9, 9, 9, 255));  // does nothing at 4 bits
    EXPECT_TRUE(same_rgb(pixel(&four->dc, 0, 0), gx_color(255, 0, 0, 255)));
    EXPECT_TRUE(same_rgb(pixel(&four->dc, 1, 0), gx_color(0, 0, 0, 255)));
    gx_bmp_close(four);
}

}  // namespace
