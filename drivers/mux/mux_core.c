/*
 * Pairs the units of several channels into slots of an input ring, queues output buffers, and
 * computes the windows used to place and crop pictures. A push fills the slot at push until the
 * full channel's unit completes it; the reader then takes each channel at pop and advances once.
 * State lives in structures the caller passes in, and nothing here locks them. The geometry
 * helpers keep no state.
 */
#include "mux_core.h"

#include <string.h>

/* ---- input queue ---------------------------------------------------------- */
void mux_inq_reset(mux_inq *q) { memset(q, 0, sizeof *q); }

int mux_inq_push(mux_inq *q, const mux_queue_unit *u, int full_ch) {
    int ch = u->ch;
    if (ch < 0 || ch >= MUX_CHANNELS || full_ch < 0 || full_ch >= MUX_CHANNELS) return MUX_PUSH_STORED;
    q->slot[ch][q->push] = *u;
    q->mask |= 1u << ch;
    /* Tested on each push, whatever the channel, so valid peaks at 3: this push lowers it to 2,
       and push stays put so the slot is refilled. */
    if (q->valid > 2) {
        /* the consumer is behind: the oldest slot goes, this one is written over next */
        q->pop = (q->pop + 1) % MUX_SLOTS;
        q->valid--;
        q->mask = 0;
        return MUX_PUSH_DROPPED_OLDEST;
    }
    /* The mask holds the channels seen since it was last cleared. Units of other channels must
       arrive before the full channel's to share its slot; later ones land in the next. */
    if (q->mask & (1u << full_ch)) {
        q->valid++;
        q->mask = 0;
        q->push = (q->push + 1) % MUX_SLOTS;
        return MUX_PUSH_COMPLETE;
    }
    return MUX_PUSH_STORED;
}

int mux_inq_take(mux_inq *q, int ch, mux_queue_unit *out) {
    mux_queue_unit *s;
    if (ch < 0 || ch >= MUX_CHANNELS) return 0;
    s = &q->slot[ch][q->pop];
    /* A nonzero y marks the slot as filled; clearing it after the copy makes a second take return
       0. */
    if (!s->y) return 0;
    *out = *s;
    memset(s, 0, sizeof *s);
    return 1;
}

int mux_inq_advance(mux_inq *q) {
    q->pop = (q->pop + 1) % MUX_SLOTS;
    if (q->valid <= 0) {
        q->valid = 0;
        return -1;
    }
    q->valid--;
    return 0;
}

/* ---- output queue ------------------------------------------------------------ */
void mux_outq_reset(mux_outq *q) { memset(q, 0, sizeof *q); }

void mux_outq_push(mux_outq *q, uint32_t y, uint32_t cb, uint32_t cr, int w, int h) {
    q->e[q->push].y = y;
    q->e[q->push].cb = cb;
    q->e[q->push].cr = cr;
    q->e[q->push].w = w;
    q->e[q->push].h = h;
    q->valid++;
    q->push = (q->push + 1) % MUX_OUT_BUFFERS;
}

int mux_outq_pop(mux_outq *q, mux_out_entry *out) {
    if (q->valid <= 0) return -1;
    *out = q->e[q->pop];
    q->pop = (q->pop + 1) % MUX_OUT_BUFFERS;
    q->valid--;
    return 0;
}

/* ---- geometry ----------------------------------------------------------------- */
unsigned mux_planar_bytes(unsigned w, unsigned h) { return w * h + 2u * ((w + 1) / 2) * ((h + 1) / 2); }

int mux_output_fits(unsigned w, unsigned h) {
    /* The 4096 limits come first so the size sum cannot wrap. 1920x1080 needs 2073600 + 2 * 960 *
       540 = 3110400 bytes. */
    return w > 0 && h > 0 && w <= 4096 && h <= 4096 && mux_planar_bytes(w, h) <= MUX_OUT_BUFFER_SIZE;
}

