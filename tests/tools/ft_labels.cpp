// The demo screen as FreeType draws it (host side): the three labels of the
// bench's demo in white on magenta with a BDF font, each glyph's bottom row
// on the row of its baseline less its y offset, only the top-left 320 x 240
// drawn. Writes 800 x 480 RGB bytes.
//   ft_labels FONT.bdf OUT.rgb
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: ft_labels FONT.bdf OUT.rgb\n");
        return 2;
    }
    FT_Library lib;
    FT_Face face;
    if (FT_Init_FreeType(&lib) || FT_New_Face(lib, argv[1], 0, &face) || FT_Select_Size(face, 0)) return 1;
    const int W = 800, H = 480;
    std::vector<unsigned char> img(size_t(W) * H * 3);
    for (size_t i = 0; i < img.size(); i += 3) img[i] = 255, img[i + 1] = 0, img[i + 2] = 255;
    struct Label {
        int y;
        std::vector<unsigned> text;
    } labels[] = {
        {60, {0xC7AC, 0xC0DD, 0x20, 0xBAA8, 0xB4DC}},                 // playback mode
        {130, {0xC124, 0xC815, 0x20, 0xBA54, 0xB274}},                // settings menu
        {200, {0xC2DC, 0xC2A4, 0xD15C, 0x20, 0xC815, 0xBCF4}},        // system information
    };
    for (const Label &l : labels) {
        int pen = 100;
        for (unsigned c : l.text) {
            if (FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO)) continue;
            const FT_GlyphSlot g = face->glyph;
            const int rows = int(g->bitmap.rows), bottom = l.y - (g->bitmap_top - rows);
            for (int r = 0; r < rows; ++r)
                for (int x = 0; x < int(g->bitmap.width); ++x) {
                    if (!(g->bitmap.buffer[r * g->bitmap.pitch + x / 8] & (0x80 >> (x % 8)))) continue;
                    const int px = pen + g->bitmap_left + x, py = bottom - (rows - 1 - r);
                    if (px < 0 || py < 0 || px >= 320 || py >= 240) continue;
                    unsigned char *o = &img[(size_t(py) * W + px) * 3];
                    o[0] = o[1] = o[2] = 255;
                }
            pen += int(g->advance.x >> 6);
        }
    }
    FILE *f = fopen(argv[2], "wb");
    if (!f || fwrite(img.data(), 1, img.size(), f) != img.size()) return 1;
    return fclose(f) == 0 ? 0 : 1;
}
