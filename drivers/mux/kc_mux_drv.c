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
 *
 * Threads: requests on the callers' threads, the hook on the capture
 * drivers' and the decoder's, the two kernel threads and the watchdog timer
 * on their own. Which of them may touch what is noted at each group of
 * struct mux_dev.
 */
#include <linux/atomic.h>
#include <linux/completion.h>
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
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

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
#define WATCH_TICKS 100    /* jiffies: one second */
#define ACK_WAIT_MS 500    /* bound on the threads' acknowledgement of a pause */
#define GUI_WAIT_MS 300    /* bound on the queueing thread's GUI copy */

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

/* ---- the device ------------------------------------------------------------ */
struct mux_size {
    int w, h; /* each read and written whole (READ_ONCE / WRITE_ONCE) */
};

/* The module's one device. */
struct mux_dev {
    /* Made at load, unchanged until unload. */
    pmap_t video_pmap, scale_pmap, g2d_pmap, jpeg_pmap;
    unsigned char *video_virt, *scale_virt;
    struct file scaler_filp, g2d_filp;
    int scaler_open, g2d_open;
    struct class *class;
    struct proc_dir_entry *proc;
    struct task_struct *proc_task, *queue_task;
    struct timer_list timer;
    int timer_alive; /* lock-free: the timer re-arms itself while it is 1 */

    /* Switches the requests set, read lock-free by the threads, the hook and
     * the timer (READ_ONCE / WRITE_ONCE). */
    int disp_enable; /* pictures are composed and shown only while 1 */
    int lcd_on, cvbs_on;
    int rotation, mirror, zoom_on, dest_on;
    unsigned out_rate;
    int dec_mode, debug_msg, redisplay, stopping;
    int refresh_once, auto_refresh;
    int algo_ready, motion0_ready, motion1_ready; /* set by the queueing thread */
    unsigned algo_from, motion0_from, motion1_from; /* the queueing thread's: cur_taken[] of each copy */
    unsigned long jpeg_done_mask, disp_snap_mask; /* bits, set and cleared atomically */

    /* Geometry. The output sizes are read whole; the layout's mode and
     * channels are read lock-free by the hook and the timer; the windows
     * and the PIP rectangle are changed by requests only while the threads
     * are paused (the queueing thread keeps the PIP window's cut). */
    struct mux_size lcd, cvbs;
    mux_disp layout;
    mux_rect zoom_win, dest_win;

    /* The current pictures, the snapshot descriptors and the snapshot
     * geometry: under cur_lock (the threads copy what they compose). */
    struct mutex cur_lock;
    mux_queue_unit cur[MUX_CHANNELS];
    /* Pictures taken from the input queue per channel: a copy for the
     * recorder is made only of a picture taken since the last one, so a
     * held picture (channel not shown, playback, camera gone) is never
     * handed out again as new. */
    unsigned cur_taken[MUX_CHANNELS];
    mux_queue_unit snap_desc[MUX_CHANNELS];
    int snap_valid;
    mux_rect snap_src;
    struct mux_size snap_out;

    /* Input queue: under inq_lock (the hook, the queueing thread, resets);
     * in_count is its count for lock-free looks, and a change of it wakes a
     * decoder waiting in the hook. */
    spinlock_t inq_lock;
    mux_inq inq;
    int in_count;
    wait_queue_head_t taken_wq;
    int skip_counter; /* the hook's */

    /* Output queue: under display_lock, which the threads only try;
     * out_count is its count for lock-free looks. */
    struct mutex display_lock;
    mux_outq outq;
    int out_count;

    /* Pacing of the processing thread (reset by requests too): lock-free. */
    unsigned pace_t, pace_s;
    int nocapture_told; /* the processing thread's */

    /* The watchdog's period: counted by the hook and the threads, taken by
     * the timer; its idle count is the timer's own. */
    atomic_t stat_full_push, stat_pip_push, stat_full_comp, stat_pip_comp, stat_vsync;
    mux_rear_watch rear_watch;

    /* Wake-ups: work for the queueing thread (a complete slot, room in the
     * output queue, a request), the display enabled for the processing one. */
    wait_queue_head_t work_wq, ctrl_wq;

    /* Pauses: a request raises pause_seq and waits until each running thread
     * has copied it into its ack at the top of its loop. */
    atomic_t pause_seq, queue_ack, proc_ack;
    wait_queue_head_t ack_wq;

    /* A GUI rectangle: one request at a time (gui_lock) hands it to the
     * queueing thread, which completes gui_done. */
    struct mutex gui_lock;
    mux_rect gui_rect;
    int gui_pending;
    struct completion gui_done;
};

/* The hook carries no context: it finds the device here. */
static struct mux_dev *mux;

#define MUX_DEBUG(d, ...)                                              \
    do {                                                               \
        if (READ_ONCE((d)->debug_msg)) printk("MUX-DEBUG : " __VA_ARGS__); \
    } while (0)

static unsigned out_buffer(const struct mux_dev *d, int i) { return d->scale_pmap.base + (unsigned)i * MUX_OUT_BUFFER_SIZE; }
static unsigned tmp_buffer(const struct mux_dev *d) { return d->g2d_pmap.base + (unsigned)(lcd_width * lcd_height * 4); }

static struct mux_size size_of(const struct mux_size *s) {
    struct mux_size v;
    v.w = READ_ONCE(s->w);
    v.h = READ_ONCE(s->h);
    return v;
}
static void set_size(struct mux_size *s, int w, int h) {
    WRITE_ONCE(s->w, w);
    WRITE_ONCE(s->h, h);
}

static int full_channel(const struct mux_dev *d) { return READ_ONCE(d->layout.full_ch); }
static int pip_channel(const struct mux_dev *d) { return READ_ONCE(d->layout.pip_ch); }
static int layout_mode(const struct mux_dev *d) { return READ_ONCE(d->layout.mode); }
static void set_channels(struct mux_dev *d, int mode, int full, int pip) {
    WRITE_ONCE(d->layout.mode, (u8)mode);
    WRITE_ONCE(d->layout.full_ch, (u8)full);
    WRITE_ONCE(d->layout.pip_ch, (u8)pip);
}

static void kick_threads(struct mux_dev *d) {
    wake_up(&d->work_wq);
    wake_up(&d->ctrl_wq);
}

/* Under inq_lock / display_lock: the counts for lock-free looks. */
static void in_changed(struct mux_dev *d) {
    WRITE_ONCE(d->in_count, d->inq.valid);
    wake_up(&d->taken_wq);
}
static void out_changed(struct mux_dev *d) { WRITE_ONCE(d->out_count, d->outq.valid); }

/* ---- the hook ------------------------------------------------------------------------ */
/* Runs on a capture driver's or the decoder's thread, inside its read
 * section of the hook. */
static int mux_push_queue(mux_queue_unit *u) {
    struct mux_dev *d = mux;
    const int full = full_channel(d), pip = pip_channel(d);
    int r;
    if (!u) return 0;
#ifdef KC_MUX_CVBS576
    if (u->ch == full && !mux_skip_step(&d->skip_counter)) return 0;
#endif
    if (READ_ONCE(d->disp_enable) != 1 || (u->ch != full && u->ch != pip)) return 0;
    spin_lock(&d->inq_lock);
    r = mux_inq_push(&d->inq, u, full);
    in_changed(d);
    spin_unlock(&d->inq_lock);
    atomic_inc(u->ch == full ? &d->stat_full_push : &d->stat_pip_push);
    if (r != MUX_PUSH_COMPLETE) return 0;
    wake_up(&d->work_wq);
    if (READ_ONCE(d->dec_mode))
        /* The decoder waits for the queueing thread to take its pictures;
         * a paused display or an unload ends the wait (at most a second). */
        wait_event_timeout(d->taken_wq,
                           READ_ONCE(d->in_count) <= 1 || READ_ONCE(d->disp_enable) != 1 || READ_ONCE(d->stopping),
                           HZ);
    return 0;
}

static void set_hooks(tcc_live_push_fn fn) {
    rcu_assign_pointer(fcn_tcc_dec_push, fn);
    rcu_assign_pointer(fcn_tcc_live_push2, fn);
    rcu_assign_pointer(fcn_tcc_live_push3, fn);
    RCU_INIT_POINTER(fcn_tcc_live_push0, (tcc_live_push_fn)NULL);
    RCU_INIT_POINTER(fcn_tcc_live_push1, (tcc_live_push_fn)NULL);
    RCU_INIT_POINTER(fcn_tcc_jpeg_push0, (tcc_live_push_fn)NULL);
    RCU_INIT_POINTER(fcn_tcc_jpeg_push1, (tcc_live_push_fn)NULL);
    RCU_INIT_POINTER(fcn_tcc_jpeg_push2, (tcc_live_push_fn)NULL);
    RCU_INIT_POINTER(fcn_tcc_jpeg_push3, (tcc_live_push_fn)NULL);
}