static int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

/* `r` cut to end inside a w x h picture; all of it when nothing is left */
static mux_win cut_to(int on, mux_rect r, int w, int h) {
    mux_win c = {0, 0, w, h};
    if (!on) return c;
    c.x = clamp_int(r.x, 0, w);
    c.y = clamp_int(r.y, 0, h);
    /* Uses the clamped x: x 1800 and w 400 in a 1920 wide picture leave w 120. */
    c.w = clamp_int(r.w, 0, w - c.x);
    c.h = clamp_int(r.h, 0, h - c.y);
    if (c.w == 0 || c.h == 0) c = (mux_win){0, 0, w, h};
    return c;
}

mux_win mux_source_window(int zoom_on, mux_rect zoom, int pic_w, int pic_h) {
    return cut_to(zoom_on, zoom, pic_w, pic_h);
}

mux_win mux_dest_window(int dest_on, mux_rect dest, int out_w, int out_h) {
    return cut_to(dest_on, dest, out_w, out_h);
}

int mux_cut_pip(mux_win *pip, int out_w, int out_h) {
    if (pip->x < 0 || pip->y < 0 || pip->w <= 0 || pip->h <= 0) return 0;
    /* Keeps the right edge at least one pixel short of out_w: x 1800, w 120 in 1920 becomes w 119. */
    if (pip->x + pip->w >= out_w) pip->w = out_w - 1 - pip->x;
    if (pip->y + pip->h >= out_h) pip->h = out_h - 1 - pip->y;
    return pip->w > 0 && pip->h > 0;
}

/* Gives the top left corner after rotation; lcd_w and lcd_h are the unrotated sizes. On 1280x720,
   a 200x80 rectangle at 100,50 goes to 590,100 for rotation 1. */
void mux_gui_position(int rotation, int lcd_w, int lcd_h, mux_rect r, int *x, int *y) {
    switch (rotation) {
    case 1:
        *x = lcd_h - r.h - r.y;
        *y = r.x;
        break;
    case 2:
        *x = lcd_w - r.w - r.x;
        *y = lcd_h - r.h - r.y;
        break;
    case 3:
        *x = r.y;
        *y = lcd_w - r.w - r.x;
        break;
    default:
        *x = r.x;
        *y = r.y;
        break;
    }
}

mux_win mux_snapshot_window(mux_rect src, int pic_w, int pic_h) {
    mux_win w;
    int right = src.x + src.w < pic_w ? src.x + src.w : pic_w;
    int bottom = src.y + src.h < pic_h ? src.y + src.h : pic_h;
    w.x = src.x;
    w.y = src.y;
    w.w = right - src.x;
    w.h = bottom - src.y;
    /* A start beyond the picture gives size zero here, not the whole picture as in cut_to. */
    if (w.w < 0) w.w = 0;
    if (w.h < 0) w.h = 0;
    return w;
}

/* ---- thinning and watchdog ------------------------------------------------------- */
int mux_skip_step(int *step) {
    static const unsigned char keep[30] = {0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1, 1,
                                           1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1};
    *step = *step >= 29 ? 0 : *step + 1;
    return keep[*step];
}

int mux_rear_watch_tick(mux_rear_watch *w, int full_ch, unsigned full_pushes, unsigned pip_pushes,
                        int display_enabled) {
    unsigned rear;
    if (full_ch == 2)
        rear = pip_pushes;
    else if (full_ch == 3)
        rear = full_pushes;
    else
        rear = 1;
    /* Any push clears the count, so the counts passed in must cover one tick, not a running total. */
    if (rear) {
        w->idle = 0;
        return 0;
    }
    /* A disabled display freezes idle without clearing it. */
    if (!display_enabled) return 0;
    /* Fires on the fifth silent tick, then starts counting afresh. */
    if (++w->idle >= 5) {
        w->idle = 0;
        return 1;
    }
    return 0;
}
