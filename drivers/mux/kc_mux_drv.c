/*
 * kc_mux_drv: the display-mux module. The display capture drivers (front 2,
 * rear 3) and the video decoder (0) hand every picture to mux_push_queue;
 * the queueing thread composes the full-screen and PIP pictures with the
 * scaler (mirror and rotation with the 2D engine) into six output buffers,
 * the processing thread shows them on the display mixer paced to the output
 * rate against the vertical sync. The queueing thread also turns the user
 * interface's page onto the panel and leaves small picture copies in
 * "fb_jpeg" for the recorder. /dev/kc_mux steers it all; /dev/fbrefresh asks
 * for user-interface refreshes; /proc/mux_message switches the debug lines.
 *
 * Built twice: the main build, and with KC_MUX_CVBS576 the composite build
 * (720 x 576 at 30 pictures per second, smaller snapshot buffers, the
 * full-screen camera thinned to 25 of 30, the lane copy only while the front
 * camera is full screen, no pauses in the threads).
 */
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <linux/uaccess.h>

#include <board/capture.h>
#include <board/display.h>
#include <board/pmap.h>
#include <shared/enc_records.h>
#include <shared/mux_records.h>

#include "mux_core.h"

#define DEV_NAME "kc_mux"

#ifdef KC_MUX_CVBS576
#define JPEG_BUFFER 1843200u
#define CVBS_DEFAULT_H 576
#define LIVE_RATE 30
#define LIVE_PAUSES 0
#else
#define JPEG_BUFFER MUX_JPEG_BUFFER
#define CVBS_DEFAULT_H 480
#define LIVE_RATE 20
#define LIVE_PAUSES 1
#endif

#define RDMA_LCD_VIDEO 2
#define RDMA_CVBS_VIDEO 6
#define VIDEO_LAYER 2
#define WATCH_TICKS 100 /* jiffies: one second */

/* ---- parameters ----------------------------------------------------------- */
static int lcd_width = 800;  /* pixels: the user interface's page and the first LCD size */
static int lcd_height = 480; /* lines */
static int cvbs_gui = 0;     /* 1: the user interface goes to the composite output */
module_param(lcd_width, int, 0444);
MODULE_PARM_DESC(lcd_width, "width of the user interface and the LCD in pixels (800)");
module_param(lcd_height, int, 0444);
MODULE_PARM_DESC(lcd_height, "height of the user interface and the LCD in lines (480)");
module_param(cvbs_gui, int, 0444);
MODULE_PARM_DESC(cvbs_gui, "1: user interface on the composite output (0)");

/* ---- state the requests change ------------------------------------------------ */
struct mux_size {
    int w, h;
};
static volatile int disp_enable = 1; /* pictures are composed and shown only while 1 */
static volatile int lcd_on = 1, cvbs_on;
static struct mux_size lcd, cvbs;
static mux_disp layout;
static mux_rect zoom_win, dest_win;
static volatile int zoom_on, dest_on;
static volatile int rotation = 3;
static volatile int mirror;
static volatile unsigned out_rate = LIVE_RATE;
static volatile int dec_mode;
static volatile int debug_msg = 1;
static volatile int redisplay;
static volatile int stopping;

static mux_rect snap_src;
static struct mux_size snap_out;
static volatile unsigned jpeg_done_mask, disp_snap_mask;
static mux_queue_unit snap_desc[MUX_CHANNELS];
static int snap_valid;
static volatile int algo_ready, motion0_ready, motion1_ready;
/* Pictures taken from the input queue per channel, and the count each copy
 * was made from: a copy is made only of a picture taken since, so a held
 * picture (channel not shown, playback, camera gone) is never handed out
 * again as new. */
static unsigned cur_taken[MUX_CHANNELS];
static unsigned algo_from, motion0_from, motion1_from;

static volatile int gui_pending;
static mux_rect gui_rect;
static volatile int refresh_once = 1, auto_refresh;

/* ---- pictures ---------------------------------------------------------------------- */
static mux_queue_unit cur[MUX_CHANNELS]; /* the pictures last taken from the input queue */
static mux_inq inq;
static DEFINE_SPINLOCK(inq_lock);
static mux_outq outq;
static DEFINE_MUTEX(display_lock); /* try-lock only: a busy lock skips the step */
static volatile unsigned pace_t, pace_s;
static int skip_counter;

/* statistics of the watchdog's period */
static volatile unsigned stat_full_push, stat_pip_push, stat_full_comp, stat_pip_comp, stat_vsync;
static mux_rear_watch rear_watch;
static volatile int nocapture_told = -1;

/* ---- the board's units ---------------------------------------------------------------- */
static pmap_t video_pmap, scale_pmap, g2d_pmap, jpeg_pmap;
static unsigned char *video_virt, *scale_virt;
static struct file scaler_filp, g2d_filp;
static int scaler_open, g2d_open;

static struct class *mux_class;
static int mux_major_ok;
static struct proc_dir_entry *mux_proc;
static struct task_struct *proc_task, *queue_task;
static struct timer_list mux_timer;
static volatile int timer_alive;

#define MUX_DEBUG(...)                                  \
    do {                                                \
        if (debug_msg) printk("MUX-DEBUG : " __VA_ARGS__); \
    } while (0)

static unsigned out_buffer(int i) { return scale_pmap.base + (unsigned)i * MUX_OUT_BUFFER_SIZE; }
static unsigned tmp_buffer(void) { return g2d_pmap.base + (unsigned)(lcd_width * lcd_height * 4); }

/* ---- the hook ------------------------------------------------------------------------ */
static int mux_push_queue(mux_queue_unit *u) {
    const int full = layout.full_ch, pip = layout.pip_ch;
    int r;
    if (!u) return 0;
#ifdef KC_MUX_CVBS576
    if (u->ch == full && !mux_skip_step(&skip_counter)) return 0;
#endif
    if (disp_enable != 1 || (u->ch != full && u->ch != pip)) return 0;
    spin_lock(&inq_lock);
    r = mux_inq_push(&inq, u, full);
    spin_unlock(&inq_lock);
    if (u->ch == full)
        stat_full_push++;
    else
        stat_pip_push++;
    if (r == MUX_PUSH_COMPLETE && dec_mode) {
        /* The decoder waits for the queueing thread to take its pictures;
         * a paused display or an unload ends the wait (at most a second). */
        int n;
        for (n = 0; n < 1000 && inq.valid > 1 && disp_enable == 1 && !stopping; ++n) msleep(1);
    }
    return 0;
}

static void set_hooks(tcc_live_push_fn fn) {
    __atomic_store_n(&fcn_tcc_dec_push, fn, __ATOMIC_RELEASE);
    __atomic_store_n(&fcn_tcc_live_push2, fn, __ATOMIC_RELEASE);
    __atomic_store_n(&fcn_tcc_live_push3, fn, __ATOMIC_RELEASE);
    __atomic_store_n(&fcn_tcc_live_push0, (tcc_live_push_fn)NULL, __ATOMIC_RELEASE);
    __atomic_store_n(&fcn_tcc_live_push1, (tcc_live_push_fn)NULL, __ATOMIC_RELEASE);
    __atomic_store_n(&fcn_tcc_jpeg_push0, (tcc_live_push_fn)NULL, __ATOMIC_RELEASE);
    __atomic_store_n(&fcn_tcc_jpeg_push1, (tcc_live_push_fn)NULL, __ATOMIC_RELEASE);
    __atomic_store_n(&fcn_tcc_jpeg_push2, (tcc_live_push_fn)NULL, __ATOMIC_RELEASE);
    __atomic_store_n(&fcn_tcc_jpeg_push3, (tcc_live_push_fn)NULL, __ATOMIC_RELEASE);
}