/* ---- queues and pauses ---------------------------------------------------------------- */
static void queues_reset(struct mux_dev *d) {
    WRITE_ONCE(d->pace_t, 0);
    WRITE_ONCE(d->pace_s, 0);
    spin_lock(&d->inq_lock);
    mux_inq_reset(&d->inq);
    in_changed(d);
    spin_unlock(&d->inq_lock);
    mutex_lock(&d->display_lock);
    mux_outq_reset(&d->outq);
    out_changed(d);
    mutex_unlock(&d->display_lock);
    wake_up(&d->work_wq);
}

/* A thread acknowledges at the top of its loop: the picture it had in hand
 * is done, and it looks at the switches afresh. */
static void ack_pause(struct mux_dev *d, atomic_t *ack) {
    const int seq = atomic_read(&d->pause_seq);
    smp_mb(); /* the switches are read after the request's number */
    if (atomic_read(ack) == seq) return;
    atomic_set(ack, seq);
    wake_up(&d->ack_wq);
}
static int pause_asked(struct mux_dev *d, const atomic_t *ack) {
    return atomic_read(ack) != atomic_read(&d->pause_seq);
}
static int acked(const struct task_struct *t, const atomic_t *ack, int seq) {
    return !t || atomic_read(ack) - seq >= 0;
}

/* Waits until the queueing thread (and with `processing` the processing
 * thread too) has come round once since the call; a thread that does not
 * within ACK_WAIT_MS is not waited for longer. */
static void sync_threads(struct mux_dev *d, int processing) {
    const int seq = atomic_inc_return(&d->pause_seq);
    kick_threads(d);
    wait_event_timeout(d->ack_wq,
                       acked(d->queue_task, &d->queue_ack, seq) &&
                           (!processing || acked(d->proc_task, &d->proc_ack, seq)),
                       msecs_to_jiffies(ACK_WAIT_MS));
}

/* A change the threads must not see half made: the display-enable flag is
 * cleared and the threads finish the picture in hand first. */
static int pause_begin(struct mux_dev *d) {
    int saved = READ_ONCE(d->disp_enable);
    WRITE_ONCE(d->disp_enable, 0);
    sync_threads(d, 1);
    return saved;
}
static void pause_end(struct mux_dev *d, int saved) {
    WRITE_ONCE(d->disp_enable, saved);
    kick_threads(d);
}

/* ---- the scaler and the 2D engine --------------------------------------------------------- */
static void planes_of(unsigned base, int w, int h, unsigned *y, unsigned *cb, unsigned *cr) {
    *y = base;
    *cb = base + (unsigned)(w * h);
    *cr = *cb + (unsigned)(((w + 1) / 2) * ((h + 1) / 2));
}

static int scale_into(struct mux_dev *d, unsigned sy, unsigned scb, unsigned scr, int sw, int sh, mux_win swin,
                      unsigned dy, unsigned dcb, unsigned dcr, int dw, int dh, mux_win dwin) {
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
    return (int)tccxxx_scaler_ioctl(&d->scaler_filp, TCC_SCALER_IOCTRL_KERENL, (unsigned long)&s);
}

/* A whole planar picture w x h, flipped (mode G2D_FLIP_HOR) or rotated. */
static int g2d_planar(struct mux_dev *d, unsigned src, int w, int h, unsigned dst, unsigned mode) {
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
    return (int)tccxxx_grp_ioctl(&d->g2d_filp, TCC_GRP_ROTATE_IOCTRL_KERNEL, (unsigned long)&g);
}

/* A window of the 32-bit user interface (lcd_width x lcd_height at src),
 * turned by `mode` to (x, y) of the panel picture at dst. */
static int g2d_argb(struct mux_dev *d, unsigned src, mux_rect r, unsigned dst, int x, int y, unsigned mode) {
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
    return (int)tccxxx_grp_ioctl(&d->g2d_filp, TCC_GRP_ROTATE_IOCTRL_ARGB_KERNEL, (unsigned long)&g);
}

static unsigned rotate_mode(int r) { return r == 1 ? G2D_ROTATE_90 : r == 2 ? G2D_ROTATE_180 : G2D_ROTATE_270; }

/* ---- composition ------------------------------------------------------------------------------- */
/* The PIP picture scaled whole into the PIP window of the composition
 * target (the window cut to the output, and kept cut). */
static void compose_pip(struct mux_dev *d, const mux_queue_unit *p, unsigned target, struct mux_size out) {
    mux_win pip;
    pip.x = d->layout.pip_x, pip.y = d->layout.pip_y, pip.w = d->layout.pip_w, pip.h = d->layout.pip_h;
    if (mux_cut_pip(&pip, out.w, out.h)) {
        unsigned gy, gcb, gcr;
        mux_win whole = {0, 0, (int)p->width, mux_picture_lines((int)p->height)};
        d->layout.pip_w = pip.w;
        d->layout.pip_h = pip.h;
        planes_of(target, out.w, out.h, &gy, &gcb, &gcr);
        if (scale_into(d, p->y, p->cb, p->cr, (int)p->width, (int)p->height, whole, gy, gcb, gcr, out.w, out.h, pip) < 0)
            printk("Error : if(scaler_ioctl((struct file *)&scaler_filp, TCC_SCALER_IOCTRL_KERENL, &fbscaler_temp) < 0)\n");
        else
            atomic_inc(&d->stat_pip_comp);
    }
}

/* The composed picture into the output queue (skipped when the lock is busy). */
static void queue_output(struct mux_dev *d, unsigned o, struct mux_size out, int swap) {
    unsigned qy, qcb, qcr;
    const int w = swap ? out.h : out.w, h = swap ? out.w : out.h;
    if (!mutex_trylock(&d->display_lock)) return;
    planes_of(o, w, h, &qy, &qcb, &qcr);
    mux_outq_push(&d->outq, qy, qcb, qcr, w, h);
    out_changed(d);
    mutex_unlock(&d->display_lock);
}

/* Queueing thread. */
static void mux_display_image(struct mux_dev *d, const mux_queue_unit *f, const mux_queue_unit *p) {
    struct mux_size out;
    mux_win src, dst;
    unsigned o, t, target, scaled, sy, scb, scr;
    const int rot = READ_ONCE(d->rotation), flip = READ_ONCE(d->mirror);
    int lcd_on = READ_ONCE(d->lcd_on), turn, r;

    if (READ_ONCE(d->disp_enable) != 1) {
        printk("mux display off\n");
        return;
    }
    if (lcd_on)
        out = size_of(&d->lcd);
    else if (READ_ONCE(d->cvbs_on))
        out = size_of(&d->cvbs);
    else {
        printk("display off\n");
        return;
    }
    if (!mux_output_fits((unsigned)out.w, (unsigned)out.h)) return;
    src = mux_source_window(READ_ONCE(d->zoom_on), d->zoom_win, (int)f->width, mux_picture_lines((int)f->height));
    dst = mux_dest_window(READ_ONCE(d->dest_on), d->dest_win, out.w, out.h);
    o = out_buffer(d, d->outq.push);
    t = tmp_buffer(d);
    /* The composition target is the output buffer, or the temporary one that
     * is turned into it for the LCD; with the mirror on, the scaler writes
     * the other of the two and the 2D engine flips it into the target. */
    turn = lcd_on && rot >= 1 && rot <= 3;
    target = turn ? t : o;
    scaled = flip ? (turn ? o : t) : target;
    planes_of(scaled, out.w, out.h, &sy, &scb, &scr);
    r = scale_into(d, f->y, f->cb, f->cr, (int)f->width, (int)f->height, src, sy, scb, scr, out.w, out.h, dst);
    if (r == 0 && flip) r = g2d_planar(d, scaled, out.w, out.h, target, G2D_FLIP_HOR);
    if (r < 0) {
        printk("Error : if(scaler_ioctl((struct file *)&scaler_filp, TCC_SCALER_IOCTRL_KERENL, &fbscaler_temp) < 0)\n");
        return;
    }
    atomic_inc(&d->stat_full_comp);
    if (p && p->y) compose_pip(d, p, target, out);
    if (turn && g2d_planar(d, t, out.w, out.h, o, rotate_mode(rot)) < 0) {
        printk("KC_MUX[Err] : rotation of the output failed\n");
        return;
    }
    queue_output(d, o, out, turn && (rot == 1 || rot == 3));
}

/* ---- copies for the recorder and snapshots ------------------------------------------------------- */
/* The channel's current picture; *taken gets how many pictures the channel
 * has taken from the input queue, this one included. */
static mux_queue_unit current_picture(struct mux_dev *d, int c, unsigned *taken) {
    mux_queue_unit u;
    mutex_lock(&d->cur_lock);
    u = d->cur[c];
    *taken = d->cur_taken[c];
    mutex_unlock(&d->cur_lock);
    return u;
}

