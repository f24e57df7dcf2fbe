// gx text: BDF fonts read glyph by glyph from the open file (a coarse
// index of the file, a binary search over it, a cache of the most used
// glyphs) and EUC-KR text converted to UCS-2.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "gx.h"

namespace {

// Each gx_text_out call overwrites it. The extra element holds the terminating zero after
// GX_TEXT_MAX characters.
uint16_t g_text[GX_TEXT_MAX + 1];  // the library's UCS-2 buffer

bool starts(const char *line, const char *word) { return strncmp(line, word, strlen(word)) == 0; }

// Moves the glyph at slot i forward to the first slot whose glyph is used
// no more than it is.
void promote(gx_font_t *font, int i) {
    // Keeps the cache in falling order of use_count, which is what lets ReadFont evict the last
    // slot. With counts 5, 3, 3 and a glyph just raised to 3 in slot 3, the scan stops at slot 1,
    // so the glyph goes ahead of its equals and the older ones drift towards the end.
    gx_glyph_t *g = font->cache[i];
    int to = 0;
    while (to < i && font->cache[to]->use_count > g->use_count) ++to;
    memmove(&font->cache[to + 1], &font->cache[to], size_t(i - to) * sizeof(gx_glyph_t *));
    font->cache[to] = g;
}

// Parses the glyph whose STARTCHAR line is read first from the file's current
// position; bytes read go to *consumed. False at the end of the file or for
// a glyph outside the record (wider than 64, a bitmap above 1024 bytes, more
// rows than its height).
bool parse_glyph(FILE *file, gx_glyph_t *g, long *consumed) {
    char line[256];
    int n;
    bool in_bitmap = false, fits = true;
    int row = 0, row_bytes = 0;
    memset(g, 0, sizeof *g);
    while ((n = ReadFileLine(file, line, sizeof line)) > 0) {
        *consumed += n;
        // Tested before the bitmap branch because E is a hex digit: sscanf would accept this line
        // as a row.
        if (starts(line, "ENDCHAR")) return fits;
        char word[256];
        if (in_bitmap) {
            unsigned w1 = 0, w2 = 0;
            // A surplus row marks the glyph as failed, but reading goes on to ENDCHAR so that
            // *consumed still covers the whole glyph.
            if (row >= g->height) {
                fits = false;
                continue;
            }
            // Two reads of at most eight hex digits cover the 64-pixel limit. A 40-pixel row
            // 1234567890 gives w1 = 0x12345678 and w2 = 0x90, so p[0] to p[3] are 12 34 56 78 and
            // p[4] is 90. When row_bytes is 0 the row is counted but not stored.
            if (row_bytes > 0 && sscanf(line, "%8x %8x", &w1, &w2) >= 1) {
                uint8_t *p = g->bitmap + size_t(row) * size_t(row_bytes);
                const int first = std::min(row_bytes, 4), second = row_bytes - first;
                // The row's bytes are the low bytes of each parsed word, most significant first.
                for (int i = 0; i < first; ++i) p[i] = uint8_t(w1 >> (8 * (first - 1 - i)));
                for (int i = 0; i < second; ++i) p[4 + i] = uint8_t(w2 >> (8 * (second - 1 - i)));
            }
            ++row;
        } else if (starts(line, "ENCODING")) {
            sscanf(line, "%255s%d", word, &g->code);
        } else if (starts(line, "DWIDTH")) {
            sscanf(line, "%255s %d", word, &g->advance);
        } else if (starts(line, "BBX")) {
            sscanf(line, "%255s %d %d %d %d", word, &g->width, &g->height, &g->x_offset, &g->y_offset);
            if (g->width < 0 || g->width > 64 || g->height < 0) {
                fits = false;
                row_bytes = 0;
            } else {
                row_bytes = (g->width + 7) / 8;
                // The product is taken in 64 bits so that a huge height cannot wrap past the limit
                // test. A rejected glyph gets row_bytes 0, which keeps its rows from being
                // written.
                const int64_t size = int64_t(row_bytes) * g->height;
                if (size > GX_GLYPH_BITMAP) fits = false, row_bytes = 0;
                g->bitmap_size = fits ? int(size) : 0;
            }
        } else if (starts(line, "VVECTOR")) {
            sscanf(line, "%255s %d %d", word, &g->vvector_x, &g->vvector_y);
        } else if (starts(line, "BITMAP")) {
            in_bitmap = true;
        }
    }
    return false;
}

}  // namespace