/* ---- queues ---------------------------------------------------------------------------- */
static int lock_display(void) {
    /* requests may wait a little for the lock the threads only try */
    int n;
    for (n = 0; n < 20; ++n) {
        if (mutex_trylock(&display_lock)) return 1;
        msleep(1);
    }
    return 0;
}

static void queues_reset(void) {
    pace_t = pace_s = 0;
    spin_lock(&inq_lock);
    mux_inq_reset(&inq);
    spin_unlock(&inq_lock);
    if (lock_display()) {
        mux_outq_reset(&outq);
        mutex_unlock(&display_lock);
    }
}

static int pause_begin(void) {
    int saved = disp_enable;
    disp_enable = 0;
    msleep(40);
    return saved;
}
static void pause_end(int saved) { disp_enable = saved; }

/* ---- the scaler and the 2D engine --------------------------------------------------------- */
static void planes_of(unsigned base, int w, int h, unsigned *y, unsigned *cb, unsigned *cr) {
    *y = base;
    *cb = base + (unsigned)(w * h);
    *cr = *cb + (unsigned)(((w + 1) / 2) * ((h + 1) / 2));
}

static int scale_into(unsigned sy, unsigned scb, unsigned scr, int sw, int sh, mux_win swin, unsigned dy,
                      unsigned dcb, unsigned dcr, int dw, int dh, mux_win dwin) {
    SCALER_TYPE s;
    memset(&s, 0, sizeof s);
    s.src_Yaddr = sy, s.src_Uaddr = scb, s.src_Vaddr = scr;
    s.src_fmt = VIOC_IMG_FMT_YUV420SEP;
    s.src_ImgWidth = (unsigned)sw, s.src_ImgHeight = (unsigned)sh;
    s.src_winLeft = (unsigned)swin.x, s.src_winTop = (unsigned)swin.y;
    s.src_winRight = (unsigned)(swin.x + swin.w), s.src_winBottom = (unsigned)(swin.y + swin.h);
    s.dest_Yaddr = dy, s.dest_Uaddr = dcb, s.dest_Vaddr = dcr;
    s.dest_fmt = VIOC_IMG_FMT_YUV420SEP;
    s.dest_ImgWidth = (unsigned)dw, s.dest_ImgHeight = (unsigned)dh;
    s.dest_winLeft = (unsigned)dwin.x, s.dest_winTop = (unsigned)dwin.y;
    s.dest_winRight = (unsigned)(dwin.x + dwin.w), s.dest_winBottom = (unsigned)(dwin.y + dwin.h);
    return (int)tccxxx_scaler_ioctl(&scaler_filp, TCC_SCALER_IOCTRL_KERENL, (unsigned long)&s);
}

/* A whole planar picture w x h, flipped (mode G2D_FLIP_HOR) or rotated. */
static int g2d_planar(unsigned src, int w, int h, unsigned dst, unsigned mode) {
    G2D_COMMON_TYPE g;
    int odd = mode == G2D_ROTATE_90 || mode == G2D_ROTATE_270;
    memset(&g, 0, sizeof g);
    planes_of(src, w, h, &g.src0, &g.src1, &g.src2);
    planes_of(dst, odd ? h : w, odd ? w : h, &g.tgt0, &g.tgt1, &g.tgt2);
    g.srcfm = g.tgtfm = VIOC_IMG_FMT_YUV420SEP;
    g.src_imgx = (unsigned)w, g.src_imgy = (unsigned)h;
    g.crop_imgx = (unsigned)w, g.crop_imgy = (unsigned)h;
    g.dst_imgx = (unsigned)(odd ? h : w), g.dst_imgy = (unsigned)(odd ? w : h);
    g.ch_mode = mode;
    return (int)tccxxx_grp_ioctl(&g2d_filp, TCC_GRP_ROTATE_IOCTRL_KERNEL, (unsigned long)&g);
}

/* A window of the 32-bit user interface (lcd_width x lcd_height at src),
 * turned by `mode` to (x, y) of the panel picture at dst. */
static int g2d_argb(unsigned src, mux_rect r, unsigned dst, int x, int y, unsigned mode) {
    G2D_COMMON_TYPE g;
    int odd = mode == G2D_ROTATE_90 || mode == G2D_ROTATE_270;
    memset(&g, 0, sizeof g);
    g.src0 = src, g.tgt0 = dst;
    g.srcfm = g.tgtfm = VIOC_IMG_FMT_ARGB8888;
    g.src_imgx = (unsigned)lcd_width, g.src_imgy = (unsigned)lcd_height;
    g.src_off_x = r.x, g.src_off_y = r.y, g.crop_imgx = r.w, g.crop_imgy = r.h;
    g.dst_imgx = (unsigned)(odd ? lcd_height : lcd_width), g.dst_imgy = (unsigned)(odd ? lcd_width : lcd_height);
    g.dst_off_x = (unsigned)x, g.dst_off_y = (unsigned)y;
    g.ch_mode = mode;
    return (int)tccxxx_grp_ioctl(&g2d_filp, TCC_GRP_ROTATE_IOCTRL_ARGB_KERNEL, (unsigned long)&g);
}

static unsigned rotate_mode(int r) { return r == 1 ? G2D_ROTATE_90 : r == 2 ? G2D_ROTATE_180 : G2D_ROTATE_270; }