static int copy_whole(struct mux_dev *d, const mux_queue_unit *pic, unsigned dst, int w, int h) {
    unsigned dy, dcb, dcr;
    mux_win whole = {0, 0, (int)pic->width, (int)pic->height};
    mux_win to = {0, 0, w, h};
    planes_of(dst, w, h, &dy, &dcb, &dcr);
    return scale_into(d, pic->y, pic->cb, pic->cr, (int)pic->width, (int)pic->height, whole, dy, dcb, dcr, w, h, to);
}

/* A copy of channel c's current picture for a reader of the recorder's
 * buffers, made only once *ready was taken back and only of a picture taken
 * since the copy before (*from). */
static int copy_for_reader(struct mux_dev *d, int c, int *ready, unsigned *from, unsigned dst, int w, int h) {
    mux_queue_unit pic;
    unsigned taken;
    if (READ_ONCE(*ready)) return 0;
    pic = current_picture(d, c, &taken);
    if (!pic.y || *from == taken) return 0;
    if (copy_whole(d, &pic, dst, w, h) < 0) return -1;
    *from = taken;
    WRITE_ONCE(*ready, 1);
    return 0;
}

static void lane_copy(struct mux_dev *d) {
    if (copy_for_reader(d, 2, &d->algo_ready, &d->algo_from, d->jpeg_pmap.base, lcd_width / 2, lcd_height / 2) < 0)
        printk("ALGORITHUM: scaler_ioctl ERROR\n");
}

static void motion_copy(struct mux_dev *d, int c, int *ready, unsigned *from, unsigned dst) {
    if (copy_for_reader(d, c, ready, from, dst, MUX_MOTION_W, MUX_MOTION_H) < 0) printk("MOTION: scaler_ioctl ERROR\n");
}

static void recorder_copies(struct mux_dev *d) {
#if LIVE_PAUSES
    lane_copy(d);
#endif
    motion_copy(d, 3, &d->motion1_ready, &d->motion1_from, d->jpeg_pmap.base + JPEG_BUFFER);
    motion_copy(d, 2, &d->motion0_ready, &d->motion0_from, d->jpeg_pmap.base);
}

static void jpeg_copy_buffer(struct mux_dev *d, int c) {
    mux_queue_unit pic;
    mux_rect snap_src;
    struct mux_size snap_out;
    unsigned dy, dcb, dcr;
    mux_win src, to;
    mutex_lock(&d->cur_lock);
    pic = d->cur[c];
    snap_src = d->snap_src;
    snap_out = d->snap_out;
    mutex_unlock(&d->cur_lock);
    if (!pic.y) return; /* asked for again once the channel has a picture */
    src = mux_snapshot_window(snap_src, (int)pic.width, mux_picture_lines((int)pic.height));
    if (snap_out.w > 1920 || snap_out.h > 1080 || snap_out.w <= 0 || snap_out.h <= 0 ||
        mux_planar_bytes((unsigned)snap_out.w, (unsigned)snap_out.h) > JPEG_BUFFER) {
        /* a copy that does not fit its buffer is not made */
        printk("JPEG_SNAP_OUT Size Error!!! - (%dx%d)\n", snap_out.w, snap_out.h);
        clear_bit(c, &d->disp_snap_mask);
        return;
    }
    if (src.w <= 0 || src.h <= 0) {
        printk("KC_MUX[Err] : snapshot window outside the picture\n");
        clear_bit(c, &d->disp_snap_mask);
        return;
    }
    to.x = to.y = 0, to.w = snap_out.w, to.h = snap_out.h;
    planes_of(d->jpeg_pmap.base + (unsigned)(c % 2) * JPEG_BUFFER, snap_out.w, snap_out.h, &dy, &dcb, &dcr);
    if (scale_into(d, pic.y, pic.cb, pic.cr, (int)pic.width, (int)pic.height, src, dy, dcb, dcr, snap_out.w,
                   snap_out.h, to) < 0) {
        printk("KC_MUX[Err] : snapshot of channel %d failed\n", c);
        clear_bit(c, &d->disp_snap_mask);
        return;
    }
    /* the copy is reported done 100 ms after it was made (no other thread
     * is waited for) */
    msleep(100);
    set_bit(c, &d->jpeg_done_mask);
    clear_bit(c, &d->disp_snap_mask);
}

/* A snapshot asked for of a channel that has a picture to copy. */
static int snapshot_asked(struct mux_dev *d) {
    int c;
    unsigned taken;
    for (c = 0; c < MUX_CHANNELS; ++c)
        if (test_bit(c, &d->disp_snap_mask) && current_picture(d, c, &taken).y) return 1;
    return 0;
}

/* ---- the user interface -------------------------------------------------------------------------- */
static unsigned ui_page(const struct mux_dev *d) { return d->video_pmap.base + (unsigned)(lcd_width * lcd_height * 4); }

static void ui_refresh(struct mux_dev *d) {
    mux_rect all = {0, 0, (u16)lcd_width, (u16)lcd_height};
    g2d_argb(d, ui_page(d), all, d->video_pmap.base, 0, 0, G2D_ROTATE_90);
}

static void gui_rotate(struct mux_dev *d) {
    const int rot = READ_ONCE(d->rotation);
    mux_rect r = d->gui_rect;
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
        g2d_argb(d, ui_page(d), all, d->video_pmap.base, 0, 0, rotate_mode(rot));
        VIOC_RDMA_SetImageBase(ch, d->video_pmap.base, 0, 0);
        VIOC_RDMA_SetImageEnable(ch);
        VIOC_WMIX_SetUpdate(ch / VIOC_WMIX_LAYERS);
        return;
    }
    mux_gui_position(rot, lcd_width, lcd_height, r, &x, &y);
    g2d_argb(d, ui_page(d), r, d->video_pmap.base, x, y, rotate_mode(rot));
}

/* ---- the queueing thread ------------------------------------------------------------------------- */
/* Composes the full channel's current picture, in the PIP layout with the
 * PIP channel's when it has one; 0 when the full channel has none. */
static int show_current(struct mux_dev *d, int full, int pip) {
    mux_queue_unit f, p;
    mutex_lock(&d->cur_lock);
    f = d->cur[full];
    p = d->cur[pip];
    mutex_unlock(&d->cur_lock);
    if (!f.y) return 0;
    mux_display_image(d, &f, layout_mode(d) != MUX_DISP_FULL && p.y ? &p : NULL);
    return 1;
}

static void queue_overflow_check(struct mux_dev *d) {
    mux_inq q;
    spin_lock(&d->inq_lock);
    if (d->inq.valid <= 5) {
        spin_unlock(&d->inq_lock);
        return;
    }
    q.push = d->inq.push, q.pop = d->inq.pop, q.valid = d->inq.valid;
    mux_inq_reset(&d->inq);
    in_changed(d);
    spin_unlock(&d->inq_lock);
    printk("##########################################\n");
    printk("mux_queueing_push = %d\n", q.push);
    printk("mux_queueing_pop = %d\n", q.pop);
    printk("mux_queueing_valid = %d\n", q.valid);
    printk("##########################################\n");
}

/* Takes the slot at the read position (the full channel's picture and, in
 * the PIP layout, the PIP channel's) and composes the current pictures. */
static void take_and_compose(struct mux_dev *d) {
    const int full = full_channel(d), pip = pip_channel(d), pip_layout = layout_mode(d) != MUX_DISP_FULL;
    mux_queue_unit f, p;
    int have_f, have_p, empty, push, pop, valid;
    unsigned mask;
    spin_lock(&d->inq_lock);
    have_f = mux_inq_take(&d->inq, full, &f);
    have_p = pip_layout && mux_inq_take(&d->inq, pip, &p);
    if (!have_f && !have_p) {
        spin_unlock(&d->inq_lock);
        /* a short pause before the slot goes: it never completes */
        msleep(2);
        spin_lock(&d->inq_lock);
        empty = mux_inq_advance(&d->inq) < 0;
        in_changed(d);
        spin_unlock(&d->inq_lock);
        if (empty) printk("MUX Queueing Error!!!!!!!!!!!\n");
        if (!pip_layout)
            MUX_DEBUG(d, "MUX Error Capture Null!!!!\n");
        else
            printk("MUX Error Capture Null!!!!\n");
        return;
    }
    mux_inq_advance(&d->inq);
    in_changed(d);
    mask = d->inq.mask, push = d->inq.push, pop = d->inq.pop, valid = d->inq.valid;
    spin_unlock(&d->inq_lock);
    mutex_lock(&d->cur_lock);
    if (have_f) d->cur[full] = f, d->cur_taken[full]++;
    if (have_p) d->cur[pip] = p, d->cur_taken[pip]++;
    mutex_unlock(&d->cur_lock);
#if !LIVE_PAUSES
    if (full == 2 && READ_ONCE(d->disp_enable) == 1) lane_copy(d);
#endif
    /* (in the FULL layout the full channel's picture was just taken) */
    if (!show_current(d, full, pip)) printk("X POP CH%d(%02X) : I%d, P%d, V%d\n", full, mask, push, pop, valid);
}

