// gx composition: image lists cut from a PNG strip, mosaics (image maps with
// a highlighted region) and layer sets composed on a work buffer.
#include <stdlib.h>

#include <algorithm>

#include "gx.h"

namespace {

// Room for one more item: when adding would leave exactly one free slot the
// list grows to count + 11.
template <typename T>
bool make_room(T **items, int count, int *capacity) {
    // With capacity 10, nine items fit without growing. The tenth add arrives with count 9, the
    // test 9 < 9 fails, and the list becomes 20 long.
    if (count < *capacity - 1) return true;
    const int want = count + 11;
    // realloc may move the items, so a pointer or reference into the list taken before an add is
    // stale after it. On failure the old block and the capacity stay as they were.
    T *grown = static_cast<T *>(realloc(*items, size_t(want) * sizeof(T)));
    if (!grown) return false;
    *items = grown;
    *capacity = want;
    return true;
}

struct Rect {
    int x, y, w, h;
};
Rect rect_of(const gx_layer_item_t &l) { return {l.x, l.y, l.dc->width, l.dc->height}; }
// Shared edges count as covered, so a rectangle covers an equal one.
bool covers(const Rect &k, const Rect &l) { return k.x <= l.x && l.x + l.w <= k.x + k.w && k.y <= l.y && l.y + l.h <= k.y + k.h; }
bool intersect(const Rect &a, const Rect &b, Rect *out) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    // Rectangles that merely touch share no pixel: the result is false and *out is left untouched.
    if (x1 <= x0 || y1 <= y0) return false;
    *out = {x0, y0, x1 - x0, y1 - y0};
    return true;
}

bool valid(const gx_layer_t *set, int index) { return set && index >= 0 && index < set->count; }

}  // namespace

// ---- image lists ----------------------------------------------------------------------
gx_imagelist_t *gx_imagelist_create(const char *path, int cell_width, int cell_height) {
    if (cell_width <= 0 || cell_height <= 0) return nullptr;
    gx_png_t *strip = gx_png_open(path);
    if (!strip) return nullptr;
    // Whole cells only: a 100 x 50 strip cut at 32 x 24 gives 3 x 2 = 6 cells, dropping 4 columns
    // at the right and 2 rows at the bottom. The loops below visit the same 6, row by row, so the
    // pointer array is exactly large enough.
    const int cols = strip->dc.width / cell_width, rows = strip->dc.height / cell_height;
    gx_imagelist_t *list = static_cast<gx_imagelist_t *>(calloc(1, sizeof(gx_imagelist_t)));
    // A strip smaller than one cell gives an empty list (images null, count 0), not a null result.
    if (list && cols * rows > 0) list->images = static_cast<gx_png_t **>(calloc(size_t(cols * rows), sizeof(gx_png_t *)));
    if (!list || (cols * rows > 0 && !list->images)) {
        free(list);
        gx_png_close(strip);
        return nullptr;
    }
    for (int y = 0; y + cell_height <= strip->dc.height; y += cell_height)
        for (int x = 0; x + cell_width <= strip->dc.width; x += cell_width) {
            gx_png_t *cell = gx_png_create(cell_width, cell_height);
            if (!cell) {
                // count rises only after a cell is stored, so the close frees just the cells made
                // so far.
                gx_imagelist_close(list);
                gx_png_close(strip);
                return nullptr;
            }
            gx_bitblt(&cell->dc, 0, 0, &strip->dc, x, y, cell_width, cell_height);
            list->images[list->count++] = cell;
        }
    gx_png_close(strip);
    return list;
}

// The image still belongs to the list and is closed with it.
gx_png_t *gx_imagelist_get(gx_imagelist_t *list, int index) {
    return list && index >= 0 && index < list->count ? list->images[index] : nullptr;
}

void gx_imagelist_close(gx_imagelist_t *list) {
    if (!list) return;
    for (int i = 0; i < list->count; ++i) gx_png_close(list->images[i]);
    free(list->images);
    free(list);
}