/* ---- composition ------------------------------------------------------------------------------- */
static void mux_display_image(const mux_queue_unit *f, const mux_queue_unit *p) {
    struct mux_size out;
    mux_win src, dst, pip;
    unsigned o, t, target, scaled, sy, scb, scr;
    const int rot = rotation, flip = mirror;
    int turn, r;

    if (disp_enable != 1) {
        printk("mux display off\n");
        return;
    }
    if (lcd_on)
        out = lcd;
    else if (cvbs_on)
        out = cvbs;
    else {
        printk("display off\n");
        return;
    }
    if (!mux_output_fits((unsigned)out.w, (unsigned)out.h)) return;
    src = mux_source_window(zoom_on, zoom_win, (int)f->width, mux_picture_lines((int)f->height));
    dst = mux_dest_window(dest_on, dest_win, out.w, out.h);
    o = out_buffer(outq.push);
    t = tmp_buffer();
    /* The composition target is the output buffer, or the temporary one that
     * is turned into it for the LCD; with the mirror on, the scaler writes
     * the other of the two and the 2D engine flips it into the target. */
    turn = lcd_on && rot >= 1 && rot <= 3;
    target = turn ? t : o;
    scaled = flip ? (turn ? o : t) : target;
    planes_of(scaled, out.w, out.h, &sy, &scb, &scr);
    r = scale_into(f->y, f->cb, f->cr, (int)f->width, (int)f->height, src, sy, scb, scr, out.w, out.h, dst);
    if (r == 0 && flip) r = g2d_planar(scaled, out.w, out.h, target, G2D_FLIP_HOR);
    if (r < 0) {
        printk("Error : if(scaler_ioctl((struct file *)&scaler_filp, TCC_SCALER_IOCTRL_KERENL, &fbscaler_temp) < 0)\n");
        return;
    }
    stat_full_comp++;
    if (p && p->y) {
        /* the cut values are kept: a window over the edge stays cut */
        pip.x = layout.pip_x, pip.y = layout.pip_y, pip.w = layout.pip_w, pip.h = layout.pip_h;
        if (mux_cut_pip(&pip, out.w, out.h)) {
            unsigned gy, gcb, gcr;
            mux_win whole = {0, 0, (int)p->width, mux_picture_lines((int)p->height)};
            layout.pip_w = pip.w;
            layout.pip_h = pip.h;
            planes_of(target, out.w, out.h, &gy, &gcb, &gcr);
            if (scale_into(p->y, p->cb, p->cr, (int)p->width, (int)p->height, whole, gy, gcb, gcr, out.w, out.h, pip) < 0)
                printk("Error : if(scaler_ioctl((struct file *)&scaler_filp, TCC_SCALER_IOCTRL_KERENL, &fbscaler_temp) < 0)\n");
            else
                stat_pip_comp++;
        }
    }
    if (turn && g2d_planar(t, out.w, out.h, o, rotate_mode(rot)) < 0) {
        printk("KC_MUX[Err] : rotation of the output failed\n");
        return;
    }
    if (mutex_trylock(&display_lock)) {
        unsigned qy, qcb, qcr;
        const int swap = turn && (rot == 1 || rot == 3);
        planes_of(o, swap ? out.h : out.w, swap ? out.w : out.h, &qy, &qcb, &qcr);
        mux_outq_push(&outq, qy, qcb, qcr, swap ? out.h : out.w, swap ? out.w : out.h);
        mutex_unlock(&display_lock);
    }
}

/* ---- copies for the recorder and snapshots ------------------------------------------------------- */
static int copy_whole(const mux_queue_unit *pic, unsigned dst, int w, int h) {
    unsigned dy, dcb, dcr;
    mux_win whole = {0, 0, (int)pic->width, (int)pic->height};
    mux_win to = {0, 0, w, h};
    planes_of(dst, w, h, &dy, &dcb, &dcr);
    return scale_into(pic->y, pic->cb, pic->cr, (int)pic->width, (int)pic->height, whole, dy, dcb, dcr, w, h, to);
}

static void lane_copy(void) {
    if (!cur[2].y || algo_ready || algo_from == cur_taken[2]) return;
    if (copy_whole(&cur[2], jpeg_pmap.base, lcd_width / 2, lcd_height / 2) < 0) {
        printk("ALGORITHUM: scaler_ioctl ERROR\n");
    } else {
        algo_ready = 1;
        algo_from = cur_taken[2];
    }
}

static void recorder_copies(void) {
#if LIVE_PAUSES
    lane_copy();
#endif
    if (cur[3].y && !motion1_ready && motion1_from != cur_taken[3]) {
        if (copy_whole(&cur[3], jpeg_pmap.base + JPEG_BUFFER, MUX_MOTION_W, MUX_MOTION_H) < 0) {
            printk("MOTION: scaler_ioctl ERROR\n");
        } else {
            motion1_ready = 1;
            motion1_from = cur_taken[3];
        }
    }
    if (cur[2].y && !motion0_ready && motion0_from != cur_taken[2]) {
        if (copy_whole(&cur[2], jpeg_pmap.base, MUX_MOTION_W, MUX_MOTION_H) < 0) {
            printk("MOTION: scaler_ioctl ERROR\n");
        } else {
            motion0_ready = 1;
            motion0_from = cur_taken[2];
        }
    }
}

static void jpeg_copy_buffer(int c) {
    const mux_queue_unit *pic = &cur[c];
    const unsigned bit = 1u << c;
    unsigned dy, dcb, dcr;
    mux_win src, to;
    if (!pic->y) return; /* asked for again once the channel has a picture */
    src = mux_snapshot_window(snap_src, (int)pic->width, mux_picture_lines((int)pic->height));
    if (snap_out.w > 1920 || snap_out.h > 1080 || snap_out.w <= 0 || snap_out.h <= 0 ||
        mux_planar_bytes((unsigned)snap_out.w, (unsigned)snap_out.h) > JPEG_BUFFER) {
        /* a copy that does not fit its buffer is not made */
        printk("JPEG_SNAP_OUT Size Error!!! - (%dx%d)\n", snap_out.w, snap_out.h);
        __atomic_and_fetch(&disp_snap_mask, ~bit, __ATOMIC_SEQ_CST);
        return;
    }
    if (src.w <= 0 || src.h <= 0) {
        printk("KC_MUX[Err] : snapshot window outside the picture\n");
        __atomic_and_fetch(&disp_snap_mask, ~bit, __ATOMIC_SEQ_CST);
        return;
    }
    to.x = to.y = 0, to.w = snap_out.w, to.h = snap_out.h;
    planes_of(jpeg_pmap.base + (unsigned)(c % 2) * JPEG_BUFFER, snap_out.w, snap_out.h, &dy, &dcb, &dcr);
    if (scale_into(pic->y, pic->cb, pic->cr, (int)pic->width, (int)pic->height, src, dy, dcb, dcr, snap_out.w,
                   snap_out.h, to) < 0) {
        printk("KC_MUX[Err] : snapshot of channel %d failed\n", c);
        __atomic_and_fetch(&disp_snap_mask, ~bit, __ATOMIC_SEQ_CST);
        return;
    }
    msleep(100);
    __atomic_or_fetch(&jpeg_done_mask, bit, __ATOMIC_SEQ_CST);
    __atomic_and_fetch(&disp_snap_mask, ~bit, __ATOMIC_SEQ_CST);
}

/* ---- the user interface -------------------------------------------------------------------------- */
static unsigned ui_page(void) { return video_pmap.base + (unsigned)(lcd_width * lcd_height * 4); }

static void ui_refresh(void) {
    mux_rect all = {0, 0, (u16)lcd_width, (u16)lcd_height};
    g2d_argb(ui_page(), all, video_pmap.base, 0, 0, G2D_ROTATE_90);
}

static void gui_rotate(void) {
    const int rot = rotation;
    mux_rect r = gui_rect;
    int x, y;
    if (rot < 1 || rot > 3) return;
    if (r.w == 0 || r.h == 0 || r.x + r.w > lcd_width || r.y + r.h > lcd_height) {
        printk("KC_MUX[Err] : GUI rectangle %d,%d -> %d x %d outside the screen\n", r.x, r.y, r.w, r.h);
        return;
    }
    if ((unsigned)r.w * r.h * 3 > (unsigned)(lcd_width * lcd_height)) {
        /* the whole screen, onto the panel's user-interface layer */
        const unsigned ch = cvbs_gui ? 5 : 1;
        mux_rect all = {0, 0, (u16)lcd_width, (u16)lcd_height};
        g2d_argb(ui_page(), all, video_pmap.base, 0, 0, rotate_mode(rot));
        VIOC_RDMA_SetImageBase(ch, video_pmap.base, 0, 0);
        VIOC_RDMA_SetImageEnable(ch);
        VIOC_WMIX_SetUpdate(ch / VIOC_WMIX_LAYERS);
        return;
    }
    mux_gui_position(rot, lcd_width, lcd_height, r, &x, &y);
    g2d_argb(ui_page(), r, video_pmap.base, x, y, rotate_mode(rot));
}