static int can_compose(struct mux_dev *d) {
    return READ_ONCE(d->disp_enable) == 1 && READ_ONCE(d->out_count) < (READ_ONCE(d->dec_mode) ? 4 : 3);
}

/* What would make the queueing thread's next pass do something. */
static int queue_has_work(struct mux_dev *d) {
    if (kthread_should_stop() || pause_asked(d, &d->queue_ack) || smp_load_acquire(&d->gui_pending) ||
        READ_ONCE(d->refresh_once) || snapshot_asked(d))
        return 1;
    return READ_ONCE(d->in_count) == 0 ? READ_ONCE(d->redisplay) : can_compose(d);
}

/* Until there is work, at most 2 ms (a tick): an auto refresh runs on. */
static void wait_for_work(struct mux_dev *d) { wait_event_timeout(d->work_wq, queue_has_work(d), msecs_to_jiffies(2)); }

static void gui_step(struct mux_dev *d) {
    if (!smp_load_acquire(&d->gui_pending)) return;
    gui_rotate(d);
    WRITE_ONCE(d->gui_pending, 0);
    complete(&d->gui_done);
}

static void refresh_step(struct mux_dev *d) {
    if (xchg(&d->refresh_once, 0)) {
        ui_refresh(d);
    } else if (READ_ONCE(d->auto_refresh)) {
        ui_refresh(d);
        if (!READ_ONCE(d->dec_mode) && LIVE_PAUSES) msleep(15); /* pacing of live mode */
    }
}

static int mux_queueing_thread(void *data) {
    struct mux_dev *d = data;
    while (!kthread_should_stop()) {
        int c;
        ack_pause(d, &d->queue_ack);
        gui_step(d);
        refresh_step(d);
        for (c = 0; c < MUX_CHANNELS; ++c)
            if (test_bit(c, &d->disp_snap_mask)) jpeg_copy_buffer(d, c);
        if (READ_ONCE(d->in_count) == 0) {
            if (xchg(&d->redisplay, 0)) show_current(d, full_channel(d), pip_channel(d));
            wait_for_work(d);
            continue;
        }
        if (!can_compose(d)) {
            wait_for_work(d);
            continue;
        }
        recorder_copies(d);
        take_and_compose(d);
        queue_overflow_check(d);
        if (!READ_ONCE(d->dec_mode)) msleep(15); /* pacing of live mode */
    }
    return 0;
}

/* ---- the processing thread ------------------------------------------------------------------------- */
static void wait_vsync(struct mux_dev *d) {
    if (READ_ONCE(d->cvbs_on))
        tca_vsync1_wait();
    else
        tca_vsync0_wait();
}

static void tell_nocapture(struct mux_dev *d, int none) {
    if (d->nocapture_told == none) return;
    d->nocapture_told = none;
    set_nocapture(none);
}

static void pace_reset(struct mux_dev *d) {
    WRITE_ONCE(d->pace_t, 0);
    WRITE_ONCE(d->pace_s, 0);
}

static int queues_inconsistent(struct mux_dev *d) {
    int bad;
    spin_lock(&d->inq_lock);
    bad = d->inq.valid < 0 || (d->inq.valid && d->inq.push == d->inq.pop);
    spin_unlock(&d->inq_lock);
    if (mutex_trylock(&d->display_lock)) {
        bad |= d->outq.valid < 0 || (d->outq.valid && d->outq.push == d->outq.pop);
        mutex_unlock(&d->display_lock);
    }
    return bad;
}

/* Every window of 62 syncs: in live mode an output behind by more than three
 * pictures drops the oldest; inconsistent queues are emptied with the
 * display off until the queueing thread has let go of its picture. */
static void sanity_check(struct mux_dev *d) {
    if (!READ_ONCE(d->dec_mode) && READ_ONCE(d->out_count) > 3 && mutex_trylock(&d->display_lock)) {
        mux_out_entry e;
        mux_outq_pop(&d->outq, &e); /* the oldest picture goes: the output is behind */
        out_changed(d);
        mutex_unlock(&d->display_lock);
    }
    if (!queues_inconsistent(d)) return;
    WRITE_ONCE(d->disp_enable, 0);
    sync_threads(d, 0);
    spin_lock(&d->inq_lock);
    mux_inq_reset(&d->inq);
    in_changed(d);
    spin_unlock(&d->inq_lock);
    if (mutex_trylock(&d->display_lock)) {
        mux_outq_reset(&d->outq);
        out_changed(d);
        mutex_unlock(&d->display_lock);
    }
    WRITE_ONCE(d->disp_enable, 1);
    kick_threads(d);
}

/* The oldest composed picture onto the path's read channel. */
static void show_output(struct mux_dev *d, int path) {
    mux_out_entry e;
    const unsigned rdma = path ? RDMA_CVBS_VIDEO : RDMA_LCD_VIDEO;
    if (READ_ONCE(d->out_count) <= 0 || !mutex_trylock(&d->display_lock)) return;
    if (mux_outq_pop(&d->outq, &e) == 0) {
        /* The read channel takes the picture's own size: a rotation
         * changed after the output was switched on (the layout request
         * sets one) would otherwise be read at the old one. */
        VIOC_RDMA_SetImageSize(rdma, (unsigned)e.w, (unsigned)e.h);
        VIOC_RDMA_SetImageBase(rdma, e.y, e.cb, e.cr);
        VIOC_RDMA_SetImageEnable(rdma);
        VIOC_WMIX_SetUpdate((unsigned)path);
    } else {
        printk("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n");
    }
    if (d->outq.valid > 5) {
        printk("******************************************\n");
        printk("mux_disp_out.push = %d\n", d->outq.push);
        printk("mux_disp_out.pop = %d\n", d->outq.pop);
        printk("mux_disp_out.valid = %d\n", d->outq.valid);
        printk("******************************************\n");
        mux_outq_reset(&d->outq);
    }
    out_changed(d);
    mutex_unlock(&d->display_lock);
    wake_up(&d->work_wq); /* room for the next composition */
}

/* One vertical sync: pacing, then a picture onto the output in use. */
static void display_step(struct mux_dev *d) {
    unsigned t;
    int path;
    wait_vsync(d);
    atomic_inc(&d->stat_vsync);
    t = READ_ONCE(d->pace_t) + 1;
    WRITE_ONCE(d->pace_t, t);
    if (t > 61) {
        pace_reset(d);
        sanity_check(d);
    }
    if (!mux_pace_show(READ_ONCE(d->out_rate), READ_ONCE(d->pace_t), READ_ONCE(d->pace_s))) return;
    WRITE_ONCE(d->pace_s, READ_ONCE(d->pace_s) + 1);
    path = READ_ONCE(d->lcd_on) ? 0 : READ_ONCE(d->cvbs_on) ? 1 : -1;
    if (path < 0) {
        wait_vsync(d);
        pace_reset(d);
        /* An output switched on during the wait has its first picture
         * queued already: only a queue with no output left is dropped. */
        if (!READ_ONCE(d->lcd_on) && !READ_ONCE(d->cvbs_on) && mutex_trylock(&d->display_lock)) {
            mux_outq_reset(&d->outq);
            out_changed(d);
            mutex_unlock(&d->display_lock);
            wake_up(&d->work_wq);
        }
        return;
    }
    show_output(d, path);
    tell_nocapture(d, READ_ONCE(d->out_count) == 0);
    if (!READ_ONCE(d->dec_mode) && LIVE_PAUSES) msleep(15); /* pacing of live mode */
}

static int mux_processing_thread(void *data) {
    struct mux_dev *d = data;
    while (!kthread_should_stop()) {
        ack_pause(d, &d->proc_ack);
        if (READ_ONCE(d->disp_enable) != 1) {
            pace_reset(d);
            wait_event_timeout(d->ctrl_wq,
                               READ_ONCE(d->disp_enable) == 1 || pause_asked(d, &d->proc_ack) || kthread_should_stop(),
                               msecs_to_jiffies(2));
            continue;
        }
        display_step(d);
    }
    return 0;
}