// ---- mosaics -------------------------------------------------------------------------
gx_mosaic_t *gx_mosaic_create(gx_png_t *normal, gx_png_t *highlight, gx_png_t *map, int x, int y) {
    gx_mosaic_t *m = static_cast<gx_mosaic_t *>(calloc(1, sizeof(gx_mosaic_t)));
    if (m) m->items = static_cast<gx_mosaic_item_t *>(calloc(10, sizeof(gx_mosaic_item_t)));
    if (!m || !m->items) {
        free(m);
        printf("gx_mosaic_create() : out of memroy.\n");
        return nullptr;
    }
    // The work buffer takes its size from the normal image. On failure the three images stay with
    // the caller; after success gx_mosaic_close closes them.
    m->buffer = normal ? gx_get_buffer_dc(normal->dc.width, normal->dc.height) : nullptr;
    if (!m->buffer) {
        free(m->items);
        free(m);
        printf("gx_mosaic_create() : no canvas handle.\n");
        return nullptr;
    }
    m->normal = normal, m->highlight = highlight, m->map = map;
    m->x = x, m->y = y;
    m->capacity = 10;
    // -1 means no region is highlighted yet, so the first draw has nothing to restore.
    m->current = -1;
    gx_bitblt(m->buffer, 0, 0, &normal->dc, 0, 0, normal->dc.width, normal->dc.height);
    return m;
}

// Returns success, not an index: items are numbered from 0 in the order they were added. key_x and
// key_y are positions in the map image, not offsets into the rectangle.
int gx_mosaic_add(gx_mosaic_t *m, int x, int y, int width, int height, int key_x, int key_y) {
    if (!m || !make_room(&m->items, m->count, &m->capacity)) return 0;
    gx_mosaic_item_t &it = m->items[m->count++];
    it = {x, y, width, height, {0, 0, 0, 0}};
    gx_get_pixel(&m->map->dc, key_x, key_y, &it.key);
    return 1;
}

int gx_mosaic_draw(gx_dc_t *target, gx_mosaic_t *m, int index) {
    if (!m || index < 0 || index >= m->count) return 1;
    // The old region goes back to normal before the new one is painted. In the other order,
    // overlapping rectangles would wipe part of the new highlight.
    if (m->current >= 0) {
        const gx_mosaic_item_t &c = m->items[m->current];
        gx_bitblt(m->buffer, c.x, c.y, &m->normal->dc, c.x, c.y, c.width, c.height);
    }
    m->current = index;
    const gx_mosaic_item_t &it = m->items[index];
    for (int y = it.y; y < it.y + it.height; ++y)
        for (int x = it.x; x < it.x + it.width; ++x) {
            gx_color_t key = {0, 0, 0, 255}, c = {0, 0, 0, 255};
            gx_get_pixel(&m->map->dc, x, y, &key);
            // The rectangle only limits the search; the map colour decides the shape, so a region
            // need not be rectangular. Alpha is not compared. Map, normal, highlight and buffer
            // are all read at the same x, y.
            const bool hit = key.red == it.key.red && key.green == it.key.green && key.blue == it.key.blue;
            gx_get_pixel(hit ? &m->highlight->dc : &m->normal->dc, x, y, &c);
            gx_set_pixel(m->buffer, x, y, c);
        }
    if (target) gx_bitblt(target, m->x, m->y, m->buffer, 0, 0, m->buffer->width, m->buffer->height);
    return 1;
}

void gx_mosaic_close(gx_mosaic_t *m) {
    if (!m) return;
    gx_png_close(m->normal);
    gx_png_close(m->highlight);
    gx_png_close(m->map);
    gx_release_dc(m->buffer);
    free(m->items);
    free(m);
}

// ---- layers ----------------------------------------------------------------------------
gx_layer_t *gx_layer_create(void) {
    gx_layer_t *set = static_cast<gx_layer_t *>(calloc(1, sizeof(gx_layer_t)));
    if (set) set->items = static_cast<gx_layer_item_t *>(calloc(10, sizeof(gx_layer_item_t)));
    if (!set || !set->items) {
        free(set);
        printf("gx_layer_create() : out of memory.\n");
        return nullptr;
    }
    set->capacity = 10;
    return set;
}

// The new layer's index, or -1, in which case the dc stays with the caller. Once added, the dc is
// released by gx_layer_close. A new layer starts dirty, so the next gx_layer_draw shows it.
int gx_layer_add(gx_layer_t *set, gx_dc_t *dc, int x, int y, int visible) {
    if (!set || !dc || !make_room(&set->items, set->count, &set->capacity)) return -1;
    set->items[set->count] = {dc, x, y, visible, 1};
    return set->count++;
}

gx_dc_t *gx_layer_get_dc(gx_layer_t *set, int index) { return valid(set, index) ? set->items[index].dc : nullptr; }