/* ---- the queueing thread ------------------------------------------------------------------------- */
/* Composes the full channel's current picture, in the PIP layout with the
 * PIP channel's when it has one; 0 when the full channel has none. */
static int show_current(int full, int pip) {
    if (!cur[full].y) return 0;
    mux_display_image(&cur[full], layout.mode != MUX_DISP_FULL && cur[pip].y ? &cur[pip] : NULL);
    return 1;
}

static void queue_overflow_check(void) {
    if (inq.valid <= 5) return;
    printk("##########################################\n");
    printk("mux_queueing_push = %d\n", inq.push);
    printk("mux_queueing_pop = %d\n", inq.pop);
    printk("mux_queueing_valid = %d\n", inq.valid);
    printk("##########################################\n");
    spin_lock(&inq_lock);
    mux_inq_reset(&inq);
    spin_unlock(&inq_lock);
}

static void take_and_compose(void) {
    const int full = layout.full_ch, pip = layout.pip_ch;
    mux_queue_unit f, p;
    int have_f, have_p, empty;
    spin_lock(&inq_lock);
    have_f = mux_inq_take(&inq, full, &f);
    have_p = layout.mode != MUX_DISP_FULL && mux_inq_take(&inq, pip, &p);
    if (!have_f && !have_p) {
        spin_unlock(&inq_lock);
        msleep(2);
        spin_lock(&inq_lock);
        empty = mux_inq_advance(&inq) < 0;
        spin_unlock(&inq_lock);
        if (empty) printk("MUX Queueing Error!!!!!!!!!!!\n");
        if (layout.mode == MUX_DISP_FULL)
            MUX_DEBUG("MUX Error Capture Null!!!!\n");
        else
            printk("MUX Error Capture Null!!!!\n");
        return;
    }
    if (have_f) cur[full] = f, cur_taken[full]++;
    if (have_p) cur[pip] = p, cur_taken[pip]++;
    mux_inq_advance(&inq);
    spin_unlock(&inq_lock);
#if !LIVE_PAUSES
    if (full == 2 && disp_enable == 1) lane_copy();
#endif
    /* (in the FULL layout the full channel's picture was just taken) */
    if (!show_current(full, pip))
        printk("X POP CH%d(%02X) : I%d, P%d, V%d\n", full, inq.mask, inq.push, inq.pop, inq.valid);
}

static int mux_queueing_thread(void *data) {
    (void)data;
    while (!kthread_should_stop()) {
        int c;
        if (gui_pending) {
            gui_rotate();
            gui_pending = 0;
        }
        if (refresh_once) {
            ui_refresh();
            refresh_once = 0;
        } else if (auto_refresh) {
            ui_refresh();
            if (!dec_mode && LIVE_PAUSES) msleep(15);
        }
        for (c = 0; c < MUX_CHANNELS; ++c)
            if (disp_snap_mask & (1u << c)) jpeg_copy_buffer(c);
        if (inq.valid == 0) {
            if (redisplay) {
                redisplay = 0;
                show_current(layout.full_ch, layout.pip_ch);
            }
            msleep(2);
            continue;
        }
        if (disp_enable == 1 && outq.valid < (dec_mode ? 4 : 3)) {
            recorder_copies();
            take_and_compose();
            queue_overflow_check();
            if (!dec_mode) msleep(15);
        } else {
            msleep(2);
        }
    }
    return 0;
}

/* ---- the processing thread ------------------------------------------------------------------------- */
static void wait_vsync(void) {
    if (cvbs_on)
        tca_vsync1_wait();
    else
        tca_vsync0_wait();
}

static void tell_nocapture(int none) {
    if (nocapture_told == none) return;
    nocapture_told = none;
    set_nocapture(none);
}

static void sanity_check(void) {
    if (!dec_mode && outq.valid > 3 && mutex_trylock(&display_lock)) {
        mux_out_entry e;
        mux_outq_pop(&outq, &e); /* the oldest picture goes: the output is behind */
        mutex_unlock(&display_lock);
    }
    if (outq.valid < 0 || inq.valid < 0 || (outq.valid && outq.push == outq.pop) ||
        (inq.valid && inq.push == inq.pop)) {
        disp_enable = 0;
        spin_lock(&inq_lock);
        mux_inq_reset(&inq);
        spin_unlock(&inq_lock);
        if (mutex_trylock(&display_lock)) {
            mux_outq_reset(&outq);
            mutex_unlock(&display_lock);
        }
        msleep(100);
        disp_enable = 1;
    }
}

static int mux_processing_thread(void *data) {
    (void)data;
    while (!kthread_should_stop()) {
        int path;
        if (disp_enable != 1) {
            pace_t = pace_s = 0;
            msleep(2);
            continue;
        }
        wait_vsync();
        stat_vsync++;
        pace_t++;
        if (pace_t > 61) {
            pace_t = pace_s = 0;
            sanity_check();
        }
        if (!mux_pace_show(out_rate, pace_t, pace_s)) continue;
        pace_s++;
        path = lcd_on ? 0 : cvbs_on ? 1 : -1;
        if (path < 0) {
            wait_vsync();
            pace_t = pace_s = 0;
            /* An output switched on during the wait has its first picture
             * queued already: only a queue with no output left is dropped. */
            if (!lcd_on && !cvbs_on && mutex_trylock(&display_lock)) {
                mux_outq_reset(&outq);
                mutex_unlock(&display_lock);
            }
            continue;
        }
        if (outq.valid > 0 && mutex_trylock(&display_lock)) {
            mux_out_entry e;
            const unsigned rdma = path ? RDMA_CVBS_VIDEO : RDMA_LCD_VIDEO;
            if (mux_outq_pop(&outq, &e) == 0) {
                /* The read channel takes the picture's own size: a rotation
                 * changed after the output was switched on (the layout
                 * request sets one) would otherwise be read at the old one. */
                VIOC_RDMA_SetImageSize(rdma, (unsigned)e.w, (unsigned)e.h);
                VIOC_RDMA_SetImageBase(rdma, e.y, e.cb, e.cr);
                VIOC_RDMA_SetImageEnable(rdma);
                VIOC_WMIX_SetUpdate((unsigned)path);
            } else {
                printk("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n");
            }
            if (outq.valid > 5) {
                printk("******************************************\n");
                printk("mux_disp_out.push = %d\n", outq.push);
                printk("mux_disp_out.pop = %d\n", outq.pop);
                printk("mux_disp_out.valid = %d\n", outq.valid);
                printk("******************************************\n");
                mux_outq_reset(&outq);
            }
            mutex_unlock(&display_lock);
        }
        tell_nocapture(outq.valid == 0);
        if (!dec_mode && LIVE_PAUSES) msleep(15);
    }
    return 0;
}

