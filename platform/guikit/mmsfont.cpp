/*
 * Turns UTF-8 text into blended pixels with FreeType. The manager holds the faces and one font per
 * pixel size, and each font keeps the glyphs it has rendered. All fonts share the same faces, so
 * the manager's mutex is held while text is measured or drawn, and a face's size is set again
 * before a glyph is loaded. open has to succeed before getFont returns a font.
 */
#include "mmsfont.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <sys/stat.h>

#include <algorithm>

#include "mmslog.h"

struct MMSFontManager::Impl {
    FT_Library lib = nullptr;
    // In the order they were opened, which is also the order in which a character is looked up.
    std::vector<FT_Face> faces;
};

// Needs pos inside the string and moves it by at least one byte, so loops over text end. The bytes
// C3 A9 give 3 << 6 | 0x29 = 0xE9. A broken sequence yields 0xFFFD, and the byte that broke it is
// left for the next call.
uint32_t mmsNextCodePoint(const std::string &s, size_t &pos) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned c = byte(pos++);
    if (c < 0x80) return c;
    int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (extra < 0) return 0xFFFD;
    uint32_t cp = c & (0x3F >> extra);
    for (int i = 0; i < extra; i++) {
        if (pos >= s.size() || (byte(pos) & 0xC0) != 0x80) return 0xFFFD;
        cp = cp << 6 | (byte(pos++) & 0x3F);
    }
    return cp;
}

MMSFontManager::MMSFontManager() : impl_(std::make_unique<Impl>()) {
    if (FT_Init_FreeType(&impl_->lib)) {
        MMS_LOG("FreeType cannot start");
        impl_->lib = nullptr;
    }
}

MMSFontManager::~MMSFontManager() {
    // Fonts go before the faces they use, and the faces before the library that made them.
    fonts_.clear();
    for (FT_Face f : impl_->faces) FT_Done_Face(f);
    if (impl_->lib) FT_Done_FreeType(impl_->lib);
}

bool MMSFontManager::isOpen() const { return !impl_->faces.empty(); }

std::vector<MMSFontFile> MMSFontManager::debianDefaults() {
    return {{"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0},
            {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0}};
}

// Unreadable files are skipped, so one usable face is enough. Faces are added to those already
// open.
bool MMSFontManager::open(const std::vector<MMSFontFile> &files) {
    std::lock_guard<std::recursive_mutex> g(m_);
    if (!impl_->lib) return false;
    for (const auto &f : files) {
        struct stat st;
        if (stat(f.path.c_str(), &st) != 0) {
            MMS_LOG("font file %s is missing", f.path.c_str());
            continue;
        }
        FT_Face face;
        if (FT_New_Face(impl_->lib, f.path.c_str(), f.index, &face)) {
            MMS_LOG("font file %s (face %d) cannot be read", f.path.c_str(), f.index);
            continue;
        }
        impl_->faces.push_back(face);
    }
    return !impl_->faces.empty();
}

MMSFont *MMSFontManager::getFont(int pixelSize) {
    std::lock_guard<std::recursive_mutex> g(m_);
    if (impl_->faces.empty()) return nullptr;
    // Clamped before the lookup, so sizes 2 and 4 share one font. The manager keeps ownership of
    // what it returns.
    pixelSize = std::clamp(pixelSize, 4, 256);
    auto &f = fonts_[pixelSize];
    if (!f) f.reset(new MMSFont(*this, pixelSize));
    return f.get();
}

// Line metrics come from the first face alone, even for glyphs taken from another. FreeType counts
// in 1/64 pixel, so 1184 >> 6 gives 18 pixels.
MMSFont::MMSFont(MMSFontManager &mgr, int size) : mgr_(mgr), size_(size) {
    FT_Face face = mgr_.impl_->faces.front();
    FT_Set_Pixel_Sizes(face, 0, size);
    ascender_ = int(face->size->metrics.ascender >> 6);
    height_ = int((face->size->metrics.ascender - face->size->metrics.descender) >> 6);
}

// The caller holds the manager's mutex. The entry is created before loading, so a character that
// fails stays cached as empty with no advance and is not tried again.
const MMSFont::Glyph &MMSFont::glyph(uint32_t cp) {
    auto it = glyphs_.find(cp);
    if (it != glyphs_.end()) return it->second;
    Glyph &g = glyphs_[cp];
    // If no face has the character, the first one supplies its missing-glyph picture.
    FT_Face face = mgr_.impl_->faces.front();
    for (FT_Face f : mgr_.impl_->faces)
        if (FT_Get_Char_Index(f, cp)) {
            face = f;
            break;
        }
    // Another font may have left this face at a different size.
    FT_Set_Pixel_Sizes(face, 0, size_);
    if (FT_Load_Char(face, cp, FT_LOAD_RENDER) != 0) return g;
    FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap &bm = slot->bitmap;
    g.w = int(bm.width);
    g.h = int(bm.rows);
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.advance = int(slot->advance.x >> 6);
    // Other bitmap kinds are not drawn, but their advance still moves the pen.
    if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
        g.coverage.resize(size_t(g.w) * g.h);
        for (int y = 0; y < g.h; y++)
            for (int x = 0; x < g.w; x++) g.coverage[size_t(y) * g.w + x] = bm.buffer[y * bm.pitch + x];
    } else {
        g.w = g.h = 0;
    }
    return g;
}

// Adds the same advances as draw, so both give the same width for a text.
int MMSFont::getStringWidth(const std::string &utf8) {
    std::lock_guard<std::recursive_mutex> lock(mgr_.m_);
    int w = 0;
    for (size_t pos = 0; pos < utf8.size();) w += glyph(mmsNextCodePoint(utf8, pos)).advance;
    return w;
}

int MMSFont::draw(MMSFBSurface &s, const std::string &utf8, int x, int y, MMSFBColor color) {
    std::lock_guard<std::recursive_mutex> lock(mgr_.m_);
    // y is the top of the line while glyphs hang from the baseline: with y 10 and ascender 15 the
    // baseline is 25, and a glyph with top 12 starts at row 13.
    int pen = x, base = y + ascender_;
    for (size_t pos = 0; pos < utf8.size();) {
        const Glyph &g = glyph(mmsNextCodePoint(utf8, pos));
        for (int gy = 0; gy < g.h; gy++)
            for (int gx = 0; gx < g.w; gx++)
                s.blendPixel(pen + g.left + gx, base - g.top + gy, color, g.coverage[size_t(gy) * g.w + gx]);
        pen += g.advance;
    }
    return pen - x;
}