// Changes the position without marking anything dirty; gx_layer_draw takes no notice until the
// layer is invalidated.
void gx_layer_move_to(gx_layer_t *set, int index, int x, int y) {
    if (!valid(set, index)) return;
    set->items[index].x = x;
    set->items[index].y = y;
}

void gx_layer_move(gx_layer_t *set, int index, int dx, int dy) {
    if (!valid(set, index)) return;
    gx_layer_invalid(set, index);
    set->items[index].x += dx;
    set->items[index].y += dy;
    gx_layer_invalid(set, index);
}

// Hiding also marks the layer, because gx_layer_draw then repaints its rectangle from the layers
// still visible.
void gx_layer_visible(gx_layer_t *set, int index, int visible) {
    if (!valid(set, index) || set->items[index].visible == visible) return;
    set->items[index].visible = visible;
    gx_layer_invalid(set, index);
}

void gx_layer_invalid(gx_layer_t *set, int index) {
    if (!valid(set, index)) return;
    const Rect l = rect_of(set->items[index]);
    int dirty = 1;
    // A dirty layer that covers this one redraws its area already; the layer
    // itself is not one of them (it would make itself clean).
    for (int k = 0; k < set->count; ++k)
        if (k != index && set->items[k].dirty && covers(rect_of(set->items[k]), l)) {
            dirty = 0;
            break;
        }
    // This can also clear a flag that was set: a 40 x 20 layer at 10,10 becomes clean while a 320
    // x 240 layer at 0,0 is dirty.
    set->items[index].dirty = dirty;
}

// Layers are painted from the highest index down, so index 0 ends up on top. Dirty rectangles are
// used even for hidden layers, which is how the picture beneath a hidden one returns.
void gx_layer_draw(gx_dc_t *screen, gx_dc_t *buffer, gx_layer_t *set) {
    if (!set || !buffer) return;
    for (int d = set->count - 1; d >= 0; --d) {
        if (!set->items[d].dirty) continue;
        const Rect dr = rect_of(set->items[d]);
        for (int v = set->count - 1; v >= 0; --v) {
            const gx_layer_item_t &vl = set->items[v];
            Rect part;
            if (!vl.visible || !intersect(dr, rect_of(vl), &part)) continue;
            // Subtracting the layer's position turns buffer coordinates into its own. A dirty 40 x
            // 20 area at 10,10 and a 100 x 100 layer at 30,0 share 20 x 20 at 30,10, read from
            // 0,10 in the layer.
            gx_bitblt(buffer, part.x, part.y, vl.dc, part.x - vl.x, part.y - vl.y, part.w, part.h);
        }
    }
    // Without a screen the flags stay set, so a later call with one still copies these areas.
    if (!screen) return;
    for (int d = set->count - 1; d >= 0; --d) {
        gx_layer_item_t &l = set->items[d];
        if (!l.dirty) continue;
        l.dirty = 0;
        gx_bitblt(screen, l.x, l.y, buffer, l.x, l.y, l.dc->width, l.dc->height);
    }
}

// Ignores the dirty flags and clears them all, even without a screen. Nothing is erased first:
// buffer pixels under no visible layer keep their old content.
void gx_layer_redraw(gx_dc_t *screen, gx_dc_t *buffer, gx_layer_t *set) {
    if (!set || !buffer) return;
    for (int i = set->count - 1; i >= 0; --i) {
        gx_layer_item_t &l = set->items[i];
        l.dirty = 0;
        if (l.visible) gx_bitblt(buffer, l.x, l.y, l.dc, 0, 0, l.dc->width, l.dc->height);
    }
    if (screen) gx_bitblt(screen, 0, 0, buffer, 0, 0, buffer->width, buffer->height);
}

// Paints this layer alone, so it covers overlapping layers of lower index until they are painted
// again. The whole buffer is copied, even when the layer is hidden.
void gx_layer_one_redraw(gx_dc_t *screen, gx_dc_t *buffer, gx_layer_t *set, int index) {
    if (!valid(set, index) || !buffer) return;
    gx_layer_item_t &l = set->items[index];
    l.dirty = 0;
    if (l.visible) gx_bitblt(buffer, l.x, l.y, l.dc, 0, 0, l.dc->width, l.dc->height);
    if (screen) gx_bitblt(screen, 0, 0, buffer, 0, 0, buffer->width, buffer->height);
}

void gx_layer_close(gx_layer_t *set) {
    if (!set) return;
    for (int i = 0; i < set->count; ++i) gx_release_dc(set->items[i].dc);
    free(set->items);
    free(set);
}
