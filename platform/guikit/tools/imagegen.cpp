// Draws the pictures of the screens from a manifest, one line a picture:
//
//   <path> <width>x<height> <style> [#RRGGBB] [caption]
//
// path is relative to the output folder; the caption is what the picture
// says, the text of a button or the symbol of an icon ("\n" breaks lines; a
// caption cannot start with '#', which marks the colour).
// Styles: background, title, panel, button, pressed, disabled, icon,
// icon-pressed, text. A line "palette silver" switches to the silver
// theme's colours for the lines below it. Lines starting with '#' are
// comments.
//
//   guikit_imagegen MANIFEST OUTDIR
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mmsfbsurface.h"
#include "mmsfont.h"

namespace fs = std::filesystem;

namespace {

struct Palette {
    MMSFBColor bgTop, bgBottom, face, faceBorder, faceText, press, pressBorder, pressText, off, offText, icon,
        iconPressed, title, titleText, panel, panelBorder, panelText;
};

const Palette kDefault = {
    {27, 35, 48}, {10, 13, 19}, {46, 61, 82}, {111, 143, 184}, {255, 255, 255}, {240, 160, 32}, {255, 210, 122},
    {26, 26, 26}, {58, 58, 58}, {138, 138, 138}, {255, 255, 255}, {240, 160, 32}, {20, 60, 110}, {255, 255, 255},
    {24, 30, 40, 235}, {111, 143, 184}, {255, 255, 255},
};
const Palette kSilver = {
    {217, 221, 226}, {154, 162, 171}, {230, 232, 235}, {123, 133, 145}, {30, 34, 40}, {60, 70, 82}, {31, 37, 43},
    {255, 255, 255}, {196, 199, 203}, {138, 144, 151}, {40, 44, 50}, {200, 40, 40}, {170, 176, 184}, {20, 24, 30},
    {236, 238, 241, 240}, {110, 118, 128}, {20, 24, 30},
};

// Rounded rectangle with soft edges at the corners.
void roundRect(MMSFBSurface &s, int x0, int y0, int w, int h, int r, MMSFBColor c) {
    r = std::min({r, w / 2, h / 2});
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double cx = x < r ? r - 0.5 : x >= w - r ? w - r - 0.5 : x + 0.5;
            double cy = y < r ? r - 0.5 : y >= h - r ? h - r - 0.5 : y + 0.5;
            double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            double cover = std::clamp(r + 0.5 - d, 0.0, 1.0);
            if (r == 0) cover = 1;
            s.blendPixel(x0 + x, y0 + y, c, unsigned(cover * 255));
        }
}

void gradient(MMSFBSurface &s, MMSFBColor top, MMSFBColor bottom) {
    int h = s.getHeight();
    for (int y = 0; y < h; y++) {
        double t = h > 1 ? double(y) / (h - 1) : 0;
        auto mix = [&](uint8_t a, uint8_t b) { return uint8_t(a + (b - a) * t); };
        s.setColor(mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), 255);
        s.fillRectangle(0, y, s.getWidth(), 1);
    }
}

// The caption centred in the box, as large as fits.
void caption(MMSFBSurface &s, MMSFontManager &fonts, const std::string &text, MMSFBRectangle box, MMSFBColor c,
             double scale = 0.5) {
    if (text.empty()) return;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t p; (p = text.find("\\n", start)) != std::string::npos; start = p + 2) lines.push_back(text.substr(start, p - start));
    lines.push_back(text.substr(start));
    int size = std::max(8, int(box.h * scale / double(lines.size())));
    MMSFont *font = nullptr;
    for (; size >= 8; size--) {
        font = fonts.getFont(size);
        int widest = 0;
        for (auto &l : lines) widest = std::max(widest, font->getStringWidth(l));
        if (widest <= box.w - 8 && font->getHeight() * int(lines.size()) <= box.h - 2) break;
    }
    int lineH = font->getHeight();
    int y = box.y + (box.h - lineH * int(lines.size())) / 2;
    for (auto &l : lines) {
        int x = box.x + (box.w - font->getStringWidth(l)) / 2;
        font->draw(s, l, x, y, c);
        y += lineH;
    }
}