/* ---- the rear-camera watchdog ------------------------------------------------------------------------ */
static void mux_watch_timer(unsigned long data) {
    struct mux_dev *d = (struct mux_dev *)data;
    const unsigned fp = (unsigned)atomic_xchg(&d->stat_full_push, 0), pp = (unsigned)atomic_xchg(&d->stat_pip_push, 0);
    const int fc = atomic_xchg(&d->stat_full_comp, 0), pc = atomic_xchg(&d->stat_pip_comp, 0);
    const int vs = atomic_xchg(&d->stat_vsync, 0);
    const int full = full_channel(d);
    if (READ_ONCE(d->debug_msg)) printk("MUX : CH(%d) C[%2d][%2d], P[%2d][%2d], V[%2d]\n", full, fp, pp, fc, pc, vs);
    if (mux_rear_watch_tick(&d->rear_watch, full, fp, pp, READ_ONCE(d->disp_enable) == 1)) set_rcam_remove(1);
    if (READ_ONCE(d->timer_alive)) mod_timer(&d->timer, jiffies + WATCH_TICKS);
}

/* ---- outputs ------------------------------------------------------------------------------------------- */
static void lcd_switch_on(struct mux_dev *d) {
    struct mux_size lcd = size_of(&d->lcd);
    WRITE_ONCE(d->lcd_on, 0);
    WRITE_ONCE(d->cvbs_on, 0);
    sync_threads(d, 1); /* the processing thread leaves the old path */
    VIOC_WMIX_SetPosition(0, VIDEO_LAYER, 0, 0);
    if (READ_ONCE(d->rotation) == 1 || READ_ONCE(d->rotation) == 3) {
        VIOC_RDMA_SetImageSize(RDMA_LCD_VIDEO, (unsigned)lcd.h, (unsigned)lcd.w);
    } else {
        VIOC_RDMA_SetImageSize(RDMA_LCD_VIDEO, (unsigned)lcd.w, (unsigned)lcd.h);
        printk(">>>>>>>>>>>>>>>>>>>>>>>>>>>!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
        printk("lcd.width = %d\n", lcd.w);
        printk("lcd.heigth = %d\n", lcd.h);
    }
    VIOC_RDMA_SetImageFormat(RDMA_LCD_VIDEO, VIOC_IMG_FMT_YUV420SEP);
    VIOC_RDMA_SetImageY2REnable(RDMA_LCD_VIDEO, 1);
    WRITE_ONCE(d->lcd_on, 1);
    queues_reset(d);
    MUX_DEBUG(d, "IOCTL_SET_MUX_LCD_ONOFF - LCD ON\n");
}

static void lcd_switch_off(struct mux_dev *d) {
    WRITE_ONCE(d->lcd_on, 0);
    VIOC_RDMA_SetImageDisable(RDMA_LCD_VIDEO);
}

static int cvbs_switch_on(struct mux_dev *d) {
    unsigned w = 0, h = 0;
    WRITE_ONCE(d->cvbs_on, 0);
    lcd_switch_off(d);
    VIOC_DISP_GetSize(1, &w, &h);
    if (!mux_output_fits(w, h)) {
        printk("KC_MUX[Err] : composite size %ux%u does not fit the output buffers\n", w, h);
        return -EINVAL;
    }
    set_size(&d->cvbs, (int)w, (int)h);
    VIOC_RDMA_SetImageY2RMode(RDMA_CVBS_VIDEO, 0);
    VIOC_RDMA_SetImageY2REnable(RDMA_CVBS_VIDEO, 1);
    VIOC_RDMA_SetImageFormat(RDMA_CVBS_VIDEO, VIOC_IMG_FMT_YUV420SEP);
    VIOC_RDMA_SetImageScale(RDMA_CVBS_VIDEO, 0, 0);
    VIOC_RDMA_SetImageSize(RDMA_CVBS_VIDEO, w, h);
    VIOC_RDMA_SetImageIntl(RDMA_CVBS_VIDEO, 0);
    VIOC_WMIX_SetPosition(1, VIDEO_LAYER, 0, 0);
    WRITE_ONCE(d->cvbs_on, 1);
    queues_reset(d);
    MUX_DEBUG(d, "IOCTL_SET_MUX_CVBS_ONOFF - CVBS ON\n");
    return 0;
}

static void clear_output_buffers(struct mux_dev *d) {
    struct mux_size out = size_of(READ_ONCE(d->lcd_on) ? &d->lcd : READ_ONCE(d->cvbs_on) ? &d->cvbs : &d->lcd);
    unsigned luma = (unsigned)(out.w * out.h), all = mux_planar_bytes((unsigned)out.w, (unsigned)out.h);
    int i;
    if (!d->scale_virt || all > MUX_OUT_BUFFER_SIZE) return;
    for (i = 0; i < MUX_OUT_BUFFERS; ++i) {
        unsigned char *b = d->scale_virt + (size_t)i * MUX_OUT_BUFFER_SIZE;
        memset(b, 0, luma);
        memset(b + luma, 128, all - luma);
    }
}

static void cvbs_gui_setup(struct mux_dev *d) {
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
    VIOC_RDMA_SetImageBase(ch, d->video_pmap.base, 0, 0);
    VIOC_RDMA_SetImageEnable(ch);
    VIOC_WMIX_SetUpdate(1);
    VIOC_RDMA_SetImageDisable(0);
    VIOC_RDMA_SetImageDisable(1);
    VIOC_RDMA_SetImageDisable(2);
    VIOC_DISP_TurnOff(0);
}

/* ---- requests: payloads --------------------------------------------------------------------------------- */
static int get_u32(unsigned long arg, u32 *v) { return copy_from_user(v, (const void __user *)arg, sizeof *v) ? -EFAULT : 0; }
static int get_rects(unsigned long arg, mux_rect *r, int n) {
    return copy_from_user(r, (const void __user *)arg, sizeof *r * (unsigned)n) ? -EFAULT : 0;
}
static int put_u32(unsigned long arg, u32 v) { return copy_to_user((void __user *)arg, &v, sizeof v) ? -EFAULT : 0; }

/* A payload that cannot be read changes nothing. */
static long bad_payload(unsigned cmd) {
    printk(KERN_ERR "KC_MUX[Err] : ioctl[%d] payload can't be read\n", cmd);
    return -EFAULT;
}

static mux_rect even_rect(mux_rect r) {
    r.w = (u16)mux_even_up(r.w);
    r.h = (u16)mux_even_up(r.h);
    return r;
}

/* Zoom (source) and destination windows; four zero sizes zoom out. Paused. */
static void set_zoom(struct mux_dev *d, const mux_rect r[2]) {
    if (r[0].w || r[0].h || r[1].w || r[1].h) {
        d->zoom_win = even_rect(r[0]);
        d->dest_win = even_rect(r[1]);
        WRITE_ONCE(d->zoom_on, 1);
        WRITE_ONCE(d->dest_on, 1);
    } else {
        WRITE_ONCE(d->zoom_on, 0);
        WRITE_ONCE(d->dest_on, 0);
    }
}

static void ask_redisplay(struct mux_dev *d) {
    WRITE_ONCE(d->redisplay, 1);
    wake_up(&d->work_wq);
}

/* ---- requests, one handler each ------------------------------------------------------------------------- */
static long req_live(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    int saved = pause_begin(d);
    (void)cmd, (void)arg;
    WRITE_ONCE(d->dec_mode, 0);
    WRITE_ONCE(d->out_rate, LIVE_RATE);
    queues_reset(d);
    pause_end(d, saved);
    MUX_DEBUG(d, "IOCTL_SET_MUX_LIVE\n");
    return 0;
}

static long req_dec(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    int saved = pause_begin(d);
    (void)cmd, (void)arg;
    printk("IOCTL_SET_MUX_DEC\n");
    WRITE_ONCE(d->dec_mode, 1);
    set_channels(d, MUX_DISP_FULL, 0, pip_channel(d));
    queues_reset(d);
    pause_end(d, saved);
    return 0;
}

static long req_jpeg(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    mux_queue_unit u[MUX_CHANNELS];
    int c, pip;
    if (copy_from_user(u, (const void __user *)arg, sizeof u)) return bad_payload(cmd);
    printk("IOCTL_SET_MUX_JPEG\n");
    pip = pip_channel(d);
    for (c = 0; c < MUX_CHANNELS; ++c)
        if ((c == 0 || c == pip) && mux_planar_bytes(u[c].width, u[c].height) > JPEG_BUFFER) {
            printk(KERN_ERR "KC_MUX[Err] : snapshot picture %ux%u larger than its buffer\n", u[c].width, u[c].height);
            return -EINVAL;
        }
    set_channels(d, MUX_DISP_FULL, 0, pip);
    mutex_lock(&d->cur_lock);
    memcpy(d->snap_desc, u, sizeof u);
    for (c = 0; c < MUX_CHANNELS; ++c) {
        mux_queue_unit *s = &d->snap_desc[c];
        if (c != 0 && c != pip) continue;
        planes_of(d->jpeg_pmap.base + (unsigned)(c % 2) * JPEG_BUFFER, (int)s->width, (int)s->height, &s->y, &s->cb,
                  &s->cr);
        d->cur[c] = *s;
    }
    d->snap_valid = 1;
    mutex_unlock(&d->cur_lock);
    ask_redisplay(d);
    return 0;
}

static long req_jpeg_done(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    u32 v;
    unsigned long mask;
    int c;
    if (get_u32(arg, &v)) return bad_payload(cmd);
    mask = READ_ONCE(d->jpeg_done_mask);
    if (v == mask)
        for (c = 0; c < MUX_CHANNELS; ++c)
            if (mask & (1UL << c)) clear_bit(c, &d->jpeg_done_mask);
    return put_u32(arg, (u32)mask);
}

static long req_fps(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    u32 v;
    if (get_u32(arg, &v)) return bad_payload(cmd);
    WRITE_ONCE(d->out_rate, v);
    printk("IOCTL_SET_MUX_FPS = %dfps\n", v);
    return 0;
}

static long req_disp_snap(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    u32 v;
    if (get_u32(arg, &v)) return bad_payload(cmd);
    set_bit(0, &d->disp_snap_mask);
    wake_up(&d->work_wq);
    return 0;
}

static long req_get_disp_snap(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    u32 v;
    if (get_u32(arg, &v)) return bad_payload(cmd);
    return put_u32(arg, READ_ONCE(d->disp_snap_mask) != 1 ? 1 : 0);
}

static long req_jpeg_size(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    mux_rect r[2];
    if (get_rects(arg, r, 2)) return bad_payload(cmd);
    mutex_lock(&d->cur_lock);
    d->snap_src = r[0];
    d->snap_out.w = r[1].w, d->snap_out.h = r[1].h;
    mutex_unlock(&d->cur_lock);
    return 0;
}

static long req_jpeg_zoom(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    mux_rect r[2];
    int saved, shown;
    if (get_rects(arg, r, 2)) return bad_payload(cmd);
    saved = pause_begin(d);
    set_zoom(d, r);
    mutex_lock(&d->cur_lock);
    shown = d->snap_valid;
    if (shown) d->cur[full_channel(d)] = d->snap_desc[full_channel(d)];
    mutex_unlock(&d->cur_lock);
    pause_end(d, saved);
    if (shown)
        ask_redisplay(d);
    else
        printk("JPEG_IMAGE_BUFFER is NULL!!!!!\n");
    return 0;
}

static long req_disp(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    mux_disp n;
    int saved;
    if (copy_from_user(&n, (const void __user *)arg, sizeof n)) return bad_payload(cmd);
    if (n.full_ch >= MUX_CHANNELS || n.pip_ch >= MUX_CHANNELS) {
        printk(KERN_ERR "KC_MUX[Err] : no display channel %d or %d\n", n.full_ch, n.pip_ch);
        return -EINVAL;
    }
    saved = pause_begin(d);
    n.pip_w = mux_even_up(n.pip_w);
    n.pip_h = mux_even_up(n.pip_h);
    set_channels(d, n.mode, n.full_ch, n.pip_ch);
    d->layout.spare = n.spare;
    d->layout.pip_x = n.pip_x, d->layout.pip_y = n.pip_y, d->layout.pip_w = n.pip_w, d->layout.pip_h = n.pip_h;
    WRITE_ONCE(d->rotation, 1);
    WRITE_ONCE(d->mirror, n.mode == MUX_DISP_FULL && n.full_ch == 1);
    pause_end(d, saved);
    MUX_DEBUG(d, "mux_disp.mode = %s\n", n.mode == MUX_DISP_FULL ? "FULL" : "PIP");
    MUX_DEBUG(d, "mux_disp.ch = %d, %d\n", n.full_ch, n.pip_ch);
    MUX_DEBUG(d, "mux_disp.pip = %d,%d -> %d x %d\n", n.pip_x, n.pip_y, n.pip_w, n.pip_h);
    return 0;
}

/* The full-screen destination window (enabled) or the PIP window, w and h
 * rounded up to even; paused. */
static long req_window(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    mux_rect r;
    int saved;
    if (get_rects(arg, &r, 1)) return bad_payload(cmd);
    r = even_rect(r);
    saved = pause_begin(d);
    if (cmd == IOCTL_SET_MUX_DISP_FULL) {
        d->dest_win = r;
        WRITE_ONCE(d->dest_on, 1);
    } else {
        d->layout.pip_x = r.x, d->layout.pip_y = r.y, d->layout.pip_w = r.w, d->layout.pip_h = r.h;
    }
    pause_end(d, saved);
    if (cmd == IOCTL_SET_MUX_DISP_FULL)
        MUX_DEBUG(d, "Display FULL = %d,%d -> %d x %d\n", r.x, r.y, r.w, r.h);
    else
        MUX_DEBUG(d, "Display PIP  = %d,%d -> %d x %d\n", r.x, r.y, r.w, r.h);
    return 0;
}

static long req_nothing(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    (void)d, (void)cmd, (void)arg;
    return 0;
}

/* Zoom and destination windows (768), or both cleared (770, no payload,
 * as four zero sizes); paused, then shown again at the next idle moment. */
static long req_zoom(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    mux_rect r[2];
    int saved;
    memset(r, 0, sizeof r);
    if (cmd == IOCTL_SET_MUX_ZOOM && get_rects(arg, r, 2)) return bad_payload(cmd);
    saved = pause_begin(d);
    set_zoom(d, r);
    pause_end(d, saved);
    ask_redisplay(d);
    return 0;
}

static long req_pause(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    u32 v;
    if (get_u32(arg, &v)) return bad_payload(cmd);
    WRITE_ONCE(d->disp_enable, v ? 0 : 1);
    kick_threads(d);
    wake_up(&d->taken_wq);
    return 0;
}

static long req_lcd_onoff(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    u32 v;
    if (get_u32(arg, &v)) return bad_payload(cmd);
    if (v) {
        lcd_switch_on(d);
    } else {
        lcd_switch_off(d);
        MUX_DEBUG(d, "IOCTL_SET_MUX_LCD_ONOFF - LCD OFF\n");
    }
    return 0;
}

static long req_cvbs_onoff(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    u32 v;
    if (get_u32(arg, &v)) return bad_payload(cmd);
    if (v) return cvbs_switch_on(d);
    WRITE_ONCE(d->cvbs_on, 0);
    return 0;
}

static long req_disp_onoff(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    u32 v;
    if (get_u32(arg, &v)) return bad_payload(cmd);
    WRITE_ONCE(d->disp_enable, v ? 1 : 0);
    wake_up(&d->taken_wq);
    sync_threads(d, 1); /* the threads see the switch before the buffers are touched */
    if (v) {
        printk("IOCTL_SET_MUX_DISP_ONOFF - DISP ON\n");
    } else {
        printk("IOCTL_SET_MUX_DISP_ONOFF - DISP OFF\n");
        clear_output_buffers(d);
        printk("-> VIDEO BUFFER CLEAR.\n");
        queues_reset(d);
    }
    return 0;
}

static long req_rotate(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    u32 v;
    if (get_u32(arg, &v)) return bad_payload(cmd);
    if (v > 3) {
        printk(KERN_ERR "KC_MUX[Err] : no rotation %u (0..3)\n", v);
        return -EINVAL;
    }
    WRITE_ONCE(d->rotation, (int)v);
    printk("IOCTL_SET_MUX_ROTATE = %d\n", v);
    printk(v == 0 ? "ROTATE 0\n" : v == 1 ? "ROTATE 90\n" : v == 2 ? "ROTATE 180\n" : "ROTATE 270\n");
    return 0;
}

static long req_cvbs_res(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    mux_rect r[1];
    if (get_rects(arg, r, 1)) return bad_payload(cmd);
    if (!mux_output_fits(r[0].w, r[0].h)) {
        printk(KERN_ERR "KC_MUX[Err] : composite size %dx%d does not fit the output buffers\n", r[0].w, r[0].h);
        return -EINVAL;
    }
    set_size(&d->cvbs, r[0].w, r[0].h);
    WRITE_ONCE(d->out_rate, r[0].h == 576 ? 25u : 20u);
    printk("IOCTL_SET_MUX_CVBS_RES = %dx%d\n", r[0].w, r[0].h);
    return 0;
}

static long req_lcd_res(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    mux_rect r[1];
    if (get_rects(arg, r, 1)) return bad_payload(cmd);
    if (!mux_output_fits(r[0].w, r[0].h) ||
        (unsigned)r[0].w * r[0].h * 3 / 2 > (unsigned)(lcd_width * lcd_height * 4)) {
        printk(KERN_ERR "KC_MUX[Err] : LCD size %dx%d does not fit the output buffers\n", r[0].w, r[0].h);
        return -EINVAL;
    }
    set_size(&d->lcd, r[0].w, r[0].h);
    printk("####################IOCTL_SET_MUX_LCD_RES lcd.width = %d\n", r[0].w);
    printk("####################IOCTL_SET_MUX_LCD_RES lcd.height = %d\n", r[0].h);
    return 0;
}

/* Hands the rectangle to the queueing thread and waits for its copy, at
 * most 300 ms (the thread still makes it when it comes round later). */
static long req_gui_rotate(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    mux_rect r[1];
    if (get_rects(arg, r, 1)) return bad_payload(cmd);
    mutex_lock(&d->gui_lock);
    reinit_completion(&d->gui_done);
    d->gui_rect = r[0];
    smp_store_release(&d->gui_pending, 1);
    wake_up(&d->work_wq);
    if (!wait_for_completion_timeout(&d->gui_done, msecs_to_jiffies(GUI_WAIT_MS)))
        printk("IOCTL_SET_MUX_GUI_ROTATE Time out!!!!! 300ms over!!!\n");
    mutex_unlock(&d->gui_lock);
    return 0;
}

static long req_debug_msg(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    u32 v;
    if (get_u32(arg, &v)) return bad_payload(cmd);
    WRITE_ONCE(d->debug_msg, v ? 1 : 0);
    printk("IOCTL_SET_MUX_DEBUG_MSG = %s\n", v ? "ON" : "OFF");
    return 0;
}

/* The copy-ready flag a request clears or reads. */
static int *ready_flag(struct mux_dev *d, unsigned cmd) {
    switch (cmd) {
    case IOCTL_CLR_MUX_ALGO_IMAGE:
    case IOCTL_GET_MUX_ALGO_IMAGE: return &d->algo_ready;
    case IOCTL_CLR_MUX_MOTION_IMAGE0:
    case IOCTL_GET_MUX_MOTION_IMAGE0: return &d->motion0_ready;
    default: return &d->motion1_ready;
    }
}

/* The copy a request names, as the board counts them. */
static unsigned copy_index(unsigned cmd) {
    switch (cmd) {
    case IOCTL_CLR_MUX_ALGO_IMAGE:
    case IOCTL_GET_MUX_ALGO_IMAGE: return 0;
    case IOCTL_CLR_MUX_MOTION_IMAGE0:
    case IOCTL_GET_MUX_MOTION_IMAGE0: return 1;
    default: return 2;
    }
}

static long req_clear_ready(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    (void)arg;
    WRITE_ONCE(*ready_flag(d, cmd), 0);
    board_copy_counted(copy_index(cmd), 1);
    return 0;
}

static long req_get_ready(struct mux_dev *d, unsigned cmd, unsigned long arg) {
    const int ready = READ_ONCE(*ready_flag(d, cmd)) ? 1 : 0;
    const long rc = put_u32(arg, (u32)ready);
    if (rc == 0 && ready) board_copy_counted(copy_index(cmd), 0);
    return rc;
}

static const struct {
    unsigned cmd;
    long (*handle)(struct mux_dev *d, unsigned cmd, unsigned long arg);
} mux_requests[] = {
    {IOCTL_SET_MUX_LIVE, req_live},
    {IOCTL_SET_MUX_DEC, req_dec},
    {IOCTL_SET_MUX_JPEG, req_jpeg},
    {IOCTL_GET_MUX_JPEG_DONE, req_jpeg_done},
    {IOCTL_SET_MUX_FPS, req_fps},
    {IOCTL_SET_MUX_DISP_SNAP, req_disp_snap},
    {IOCTL_GET_MUX_DISP_SNAP, req_get_disp_snap},
    {IOCTL_SET_MUX_JPEG_SIZE, req_jpeg_size},
    {IOCTL_SET_MUX_JPEG_ZOOM, req_jpeg_zoom},
    {IOCTL_SET_MUX_DISP, req_disp},
    {IOCTL_SET_MUX_DISP_FULL, req_window},
    {IOCTL_SET_MUX_DISP_PIP, req_window},
    {IOCTL_SET_MUX_DISP_NONE, req_nothing},
    {IOCTL_SET_MUX_ZOOM, req_zoom},
    {IOCTL_SET_MUX_PAUSE, req_pause},
    {IOCTL_SET_MUX_ZOOMOUT, req_zoom},
    {IOCTL_SET_MUX_LCD_ONOFF, req_lcd_onoff},
    {IOCTL_SET_MUX_CVBS_ONOFF, req_cvbs_onoff},
    {IOCTL_SET_MUX_DISP_ONOFF, req_disp_onoff},
    {IOCTL_SET_MUX_ROTATE, req_rotate},
    {IOCTL_SET_MUX_CVBS_RES, req_cvbs_res},
    {IOCTL_SET_MUX_LCD_RES, req_lcd_res},
    {IOCTL_SET_MUX_GUI_ROTATE, req_gui_rotate},
    {IOCTL_SET_MUX_DEBUG_MSG, req_debug_msg},
    {IOCTL_CLR_MUX_ALGO_IMAGE, req_clear_ready},
    {IOCTL_CLR_MUX_MOTION_IMAGE0, req_clear_ready},
    {IOCTL_CLR_MUX_MOTION_IMAGE1, req_clear_ready},
    {IOCTL_GET_MUX_ALGO_IMAGE, req_get_ready},
    {IOCTL_GET_MUX_MOTION_IMAGE0, req_get_ready},
    {IOCTL_GET_MUX_MOTION_IMAGE1, req_get_ready},
};

static long mux_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
    size_t i;
    (void)file;
    for (i = 0; i < ARRAY_SIZE(mux_requests); ++i)
        if (mux_requests[i].cmd == cmd) return mux_requests[i].handle(mux, cmd, arg);
    printk("KC_MUX[Err] : Unsupported ioctl[%d]!!!\n", cmd);
    return 0;
}

