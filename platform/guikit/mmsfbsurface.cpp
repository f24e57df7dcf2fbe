/*
 * Draws into a vector of ARGB words in software. Fills, lines, text and pictures all end in
 * mmsBlend, while clear overwrites. The clip rectangle is kept inside the surface by every setter,
 * and the drawing loops rely on that instead of checking each index. Drawing only changes the
 * buffer; flip passes a changed area to the handler, if one is set.
 */
#include "mmsfbsurface.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "mmsfont.h"

// A six-digit colour gets alpha 255 appended: "#FF8000" becomes 0xFF8000FF, which is r 255, g 128,
// b 0. On failure out keeps its old value.
bool MMSFBColor::parse(const std::string &text, MMSFBColor &out) {
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return false;
    for (size_t i = 1; i < text.size(); i++)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    unsigned long v = std::strtoul(text.c_str() + 1, nullptr, 16);
    if (text.size() == 7) v = v << 8 | 0xff;
    out = MMSFBColor(v >> 24 & 255, v >> 16 & 255, v >> 8 & 255, v & 255);
    return true;
}

// (0, 0, 10, 10) and (6, 4, 10, 10) share (6, 4, 4, 6). Without an overlap the size is zero, so
// loops over the result do nothing.
MMSFBRectangle MMSFBRectangle::intersect(const MMSFBRectangle &o) const {
    int x1 = std::max(x, o.x), y1 = std::max(y, o.y);
    int x2 = std::min(x + w, o.x + o.w), y2 = std::min(y + h, o.y + o.h);
    if (x2 <= x1 || y2 <= y1) return {x1, y1, 0, 0};
    return {x1, y1, x2 - x1, y2 - y1};
}

MMSFBRectangle MMSFBRectangle::unite(const MMSFBRectangle &o) const {
    // An empty rectangle must not stretch the result to its corner, so the other one is returned
    // as it is.
    if (empty()) return o;
    if (o.empty()) return *this;
    int x1 = std::min(x, o.x), y1 = std::min(y, o.y);
    int x2 = std::max(x + w, o.x + o.w), y2 = std::max(y + h, o.y + o.h);
    return {x1, y1, x2 - x1, y2 - y1};
}

// Half-transparent white 0x80FFFFFF over opaque black: sa is 128, dw is 127 and oa is 255, so each
// colour is (255 * 128 + 127) / 255 = 128 and the result is 0xFF808080. The early returns cover
// the common cases and leave oa above zero for the division.
uint32_t mmsBlend(uint32_t dst, uint32_t src) {
    unsigned sa = src >> 24;
    if (sa == 255) return src;
    if (sa == 0) return dst;
    unsigned da = dst >> 24;
    if (da == 0) return src;
    // out = src + dst * (1 - sa), colours weighted by their alpha.
    unsigned dw = (da * (255 - sa) + 127) / 255;
    unsigned oa = sa + dw;
    auto ch = [&](int shift) {
        unsigned s = src >> shift & 255, d = dst >> shift & 255;
        return (s * sa + d * dw + oa / 2) / oa;
    };
    return oa << 24 | ch(16) << 16 | ch(8) << 8 | ch(0);
}

// Negative sizes become zero, and the pixels start fully transparent.
MMSFBSurface::MMSFBSurface(int width, int height)
    : w_(std::max(width, 0)), h_(std::max(height, 0)), px_(size_t(w_) * h_, 0), clip_(0, 0, w_, h_) {}

// Cutting the region to the surface keeps the rule that the drawing loops depend on.
void MMSFBSurface::setClip(const MMSFBRegion *region) {
    MMSFBRectangle all(0, 0, w_, h_);
    clip_ = region ? region->rect().intersect(all) : all;
}

void MMSFBSurface::setClip(const MMSFBRectangle &r) { clip_ = r.intersect({0, 0, w_, h_}); }

