// The gx library against the libraries it stands beside, in one run:
// - BDF text: opening "new_gulim_21.bdf" and drawing the demo's three labels
//   and the 2,350 Hangul syllables of KS X 1001 into a 16-bit buffer, with the
//   font newly opened (first draws: every glyph searched in the file) and
//   with it open (cached draws), against FreeType opening the same file
//   (FT_New_Face) and loading each character with rendering (FT_Load_Char),
//   its bits set through the same pixel operation;
// - PNG: gx_png_open of an 800 x 480 RGBA file against libpng's simplified
//   read of it.
// The ratio counter is gx's time over the other's, measured in the same
// iterations (< 1: gx is faster).
//
//   build/bench/gx_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gx.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kFont = std::string(GX_FONT_DIR) + "/new_gulim_21.bdf";

template <typename Ours, typename Theirs>
void race(benchmark::State &state, Ours ours, Theirs theirs, const char *peer) {
    double ours_s = 0, theirs_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ours();
        auto t1 = Clock::now();
        theirs();
        auto t2 = Clock::now();
        ours_s += std::chrono::duration<double>(t1 - t0).count();
        theirs_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = double(state.iterations());
    state.counters["gx_ms"] = ours_s / n * 1e3;
    state.counters[std::string(peer) + "_ms"] = theirs_s / n * 1e3;
    state.counters["ratio"] = ours_s / theirs_s;
}

// The demo's labels and the 2,350 syllables (rows B0 to C8), as EUC-KR texts
// of at most 1024 bytes, and the same characters as code points.
struct Texts {
    std::vector<std::string> euc;
    std::vector<std::vector<unsigned>> ucs;
    Texts() {
        euc = {"\xC0\xE7\xBB\xFD \xB8\xF0\xB5\xE5", "\xBC\xB3\xC1\xA4 \xB8\xDE\xB4\xBA", "\xBD\xC3\xBD\xBA\xC5\xDB \xC1\xA4\xBA\xB8"};
        std::string s;
        for (int a = 0xB0; a <= 0xC8; ++a)
            for (int b = 0xA1; b <= 0xFE; ++b) {
                s += char(a), s += char(b);
                if (s.size() == 1000) euc.push_back(s), s.clear();
            }
        euc.push_back(s);
        for (const std::string &t : euc) {
            std::vector<uint16_t> u(t.size() + 1);
            convertMultibyteToUnicodeString(t.c_str(), int(t.size()), u.data(), int(t.size()));
            ucs.emplace_back();
            for (size_t i = 0; u[i]; ++i) ucs.back().push_back(u[i]);
        }
    }
};

gx_dc_t *screen_buffer() {
    gx_fb.colors = 16;
    gx_fb.bits_per_pixel = 16;
    return gx_get_buffer_dc(800, 480);
}

void gx_draw(gx_dc_t *dc, const Texts &t) {
    int y = 30;
    for (const std::string &s : t.euc) gx_text_out(dc, 0, y = y % 450 + 30, s.c_str());
}

void ft_draw(FT_Face face, gx_dc_t *dc, const Texts &t) {
    int y = 30;
    for (const auto &line : t.ucs) {
        int pen = 0;
        y = y % 450 + 30;
        for (unsigned c : line) {
            if (FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO)) continue;
            const FT_GlyphSlot g = face->glyph;
            for (unsigned r = 0; r < g->bitmap.rows; ++r)
                for (unsigned x = 0; x < g->bitmap.width; ++x)
                    if (g->bitmap.buffer[r * unsigned(g->bitmap.pitch) + x / 8] & (0x80 >> (x % 8)))
                        gx_set_pixel(dc, pen + g->bitmap_left + int(x), y - g->bitmap_top + int(r), dc->font_color);
            pen += int(g->advance.x >> 6);
        }
    }
}

void BM_FontOpenAndFirstDraw(benchmark::State &state) {
    const Texts t;
    gx_dc_t *dc = screen_buffer();
    FT_Library lib;
    FT_Init_FreeType(&lib);
    race(
        state,
        [&] {
            gx_font_t *f = gx_open_font(kFont.c_str());
            gx_set_font(dc, f);
            gx_draw(dc, t);
            gx_close_font(f);
        },
        [&] {
            FT_Face face;
            FT_New_Face(lib, kFont.c_str(), 0, &face);
            FT_Select_Size(face, 0);
            ft_draw(face, dc, t);
            FT_Done_Face(face);
        },
        "freetype");
    FT_Done_FreeType(lib);
    gx_release_dc(dc);
}

void BM_FontCachedDraw(benchmark::State &state) {
    const Texts t;
    gx_dc_t *dc = screen_buffer();
    FT_Library lib;
    FT_Init_FreeType(&lib);
    FT_Face face;
    FT_New_Face(lib, kFont.c_str(), 0, &face);
    FT_Select_Size(face, 0);
    gx_font_t *f = gx_open_font(kFont.c_str());
    gx_set_font(dc, f);
    gx_draw(dc, t);
    race(state, [&] { gx_draw(dc, t); }, [&] { ft_draw(face, dc, t); }, "freetype");
    gx_close_font(f);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    gx_release_dc(dc);
}

void BM_PngOpen800x480(benchmark::State &state) {
    char path[] = "/tmp/gxbenchXXXXXX";
    const int fd = mkstemp(path);
    FILE *f = fdopen(fd, "wb");
    std::vector<uint8_t> px(800 * 480 * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 7 + i / 3200 * 13) ^ (i >> 9));
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = 800, img.height = 480, img.format = PNG_FORMAT_RGBA;
    png_image_write_to_stdio(&img, f, 0, px.data(), 0, nullptr);
    fclose(f);
    std::vector<uint8_t> out(px.size());
    race(
        state, [&] { gx_png_close(gx_png_open(path)); },
        [&] {
            png_image r{};
            r.version = PNG_IMAGE_VERSION;
            png_image_begin_read_from_file(&r, path);
            r.format = PNG_FORMAT_RGBA;
            png_image_finish_read(&r, nullptr, out.data(), 0, nullptr);
        },
        "libpng");
    remove(path);
}

BENCHMARK(BM_FontOpenAndFirstDraw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FontCachedDraw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngOpen800x480)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