/* ---- the rear-camera watchdog ------------------------------------------------------------------------ */
static void mux_watch_timer(unsigned long data) {
    const unsigned fp = stat_full_push, pp = stat_pip_push;
    (void)data;
    if (debug_msg)
        printk("MUX : CH(%d) C[%2d][%2d], P[%2d][%2d], V[%2d]\n", layout.full_ch, fp, pp, stat_full_comp,
               stat_pip_comp, stat_vsync);
    if (mux_rear_watch_tick(&rear_watch, layout.full_ch, fp, pp, disp_enable == 1)) set_rcam_remove(1);
    stat_full_push = stat_pip_push = stat_full_comp = stat_pip_comp = stat_vsync = 0;
    if (timer_alive) mod_timer(&mux_timer, jiffies + WATCH_TICKS);
}

/* ---- outputs ------------------------------------------------------------------------------------------- */
static void lcd_switch_on(void) {
    lcd_on = cvbs_on = 0;
    msleep(50);
    VIOC_WMIX_SetPosition(0, VIDEO_LAYER, 0, 0);
    if (rotation == 1 || rotation == 3) {
        VIOC_RDMA_SetImageSize(RDMA_LCD_VIDEO, (unsigned)lcd.h, (unsigned)lcd.w);
    } else {
        VIOC_RDMA_SetImageSize(RDMA_LCD_VIDEO, (unsigned)lcd.w, (unsigned)lcd.h);
        printk(">>>>>>>>>>>>>>>>>>>>>>>>>>>!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
        printk("lcd.width = %d\n", lcd.w);
        printk("lcd.heigth = %d\n", lcd.h);
    }
    VIOC_RDMA_SetImageFormat(RDMA_LCD_VIDEO, VIOC_IMG_FMT_YUV420SEP);
    VIOC_RDMA_SetImageY2REnable(RDMA_LCD_VIDEO, 1);
    lcd_on = 1;
    queues_reset();
    MUX_DEBUG("IOCTL_SET_MUX_LCD_ONOFF - LCD ON\n");
}

static void lcd_switch_off(void) {
    lcd_on = 0;
    VIOC_RDMA_SetImageDisable(RDMA_LCD_VIDEO);
}

static int cvbs_switch_on(void) {
    unsigned w = 0, h = 0;
    cvbs_on = 0;
    lcd_switch_off();
    VIOC_DISP_GetSize(1, &w, &h);
    if (!mux_output_fits(w, h)) {
        printk("KC_MUX[Err] : composite size %ux%u does not fit the output buffers\n", w, h);
        return -EINVAL;
    }
    cvbs.w = (int)w, cvbs.h = (int)h;
    VIOC_RDMA_SetImageY2RMode(RDMA_CVBS_VIDEO, 0);
    VIOC_RDMA_SetImageY2REnable(RDMA_CVBS_VIDEO, 1);
    VIOC_RDMA_SetImageFormat(RDMA_CVBS_VIDEO, VIOC_IMG_FMT_YUV420SEP);
    VIOC_RDMA_SetImageScale(RDMA_CVBS_VIDEO, 0, 0);
    VIOC_RDMA_SetImageSize(RDMA_CVBS_VIDEO, w, h);
    VIOC_RDMA_SetImageIntl(RDMA_CVBS_VIDEO, 0);
    VIOC_WMIX_SetPosition(1, VIDEO_LAYER, 0, 0);
    cvbs_on = 1;
    queues_reset();
    MUX_DEBUG("IOCTL_SET_MUX_CVBS_ONOFF - CVBS ON\n");
    return 0;
}

static void clear_output_buffers(void) {
    struct mux_size out = lcd_on ? lcd : cvbs_on ? cvbs : lcd;
    unsigned luma = (unsigned)(out.w * out.h), all = mux_planar_bytes((unsigned)out.w, (unsigned)out.h);
    int i;
    if (!scale_virt || all > MUX_OUT_BUFFER_SIZE) return;
    for (i = 0; i < MUX_OUT_BUFFERS; ++i) {
        unsigned char *b = scale_virt + (size_t)i * MUX_OUT_BUFFER_SIZE;
        memset(b, 0, luma);
        memset(b + luma, 128, all - luma);
    }
}

static void cvbs_gui_setup(void) {
    /* the user interface on the composite path's layer 1 (read channel 5) */
    const unsigned ch = 5;
    VIOC_RDMA_SetImageDisable(2);
    VIOC_RDMA_SetImageEnable(5);
    VIOC_WMIX_SetPosition(1, 1, 0, 1);
    VIOC_WMIX_SetChromaKey(1, 1, 1, 255, 0, 255, 248, 252, 248);
    VIOC_RDMA_SetImageFormat(ch, VIOC_IMG_FMT_ARGB8888);
    VIOC_RDMA_SetImageOffset(ch, VIOC_IMG_FMT_ARGB8888, 720);
    VIOC_RDMA_SetImageY2REnable(ch, 0);
    VIOC_RDMA_SetImageSize(ch, 720, 480);
    VIOC_RDMA_SetImageBase(ch, video_pmap.base, 0, 0);
    VIOC_RDMA_SetImageEnable(ch);
    VIOC_WMIX_SetUpdate(1);
    VIOC_RDMA_SetImageDisable(0);
    VIOC_RDMA_SetImageDisable(1);
    VIOC_RDMA_SetImageDisable(2);
    VIOC_DISP_TurnOff(0);
}

/* ---- requests ---------------------------------------------------------------------------------------- */
static int get_u32(unsigned long arg, u32 *v) { return copy_from_user(v, (const void __user *)arg, sizeof *v) ? -EFAULT : 0; }
static int get_rects(unsigned long arg, mux_rect *r, int n) {
    return copy_from_user(r, (const void __user *)arg, sizeof *r * (unsigned)n) ? -EFAULT : 0;
}
static int put_u32(unsigned long arg, u32 v) { return copy_to_user((void __user *)arg, &v, sizeof v) ? -EFAULT : 0; }

static mux_rect even_rect(mux_rect r) {
    r.w = (u16)mux_even_up(r.w);
    r.h = (u16)mux_even_up(r.h);
    return r;
}

/* Zoom (source) and destination windows; four zero sizes zoom out. */
static void set_zoom(const mux_rect r[2]) {
    if (r[0].w || r[0].h || r[1].w || r[1].h) {
        zoom_win = even_rect(r[0]);
        dest_win = even_rect(r[1]);
        zoom_on = dest_on = 1;
    } else {
        zoom_on = dest_on = 0;
    }
}

static int snapshot_desc(unsigned long arg) {
    mux_queue_unit d[MUX_CHANNELS];
    int c;
    if (copy_from_user(d, (const void __user *)arg, sizeof d)) {
        printk(KERN_ERR "KC_MUX[Err] : ioctl[%d] payload can't be read\n", IOCTL_SET_MUX_JPEG);
        return -EFAULT;
    }
    printk("IOCTL_SET_MUX_JPEG\n");
    for (c = 0; c < MUX_CHANNELS; ++c)
        if ((c == 0 || c == layout.pip_ch) && mux_planar_bytes(d[c].width, d[c].height) > JPEG_BUFFER) {
            printk(KERN_ERR "KC_MUX[Err] : snapshot picture %ux%u larger than its buffer\n", d[c].width, d[c].height);
            return -EINVAL;
        }
    layout.mode = MUX_DISP_FULL;
    layout.full_ch = 0;
    memcpy(snap_desc, d, sizeof d);
    for (c = 0; c < MUX_CHANNELS; ++c) {
        mux_queue_unit *s = &snap_desc[c];
        if (c != layout.full_ch && c != layout.pip_ch) continue;
        planes_of(jpeg_pmap.base + (unsigned)(c % 2) * JPEG_BUFFER, (int)s->width, (int)s->height, &s->y, &s->cb, &s->cr);
        cur[c] = *s;
    }
    snap_valid = 1;
    redisplay = 1;
    return 0;
}

static long mux_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
    u32 v;
    mux_rect r[2];
    int saved;
    (void)file;
    switch (cmd) {
    case IOCTL_SET_MUX_LIVE:
        saved = pause_begin();
        dec_mode = 0;
        out_rate = LIVE_RATE;
        queues_reset();
        pause_end(saved);
        MUX_DEBUG("IOCTL_SET_MUX_LIVE\n");
        return 0;
    case IOCTL_SET_MUX_DEC:
        saved = pause_begin();
        printk("IOCTL_SET_MUX_DEC\n");
        dec_mode = 1;
        layout.mode = MUX_DISP_FULL;
        layout.full_ch = 0;
        queues_reset();
        pause_end(saved);
        return 0;
    case IOCTL_SET_MUX_JPEG:
        return snapshot_desc(arg);
    case IOCTL_GET_MUX_JPEG_DONE: {
        u32 mask;
        if (get_u32(arg, &v)) break;
        mask = jpeg_done_mask;
        if (v == mask) __atomic_and_fetch(&jpeg_done_mask, ~mask, __ATOMIC_SEQ_CST);
        return put_u32(arg, mask);
    }
    case IOCTL_SET_MUX_FPS:
        if (get_u32(arg, &v)) break;
        out_rate = v;
        printk("IOCTL_SET_MUX_FPS = %dfps\n", v);
        return 0;
    case IOCTL_SET_MUX_DISP_SNAP:
        if (get_u32(arg, &v)) break;
        __atomic_or_fetch(&disp_snap_mask, 1u, __ATOMIC_SEQ_CST);
        return 0;
    case IOCTL_GET_MUX_DISP_SNAP:
        if (get_u32(arg, &v)) break;
        return put_u32(arg, disp_snap_mask != 1 ? 1 : 0);
    case IOCTL_SET_MUX_JPEG_SIZE:
        if (get_rects(arg, r, 2)) break;
        snap_src = r[0];
        snap_out.w = r[1].w, snap_out.h = r[1].h;
        return 0;
    case IOCTL_SET_MUX_JPEG_ZOOM:
        if (get_rects(arg, r, 2)) break;
        saved = pause_begin();
        set_zoom(r);
        if (snap_valid) cur[layout.full_ch] = snap_desc[layout.full_ch];
        pause_end(saved);
        if (snap_valid)
            redisplay = 1;
        else
            printk("JPEG_IMAGE_BUFFER is NULL!!!!!\n");
        return 0;
    case IOCTL_SET_MUX_DISP: {
        mux_disp d;
        if (copy_from_user(&d, (const void __user *)arg, sizeof d)) break;
        if (d.full_ch >= MUX_CHANNELS || d.pip_ch >= MUX_CHANNELS) {
            printk(KERN_ERR "KC_MUX[Err] : no display channel %d or %d\n", d.full_ch, d.pip_ch);
            return -EINVAL;
        }
        saved = pause_begin();
        d.pip_w = mux_even_up(d.pip_w);
        d.pip_h = mux_even_up(d.pip_h);
        layout = d;
        rotation = 1;
        mirror = d.mode == MUX_DISP_FULL && d.full_ch == 1;
        pause_end(saved);
        MUX_DEBUG("mux_disp.mode = %s\n", d.mode == MUX_DISP_FULL ? "FULL" : "PIP");
        MUX_DEBUG("mux_disp.ch = %d, %d\n", d.full_ch, d.pip_ch);
        MUX_DEBUG("mux_disp.pip = %d,%d -> %d x %d\n", d.pip_x, d.pip_y, d.pip_w, d.pip_h);
        return 0;
    }
    case IOCTL_SET_MUX_DISP_FULL:
        if (get_rects(arg, r, 1)) break;
        saved = pause_begin();
        dest_win = even_rect(r[0]);
        dest_on = 1;
        pause_end(saved);
        MUX_DEBUG("Display FULL = %d,%d -> %d x %d\n", dest_win.x, dest_win.y, dest_win.w, dest_win.h);
        return 0;
    case IOCTL_SET_MUX_DISP_PIP:
        if (get_rects(arg, r, 1)) break;
        saved = pause_begin();
        r[0] = even_rect(r[0]);
        layout.pip_x = r[0].x, layout.pip_y = r[0].y, layout.pip_w = r[0].w, layout.pip_h = r[0].h;
        pause_end(saved);
        MUX_DEBUG("Display PIP  = %d,%d -> %d x %d\n", r[0].x, r[0].y, r[0].w, r[0].h);
        return 0;
    case IOCTL_SET_MUX_DISP_NONE:
        return 0;
    case IOCTL_SET_MUX_ZOOM:
        if (get_rects(arg, r, 2)) break;
        saved = pause_begin();
        set_zoom(r);
        pause_end(saved);
        redisplay = 1;
        return 0;
    case IOCTL_SET_MUX_PAUSE:
        if (get_u32(arg, &v)) break;
        disp_enable = v ? 0 : 1;
        return 0;
    case IOCTL_SET_MUX_ZOOMOUT:
        saved = pause_begin();
        zoom_on = dest_on = 0;
        pause_end(saved);
        redisplay = 1;
        return 0;
    case IOCTL_SET_MUX_LCD_ONOFF:
        if (get_u32(arg, &v)) break;
        if (v) {
            lcd_switch_on();
        } else {
            lcd_switch_off();
            MUX_DEBUG("IOCTL_SET_MUX_LCD_ONOFF - LCD OFF\n");
        }
        return 0;
    case IOCTL_SET_MUX_CVBS_ONOFF:
        if (get_u32(arg, &v)) break;
        if (v) return cvbs_switch_on();
        cvbs_on = 0;
        return 0;
    case IOCTL_SET_MUX_DISP_ONOFF:
        if (get_u32(arg, &v)) break;
        disp_enable = v ? 1 : 0;
        msleep(50);
        if (v) {
            printk("IOCTL_SET_MUX_DISP_ONOFF - DISP ON\n");
        } else {
            printk("IOCTL_SET_MUX_DISP_ONOFF - DISP OFF\n");
            clear_output_buffers();
            printk("-> VIDEO BUFFER CLEAR.\n");
            queues_reset();
        }
        return 0;
    case IOCTL_SET_MUX_ROTATE:
        if (get_u32(arg, &v)) break;
        if (v > 3) {
            printk(KERN_ERR "KC_MUX[Err] : no rotation %u (0..3)\n", v);
            return -EINVAL;
        }
        rotation = (int)v;
        printk("IOCTL_SET_MUX_ROTATE = %d\n", v);
        printk(v == 0 ? "ROTATE 0\n" : v == 1 ? "ROTATE 90\n" : v == 2 ? "ROTATE 180\n" : "ROTATE 270\n");
        return 0;
    case IOCTL_SET_MUX_CVBS_RES:
        if (get_rects(arg, r, 1)) break;
        if (!mux_output_fits(r[0].w, r[0].h)) {
            printk(KERN_ERR "KC_MUX[Err] : composite size %dx%d does not fit the output buffers\n", r[0].w, r[0].h);
            return -EINVAL;
        }
        cvbs.w = r[0].w, cvbs.h = r[0].h;
        out_rate = r[0].h == 576 ? 25 : 20;
        printk("IOCTL_SET_MUX_CVBS_RES = %dx%d\n", cvbs.w, cvbs.h);
        return 0;
    case IOCTL_SET_MUX_LCD_RES:
        if (get_rects(arg, r, 1)) break;
        if (!mux_output_fits(r[0].w, r[0].h) ||
            (unsigned)r[0].w * r[0].h * 3 / 2 > (unsigned)(lcd_width * lcd_height * 4)) {
            printk(KERN_ERR "KC_MUX[Err] : LCD size %dx%d does not fit the output buffers\n", r[0].w, r[0].h);
            return -EINVAL;
        }
        lcd.w = r[0].w, lcd.h = r[0].h;
        printk("####################IOCTL_SET_MUX_LCD_RES lcd.width = %d\n", lcd.w);
        printk("####################IOCTL_SET_MUX_LCD_RES lcd.height = %d\n", lcd.h);
        return 0;
    case IOCTL_SET_MUX_GUI_ROTATE: {
        int n;
        if (get_rects(arg, r, 1)) break;
        gui_rect = r[0];
        gui_pending = 1;
        for (n = 0; n < 60 && gui_pending; ++n) msleep(5);
        if (gui_pending) printk("IOCTL_SET_MUX_GUI_ROTATE Time out!!!!! 300ms over!!!\n");
        return 0;
    }
    case IOCTL_SET_MUX_DEBUG_MSG:
        if (get_u32(arg, &v)) break;
        debug_msg = v ? 1 : 0;
        printk("IOCTL_SET_MUX_DEBUG_MSG = %s\n", v ? "ON" : "OFF");
        return 0;
    case IOCTL_CLR_MUX_ALGO_IMAGE:
        algo_ready = 0;
        return 0;
    case IOCTL_CLR_MUX_MOTION_IMAGE0:
        motion0_ready = 0;
        return 0;
    case IOCTL_CLR_MUX_MOTION_IMAGE1:
        motion1_ready = 0;
        return 0;
    case IOCTL_GET_MUX_ALGO_IMAGE:
        return put_u32(arg, algo_ready ? 1 : 0);
    case IOCTL_GET_MUX_MOTION_IMAGE0:
        return put_u32(arg, motion0_ready ? 1 : 0);
    case IOCTL_GET_MUX_MOTION_IMAGE1:
        return put_u32(arg, motion1_ready ? 1 : 0);
    default:
        printk("KC_MUX[Err] : Unsupported ioctl[%d]!!!\n", cmd);
        return 0;
    }
    /* a payload that cannot be read changes nothing */
    printk(KERN_ERR "KC_MUX[Err] : ioctl[%d] payload can't be read\n", cmd);
    return -EFAULT;
}

