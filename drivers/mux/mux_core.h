/* The parts of kc_mux_drv that need no kernel service: the input queue of
 * camera and decoded pictures, the output queue of composed pictures, the
 * window geometry of the composition, the display pacing, the full-screen
 * thinning of the second build and the rear-camera watchdog's count. The
 * callers hold the locks. */
#ifndef MUX_CORE_H
#define MUX_CORE_H

#include <shared/enc_records.h>
#include <shared/mux_records.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MUX_CHANNELS 4
#define MUX_SLOTS 6
#define MUX_OUT_BUFFERS 6
#define MUX_OUT_BUFFER_SIZE 622080u /* 720 x 576 x 1.5: one composed picture */

/* ---- input queue --------------------------------------------------------- */
/* Six slots per channel with one write position, one read position and one
 * count for all channels: a slot is complete when the full-screen channel
 * has delivered to it. */
typedef struct mux_inq {
    mux_queue_unit slot[MUX_CHANNELS][MUX_SLOTS];
    int push, pop, valid;
    unsigned mask; /* channels that delivered to the slot at `push` */
} mux_inq;

enum { MUX_PUSH_STORED = 0, MUX_PUSH_COMPLETE = 1, MUX_PUSH_DROPPED_OLDEST = 2 };

void mux_inq_reset(mux_inq *q);
/* Stores the picture in its channel's slot at the write position. With more
 * than two complete slots the oldest goes and the write position stays;
 * else the slot completes when `full_ch` has delivered. */
int mux_inq_push(mux_inq *q, const mux_queue_unit *u, int full_ch);
/* Takes channel ch's picture at the read position (Y 0: none there) and
 * clears its slot; 1 when there was one. */
int mux_inq_take(mux_inq *q, int ch, mux_queue_unit *out);
/* Moves the read position on by one slot; -1 when the queue was empty. */
int mux_inq_advance(mux_inq *q);

/* ---- output queue ----------------------------------------------------------- */
typedef struct mux_out_entry {
    uint32_t y, cb, cr;
    int w, h; /* the composed picture's size (turned for the panel) */
} mux_out_entry;
typedef struct mux_outq {
    mux_out_entry e[MUX_OUT_BUFFERS];
    int push, pop, valid;
} mux_outq;
void mux_outq_reset(mux_outq *q);
void mux_outq_push(mux_outq *q, uint32_t y, uint32_t cb, uint32_t cr, int w, int h);
/* the oldest entry; -1 when empty */
int mux_outq_pop(mux_outq *q, mux_out_entry *out);

/* ---- geometry ------------------------------------------------------------------ */
typedef struct mux_win {
    int x, y, w, h;
} mux_win;

static inline int mux_even_up(int v) { return (v + 1) & ~1; }
/* Bytes of a planar 4:2:0 picture of w x h. */
unsigned mux_planar_bytes(unsigned w, unsigned h);
/* An output of w x h that one output buffer holds (and is not empty). */
int mux_output_fits(unsigned w, unsigned h);
/* A 1,088-line camera picture carries 1,080 lines of picture. */
static inline int mux_picture_lines(int h) { return h == 1088 ? 1080 : h; }
/* Source window: the zoom window cut so that it ends inside the picture,
 * or the whole picture. */
mux_win mux_source_window(int zoom_on, mux_rect zoom, int pic_w, int pic_h);
/* Destination window: the window cut to the output, or the whole output. */
mux_win mux_dest_window(int dest_on, mux_rect dest, int out_w, int out_h);
/* Cuts the PIP window so that x + w and y + h stay below the output's
 * edges (the cut values are kept by the caller); 0 when nothing is left. */
int mux_cut_pip(mux_win *pip, int out_w, int out_h);
/* Where a user-interface rectangle of an lcd_w x lcd_h picture lands on the
 * panel turned by rotation 1, 2 or 3 (90, 180, 270 degrees). */
void mux_gui_position(int rotation, int lcd_w, int lcd_h, mux_rect r, int *x, int *y);
/* A snapshot's source window: from (x, y) of `src` to its far edges or the
 * picture's, whichever is nearer. */
mux_win mux_snapshot_window(mux_rect src, int pic_w, int pic_h);

/* ---- pacing ------------------------------------------------------------------- */
/* At rate r, with t syncs into the window of 62 and s pictures shown in it:
 * 1 when this sync shows a picture (r x t above 62 x s). */
static inline int mux_pace_show(unsigned r, unsigned t, unsigned s) {
    return (unsigned long long)r * t > 62ull * s;
}

/* The second build thins the full-screen channel to 25 of 30 pictures: the
 * step counter advances first, then 0 in the table drops the picture. */
int mux_skip_step(int *step);

/* ---- rear-camera watchdog ---------------------------------------------------------- */
typedef struct mux_rear_watch {
    int idle; /* periods in a row without a rear picture */
} mux_rear_watch;
/* One timer period: the rear camera's pushes are the PIP channel's with the
 * front full screen (2) and the full channel's with the rear (3); another
 * full channel counts as present. A period with the display disabled tells
 * nothing (the module takes no pictures then). 1 when the fifth idle period
 * in a row ends: the rear camera is reported gone and the count restarts. */
int mux_rear_watch_tick(mux_rear_watch *w, int full_ch, unsigned full_pushes, unsigned pip_pushes,
                        int display_enabled);

#ifdef __cplusplus
}
#endif

#endif
