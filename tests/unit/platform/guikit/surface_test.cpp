// Drawing primitives, clipping, blending and PNG files.
#include <gtest/gtest.h>

#include <cstdio>

#include "guikit/mmsfbsurface.h"

TEST(Surface, DrawingStaysInsideTheClipAndTheSurface) {
    MMSFBSurface s(20, 10);
    // The corners (5, 2) and (9, 6) both belong to the region, so each side is 9 - 5 + 1 = 6 - 2 +
    // 1 = 5 pixels long.
    MMSFBRegion clip{5, 2, 9, 6};  // corners included: 5 x 5 pixels
    s.setClip(&clip);
    s.setColor(255, 0, 0, 255);
    s.fillRectangle(-100, -100, 1000, 1000);
    // The rectangle has already painted the whole clip, so the line can alter the counts only by
    // leaking outside it.
    s.drawLine(-50, 0, 50, 10);  // leaves the surface on both sides
    int setInside = 0, setOutside = 0;
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 20; x++)
            if (s.pixel(x, y)) (clip.rect().contains(x, y) ? setInside : setOutside)++;
    EXPECT_EQ(25, setInside);
    EXPECT_EQ(0, setOutside);
    EXPECT_EQ(0xffff0000u, s.pixel(5, 2));
    EXPECT_EQ(0xffff0000u, s.pixel(9, 6));
    EXPECT_EQ(0u, s.pixel(10, 6));

    s.setClip(nullptr);
    // Pixel (7, 4) was opaque red before; a blend would have kept some red and full alpha.
    s.clear(0, 0, 255, 128);  // replaces, does not blend
    EXPECT_EQ(0x800000ffu, s.pixel(7, 4));
}

TEST(Surface, BlendingFollowsAlpha) {
    // Colours are not premultiplied: half white over black gives 255 * 128 / 255 = 0x80 in each
    // colour, while the alpha stays full.
    struct Case {
        uint32_t dst, src, out;
    } cases[] = {
        {0xff000000, 0xffffffff, 0xffffffff},  // opaque source replaces
        {0xff102030, 0x00ffffff, 0xff102030},  // transparent source leaves
        {0x00000000, 0x80ff0000, 0x80ff0000},  // over nothing: the source
        {0xff000000, 0x80ffffff, 0xff808080},  // half white over black
    };
    for (const Case &c : cases) EXPECT_EQ(c.out, mmsBlend(c.dst, c.src)) << std::hex << c.dst << " " << c.src;
}

TEST(Surface, PngRoundTripKeepsEveryPixel) {
    MMSFBSurface s(7, 5);
    // Alpha runs from 0 at x = 0 to 216 at x = 6, so colour must survive even in fully transparent
    // pixels.
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 7; x++) s.pixels()[y * 7 + x] = uint32_t((x * 36) << 24 | (y * 50) << 16 | x << 8 | 200);
    std::string path = ::testing::TempDir() + "/roundtrip.png";
    ASSERT_TRUE(s.savePNG(path));
    auto back = MMSFBSurface::loadPNG(path);
    ASSERT_TRUE(back);
    ASSERT_EQ(7, back->getWidth());
    ASSERT_EQ(5, back->getHeight());
    for (int i = 0; i < 35; i++) EXPECT_EQ(s.pixels()[i], back->pixels()[i]) << i;

    std::string err;
    EXPECT_FALSE(MMSFBSurface::loadPNG(::testing::TempDir() + "/missing.png", &err));
    EXPECT_FALSE(err.empty());
    // Mode r+b overwrites in place without truncating: the eight characters replace just the PNG
    // signature and the rest of the file stays.
    FILE *f = std::fopen(path.c_str(), "r+b");  // a damaged header
    ASSERT_TRUE(f);
    std::fputs("garbage!", f);
    std::fclose(f);
    EXPECT_FALSE(MMSFBSurface::loadPNG(path));
}