static int mux_open(struct inode *inode, struct file *file) {
    (void)inode;
    (void)file;
    MUX_DEBUG(mux, "[KC_MUX Driver :  OPEN OK]\n");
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
    if (remap_pfn_range(vma, vma->vm_start, mux->jpeg_pmap.base >> PAGE_SHIFT, size, vma->vm_page_prot) < 0) {
        printk("[KC_MUX Driver : remap_pfn_range FAILED]\n");
        return -EAGAIN;
    }
    MUX_DEBUG(mux, "[KC_MUX Driver :  MMAP OK]\n");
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
        WRITE_ONCE(mux->debug_msg, 1);
        printk("MUX : Setting Debug Mode to %s\n", "Enable");
    } else if (c == 'd') {
        WRITE_ONCE(mux->debug_msg, 0);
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
    WRITE_ONCE(mux->refresh_once, 1);
    wake_up(&mux->work_wq);
    return (ssize_t)count;
}

static long fbrefresh_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
    (void)file;
    (void)arg;
    if (cmd == FBREFRESH_AUTO_OFF) WRITE_ONCE(mux->auto_refresh, 0);
    if (cmd == FBREFRESH_AUTO_ON) WRITE_ONCE(mux->auto_refresh, 1);
    return 0;
}

static const struct file_operations fbrefresh_fops = {
    .owner = THIS_MODULE,
    .write = fbrefresh_write,
    .unlocked_ioctl = fbrefresh_ioctl,
    .open = fbrefresh_open,
};
static struct miscdevice fbrefresh_dev = {MISC_DYNAMIC_MINOR, "fbrefresh", &fbrefresh_fops};