static int mux_open(struct inode *inode, struct file *file) {
    (void)inode;
    (void)file;
    MUX_DEBUG("[KC_MUX Driver :  OPEN OK]\n");
    return 0;
}

/* The scaler and the 2D engine stay open: the module's threads use them. */
static int mux_release(struct inode *inode, struct file *file) {
    (void)inode;
    (void)file;
    return 0;
}

static int mux_mmap(struct file *file, struct vm_area_struct *vma) {
    unsigned long size = vma->vm_end - vma->vm_start;
    (void)file;
    if (size > 2ul * JPEG_BUFFER) size = 2ul * JPEG_BUFFER;
    vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
    vma->vm_flags |= VM_IO | VM_RESERVED;
    if (remap_pfn_range(vma, vma->vm_start, jpeg_pmap.base >> PAGE_SHIFT, size, vma->vm_page_prot) < 0) {
        printk("[KC_MUX Driver : remap_pfn_range FAILED]\n");
        return -EAGAIN;
    }
    MUX_DEBUG("[KC_MUX Driver :  MMAP OK]\n");
    return 0;
}

static const struct file_operations mux_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = mux_ioctl,
    .mmap = mux_mmap,
    .open = mux_open,
    .release = mux_release,
};

/* ---- /proc/mux_message ------------------------------------------------------------------------------- */
static const char mux_usage[] = "usage : echo e(enable)/d(disable) > /proc/mux_message\n";