bool draw(MMSFBSurface &s, MMSFontManager &fonts, const Palette &p, const std::string &style, const MMSFBColor *accent,
          const std::string &text) {
    int w = s.getWidth(), h = s.getHeight();
    MMSFBRectangle all(0, 0, w, h);
    int r = std::max(2, std::min(w, h) / 6);
    if (style == "background") {
        gradient(s, p.bgTop, p.bgBottom);
        caption(s, fonts, text, all, MMSFBColor(p.faceText.r, p.faceText.g, p.faceText.b, 40), 0.12);
    } else if (style == "title") {
        gradient(s, accent ? *accent : p.title, p.bgBottom);
        caption(s, fonts, text, all, p.titleText, 0.55);
    } else if (style == "panel") {
        roundRect(s, 0, 0, w, h, r / 2, p.panelBorder);
        roundRect(s, 3, 3, w - 6, h - 6, r / 2, accent ? *accent : p.panel);
        caption(s, fonts, text, {8, 8, w - 16, h - 16}, p.panelText, 0.25);
    } else if (style == "button" || style == "pressed" || style == "disabled") {
        bool pressed = style == "pressed", off = style == "disabled";
        MMSFBColor border = pressed ? p.pressBorder : off ? p.offText : p.faceBorder;
        MMSFBColor face = accent ? *accent : pressed ? p.press : off ? p.off : p.face;
        MMSFBColor ink = pressed ? p.pressText : off ? p.offText : p.faceText;
        // The pressed look sits lower and has a heavier rim, so the two can
        // be told apart at a glance even without colour.
        int rim = pressed ? 4 : 2, sink = pressed ? std::max(1, h / 30) : 0;
        roundRect(s, 0, 0, w, h, r, border);
        roundRect(s, rim, rim, w - 2 * rim, h - 2 * rim, std::max(1, r - rim), face);
        caption(s, fonts, text, {rim, rim + sink, w - 2 * rim, h - 2 * rim}, ink);
    } else if (style == "icon" || style == "icon-pressed") {
        bool pressed = style == "icon-pressed";
        if (pressed) roundRect(s, 0, 0, w, h, r, MMSFBColor(p.press.r, p.press.g, p.press.b, 90));
        caption(s, fonts, text, all, accent ? *accent : pressed ? p.iconPressed : p.icon, 0.75);
    } else if (style == "text") {
        caption(s, fonts, text, all, accent ? *accent : p.faceText, 0.6);
    } else {
        return false;
    }
    return true;
}

// A ".raw" picture is what the board's framebuffer holds to show it: the
// 32-bit pixels from the memory's start, laid out for the panel, which is
// mounted turned by a quarter (480 wide, 800 high): screen pixel (x, y) is
// panel pixel (479 - y, x). A shell shows it with "cat PICTURE > /dev/fb0".
constexpr int kScreenW = 800, kScreenH = 480;

bool saveRaw(const MMSFBSurface &s, const std::string &path, std::string *err) {
    std::vector<uint32_t> panel(size_t(kScreenW) * kScreenH);
    const uint32_t *px = s.pixels();
    for (int y = 0; y < kScreenH; ++y)
        for (int x = 0; x < kScreenW; ++x) panel[size_t(x) * kScreenH + size_t(kScreenH - 1 - y)] = px[size_t(y) * kScreenW + x];
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(panel.data()), static_cast<std::streamsize>(panel.size() * 4));
    if (f.flush()) return true;
    *err = "cannot write";
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MANIFEST OUTDIR\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read\n", argv[1]);
        return 1;
    }
    MMSFontManager fonts;
    if (!fonts.open(MMSFontManager::debianDefaults())) {
        std::fprintf(stderr, "no font: install fonts-noto-cjk and fonts-dejavu-core\n");
        return 1;
    }
    const Palette *palette = &kDefault;
    int lineNo = 0, made = 0;
    for (std::string line; std::getline(in, line);) {
        lineNo++;
        std::istringstream ls(line);
        std::string path, size, style;
        if (!(ls >> path) || path[0] == '#') continue;
        auto bad = [&](const std::string &why) {
            std::fprintf(stderr, "%s:%d: %s\n", argv[1], lineNo, why.c_str());
            return 1;
        };
        if (path == "palette") {
            ls >> style;
            if (style == "silver") palette = &kSilver;
            else if (style == "default") palette = &kDefault;
            else return bad("unknown palette '" + style + "'");
            continue;
        }
        int w = 0, h = 0;
        char x = 0;
        if (!(ls >> size) || std::sscanf(size.c_str(), "%d%c%d", &w, &x, &h) != 3 || x != 'x' || w <= 0 || h <= 0 ||
            w > 2048 || h > 2048)
            return bad("size must be WIDTHxHEIGHT");
        if (!(ls >> style)) return bad("missing style");
        std::string rest;
        std::getline(ls, rest);
        rest.erase(0, rest.find_first_not_of(' '));
        MMSFBColor accent;
        bool hasAccent = false;
        // A first word starting with '#' is the colour (so no caption starts with one).
        if (!rest.empty() && rest[0] == '#') {
            std::string token = rest.substr(0, rest.find(' '));
            if (!MMSFBColor::parse(token, accent)) return bad("bad colour '" + token + "'");
            hasAccent = true;
            rest.erase(0, token.size());
            rest.erase(0, rest.find_first_not_of(' ') == std::string::npos ? rest.size() : rest.find_first_not_of(' '));
        }
        if (path.find("..") != std::string::npos || path[0] == '/') return bad("path must stay inside the folder");
        MMSFBSurface s(w, h);
        if (!draw(s, fonts, *palette, style, hasAccent ? &accent : nullptr, rest)) return bad("unknown style '" + style + "'");
        fs::path out = fs::path(argv[2]) / path;
        fs::create_directories(out.parent_path());
        std::string err;
        bool raw = out.extension() == ".raw";
        if (raw && (w != kScreenW || h != kScreenH)) return bad("a .raw picture fills the screen (800x480)");
        if (raw ? !saveRaw(s, out.string(), &err) : !s.savePNG(out.string(), &err)) return bad(out.string() + ": " + err);
        made++;
    }
    std::printf("%d pictures in %s\n", made, argv[2]);
    return 0;
}