/* ---- load and unload -------------------------------------------------------------------------------------- */
/* The device in its state at load. */
static struct mux_dev *dev_alloc(void) {
    struct mux_dev *d = kzalloc(sizeof *d, GFP_KERNEL);
    if (!d) return NULL;
    mutex_init(&d->cur_lock);
    spin_lock_init(&d->inq_lock);
    init_waitqueue_head(&d->taken_wq);
    mutex_init(&d->display_lock);
    init_waitqueue_head(&d->work_wq);
    init_waitqueue_head(&d->ctrl_wq);
    init_waitqueue_head(&d->ack_wq);
    mutex_init(&d->gui_lock);
    init_completion(&d->gui_done);
    setup_timer(&d->timer, mux_watch_timer, (unsigned long)d);
    d->rotation = 3;
    d->lcd.w = lcd_width, d->lcd.h = lcd_height;
    d->cvbs.w = 720, d->cvbs.h = CVBS_DEFAULT_H;
    d->out_rate = LIVE_RATE;
    d->lcd_on = 1;
    d->zoom_win.w = d->dest_win.w = (u16)(lcd_width / 2), d->zoom_win.h = d->dest_win.h = (u16)(lcd_height / 2);
    d->snap_src.w = (u16)lcd_width, d->snap_src.h = (u16)lcd_height;
    d->snap_out.w = lcd_width, d->snap_out.h = lcd_height;
    d->gui_rect = d->snap_src;
    d->layout.mode = MUX_DISP_FULL;
    d->layout.full_ch = 0;
    d->layout.pip_ch = 1;
    d->layout.pip_x = lcd_width / 2, d->layout.pip_y = lcd_height / 2;
    d->layout.pip_w = lcd_width / 2, d->layout.pip_h = lcd_height / 2;
    mux_inq_reset(&d->inq);
    mux_outq_reset(&d->outq);
    d->refresh_once = 1;
    d->disp_enable = 1;
    d->debug_msg = 1;
    d->nocapture_told = -1;
    return d;
}

