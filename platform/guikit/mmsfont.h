// Fonts through FreeType. The configuration lists font files (the first
// one with a glyph for a character draws it), so one face with Hangul, Kana
// and Han next to a Latin one covers every text of the screens.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mmsfbsurface.h"

struct MMSFontFile {
    std::string path;
    int index = 0;  // face in a collection (.ttc)
};

class MMSFontManager;

class MMSFont {
public:
    int getSize() const { return size_; }
    int getHeight() const { return height_; }      // line height in pixels
    int getAscender() const { return ascender_; }  // baseline below the top
    int getStringWidth(const std::string &utf8);
    // Draws with the top of the line at y; returns the advance.
    int draw(MMSFBSurface &s, const std::string &utf8, int x, int y, MMSFBColor color);

private:
    friend class MMSFontManager;
    struct Glyph {
        int w = 0, h = 0, left = 0, top = 0, advance = 0;
        std::vector<uint8_t> coverage;
    };
    MMSFont(MMSFontManager &mgr, int size);
    const Glyph &glyph(uint32_t cp);

    MMSFontManager &mgr_;
    int size_;
    int height_ = 0, ascender_ = 0;
    std::unordered_map<uint32_t, Glyph> glyphs_;
};

class MMSFontManager {
public:
    MMSFontManager();
    ~MMSFontManager();
    MMSFontManager(const MMSFontManager &) = delete;
    MMSFontManager &operator=(const MMSFontManager &) = delete;

    // Opens the files that exist; false when none could be opened.
    bool open(const std::vector<MMSFontFile> &files);
    bool isOpen() const;
    // Font of a pixel size (cached); null without any face.
    MMSFont *getFont(int pixelSize);

    // Font files of the Debian packages the board's image carries, tried
    // when the configured ones are missing.
    static std::vector<MMSFontFile> debianDefaults();

private:
    friend class MMSFont;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::recursive_mutex m_;
    std::map<int, std::unique_ptr<MMSFont>> fonts_;
};

// Next code point of UTF-8 text at pos (advanced); U+FFFD for bad bytes.
uint32_t mmsNextCodePoint(const std::string &s, size_t &pos);