// The count returned includes the newline and any carriage return, so callers can add it to a file
// offset. A blank line gives 1 and the end of the file 0. A line longer than the buffer comes back
// in pieces over several calls.
int ReadFileLine(FILE *file, char *buffer, int max_length) {
    int consumed = 0, len = 0, c;
    while (len < max_length - 1 && (c = fgetc(file)) != EOF) {
        ++consumed;
        if (c == '\n') break;
        buffer[len++] = char(c);
    }
    if (len > 0 && buffer[len - 1] == '\r') --len;
    buffer[max_length > 0 ? len : 0] = 0;
    return consumed;
}

// *offset may point into the middle of a line; the remainder is read as a line and the scan goes
// on to the next STARTCHAR. *offset then moves to the start of that line and the glyph's code is
// returned, with 0 standing for no coded glyph.
int TellMeNextNearestFont(gx_font_t *, FILE *file, long *offset) {
    if (fseek(file, *offset, SEEK_SET) != 0) return 0;
    char line[256], word[256];
    long pos = *offset;
    int n;
    while ((n = ReadFileLine(file, line, sizeof line)) > 0) {
        if (starts(line, "STARTCHAR")) {
            *offset = pos;
            while (ReadFileLine(file, line, sizeof line) > 0) {
                int code = 0;
                if (starts(line, "ENCODING") && sscanf(line, "%255s%d", word, &code) == 2) return code;
                if (starts(line, "ENDCHAR")) break;
            }
            return 0;
        }
        pos += n;
    }
    return 0;
}

void FontCacheInit(gx_font_t *font) {
    font->cached = 0;
    for (auto &slot : font->cache) slot = nullptr;
}

void FontCacheDeInit(gx_font_t *font) {
    for (int i = 0; i < font->cached; ++i) free(font->cache[i]);
    FontCacheInit(font);
}

// The index spreads its entries evenly over the file's bytes, each moved on to the next glyph
// start, between the fixed ends {0, 0} and {0xFFFF, size}. ReadFontOfCode searches it by code, so
// the font must list its glyphs in ascending code order.
void FontChanged(FILE *file, gx_font_t *font, gx_font_index_t *index) {
    fseek(file, 0, SEEK_END);
    const long size = ftell(file);
    index[0] = {0, 0};
    for (int k = 1; k < GX_FONT_INDEX - 1; ++k) {
        long off = long(int64_t(k) * (size / GX_FONT_INDEX));
        const int code = TellMeNextNearestFont(font, file, &off);
        index[k] = code ? gx_font_index_t{code, off} : gx_font_index_t{0xFFFF, size};
    }
    index[GX_FONT_INDEX - 1] = {0xFFFF, size};
}

int ReadFont(gx_font_t *font, FILE *file, long offset, long *next_offset, gx_glyph_t *out) {
    *next_offset = offset;
    if (fseek(file, offset, SEEK_SET) != 0) return 0;
    char line[256];
    long consumed = 0;
    int n;
    bool found = false;
    while (!found && (n = ReadFileLine(file, line, sizeof line)) > 0) {
        consumed += n;
        found = starts(line, "STARTCHAR");
    }
    if (!found) return 0;
    gx_glyph_t g;
    // Parsing into a local copy leaves the cache as it was when the glyph is rejected;
    // *next_offset still moves past it.
    if (!parse_glyph(file, &g, &consumed)) {
        *next_offset = offset + consumed;
        return 0;
    }
    gx_glyph_t *slot;
    if (font->cached < GX_FONT_CACHE) {
        slot = static_cast<gx_glyph_t *>(malloc(sizeof(gx_glyph_t)));
        if (!slot) return 0;
        font->cache[font->cached++] = slot;
    } else {
        slot = font->cache[GX_FONT_CACHE - 1];  // the least used
    }
    *slot = g;
    slot->use_count = 1;
    promote(font, font->cached - 1);
    *out = *slot;
    *next_offset = offset + consumed;
    return 1;
}

int ReadFontOfCode(gx_font_t *font, FILE *file, gx_font_index_t *index, int code, gx_glyph_t *out) {
    for (int i = 0; i < font->cached; ++i)
        if (font->cache[i]->code == code) {
            font->cache[i]->use_count++;
            // Saved before promote, which puts another glyph in slot i when this one moves.
            gx_glyph_t *g = font->cache[i];
            promote(font, i);
            *out = *g;
            return 1;
        }
    int k = 0;
    while (k < GX_FONT_INDEX - 1 && !(index[k].code <= code && code <= index[k + 1].code)) ++k;
    if (k == GX_FONT_INDEX - 1) k = GX_FONT_INDEX - 2;
    long low = index[k].offset, high = index[k + 1].offset, next;
    for (;;) {
        const long mid = (low + high) / 2;
        long at = mid;
        const int c = TellMeNextNearestFont(font, file, &at);
        // Past this test, at lies strictly between mid and high, so either assignment below
        // narrows the range and the loop ends. A glyph starting right at mid is left to the walk:
        // with mid equal to low, taking it as the new low would change nothing.
        if (c == 0 || at == mid || at >= high) {
            // No glyph starts between (or none after the middle of the last
            // glyph's range): walk from the low end.
            long o = low;
            for (;;) {
                const int cc = TellMeNextNearestFont(font, file, &o);
                if (cc == 0) return 0;
                if (cc == code) return ReadFont(font, file, o, &next, out);
                // One byte on, the same line no longer begins with STARTCHAR, so the next call
                // finds the following glyph.
                ++o;
            }
        }
        if (c == code) return ReadFont(font, file, at, &next, out);
        if (c > code)
            high = at;
        else
            low = at;
    }
}