static int map_regions(struct mux_dev *d) {
    const unsigned ui = (unsigned)(lcd_width * lcd_height * 4);
    if (lcd_width <= 0 || lcd_height <= 0 || lcd_width > 1920 || lcd_height > 1080) {
        printk(KERN_ERR "KC_MUX[Err] : LCD of %dx%d\n", lcd_width, lcd_height);
        return -EINVAL;
    }
    if (!pmap_get_info("fb_video", &d->video_pmap) || !pmap_get_info("fb_scale", &d->scale_pmap) ||
        !pmap_get_info("fb_g2d0", &d->g2d_pmap) || !pmap_get_info("fb_jpeg", &d->jpeg_pmap)) {
        printk(KERN_ERR "KC_MUX[Err] : reserved memory missing\n");
        return -ENOMEM;
    }
    /* the user interface's page and the temporary picture lie behind a
     * page of the user interface's size; both regions must hold them */
    if (d->video_pmap.size < 2 * ui || d->g2d_pmap.size < 2 * ui ||
        d->scale_pmap.size < MUX_OUT_BUFFERS * MUX_OUT_BUFFER_SIZE || d->jpeg_pmap.size < 2 * JPEG_BUFFER ||
        !mux_output_fits((unsigned)lcd_width, (unsigned)lcd_height)) {
        printk(KERN_ERR "KC_MUX[Err] : reserved memory too small for a %dx%d LCD\n", lcd_width, lcd_height);
        return -ENOMEM;
    }
    d->video_virt = (unsigned char *)ioremap_nocache(d->video_pmap.base, 2 * ui);
    d->scale_virt = (unsigned char *)ioremap_nocache(d->scale_pmap.base, MUX_OUT_BUFFERS * MUX_OUT_BUFFER_SIZE);
    if (!d->video_virt || !d->scale_virt) return -ENOMEM;
    printk(" ++++++ fb_scaler : pbuf = %08X\n", d->scale_pmap.base);
    printk(" ++++++ fb_scaler : size = %08X\n", MUX_OUT_BUFFERS * MUX_OUT_BUFFER_SIZE);
    memset(d->scale_virt, 0, MUX_OUT_BUFFERS * MUX_OUT_BUFFER_SIZE);
    return 0;
}

static void unmap_regions(struct mux_dev *d) {
    if (d->video_virt) iounmap(d->video_virt);
    if (d->scale_virt) iounmap(d->scale_virt);
    d->video_virt = d->scale_virt = NULL;
}

static int open_engines(struct mux_dev *d) {
    if (tccxxx_scaler_open(NULL, &d->scaler_filp) == 0) d->scaler_open = 1;
    if (tccxxx_grp_open(NULL, &d->g2d_filp) == 0) d->g2d_open = 1;
    if (d->scaler_open && d->g2d_open) return 0;
    printk(KERN_ERR "KC_MUX[Err] : scaler or graphics engine can't be opened\n");
    return -ENODEV;
}

static void close_engines(struct mux_dev *d) {
    if (d->scaler_open) tccxxx_scaler_release(NULL, &d->scaler_filp);
    if (d->g2d_open) tccxxx_grp_release(NULL, &d->g2d_filp);
    d->scaler_open = d->g2d_open = 0;
}

/* No more pictures from the hooks: a call under way (a decoder waiting in
 * it) ends before this returns. */
static void unhook(struct mux_dev *d) {
    WRITE_ONCE(d->stopping, 1);
    wake_up(&d->taken_wq);
    set_hooks(NULL);
    synchronize_rcu();
}

static void stop_threads(struct mux_dev *d) {
    if (d->queue_task) kthread_stop(d->queue_task);
    if (d->proc_task) kthread_stop(d->proc_task);
    d->queue_task = d->proc_task = NULL;
}

static int start_threads(struct mux_dev *d) {
    struct task_struct *t = kthread_run(mux_processing_thread, d, "kc_mux_thread");
    if (IS_ERR(t)) {
        printk("KC_MUX[Err] : unable to create thread!! - Mux processing\n");
        return (int)PTR_ERR(t);
    }
    d->proc_task = t;
    t = kthread_run(mux_queueing_thread, d, "kc_mux_thread2");
    if (IS_ERR(t)) {
        printk("KC_MUX[Err] : unable to create thread!! - Mux queueing\n");
        stop_threads(d);
        return (int)PTR_ERR(t);
    }
    d->queue_task = t;
    return 0;
}

/* The composition: regions, engines, hooks, the composite set-up, the
 * panel layer's first refresh, threads. */
static int mux_init(struct mux_dev *d) {
    int rc = map_regions(d);
    if (rc) goto fail_regions;
    rc = open_engines(d);
    if (rc) goto fail_engines;
    set_hooks(mux_push_queue);
    if (cvbs_gui == 1) cvbs_gui_setup(d);
    /* The first refresh of the panel's layer is done before the load
     * returns: left to the queueing thread it could land after a program
     * started behind the load has drawn on that layer. */
    ui_refresh(d);
    d->refresh_once = 0;
    rc = start_threads(d);
    if (rc) goto fail_threads;
    return 0;

fail_threads:
    unhook(d);
fail_engines:
    close_engines(d);
fail_regions:
    unmap_regions(d);
    return rc;
}

static void mux_deinit(struct mux_dev *d) {
    unhook(d);
    stop_threads(d);
    close_engines(d);
    unmap_regions(d);
}

static int __init kc_mux_init(void) {
    struct mux_dev *d;
    struct device *node;
    int rc;
    printk("### KC MUX Driver Ver 2.4.2 2014-03-24 ###\n");
    d = dev_alloc();
    if (!d) return -ENOMEM;
    mux = d;
    rc = register_chrdev(KC_MUX_MAJOR, DEV_NAME, &mux_fops);
    if (rc < 0) {
        printk("KC_MUX[Err] : unable to get major %d for KC_MUX device \n", KC_MUX_MAJOR);
        goto fail_chrdev;
    }
    d->class = class_create(THIS_MODULE, DEV_NAME);
    if (IS_ERR(d->class)) {
        rc = (int)PTR_ERR(d->class);
        goto fail_class;
    }
    node = device_create(d->class, NULL, MKDEV(KC_MUX_MAJOR, KC_MUX_MINOR), NULL, DEV_NAME);
    if (IS_ERR(node)) {
        rc = (int)PTR_ERR(node);
        goto fail_node;
    }
    d->proc = create_proc_entry("mux_message", 0666, NULL);
    if (!d->proc) {
        printk("MUX : create /proc/mux_message failed!\n");
        rc = -ENOMEM;
        goto fail_proc;
    }
    d->proc->read_proc = mux_proc_read;
    d->proc->write_proc = mux_proc_write;
    fbrefresh_dev.minor = MISC_DYNAMIC_MINOR;
    rc = misc_register(&fbrefresh_dev);
    if (rc < 0) {
        printk(KERN_ERR "fbrefresh: can't misc_register on %s\n", fbrefresh_dev.name);
        goto fail_misc;
    }
    rc = mux_init(d);
    if (rc) goto fail_init;
    WRITE_ONCE(d->timer_alive, 1);
    mod_timer(&d->timer, jiffies + WATCH_TICKS);
    return 0;

fail_init:
    misc_deregister(&fbrefresh_dev);
fail_misc:
    remove_proc_entry("mux_message", NULL);
fail_proc:
    device_destroy(d->class, MKDEV(KC_MUX_MAJOR, KC_MUX_MINOR));
fail_node:
    class_destroy(d->class);
fail_class:
    unregister_chrdev(KC_MUX_MAJOR, DEV_NAME);
fail_chrdev:
    mux = NULL;
    kfree(d);
    return rc;
}

static void __exit kc_mux_exit(void) {
    struct mux_dev *d = mux;
    WRITE_ONCE(d->timer_alive, 0);
    del_timer_sync(&d->timer);
    mux_deinit(d);
    misc_deregister(&fbrefresh_dev);
    remove_proc_entry("mux_message", NULL);
    device_destroy(d->class, MKDEV(KC_MUX_MAJOR, KC_MUX_MINOR));
    class_destroy(d->class);
    unregister_chrdev(KC_MUX_MAJOR, DEV_NAME);
    mux = NULL;
    kfree(d);
}

module_init(kc_mux_init);
module_exit(kc_mux_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Display mux of the cameras, the decoder and the user interface on the LCD and composite output");
