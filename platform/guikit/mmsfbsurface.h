// 32-bit ARGB pixel buffers and software drawing: the one rendering layer
// of the kit. Windows draw their widgets into their own surface; the window
// manager composes the surfaces of the shown windows into the screen surface
// and flushes it to the framebuffer. Every drawing call is clipped to the
// surface and to its clip rectangle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct MMSFBColor {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    MMSFBColor() = default;
    MMSFBColor(uint8_t r_, uint8_t g_, uint8_t b_, uint8_t a_ = 255) : r(r_), g(g_), b(b_), a(a_) {}
    bool operator==(const MMSFBColor &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
    uint32_t argb() const { return uint32_t(a) << 24 | uint32_t(r) << 16 | uint32_t(g) << 8 | b; }
    static MMSFBColor fromArgb(uint32_t p) { return MMSFBColor(p >> 16 & 255, p >> 8 & 255, p & 255, p >> 24); }
    // "#RRGGBB" or "#RRGGBBAA"; false for anything else.
    static bool parse(const std::string &text, MMSFBColor &out);
};

struct MMSFBRectangle {
    int x = 0, y = 0, w = 0, h = 0;
    MMSFBRectangle() = default;
    MMSFBRectangle(int x_, int y_, int w_, int h_) : x(x_), y(y_), w(w_), h(h_) {}
    bool empty() const { return w <= 0 || h <= 0; }
    // x from the left edge up to but not including x + w, likewise y.
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
    MMSFBRectangle intersect(const MMSFBRectangle &o) const;
    MMSFBRectangle unite(const MMSFBRectangle &o) const;
    MMSFBRectangle moved(int dx, int dy) const { return {x + dx, y + dy, w, h}; }
    bool operator==(const MMSFBRectangle &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

// A region as the drawing calls of the screens give it: corners (x1, y1) to
// (x2, y2), both included.
struct MMSFBRegion {
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    MMSFBRectangle rect() const { return {x1, y1, x2 - x1 + 1, y2 - y1 + 1}; }
};

class MMSFont;

class MMSFBSurface {
public:
    MMSFBSurface(int width, int height);
    int getWidth() const { return w_; }
    int getHeight() const { return h_; }
    uint32_t *pixels() { return px_.data(); }
    const uint32_t *pixels() const { return px_.data(); }
    uint32_t pixel(int x, int y) const { return px_[size_t(y) * w_ + x]; }

    void setClip(const MMSFBRegion *region);  // null: the whole surface
    void setClip(const MMSFBRectangle &r);
    MMSFBRectangle getClip() const { return clip_; }

    void setColor(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
    void setColor(const MMSFBColor &c) { color_ = c; }
    MMSFBColor getColor() const { return color_; }

    // Replaces the pixels of the clip rectangle (no blending).
    void clear(uint8_t r = 0, uint8_t g = 0, uint8_t b = 0, uint8_t a = 0);
    // The rest draw in the current colour, blended over what is there.
    void fillRectangle(int x, int y, int w, int h);
    void drawRectangle(int x, int y, int w, int h);
    void drawLine(int x1, int y1, int x2, int y2);
    // Text with its top-left corner at (x, y); returns the width drawn.
    int drawString(const std::string &utf8, int x, int y, MMSFont &font);

    // Blends src (or the part srcRect of it) with its top-left at (x, y).
    void blit(const MMSFBSurface &src, int x, int y);
    void blit(const MMSFBSurface &src, const MMSFBRectangle &srcRect, int x, int y);
    // Scales src to dst (nearest pixel), blended.
    void stretchBlit(const MMSFBSurface &src, const MMSFBRectangle &dst);

    // Hands the region (whole surface when null) on to whoever shows this
    // surface: the window manager for a window's surface.
    void flip(const MMSFBRegion *region = nullptr);
    void setFlipHandler(std::function<void(const MMSFBRectangle &)> handler) { flipHandler_ = std::move(handler); }

    // Blends one pixel of colour c with coverage 0..255 (clipped).
    void blendPixel(int x, int y, MMSFBColor c, unsigned coverage = 255);

    static std::shared_ptr<MMSFBSurface> loadPNG(const std::string &path, std::string *error = nullptr);
    bool savePNG(const std::string &path, std::string *error = nullptr) const;

private:
    int w_, h_;
    std::vector<uint32_t> px_;
    MMSFBRectangle clip_;
    MMSFBColor color_{255, 255, 255, 255};
    std::function<void(const MMSFBRectangle &)> flipHandler_;
};

// src over dst, both non-premultiplied ARGB.
uint32_t mmsBlend(uint32_t dst, uint32_t src);