gx_font_t *gx_open_font(const char *path) {
    gx_font_t *font = static_cast<gx_font_t *>(calloc(1, sizeof(gx_font_t)));
    if (!font) {
        printf("gx_open_font() : out of memory.\n");
        return nullptr;
    }
    font->file = fopen(path, "r");
    if (!font->file) {
        printf("gx_open_font() : no file->%s\n", path);
        free(font);
        return nullptr;
    }
    for (int i = 0; i < GX_FONT_CACHE; ++i) font->reserved[i] = i;
    FontCacheInit(font);
    FontChanged(font->file, font, font->index);
    return font;
}

void gx_close_font(gx_font_t *font) {
    if (!font) return;
    FontCacheDeInit(font);
    fclose(font->file);
    free(font);
}

// The canvas borrows the font. gx_close_font does not reset it, so give the canvas another font or
// null before drawing again.
void gx_set_font(gx_dc_t *dc, gx_font_t *font) { dc->font = font; }

int gx_text_out(gx_dc_t *dc, int x, int y, const char *text) {
    gx_font_t *font = dc->font;
    if (!font) {
        printf("gx_text_out() : no font assigned.\n");
        return -GXERR_NO_FONT;
    }
    // At most 1024 bytes are drawn; the caller's text is left as it is.
    const int len = int(strnlen(text, GX_TEXT_MAX));
    convertMultibyteToUnicodeString(text, len, g_text, GX_TEXT_MAX);
    int px = x;
    for (const uint16_t *c = g_text; *c; ++c) {
        gx_glyph_t g;
        // A character without a glyph is skipped and does not move the pen.
        if (!ReadFontOfCode(font, font->file, font->index, *c, &g)) continue;
        const int row_bytes = (g.width + 7) / 8, left = px + g.x_offset;
        for (int r = 0; r < g.height; ++r) {
            // y is the baseline and rows run top to bottom. With y = 100, height 10 and y_offset
            // -2, row 0 lands on 93 and row 9 on 102.
            const int sy = y - g.y_offset - (g.height - 1 - r);
            const uint8_t *bits = g.bitmap + size_t(r) * size_t(row_bytes);
            for (int i = 0; i < g.width; ++i)
                if (bits[i / 8] & (0x80 >> (i % 8))) gx_set_pixel(dc, left + i, sy, dc->font_color);
        }
        px += g.advance;
    }
    return 0;
}

uint16_t convert_char_ksc5601_to_ucs2(uint8_t first, uint8_t second) {
    if (first < 0xA1 || first > 0xFE || second < 0xA1 || second > 0xFE) return 0;
    // Rows of 94 characters: the pair B0 A1 gives 15 * 94 + 0 = 1410. The range test above keeps i
    // within 0 to 8835.
    const int i = (first - 0xA1) * 94 + (second - 0xA1);
    if (i >= ksc5601max || tabksc5601[i] < 0) return 0;
    return uint16_t(tabksc5601[i]);
}

// out needs max_chars + 1 elements for the closing zero. The result is 0 when a zero byte ended
// the text and 1 when the length, the room or a lone lead byte did.
int convertMultibyteToUnicodeString(const char *text, int length, uint16_t *out, int max_chars) {
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    int i = 0, n = 0, stopped_by_size = 1;
    while (i < length && n < max_chars) {
        const uint8_t b = s[i];
        if (b == 0) {
            stopped_by_size = 0;
            break;
        }
        if (b < 0x80) {
            out[n++] = b;
            ++i;
            continue;
        }
        if (i + 1 >= length) break;  // a lead byte without its second byte
        const uint8_t t = s[i + 1];
        if (t == 0) {
            stopped_by_size = 0;
            break;
        }
        out[n++] = t < 0x80 ? t : convert_char_ksc5601_to_ucs2(b, t);
        i += 2;
    }
    out[n] = 0;
    return stopped_by_size;
}