static int mux_proc_read(char *page, char **start, off_t off, int count, int *eof, void *data) {
    int n = (int)sizeof mux_usage - 1;
    (void)data;
    *start = NULL;
    *eof = 1;
    if (off > 0 || count < n) return 0;
    memcpy(page, mux_usage, (size_t)n);
    return n;
}

static int mux_proc_write(struct file *file, const char __user *buffer, unsigned long count, void *data) {
    char c;
    (void)file;
    (void)data;
    if (count < 1 || copy_from_user(&c, buffer, 1)) return -EFAULT;
    if (c == 'e') {
        debug_msg = 1;
        printk("MUX : Setting Debug Mode to %s\n", "Enable");
    } else if (c == 'd') {
        debug_msg = 0;
        printk("MUX : Setting Debug Mode to %s\n", "Disable");
    } else {
        return -EFAULT;
    }
    return (int)count;
}

/* ---- /dev/fbrefresh -------------------------------------------------------------------------------------- */
static int fbrefresh_open(struct inode *inode, struct file *file) {
    (void)inode;
    (void)file;
    printk("Open FB-Refresh Function\n");
    return 0;
}

static ssize_t fbrefresh_write(struct file *file, const char __user *buf, size_t count, long long *pos) {
    (void)file;
    (void)buf;
    (void)pos;
    refresh_once = 1;
    return (ssize_t)count;
}

static long fbrefresh_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
    (void)file;
    (void)arg;
    if (cmd == FBREFRESH_AUTO_OFF) auto_refresh = 0;
    if (cmd == FBREFRESH_AUTO_ON) auto_refresh = 1;
    return 0;
}

static const struct file_operations fbrefresh_fops = {
    .owner = THIS_MODULE,
    .write = fbrefresh_write,
    .unlocked_ioctl = fbrefresh_ioctl,
    .open = fbrefresh_open,
};
static struct miscdevice fbrefresh_dev = {MISC_DYNAMIC_MINOR, "fbrefresh", &fbrefresh_fops};
static int fbrefresh_ok;