void MMSFBSurface::setColor(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { color_ = MMSFBColor(r, g, b, a); }

void MMSFBSurface::clear(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    uint32_t p = MMSFBColor(r, g, b, a).argb();
    for (int y = clip_.y; y < clip_.y + clip_.h; y++)
        std::fill_n(&px_[size_t(y) * w_ + clip_.x], clip_.w, p);
}

void MMSFBSurface::fillRectangle(int x, int y, int w, int h) {
    MMSFBRectangle r = MMSFBRectangle(x, y, w, h).intersect(clip_);
    uint32_t src = color_.argb();
    for (int yy = r.y; yy < r.y + r.h; yy++) {
        uint32_t *row = &px_[size_t(yy) * w_];
        for (int xx = r.x; xx < r.x + r.w; xx++) row[xx] = mmsBlend(row[xx], src);
    }
}

// Each border pixel is drawn once, because a translucent colour blended twice would show at the
// corners. A 5 x 4 frame takes 5 + 5 for top and bottom and 2 + 2 for the sides, 14 pixels.
void MMSFBSurface::drawRectangle(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    fillRectangle(x, y, w, 1);
    if (h > 1) fillRectangle(x, y + h - 1, w, 1);
    if (h > 2) {
        fillRectangle(x, y + 1, 1, h - 2);
        if (w > 1) fillRectangle(x + w - 1, y + 1, 1, h - 2);
    }
}

void MMSFBSurface::blendPixel(int x, int y, MMSFBColor c, unsigned coverage) {
    if (!clip_.contains(x, y) || coverage == 0) return;
    // Coverage scales the colour's own alpha: alpha 200 at coverage 128 gives 100.
    c.a = uint8_t(c.a * coverage / 255);
    uint32_t &d = px_[size_t(y) * w_ + x];
    d = mmsBlend(d, c.argb());
}

void MMSFBSurface::drawLine(int x1, int y1, int x2, int y2) {
    // Bresenham; every point is clipped on its own, so a line that leaves
    // the surface is drawn up to the edge.
    int dx = std::abs(x2 - x1), sx = x1 < x2 ? 1 : -1;
    int dy = -std::abs(y2 - y1), sy = y1 < y2 ? 1 : -1;
    int err = dx + dy;
    // The guard ends the loop after 100000 points, whatever the coordinates.
    for (long guard = 0; guard < 100000; guard++) {
        blendPixel(x1, y1, color_);
        if (x1 == x2 && y1 == y2) break;
        // e2 is taken before either step, so one pass can move in both directions. From (0, 0) to
        // (4, 2) the points are (0, 0), (1, 1), (2, 1), (3, 2) and (4, 2).
        int e2 = 2 * err;
        if (e2 >= dy) { err += dy; x1 += sx; }
        if (e2 <= dx) { err += dx; y1 += sy; }
    }
}

int MMSFBSurface::drawString(const std::string &utf8, int x, int y, MMSFont &font) {
    return font.draw(*this, utf8, x, y, color_);
}

void MMSFBSurface::blit(const MMSFBSurface &src, int x, int y) {
    blit(src, {0, 0, src.w_, src.h_}, x, y);
}

// The source part is cut to the source and then the target to the clip; ox and oy turn a target
// position back into a source one. A picture drawn at x = -3 has ox = 3, so target column 0 shows
// source column 3.
void MMSFBSurface::blit(const MMSFBSurface &src, const MMSFBRectangle &srcRect, int x, int y) {
    MMSFBRectangle s = srcRect.intersect({0, 0, src.w_, src.h_});
    MMSFBRectangle d = MMSFBRectangle(x + (s.x - srcRect.x), y + (s.y - srcRect.y), s.w, s.h).intersect(clip_);
    int ox = s.x - (x + (s.x - srcRect.x)), oy = s.y - (y + (s.y - srcRect.y));
    for (int yy = d.y; yy < d.y + d.h; yy++) {
        uint32_t *row = &px_[size_t(yy) * w_];
        const uint32_t *srow = &src.px_[size_t(yy + oy) * src.w_];
        for (int xx = d.x; xx < d.x + d.w; xx++) row[xx] = mmsBlend(row[xx], srow[xx + ox]);
    }
}

// Source positions are counted from dst, not from the clipped part, so clipping does not shift the
// picture. Scaling 4 columns to 8, target column 5 reads source column 5 * 4 / 8 = 2. The 64-bit
// product keeps large sizes from overflowing.
void MMSFBSurface::stretchBlit(const MMSFBSurface &src, const MMSFBRectangle &dst) {
    if (dst.empty() || src.w_ == 0 || src.h_ == 0) return;
    if (dst.w == src.w_ && dst.h == src.h_) return blit(src, dst.x, dst.y);
    MMSFBRectangle d = dst.intersect(clip_);
    for (int yy = d.y; yy < d.y + d.h; yy++) {
        int sy = int((int64_t(yy - dst.y) * src.h_) / dst.h);
        uint32_t *row = &px_[size_t(yy) * w_];
        const uint32_t *srow = &src.px_[size_t(sy) * src.w_];
        for (int xx = d.x; xx < d.x + d.w; xx++) {
            int sx = int((int64_t(xx - dst.x) * src.w_) / dst.w);
            row[xx] = mmsBlend(row[xx], srow[sx]);
        }
    }
}

// An area wholly outside the surface never reaches the handler.
void MMSFBSurface::flip(const MMSFBRegion *region) {
    MMSFBRectangle r = region ? region->rect().intersect({0, 0, w_, h_}) : MMSFBRectangle(0, 0, w_, h_);
    if (flipHandler_ && !r.empty()) flipHandler_(r);
}

// Reads the header first, to size the surface, and then decodes straight into its pixels. Any
// failure returns null, with the reason in error if the caller gave one.
std::shared_ptr<MMSFBSurface> MMSFBSurface::loadPNG(const std::string &path, std::string *error) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        if (error) *error = img.message;
        return nullptr;
    }
    // Bounded so that a damaged header cannot ask for gigabytes.
    if (img.width == 0 || img.height == 0 || img.width > 4096 || img.height > 4096) {
        if (error) *error = "picture size out of range";
        // A successful header read leaves libpng state in img, which has to be released when the
        // decoding is not reached.
        png_image_free(&img);
        return nullptr;
    }
    // BGRA bytes are 0xAARRGGBB words on this little-endian board.
    img.format = PNG_FORMAT_BGRA;
    auto s = std::make_shared<MMSFBSurface>(img.width, img.height);
    if (!png_image_finish_read(&img, nullptr, s->px_.data(), int(img.width * 4), nullptr)) {
        if (error) *error = img.message;
        png_image_free(&img);
        return nullptr;
    }
    return s;
}

// Writes the whole buffer with its alpha, whatever the clip is. The 0 asks for no conversion to 8
// bits, as the pixels have that depth already.
bool MMSFBSurface::savePNG(const std::string &path, std::string *error) const {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = w_;
    img.height = h_;
    img.format = PNG_FORMAT_BGRA;
    if (!png_image_write_to_file(&img, path.c_str(), 0, px_.data(), w_ * 4, nullptr)) {
        if (error) *error = img.message;
        return false;
    }
    return true;
}
