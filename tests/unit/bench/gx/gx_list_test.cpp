// Image lists, mosaics and layer sets.
#include <cstdlib>
#include <string>

#include "gx_test.h"

namespace {

// Checks cutting a PNG strip into cells, highlighting mosaic regions through a colour-key map, and
// composing stacked layers by their dirty flags. Images are given known colours, so one pixel read
// back tells which cell, image or layer it came from. Buffer DCs come from buffer_of_depth, which
// sets the shared gx_fb first, so the depth belongs to that call. In the mosaic and layer tests
// the steps build on each other, as later expectations depend on what earlier draws left on the
// screen.
gx_png_t *filled(int w, int h, gx_color_t c) {
    gx_png_t *p = gx_png_create(w, h);
    gx_clear(&p->dc, c);
    return p;
}

TEST(GxList, ImageListCutsWholeCellsRowByRow) {
    char dir[] = "/tmp/gxlistXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string strip = std::string(dir) + "/strip.png";
    // 100 x 40, each pixel's red its x, green its y
    const std::string cmd = "/usr/bin/convert -size 100x40 xc:black -channel R -fx 'i/255' -channel G -fx 'j/255' +channel -define png:exclude-chunk=gAMA,cHRM,sRGB,bKGD,date,tIME PNG32:" + strip;
    // The -fx result runs from 0 to 1, so i/255 becomes a byte equal to the column; both sides
    // stay below 256 and no coordinate wraps.
    ASSERT_EQ(system(cmd.c_str()), 0);
    gx_imagelist_t *list = gx_imagelist_create(strip.c_str(), 30, 20);
    ASSERT_NE(list, nullptr);
    // 100 / 30 gives 3 whole columns and 40 / 20 gives 2 rows, so 6 cells; the last 10 pixel
    // columns belong to none.
    ASSERT_EQ(list->count, 6);
    const int origin[6][2] = {{0, 0}, {30, 0}, {60, 0}, {0, 20}, {30, 20}, {60, 20}};
    for (int i = 0; i < 6; ++i) {
        gx_color_t c = pixel(&gx_imagelist_get(list, i)->dc, 0, 0);
        EXPECT_EQ(c.red, origin[i][0]) << i;
        EXPECT_EQ(c.green, origin[i][1]) << i;
    }
    EXPECT_EQ(gx_imagelist_get(list, 6), nullptr);
    EXPECT_EQ(gx_imagelist_get(list, -1), nullptr);
    gx_imagelist_close(list);
    EXPECT_EQ(gx_imagelist_create(strip.c_str(), 0, 20), nullptr);
    EXPECT_EQ(gx_imagelist_create(strip.c_str(), 30, -1), nullptr);
    system(("rm -rf " + std::string(dir)).c_str());
}

TEST(GxList, MosaicHighlightsOneRegionAtATime) {
    const gx_color_t normal = {10, 10, 10, 255}, high = {200, 200, 200, 255};
    gx_png_t *map = filled(20, 10, gx_color(0, 0, 0, 255));
    for (int x = 0; x < 10; ++x)
        for (int y = 0; y < 10; ++y) gx_set_pixel(&map->dc, x, y, gx_color(1, 2, 3, 255));
    for (int y = 0; y < 10; ++y) gx_set_pixel(&map->dc, 15, y, gx_color(4, 5, 6, 255));
    gx_set_pixel(&map->dc, 16, 0, gx_color(4, 5, 7, 255));  // red and green match item 1's key, blue does not
    gx_mosaic_t *m = gx_mosaic_create(filled(20, 10, normal), filled(20, 10, high), map, 0, 0);
    ASSERT_NE(m, nullptr);
    // The last two arguments pick the map pixel whose colour is the item's key: (0, 0) gives 1,2,3
    // here and (15, 0) gives 4,5,6 for the next item.
    gx_mosaic_add(m, 0, 0, 10, 10, 0, 0);
    gx_mosaic_add(m, 10, 0, 10, 10, 15, 0);
    gx_dc_t *screen = buffer_of_depth(32, 20, 10);
    gx_mosaic_draw(screen, m, 0);
    EXPECT_TRUE(same_rgb(pixel(screen, 5, 5), high));
    gx_mosaic_draw(screen, m, 1);
    EXPECT_TRUE(same_rgb(pixel(screen, 5, 5), normal)) << "item 0 restored";
    EXPECT_TRUE(same_rgb(pixel(screen, 15, 3), high));
    // This pixel lies inside item 1's rectangle, but its map colour misses the key by one in blue,
    // so it must stay normal.
    EXPECT_TRUE(same_rgb(pixel(screen, 16, 0), normal));
    EXPECT_EQ(gx_mosaic_draw(screen, m, 2), 1);  // no such item: nothing changes
    EXPECT_EQ(gx_mosaic_draw(screen, m, -1), 1);
    EXPECT_TRUE(same_rgb(pixel(screen, 15, 3), high));
    // Two items exist already, so eight more make ten.
    for (int i = 0; i < 8; ++i) gx_mosaic_add(m, 0, 0, 1, 1, 0, 0);
    EXPECT_EQ(m->capacity, 20) << "the 10th item grows the list";
    gx_mosaic_close(m);
    gx_release_dc(screen);
}

TEST(GxList, LayersRecomposeWhatIsDirty) {
    gx_layer_t *set = gx_layer_create();
    ASSERT_NE(set, nullptr);
    const gx_color_t top = {255, 0, 0, 255}, bottom = {0, 0, 255, 255}, bg = {0, 0, 0, 255};
    gx_dc_t *a = buffer_of_depth(32, 4, 4), *b = buffer_of_depth(32, 10, 10);
    gx_clear(a, top);
    gx_clear(b, bottom);
    EXPECT_EQ(gx_layer_add(set, a, 2, 2, 1), 0);  // layer 0 lies on top
    EXPECT_EQ(gx_layer_add(set, b, 0, 0, 1), 1);
    gx_dc_t *work = buffer_of_depth(32, 12, 12), *screen = buffer_of_depth(32, 12, 12);
    gx_clear(work, bg);
    gx_clear(screen, bg);
    gx_layer_draw(nullptr, work, set);
    EXPECT_TRUE(same_rgb(pixel(work, 3, 3), top));
    EXPECT_TRUE(same_rgb(pixel(work, 8, 8), bottom));
    EXPECT_TRUE(set->items[0].dirty && set->items[1].dirty) << "without a screen the flags stay";
    gx_layer_draw(screen, work, set);
    EXPECT_TRUE(same_rgb(pixel(screen, 3, 3), top));
    EXPECT_FALSE(set->items[0].dirty || set->items[1].dirty);

    // The move is an offset: 2 + 6 = 8, and the layer is 4 wide. The bottom layer ends at 9.
    gx_layer_move(set, 0, 6, 6);  // onto 8..11: partly outside the bottom layer
    EXPECT_TRUE(set->items[0].dirty) << "a moved layer is redrawn, not made clean by itself";
    gx_layer_draw(screen, work, set);
    EXPECT_TRUE(same_rgb(pixel(screen, 9, 9), top));
    EXPECT_TRUE(same_rgb(pixel(screen, 3, 3), top)) << "the area it left is not repainted";
    gx_layer_redraw(screen, work, set);
    EXPECT_TRUE(same_rgb(pixel(screen, 3, 3), bottom));

    // A dirty layer that covers another makes the other's flag unneeded.
    gx_layer_invalid(set, 1);
    gx_layer_move_to(set, 0, 1, 1);
    // Unlike gx_layer_move, move_to sets the position itself, so layer 0 now covers 1..4, wholly
    // inside the dirty layer 1 at 0..9.
    gx_layer_invalid(set, 0);
    EXPECT_EQ(set->items[0].dirty, 0);
    gx_layer_visible(set, 5, 0);  // no such layer: nothing
    EXPECT_EQ(gx_layer_get_dc(set, 2), nullptr);
    gx_layer_close(set);
    gx_release_dc(work);
    gx_release_dc(screen);
}

}  // namespace