/* ---- load and unload -------------------------------------------------------------------------------------- */
static int map_regions(void) {
    const unsigned ui = (unsigned)(lcd_width * lcd_height * 4);
    if (lcd_width <= 0 || lcd_height <= 0 || lcd_width > 1920 || lcd_height > 1080) {
        printk(KERN_ERR "KC_MUX[Err] : LCD of %dx%d\n", lcd_width, lcd_height);
        return -EINVAL;
    }
    if (!pmap_get_info("fb_video", &video_pmap) || !pmap_get_info("fb_scale", &scale_pmap) ||
        !pmap_get_info("fb_g2d0", &g2d_pmap) || !pmap_get_info("fb_jpeg", &jpeg_pmap)) {
        printk(KERN_ERR "KC_MUX[Err] : reserved memory missing\n");
        return -ENOMEM;
    }
    /* the user interface's page and the temporary picture lie behind a
     * page of the user interface's size; both regions must hold them */
    if (video_pmap.size < 2 * ui || g2d_pmap.size < 2 * ui || scale_pmap.size < MUX_OUT_BUFFERS * MUX_OUT_BUFFER_SIZE ||
        jpeg_pmap.size < 2 * JPEG_BUFFER || !mux_output_fits((unsigned)lcd_width, (unsigned)lcd_height)) {
        printk(KERN_ERR "KC_MUX[Err] : reserved memory too small for a %dx%d LCD\n", lcd_width, lcd_height);
        return -ENOMEM;
    }
    video_virt = (unsigned char *)ioremap_nocache(video_pmap.base, 2 * ui);
    scale_virt = (unsigned char *)ioremap_nocache(scale_pmap.base, MUX_OUT_BUFFERS * MUX_OUT_BUFFER_SIZE);
    if (!video_virt || !scale_virt) return -ENOMEM;
    printk(" ++++++ fb_scaler : pbuf = %08X\n", scale_pmap.base);
    printk(" ++++++ fb_scaler : size = %08X\n", MUX_OUT_BUFFERS * MUX_OUT_BUFFER_SIZE);
    memset(scale_virt, 0, MUX_OUT_BUFFERS * MUX_OUT_BUFFER_SIZE);
    return 0;
}

static void state_init(void) {
    rotation = 3;
    lcd.w = lcd_width, lcd.h = lcd_height;
    cvbs.w = 720, cvbs.h = CVBS_DEFAULT_H;
    out_rate = LIVE_RATE;
    lcd_on = 1, cvbs_on = 0;
    mirror = 0;
    zoom_win.x = dest_win.x = 0, zoom_win.y = dest_win.y = 0;
    zoom_win.w = dest_win.w = (u16)(lcd_width / 2), zoom_win.h = dest_win.h = (u16)(lcd_height / 2);
    zoom_on = dest_on = 0;
    snap_src.x = snap_src.y = 0, snap_src.w = (u16)lcd_width, snap_src.h = (u16)lcd_height;
    snap_out.w = lcd_width, snap_out.h = lcd_height;
    gui_rect = snap_src;
    memset(&layout, 0, sizeof layout);
    layout.mode = MUX_DISP_FULL;
    layout.full_ch = 0;
    layout.pip_ch = 1;
    layout.pip_x = lcd_width / 2, layout.pip_y = lcd_height / 2;
    layout.pip_w = lcd_width / 2, layout.pip_h = lcd_height / 2;
    memset(cur, 0, sizeof cur);
    mux_inq_reset(&inq);
    mux_outq_reset(&outq);
    algo_ready = motion0_ready = motion1_ready = 0;
    memset(cur_taken, 0, sizeof cur_taken);
    algo_from = motion0_from = motion1_from = 0;
    jpeg_done_mask = disp_snap_mask = 0;
    snap_valid = 0;
    refresh_once = 1, auto_refresh = 0;
    disp_enable = 1;
    stopping = 0;
    skip_counter = 0;
    nocapture_told = -1;
    memset(&rear_watch, 0, sizeof rear_watch);
}

static void stop_all(void) {
    stopping = 1;
    set_hooks(NULL);
    msleep(50); /* a hook call already under way ends */
    if (queue_task) kthread_stop(queue_task);
    if (proc_task) kthread_stop(proc_task);
    queue_task = proc_task = NULL;
    timer_alive = 0;
    del_timer_sync(&mux_timer);
    if (scaler_open) tccxxx_scaler_release(NULL, &scaler_filp);
    if (g2d_open) tccxxx_grp_release(NULL, &g2d_filp);
    scaler_open = g2d_open = 0;
}

static int mux_init(void) {
    int rc;
    state_init();
    rc = map_regions();
    if (rc) return rc;
    if (tccxxx_scaler_open(NULL, &scaler_filp) == 0) scaler_open = 1;
    if (tccxxx_grp_open(NULL, &g2d_filp) == 0) g2d_open = 1;
    if (!scaler_open || !g2d_open) {
        printk(KERN_ERR "KC_MUX[Err] : scaler or graphics engine can't be opened\n");
        stop_all();
        return -ENODEV;
    }
    set_hooks(mux_push_queue);
    if (cvbs_gui == 1) cvbs_gui_setup();
    /* The first refresh of the panel's layer is done before the load
     * returns: left to the queueing thread it could land after a program
     * started behind the load has drawn on that layer. */
    ui_refresh();
    refresh_once = 0;
    proc_task = kthread_run(mux_processing_thread, NULL, "kc_mux_thread");
    if (IS_ERR(proc_task)) {
        proc_task = NULL;
        printk("KC_MUX[Err] : unable to create thread!! - Mux processing\n");
    }
    queue_task = kthread_run(mux_queueing_thread, NULL, "kc_mux_thread2");
    if (IS_ERR(queue_task)) {
        queue_task = NULL;
        printk("KC_MUX[Err] : unable to create thread!! - Mux queueing\n");
    }
    return 0;
}

static void remove_devices(void) {
    if (fbrefresh_ok) misc_deregister(&fbrefresh_dev);
    fbrefresh_ok = 0;
    if (mux_proc) remove_proc_entry("mux_message", NULL);
    mux_proc = NULL;
    if (mux_class) {
        device_destroy(mux_class, MKDEV(KC_MUX_MAJOR, KC_MUX_MINOR));
        class_destroy(mux_class);
    }
    mux_class = NULL;
    if (mux_major_ok) unregister_chrdev(KC_MUX_MAJOR, DEV_NAME);
    mux_major_ok = 0;
}

static int __init kc_mux_init(void) {
    int rc;
    printk("### KC MUX Driver Ver 2.4.2 2014-03-24 ###\n");
    if (register_chrdev(KC_MUX_MAJOR, DEV_NAME, &mux_fops) < 0)
        printk("KC_MUX[Err] : unable to get major %d for KC_MUX device \n", KC_MUX_MAJOR);
    else
        mux_major_ok = 1;
    mux_class = class_create(THIS_MODULE, DEV_NAME);
    device_create(mux_class, NULL, MKDEV(KC_MUX_MAJOR, KC_MUX_MINOR), NULL, DEV_NAME);
    mux_proc = create_proc_entry("mux_message", 0666, NULL);
    if (mux_proc) {
        mux_proc->read_proc = mux_proc_read;
        mux_proc->write_proc = mux_proc_write;
    } else {
        printk("MUX : create /proc/mux_message failed!\n");
    }
    auto_refresh = 0;
    if (misc_register(&fbrefresh_dev) < 0)
        printk(KERN_ERR "fbrefresh: can't misc_register on %s\n", fbrefresh_dev.name);
    else
        fbrefresh_ok = 1;
    rc = mux_init();
    if (rc) {
        remove_devices();
        return rc;
    }
    setup_timer(&mux_timer, mux_watch_timer, 0);
    timer_alive = 1;
    mod_timer(&mux_timer, jiffies + WATCH_TICKS);
    return 0;
}

static void __exit kc_mux_exit(void) {
    stop_all();
    remove_devices();
    if (video_virt) iounmap(video_virt);
    if (scale_virt) iounmap(scale_virt);
    video_virt = scale_virt = NULL;
}

module_init(kc_mux_init);
module_exit(kc_mux_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Display mux of the cameras, the decoder and the user interface on the LCD and composite output");
