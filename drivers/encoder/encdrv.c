/*
 * encdrv: the encoder module. /dev/vpu_enc (208, 1) sets up the VPU's H.264
 * encoder for the front and rear cameras; its kernel thread takes captured
 * pictures from the capture queue, encodes them straight into the stream
 * ring in "enc_stream", prepends the frame header (and the parameter sets to
 * key pictures) and pushes one record per picture, followed by the audio
 * block the recorder handed in.
 *
 * Built twice: the main build, and with ENCDRV_AUD the second build, which
 * puts an access unit delimiter before the parameter sets and every P
 * picture, hooks all four capture channels (encoding the front and rear
 * cameras only), applies V_ENC_SET_PARAM at once and runs the NTSC
 * decimation over as many positions as the frame rate.
 *
 * Threads: the requests run on the callers' threads, cap_push_queue on the
 * capture drivers', the encoder thread and the timer on their own. Which of
 * them may touch what is noted at each group of struct encdrv_dev.
 */
#include <linux/atomic.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include <board/capture.h>
#include <board/pmap.h>
#include <board/vpu.h>
#include <board/vpu_enc_kit.h>
#include <shared/enc_records.h>
#include <shared/kc_stream.h>

#include "enc_capq.h"
#include "enc_fps.h"
#include "enc_motion.h"
#include "enc_rate.h"
#include "enc_ring.h"

#define DEV_NAME "vpu_enc"
#define ENC_CHANNELS 2 /* front and rear are encoded */
#define ENC_SLOTS 5
#define FSH_LEN KC_FSH_SIZE
#define V_LENGTH_MAX 0x7FFFF /* 19 bits */
#define ENC_TIMER_TICKS 1000
#define SPS_PPS_STORE 50
#define SPS_PPS_BLOCK KC_QUEUE_PARAMSET_SIZE

#ifdef ENCDRV_AUD
/* access unit delimiter: NAL unit type 9, primary picture type 7 */
static const unsigned char aud_nal_header[8] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00};
#define aud_nal_header_size 8
#define ENC_SHORT_CYCLE 1 /* the NTSC cycle runs over as many positions as the rate */
#else
#define aud_nal_header_size 0
#define ENC_SHORT_CYCLE 0
#endif

struct enc_channel {
    int fps;
    int key_interval;
    int fps_cnt;
    int fld_cnt;
    unsigned ch_seq_cnt;
    int keyint_cnt;
    int first_encoding;
    atomic_t enc_cnt; /* raised by the thread, read and cleared by the timer */
    int width, height;
    H264RateControl rc;
    unsigned dropped; /* pictures that could not be stored */
};

/* The module's one device. */
struct encdrv_dev {
    /* Made at load, unchanged until unload. */
    struct class *class;
    pmap_t pmap;
    unsigned char *virt;

    /* Opens: under open_lock. */
    spinlock_t open_lock;
    unsigned char dev_opened;

    /* V_ENC_INIT's set-up, the kit's instances, the thread and the timer:
     * under init_lock. The thread reads handles, prepared encode records
     * and parameter sets, which are only changed while it is stopped. */
    struct mutex init_lock;
    HAL_ENC_CH ch_param;
    int handle[ENC_SLOTS];
    vpu_enc_init_t init[ENC_SLOTS];
    vpu_enc_initial_info_t info[ENC_SLOTS];
    vpu_enc_header_t header;
    vpu_enc_frame_buffer_t fb;
    vpu_enc_input_t input[ENC_SLOTS];
    /* per channel: [delimiter] SPS PPS, the block prepended to key pictures */
    unsigned char sps_pps[ENC_CHANNELS][SPS_PPS_STORE];
    unsigned sps_size[ENC_CHANNELS], pps_size[ENC_CHANNELS];
    struct task_struct *task;
    struct timer_list timer;
    int timer_alive; /* lock-free: the timer re-arms itself while it is 1 */

    /* The encoder thread's own (V_ENC_INIT sets them up before it starts). */
    struct enc_channel ch[4];

    /* The ring: the thread holds ring_lock from an encode into the ring to
     * its push; V_ENC_QUEUE_RESET takes it to reset the ring. */
    struct mutex ring_lock;
    enc_ring ring;

    /* V_ENC_QUEUE_WAIT callers: woken by every push (push_count moves). */
    wait_queue_head_t push_wq;
    atomic_t push_count;
    atomic_t waiters;

    /* The capture queue (its own lock) and the thread's wake-up: a captured
     * picture, a start or a change record. */
    cap_queue capq;
    wait_queue_head_t thread_wq;

    /* Change records of V_ENC_SET_PARAM: under param_lock. */
    spinlock_t param_lock;
    encoder_change_param bparam, cparam;
    int param_update; /* also read lock-free by the thread */

    /* Switches set by requests, read lock-free by the thread and the timer. */
    int start_flag, video_mode, motion_enable, debug_msg;

    /* Motion: the detector and its report, under motion_lock. The thread
     * analyses and reports, V_ENC_MOTION_DETECT takes the report. */
    spinlock_t motion_lock;
    wait_queue_head_t motion_wq;
    mv_state motion;
    unsigned motion_ch;
    int motion_wake;

    /* Audio hand-over: V_ENC_AUDIO_WRITE fills the buffer while audio_full
     * is 0 (one writer at a time, audio_lock) and releases it with 1; the
     * thread pushes it and hands the buffer back with 0. */
    struct mutex audio_lock;
    int audio_full;
    unsigned audio_size; /* set by V_ENC_AUDIO_INIT, read lock-free */
    unsigned char audio_buf[8192];
};

/* The capture hooks carry no context: they find the device here. */
static struct encdrv_dev *venc;

/* ---- capture queue hooks ------------------------------------------------------- */
static void hand_back(queue_unit *u) {
    switch (u->ch) {
    case 0: tcc_free_queue0(u); break;
    case 1: tcc_free_queue1(u); break;
    case 2: tcc_free_queue2(u); break;
    case 3: tcc_free_queue3(u); break;
    default: break; /* a channel above 3 has no driver to go back to */
    }
}

/* Runs on a capture driver's thread, inside its read section of the hook. */
static int cap_push_queue(queue_unit *u) {
    struct encdrv_dev *d = venc;
    int ret = cap_queue_push(&d->capq, u);
    if (ret < 0) {
        hand_back(u); /* full: the new picture is dropped, no slot is overwritten */
        return ret;
    }
    wake_up(&d->thread_wq);
    return ret;
}

static void set_capture_hooks(tcc_enc_push_fn encoded, tcc_enc_push_fn display) {
    rcu_assign_pointer(fcn_tcc_enc_push0, encoded);
    rcu_assign_pointer(fcn_tcc_enc_push1, encoded);
    rcu_assign_pointer(fcn_tcc_enc_push2, display);
    rcu_assign_pointer(fcn_tcc_enc_push3, display);
}

static void cap_init_queue(struct encdrv_dev *d) {
#ifdef ENCDRV_AUD
    const tcc_enc_push_fn display_channels = cap_push_queue; /* handed back by the thread */
#else
    const tcc_enc_push_fn display_channels = NULL;
#endif
    cap_queue_init(&d->capq);
    set_capture_hooks(cap_push_queue, display_channels);
}

static void cap_free_queue(struct encdrv_dev *d, int slot) {
    queue_unit u = d->capq.unit[slot];
    hand_back(&u);
    cap_queue_free(&d->capq, slot);
}

/* ---- the VPU's completion ---------------------------------------------------------- */
static int encoder_isr_handler(void) {
    if (READ_ONCE(encoder_interrupt_count) <= 0) {
        WRITE_ONCE(encoder_sleep_flag, 1);
        if (READ_ONCE(encoder_done) != 1) {
            long r = wait_event_interruptible_timeout(wait_encoder_interrupt, READ_ONCE(encoder_done) == 1,
                                                      msecs_to_jiffies(200));
            if (r <= 0 || READ_ONCE(encoder_done) != 1)
                printk("Encoder Encoding Time Out Encoder Library..... %x\n", READ_ONCE(encoder_interrupt_count));
        }
        WRITE_ONCE(encoder_sleep_flag, 0);
    }
    __atomic_sub_fetch(&encoder_interrupt_count, 1, __ATOMIC_SEQ_CST);
    return 0;
}

/* ---- timer ---------------------------------------------------------------------- */
static void kerneltimer_timeover(unsigned long arg) {
    struct encdrv_dev *d = (struct encdrv_dev *)arg;
    int n[4], i;
    for (i = 0; i < 4; ++i) n[i] = atomic_xchg(&d->ch[i].enc_cnt, 0);
    if (READ_ONCE(d->debug_msg) == 1)
        printk("enc[%d][%d][%d][%d]-V[%d]\n", n[0], n[1], n[2], n[3], cap_queue_valid(&d->capq));
    if (READ_ONCE(d->timer_alive)) mod_timer(&d->timer, jiffies + ENC_TIMER_TICKS);
}

static void kerneltimer_init(struct encdrv_dev *d) {
    setup_timer(&d->timer, kerneltimer_timeover, (unsigned long)d);
    WRITE_ONCE(d->timer_alive, 1);
    mod_timer(&d->timer, jiffies + ENC_TIMER_TICKS);
}

static void kerneltimer_stop(struct encdrv_dev *d) {
    WRITE_ONCE(d->timer_alive, 0);
    del_timer_sync(&d->timer);
}

/* ---- headers ------------------------------------------------------------------------ */
static void encoder_get_header(struct encdrv_dev *d, int ch) {
    unsigned size = d->header.out_size;
    const unsigned char *src = (const unsigned char *)d->header.buf_virt;
    if (d->header.type == ENC_HEADER_SPS) {
        printk("SPS Header Make ");
        if (size > SPS_PPS_STORE - aud_nal_header_size) size = SPS_PPS_STORE - aud_nal_header_size;
        d->sps_size[ch] = size;
#ifdef ENCDRV_AUD
        memcpy(d->sps_pps[ch], aud_nal_header, aud_nal_header_size);
#endif
        memcpy(d->sps_pps[ch] + aud_nal_header_size, src, size);
    } else if (d->header.type == ENC_HEADER_PPS) {
        const unsigned at = aud_nal_header_size + d->sps_size[ch];
        printk("PPS Header Make ");
        if (size > SPS_PPS_STORE - at) size = SPS_PPS_STORE - at;
        d->pps_size[ch] = size;
        memcpy(d->sps_pps[ch] + at, src, size);
    } else {
        printk(">>>>>>>>>>>>>>>. Header Error %x\n", d->header.type);
    }
    printk("[OK]\n");
}

/* ---- the encoder thread: one picture ---------------------------------------------------- */
static int clamp_fps(struct encdrv_dev *d, int fps) {
    int max = enc_fps_max(READ_ONCE(d->video_mode) != 0);
    if (fps < 0) return 0;
    return fps > max ? max : fps;
}

static void make_fsh(struct encdrv_dev *d, kc_fsh_t *h, const queue_unit *u, int ch, int key, unsigned v_length) {
    struct enc_channel *c = &d->ch[ch];
    memset(h, 0, sizeof *h);
    h->startcode = KC_FSH_STARTCODE;
    h->version = KC_FSH_VERSION;
    h->v_ch_id_l = (unsigned)u->ch & 0xF;
    h->v_res = c->width == 720 ? 2 : c->width == 1280 ? 1 : 0;
    h->fshlength = (FSH_LEN + v_length) & 0xFFFFF;
    h->time = u->ts_sec;
    h->codec_type = 1;
    h->v_length = v_length & V_LENGTH_MAX;
    h->msec = (u->ts_usec / 1000) & 0xFFFF;
    h->vop_type = key ? 1 : 0;
    h->fps = (unsigned)c->fps & 0x1F;
    if (c->fld_cnt >= c->fps) c->fld_cnt = 0;
    h->fld_cnt = (unsigned)c->fld_cnt & 0x3F;
    c->fld_cnt++;
    h->fld_split = 1;
    h->ch_seq = c->ch_seq_cnt & 0xFF;
    c->ch_seq_cnt++;
    /* The header holds 12 G-sensor and 20 GPS bytes; longer blocks are cut. */
    if (u->gsensor_length)
        memcpy((unsigned char *)h + 40, u->gsensor_data, u->gsensor_length < 12 ? u->gsensor_length : 12);
    if (u->gps_length) memcpy((unsigned char *)h + 52, u->gps_data, u->gps_length < 20 ? u->gps_length : 20);
}

/* The audio block handed in, as a record behind the picture just pushed. */
static void make_fsh_audio(struct encdrv_dev *d, const kc_fsh_t *video) {
    kc_fsh_t *h = (kc_fsh_t *)enc_ring_fsh_address(&d->ring);
    unsigned n = READ_ONCE(d->audio_size);
    if (!h) return;
    memset(h, 0, sizeof *h);
    h->startcode = KC_FSH_STARTCODE;
    h->version = KC_FSH_VERSION;
    h->codec_type = 1;
    h->a_length = n & 0x1FFF;
    h->fshlength = (FSH_LEN + n) & 0xFFFFF;
    h->time = video->time;
    h->msec = video->msec;
    memcpy((unsigned char *)h + FSH_LEN, d->audio_buf, n);
    enc_ring_push(&d->ring, n, FSH_LEN);
    smp_store_release(&d->audio_full, 0);
}

static void dump_enc_encode(const vpu_enc_input_t *in, const vpu_enc_output_t *out) {
    printk("=============dump_enc_encode_strust=============\n");
    printk("y_phys = 0x%x\n", in->y_phys);
    printk("cb_phys = 0x%x\n", in->cb_phys);
    printk("cr_phys = 0x%x\n", in->cr_phys);
    printk("force_key = %d\n", in->force_key);
    printk("quant = %d\n", in->quant);
    printk("change_flags = 0x%x\n", in->change_flags);
    printk("bitstream_phys = 0x%x\n", in->bitstream_phys);
    printk("bitstream_size = %u\n", in->bitstream_size);
    printk("out.bitstream_size = %u\n", out->bitstream_size);
    printk("out.pic_type = %d\n", out->pic_type);
    printk("================================================\n");
}

/* The change record's frame rate and key interval, then the key decision
 * (with a bit rate waiting for a key picture); the room left in front of the
 * picture in `room`. Under param_lock. */
static void apply_change_record(struct encdrv_dev *d, int ch, vpu_enc_input_t *in, unsigned *room) {
    struct enc_channel *c = &d->ch[ch];
    encoder_change_param *p = &d->cparam;
    if (p->enable[ch] == 1) {
        if (p->fps[ch] != 0) {
            printk("========== Change FPS : %d Ch :%x\n", p->fps[ch], ch);
            c->fps = clamp_fps(d, (int)p->fps[ch]);
            c->fps_cnt = 0;
        }
        if (p->gop[ch] != 0) {
            printk("========== Change GOP : %d\n", p->gop[ch]);
            in->change_flags = ENC_CHANGE_GOP;
            in->key_interval = (int)p->gop[ch];
            c->key_interval = (int)p->gop[ch];
            c->fld_cnt = 0;
            c->keyint_cnt = 0;
            c->first_encoding = 0;
            p->gop[ch] = 0;
        }
    }
    if (c->keyint_cnt == c->key_interval - 1 || c->first_encoding == 0) {
        c->first_encoding = 1;
        in->force_key = 1;
#ifdef ENCDRV_AUD
        if (p->bitrate[ch] != 0) {
#else
        if (p->bitrate[ch] != 0 && p->fps[ch] != 0) {
#endif
            printk("========== Change Bitrate : %d \n", p->bitrate[ch]);
            H264RateControlInit(&c->rc, p->bitrate[ch] * 1024, 16, 100, 10, (int)p->fps[ch], (int)p->max_quant[ch],
                                (int)p->min_quant[ch], 24);
            printk("get_quant(chid:%x) = %d\n", ch, c->rc.rtn_quant);
            p->bitrate[ch] = 0;
        }
        c->keyint_cnt = 0;
        *room = SPS_PPS_BLOCK;
    } else {
        c->keyint_cnt++;
        in->force_key = 0;
        *room = aud_nal_header_size; /* a P picture's delimiter goes in front */
    }
    if (p->enable[ch] == 1) {
        p->enable[ch] = 0;
        p->fps[ch] = 0;
    }
}

/* Encodes the picture of `u` into the ring behind the header space; the
 * bitstream size (0 when nothing may be stored), the key flag, room and the
 * kit's report in `out` (the encoder thread's own: an open clears nothing
 * under it). */
static unsigned encoder_start(struct encdrv_dev *d, const queue_unit *u, int *key, unsigned *room,
                              vpu_enc_output_t *out) {
    const int ch = u->ch;
    struct enc_channel *c = &d->ch[ch];
    vpu_enc_input_t in = d->input[ch];
    unsigned w = (unsigned)c->width, hgt = (unsigned)c->height;
    int ret;

    in.y_phys = u->buf[0];
    in.cb_phys = in.y_phys + w * hgt;
    in.cr_phys = in.cb_phys + (w * hgt) / 4;
    spin_lock(&d->param_lock);
    apply_change_record(d, ch, &in, room);
    spin_unlock(&d->param_lock);
    in.quant = c->rc.rtn_quant;
    in.change_flags |= 0x11;
    in.skip = 0;
    in.bitstream_phys = d->pmap.base + d->ring.q->buffer_wr_idx + FSH_LEN + *room;
    /* The record must fit v_length's 19 bits (and so the slack above the
     * threshold): the VPU never writes more than that. */
    in.bitstream_size = V_LENGTH_MAX - *room;
    WRITE_ONCE(encoder_interrupt_count, 0);
    memset(out, 0, sizeof *out);
    ret = TCC_VPU_ENC(VPU_ENC_ENCODE, &d->handle[ch], &in, out);
    *key = out->pic_type == ENC_PIC_I;
    if (ret != RETCODE_SUCCESS) {
        printk("ERROR : encoder_run failed!!!! ret = %x\n", ret);
        dump_enc_encode(&in, out);
        return 0;
    }
    if (out->bitstream_size > in.bitstream_size) return 0;
    /* A key picture the thread did not ask for still needs its parameter sets. */
    if (*key && *room != SPS_PPS_BLOCK) return 0;
    return out->bitstream_size;
}

/* Nothing to store: the next picture starts afresh with a key picture. */
static void picture_dropped(struct encdrv_dev *d, int ch) {
    struct enc_channel *c = &d->ch[ch];
    c->dropped++;
    c->first_encoding = 0;
    if (c->dropped < 10 || c->dropped % 100 == 0)
        printk(KERN_WARNING "encdrv: picture of channel %d not stored (%u so far)\n", ch, c->dropped);
}

/* Motion of a P picture: the kit's motion-vector report, or without one the
 * capture side's flag, reported under the lock V_ENC_MOTION_DETECT takes. */
static void detect_motion(struct encdrv_dev *d, int ch, const vpu_enc_output_t *out) {
    int found = 0;
    spin_lock(&d->motion_lock);
    if (out->mv_size &&
        calc_mv_scalar(&d->motion, out->mv_size, (const unsigned char *)d->input[ch].mv_buf_virt, ch) == 255) {
        d->motion_ch = 1u << ch;
        found = 1;
    }
    if (cmpxchg(&sensor_motion_flag, 1, 0) == 1) {
        d->motion_ch |= 0x10;
        found = 1;
    }
    if (found) d->motion_wake = 1;
    spin_unlock(&d->motion_lock);
    if (found) wake_up_interruptible(&d->motion_wq);
}

/* Header, parameter sets or delimiter in front, rate control, the push, the
 * audio block behind it, and the readers' wake-up. */
static void store_picture(struct encdrv_dev *d, const queue_unit *u, int key, unsigned size) {
    const int ch = u->ch;
    kc_fsh_t *h = (kc_fsh_t *)enc_ring_fsh_address(&d->ring);
    if (key) {
        memcpy((unsigned char *)h + FSH_LEN, d->sps_pps[ch], SPS_PPS_BLOCK);
        size += SPS_PPS_BLOCK;
    }
#ifdef ENCDRV_AUD
    else {
        memcpy((unsigned char *)h + FSH_LEN, aud_nal_header, aud_nal_header_size);
        size += aud_nal_header_size;
    }
#endif
    make_fsh(d, h, u, ch, key, size);
    H264RateControlUpdate(&d->ch[ch].rc, (int32_t)size, key, ch);
    size = size + 8 - (size % 8);
    if (enc_ring_push(&d->ring, size, FSH_LEN)) {
        if (smp_load_acquire(&d->audio_full) == 1) make_fsh_audio(d, h);
        atomic_inc(&d->push_count);
        if (atomic_read(&d->waiters) > 0) wake_up_interruptible(&d->push_wq);
    }
}

static void encode_picture(struct encdrv_dev *d, const queue_unit *u) {
    const int ch = u->ch;
    vpu_enc_output_t out;
    unsigned size, room = 0;
    int key = 0;
    mutex_lock(&d->ring_lock);
    WRITE_ONCE(encoder_done, 0);
    size = encoder_start(d, u, &key, &room, &out);
    if (size == 0) {
        picture_dropped(d, ch);
    } else {
        if (!key && READ_ONCE(d->motion_enable) == 1) detect_motion(d, ch, &out);
        store_picture(d, u, key, size);
        atomic_inc(&d->ch[ch].enc_cnt);
    }
    mutex_unlock(&d->ring_lock);
}

/* ---- the encoder thread: its loop ------------------------------------------------------- */
/* The staged change record of the main build, taken between pictures. */
static void take_param_update(struct encdrv_dev *d) {
    if (READ_ONCE(d->param_update) != 1) return;
    spin_lock(&d->param_lock);
    memcpy(&d->cparam, &d->bparam, sizeof d->cparam);
    WRITE_ONCE(d->param_update, 0);
    spin_unlock(&d->param_lock);
}

/* Stopped: queued pictures are dropped without being handed back, then the
 * thread waits for V_ENC_START (at most 500 ms before it looks again). */
static void wait_while_stopped(struct encdrv_dev *d) {
    cap_queue_reset(&d->capq);
    wait_event_timeout(d->thread_wq, READ_ONCE(d->start_flag) != 0 || kthread_should_stop(), msecs_to_jiffies(500));
}

/* The newest picture always stays queued: wait for a second one. */
static void wait_for_pictures(struct encdrv_dev *d) {
    wait_event_timeout(d->thread_wq,
                       cap_queue_valid(&d->capq) > 1 || READ_ONCE(d->start_flag) == 0 ||
                           READ_ONCE(d->param_update) == 1 || kthread_should_stop(),
                       msecs_to_jiffies(10));
}

/* Whether the channel's frame rate takes this picture; channels 2 and 3
 * are never encoded. */
static int picture_wanted(struct encdrv_dev *d, const queue_unit *u) {
    struct enc_channel *c;
    int pal, bit;
    if (u->ch < 0 || u->ch >= ENC_CHANNELS) return 0;
    c = &d->ch[u->ch];
    pal = READ_ONCE(d->video_mode) != 0;
    bit = enc_fps_bit(pal, c->fps, c->fps_cnt);
    c->fps_cnt++;
    if (c->fps_cnt >= enc_fps_cycle(pal, c->fps, ENC_SHORT_CYCLE)) c->fps_cnt = 0;
    return bit && d->handle[u->ch] != 0;
}

static int encoder_thread(void *data) {
    struct encdrv_dev *d = data;
    queue_unit u;
    printk("Encoder Encoding Loop!!\n");
    while (!kthread_should_stop()) {
        int slot;
        take_param_update(d);
        if (READ_ONCE(d->start_flag) == 0) {
            wait_while_stopped(d);
            continue;
        }
        slot = cap_queue_peek(&d->capq, &u);
        if (slot < 0) {
            wait_for_pictures(d);
            continue;
        }
        if (READ_ONCE(decoder_done) == 0) {
            /* the decoder holds the VPU; the picture stays queued */
            printk("Decoder Done.....!!!\n");
            wait_event_timeout(wait_decoder_done, READ_ONCE(decoder_done) != 0 || kthread_should_stop(),
                               msecs_to_jiffies(10));
            continue;
        }
        if (!picture_wanted(d, &u)) {
            cap_free_queue(d, slot);
            continue;
        }
        encode_picture(d, &u);
        cap_free_queue(d, slot);
        WRITE_ONCE(encoder_interrupt_count, 0);
    }
    return 0;
}

/* ---- V_ENC_INIT, step by step ----------------------------------------------------------- */
/* A request's record from the caller; a record that cannot be copied is
 * logged with the request's name and refused. */
static int copy_in(void *to, unsigned long arg, unsigned long n, const char *request) {
    if (!copy_from_user(to, (const void __user *)arg, n)) return 0;
    printk("IOCTL ERROR %s\n", request);
    return -EFAULT;
}

static void close_instance(struct encdrv_dev *d, int i) {
    int ret = TCC_VPU_ENC(VPU_ENC_CLOSE, &d->handle[i], NULL, NULL);
    if (ret != RETCODE_CODEC_EXIT) printk("ERROR : encoder_deinit ret : 0x%x\n", ret);
    d->handle[i] = 0;
}

static void close_instances(struct encdrv_dev *d) {
    int i;
    for (i = 0; i < ENC_SLOTS; ++i)
        if (d->handle[i]) close_instance(d, i);
}

static void stop_thread(struct encdrv_dev *d) {
    if (d->task) {
        kthread_stop(d->task);
        d->task = NULL;
    }
}

static void stop_thread_and_timer(struct encdrv_dev *d) {
    stop_thread(d);
    kerneltimer_stop(d);
}

/* A pause between the set-up's steps: the board's VPU takes its time with
 * each; no other thread is waited for. */
static void settle(void) { msleep(100); }

static void log_init_params(const HAL_ENC_CH *p) {
    int i;
    printk("Set Encoder Param =============================================\n");
    for (i = 0; i < ENC_CHANNELS; ++i) {
        const trk_enc_channel_param *c = &p->enc_param[i];
        printk("channel;               = %x\n", c->channel);
        printk("enabled;               = %x\n", c->enabled);
        printk("enc.srcWidth;          = %d\n", c->enc.srcWidth);
        printk("enc.srcHeight;         = %d\n", c->enc.srcHeight);
        printk("enc.desWidth;          = %d\n", c->enc.desWidth);
        printk("enc.desHeight;         = %d\n", c->enc.desHeight);
        printk("enc.max_quant;         = %x\n", c->enc.max_quant);
        printk("enc.min_quant;         = %x\n", c->enc.min_quant);
        printk("enc.frameRate;         = %x\n", c->enc.frameRate);
    }
}

/* The kit's init record and the rate control of channels 0 and 1. */
static void fill_init_records(struct encdrv_dev *d) {
    int i;
    for (i = 0; i < ENC_CHANNELS; ++i) {
        const encParam *e = &d->ch_param.enc_param[i].enc;
        vpu_enc_init_t *k = &d->init[i];
        struct enc_channel *c = &d->ch[i];
        memset(k, 0, sizeof *k);
        k->format = 0;
        k->width = e->desWidth;
        k->height = e->desHeight;
        k->frame_rate = e->frameRate;
        k->target_kbps = 0;
        k->key_interval = e->keyInterval;
        k->use_specific_rc_option = 1;
        k->pic_qp = -1;
        k->search_range = 2;
        k->rc_interval_mode = 1;
        k->work_buf_phys = bit_work_addr_phys;
        k->work_buf_virt = bit_work_addr_virt;
        k->bitstream_buf_phys = d->pmap.base;
        k->bitstream_buf_virt = d->virt;
        k->bitstream_buf_size = d->pmap.size / 2;
        k->reg_base = 0xF6000000UL;
#ifdef ENCDRV_AUD
        /* the delimiter leaves 24 bytes of the block for SPS and PPS */
        k->option_flags |= VPU_ENC_OPT_COMPACT_SPS;
#endif
        k->copy_fn = memcpy;
        k->fill_fn = memset;
        k->interrupt_wait = encoder_isr_handler;
        memset(c, 0, sizeof *c);
        c->fps = clamp_fps(d, e->frameRate);
        c->key_interval = e->keyInterval;
        c->width = e->desWidth;
        c->height = e->desHeight;
        if (e->frameRate != 0)
            H264RateControlInit(&c->rc, (uint32_t)e->bitRate * 1024u, 16, 100, 10, 30, e->max_quant, e->min_quant, 24);
    }
}

static void log_encoder_mode(const HAL_ENC_CH *p) {
    if (p->enc_param[0].enc.desWidth == 1280)
        printk("Encoder Mode : ENC_HD_HD\n");
    else if (p->enc_param[0].enc.desWidth == 1920)
        printk(p->enc_param[1].enabled == 0 ? "Encoder Mode : ENC_FULLHD\n" : "Encoder Mode : ENC_FULLHD_HD\n");
}

static void reset_change_records(struct encdrv_dev *d) {
    spin_lock(&d->param_lock);
    memset(&d->cparam, 0, sizeof d->cparam);
    memset(&d->bparam, 0, sizeof d->bparam);
    WRITE_ONCE(d->param_update, 0);
    spin_unlock(&d->param_lock);
}

/* The kit's instances of channels 0 and 1; -1 when the set-up must end. */
static int open_instances(struct encdrv_dev *d) {
    int i, ret;
    for (i = 0; i < ENC_CHANNELS; ++i) {
        int handle = 0;
        ret = TCC_VPU_ENC(VPU_ENC_INIT, &handle, &d->init[i], &d->info[i]);
        if (ret == RETCODE_CODEC_EXIT || handle == 0) {
            printk("VPU_ENC_INIT Failed Return Code = %x\n", ret);
            continue;
        }
        d->handle[i] = handle;
        set_vpu_close(VPU_TYPE_ENCODER, 0);
        if (ret != RETCODE_SUCCESS) {
            printk("ERROR : encoder_pre_init failed!!!!!!!! ret : 0x%x\n", ret);
            return -1;
        }
        d->ch[i].first_encoding = 0;
    }
    return 0;
}

/* The per-picture encode records of all five slots. */
static void prepare_encode_records(struct encdrv_dev *d) {
    int i;
    for (i = 0; i < ENC_SLOTS; ++i) {
        vpu_enc_input_t *in = &d->input[i];
        memset(in, 0, sizeof *in);
        in->quant = 36;
        in->bitstream_size = d->pmap.size / 2;
        in->change_flags = 0x11;
        if (READ_ONCE(d->motion_enable) == 1) {
            in->report_mv = 1;
            in->mv_buf_phys = enc_motion_buf_addr_phys;
            in->mv_buf_virt = enc_motion_buf_addr_virt;
        }
    }
}

static void register_frame_buffers(struct encdrv_dev *d) {
    int i, ret;
    printk("Encoder_Reg Framebuffer Set ");
    for (i = 0; i < ENC_CHANNELS; ++i) {
        if (!d->handle[i]) continue;
        d->fb.phys = reg_frame_buffer_phys[i];
        d->fb.virt = reg_frame_buffer_virt[i];
        d->fb.size = reg_frame_buffer_size;
        ret = TCC_VPU_ENC(VPU_ENC_REG_FRAME_BUFFER, &d->handle[i], &d->fb, NULL);
        if (ret != RETCODE_SUCCESS) {
            printk("ERROR : encoder_reg_framebuffer_set failed!!!! ret = %x\n", ret);
            break;
        }
    }
    if (i == ENC_CHANNELS) printk("[OK]\n");
}

/* SPS and PPS of each channel into its store; -1 when the set-up must end. */
static int make_parameter_sets(struct encdrv_dev *d) {
    int i, type, ret;
    for (i = 0; i < ENC_CHANNELS; ++i) {
        if (!d->handle[i]) continue;
        d->sps_size[i] = d->pps_size[i] = 0;
        memset(d->sps_pps[i], 0, SPS_PPS_STORE);
        for (type = ENC_HEADER_SPS; type <= ENC_HEADER_PPS; ++type) {
            memset(&d->header, 0, sizeof d->header);
            d->header.type = type;
            d->header.buf_phys = enc_spspps_buf_addr_phys;
            d->header.buf_virt = enc_spspps_buf_addr_virt;
            d->header.buf_size = ENC_HEADER_BUF_SIZE;
            ret = TCC_VPU_ENC(VPU_ENC_PUT_HEADER, &d->handle[i], &d->header, NULL);
            settle();
            if (ret != RETCODE_SUCCESS) {
                printk("ERROR : encoder_gen_header failed!!!!!!!!!! ret = %x\n", ret);
                return -1;
            }
            encoder_get_header(d, i);
        }
        /* Key pictures carry exactly 32 bytes of parameter sets: longer ones
         * would be cut and every key picture would be undecodable. */
        if (aud_nal_header_size + d->sps_size[i] + d->pps_size[i] > SPS_PPS_BLOCK) {
            printk(KERN_ERR "encdrv: SPS and PPS of channel %d take %u bytes, more than %d\n", i,
                   d->sps_size[i] + d->pps_size[i], SPS_PPS_BLOCK - aud_nal_header_size);
            close_instances(d);
            return -1;
        }
    }
    return 0;
}

static void start_thread_and_timer(struct encdrv_dev *d) {
    kerneltimer_init(d);
    d->task = kthread_run(encoder_thread, d, "encoder_thread");
    if (IS_ERR(d->task)) {
        d->task = NULL;
        printk(KERN_ERR "encdrv: unable to create thread!! \n\n");
        return;
    }
    printk("QMR7720 Encoder Init [OK]\n");
}

/* Under init_lock. Kit failures end the set-up with 0, as the recorder
 * expects: it learns of them through the records that never come. */
static long venc_init(struct encdrv_dev *d, unsigned long arg) {
    if (copy_in(&d->ch_param, arg, sizeof d->ch_param, "V_ENC_INIT")) return -EFAULT;
    /* A second initialisation replaces the first: one thread, one timer,
     * the old instances closed before new ones are made. */
    stop_thread_and_timer(d);
    close_instances(d);
    log_init_params(&d->ch_param);
    fill_init_records(d);
    log_encoder_mode(&d->ch_param);
    reset_change_records(d);
    cap_init_queue(d);
    if (open_instances(d) < 0) return 0;
    prepare_encode_records(d);
    printk("QMR7720 Encoder Pre Init [OK]\n");
    settle();
    register_frame_buffers(d);
    settle();
    if (make_parameter_sets(d) < 0) return 0;
    settle();
    start_thread_and_timer(d);
    return 0;
}

/* ---- requests, one handler each -------------------------------------------------------- */
static long venc_request_init(struct encdrv_dev *d, unsigned long arg) {
    long r;
    mutex_lock(&d->init_lock);
    r = venc_init(d, arg);
    mutex_unlock(&d->init_lock);
    return r;
}

static long venc_request_deinit(struct encdrv_dev *d) {
    mutex_lock(&d->init_lock);
    if (d->handle[0]) {
        /* the thread must not encode on a closed instance */
        stop_thread(d);
        close_instance(d, 0);
        if (d->handle[1]) d->task = kthread_run(encoder_thread, d, "encoder_thread");
        if (IS_ERR(d->task)) d->task = NULL;
    }
    mutex_unlock(&d->init_lock);
    return 0;
}

/* Until the next push after the call (a push between two waits is not
 * missed), at most a second. */
static long venc_queue_wait(struct encdrv_dev *d) {
    const int seen = atomic_read(&d->push_count);
    long r;
    atomic_inc(&d->waiters);
    r = wait_event_interruptible_timeout(d->push_wq, atomic_read(&d->push_count) != seen, msecs_to_jiffies(1000));
    atomic_dec(&d->waiters);
    if (r == 0) printk("Encoder Queue Read Time Out %x\n", 0);
    return r < 0 ? -EINTR : 0;
}

static long venc_start_stop(struct encdrv_dev *d, int start) {
    printk(start ? "Encoder Start\n" : "Encoder Stop\n");
    WRITE_ONCE(d->start_flag, start);
    wake_up(&d->thread_wq);
    return 0;
}

static long venc_queue_reset(struct encdrv_dev *d) {
    mutex_lock(&d->ring_lock);
    enc_ring_reset(&d->ring);
    mutex_unlock(&d->ring_lock);
    return 0;
}

/* Sleeps until the thread reports motion or V_ENC_MOTION_DISABLE wakes it;
 * hands over the report and clears what it handed over. */
static long venc_motion_detect(struct encdrv_dev *d, unsigned long arg) {
    u32 value;
    int r = wait_event_interruptible(d->motion_wq, READ_ONCE(d->motion_wake) != 0);
    spin_lock(&d->motion_lock);
    d->motion_wake = 0;
    value = d->motion_ch;
    spin_unlock(&d->motion_lock);
    if (r < 0) return -EINTR;
    if (copy_to_user((void __user *)arg, &value, sizeof value)) {
        printk("IOCTL ERROR V_ENC_MOTION_DETECT\n");
        return -EFAULT;
    }
    /* a report made meanwhile stays for the next caller */
    spin_lock(&d->motion_lock);
    d->motion_ch &= ~value;
    spin_unlock(&d->motion_lock);
    return 0;
}

static long venc_motion_init(struct encdrv_dev *d, unsigned long arg) {
    mv_param_t p;
    int r;
    if (copy_in(&p, arg, sizeof p, "V_ENC_MOTION_INIT")) return -EFAULT;
    spin_lock(&d->motion_lock);
    r = motion_init(&d->motion, &p);
    spin_unlock(&d->motion_lock);
    return r;
}

static long venc_motion_disable(struct encdrv_dev *d) {
    WRITE_ONCE(d->motion_enable, 0);
    spin_lock(&d->motion_lock);
    d->motion_wake = 1;
    spin_unlock(&d->motion_lock);
    wake_up_interruptible(&d->motion_wq);
    return 0;
}

static long venc_set_param(struct encdrv_dev *d, unsigned long arg) {
    encoder_change_param p;
    if (copy_in(&p, arg, sizeof p, "V_ENC_SET_PARAM")) return -EFAULT;
    spin_lock(&d->param_lock);
#ifdef ENCDRV_AUD
    /* applied at once: the thread sees it at its next picture of the channel */
    memcpy(&d->cparam, &p, sizeof p);
#else
    memcpy(&d->bparam, &p, sizeof p);
    WRITE_ONCE(d->param_update, 1);
#endif
    spin_unlock(&d->param_lock);
    wake_up(&d->thread_wq);
    return 0;
}

/* -1 while the thread has not taken the previous block. */
static long venc_audio_write(struct encdrv_dev *d, unsigned long arg) {
    long r = 0;
    mutex_lock(&d->audio_lock);
    if (smp_load_acquire(&d->audio_full) == 1)
        r = -1;
    else if (copy_in(d->audio_buf, arg, READ_ONCE(d->audio_size), "V_ENC_AUDIO_WRITE"))
        r = -EFAULT;
    else
        smp_store_release(&d->audio_full, 1);
    mutex_unlock(&d->audio_lock);
    return r;
}

static long venc_audio_init(struct encdrv_dev *d, unsigned long arg) {
    u32 value;
    if (copy_in(&value, arg, sizeof value, "V_ENC_AUDIO_INIT")) return -EFAULT;
    /* The block must fit the 8,192-byte buffer and a_length's 13 bits. */
    if (value < 1 || value > ENC_AUDIO_MAX) {
        printk(KERN_ERR "encdrv: audio push size %u out of 1..%d\n", value, ENC_AUDIO_MAX);
        return -EINVAL;
    }
    mutex_lock(&d->audio_lock);
    WRITE_ONCE(d->audio_size, value);
    mutex_unlock(&d->audio_lock);
    printk("Audio Init : Push size = %d \n", value);
    return 0;
}

/* A u32 switch of a request into `flag`; the value in `value`. */
static long venc_set_word(unsigned long arg, int *flag, u32 *value, const char *request) {
    if (copy_in(value, arg, sizeof *value, request)) return -EFAULT;
    WRITE_ONCE(*flag, (int)*value);
    return 0;
}

static long venc_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
    struct encdrv_dev *d = file->private_data;
    u32 value;
    switch (cmd) {
    case V_ENC_INIT: return venc_request_init(d, arg);
    case V_ENC_DEINIT: return venc_request_deinit(d);
    case V_ENC_QUEUE_WAIT: return venc_queue_wait(d);
    case V_ENC_START: return venc_start_stop(d, 1);
    case V_ENC_STOP: return venc_start_stop(d, 0);
    case V_ENC_QUEUE_RESET: return venc_queue_reset(d);
    case V_ENC_MOTION_DETECT: return venc_motion_detect(d, arg);
    case V_ENC_MOTION_INIT: return venc_motion_init(d, arg);
    case V_ENC_MOTION_ENABLE: WRITE_ONCE(d->motion_enable, 1); return 0;
    case V_ENC_MOTION_DISABLE: return venc_motion_disable(d);
    case V_ENC_SET_PARAM: return venc_set_param(d, arg);
    case V_ENC_DEBUG_MGS: return venc_set_word(arg, &d->debug_msg, &value, "V_ENC_DEBUG_MGS");
    case V_ENC_AUDIO_WRITE: return venc_audio_write(d, arg);
    case V_ENC_VIDEO_MODE:
        if (venc_set_word(arg, &d->video_mode, &value, "V_ENC_VIDEO_MODE")) return -EFAULT;
        printk("Set Video Mode : %x\n", value);
        return 0;
    case V_ENC_AUDIO_INIT: return venc_audio_init(d, arg);
    default:
        printk(KERN_ERR "encdrv: Unsupported ioctl[%d]!!!\n\n", cmd);
        return 0;
    }
}

static int venc_open(struct inode *inode, struct file *file) {
    struct encdrv_dev *d = venc;
    unsigned char opened;
    int i;
    (void)inode;
    spin_lock(&d->open_lock);
    if (d->dev_opened) {
        printk(KERN_ERR "encdrv: Vpu has been already opened. Maybe there is exceptional stop!! so have to close \n\n");
        d->dev_opened--;
    }
    opened = ++d->dev_opened;
    spin_unlock(&d->open_lock);
    file->private_data = d;
    /* the kit keeps its own copy of an instance's set-up; V_ENC_INIT uses
     * these records under the same lock */
    mutex_lock(&d->init_lock);
    for (i = 0; i < ENC_SLOTS; ++i) {
        memset(&d->init[i], 0, sizeof d->init[i]);
        memset(&d->info[i], 0, sizeof d->info[i]);
    }
    memset(&d->header, 0, sizeof d->header);
    memset(&d->fb, 0, sizeof d->fb);
    mutex_unlock(&d->init_lock);
    vmgr_setAlive(VPU_TYPE_ENCODER, opened);
    return 0;
}

static int venc_release(struct inode *inode, struct file *file) {
    (void)inode;
    (void)file;
    return 0;
}

static int venc_mmap(struct file *file, struct vm_area_struct *vma) {
    struct encdrv_dev *d = file->private_data;
    unsigned long size = vma->vm_end - vma->vm_start;
    if (size > d->pmap.size) size = d->pmap.size;
    vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
    vma->vm_flags |= VM_IO | VM_RESERVED;
    if (remap_pfn_range(vma, vma->vm_start, d->pmap.base >> PAGE_SHIFT, size, vma->vm_page_prot) < 0) {
        printk("[Encoder Driver : remap_pfn_range FAILED]\n");
        return -EAGAIN;
    }
    printk("[Encoder Driver :  MMAP OK]\n");
    return 0;
}

static const struct file_operations venc_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = venc_ioctl,
    .mmap = venc_mmap,
    .open = venc_open,
    .release = venc_release,
};

/* ---- load and unload ------------------------------------------------------------------- */
static struct encdrv_dev *dev_alloc(void) {
    struct encdrv_dev *d = kzalloc(sizeof *d, GFP_KERNEL);
    int i;
    if (!d) return NULL;
    spin_lock_init(&d->open_lock);
    mutex_init(&d->init_lock);
    mutex_init(&d->ring_lock);
    init_waitqueue_head(&d->push_wq);
    init_waitqueue_head(&d->thread_wq);
    spin_lock_init(&d->param_lock);
    spin_lock_init(&d->motion_lock);
    init_waitqueue_head(&d->motion_wq);
    mutex_init(&d->audio_lock);
    cap_queue_init(&d->capq);
    setup_timer(&d->timer, kerneltimer_timeover, (unsigned long)d);
    for (i = 0; i < 4; ++i) atomic_set(&d->ch[i].enc_cnt, 0);
    d->start_flag = 1; /* frames are encoded from V_ENC_INIT on */
    d->debug_msg = 1;
    d->audio_size = 2048;
    return d;
}

/* The stream ring in "enc_stream"; without the region there is no ring and
 * every push is refused. */
static void map_ring(struct encdrv_dev *d) {
    d->virt = NULL;
    if (pmap_get_info("enc_stream", &d->pmap)) {
        d->virt = (unsigned char *)ioremap_nocache(d->pmap.base, PAGE_ALIGN(d->pmap.size));
        if (d->virt) memset(d->virt, 0, PAGE_ALIGN(d->pmap.size));
    }
    enc_ring_create(&d->ring, d->pmap.size >= KC_QUEUE_SIZE ? d->virt : NULL);
}

static int __init venc_module_init(void) {
    struct encdrv_dev *d = dev_alloc();
    struct device *node;
    int rc;
    if (!d) return -ENOMEM;
    venc = d;
    rc = register_chrdev(VPU_ENC_MAJOR, DEV_NAME, &venc_fops);
    if (rc < 0) {
        printk(KERN_ERR "encdrv: unable to get major %d for VPU_ENC device \n\n", VPU_ENC_MAJOR);
        goto fail_chrdev;
    }
    d->class = class_create(THIS_MODULE, DEV_NAME);
    if (IS_ERR(d->class)) {
        rc = (int)PTR_ERR(d->class);
        goto fail_class;
    }
    node = device_create(d->class, NULL, MKDEV(VPU_ENC_MAJOR, VPU_ENC_MINOR), NULL, DEV_NAME);
    if (IS_ERR(node)) {
        rc = (int)PTR_ERR(node);
        goto fail_node;
    }
    map_ring(d);
    printk("###  KC Encoder Driver %s  #\n", "Ver 2.11.1 HLS 2014-05-28");
    return 0;

fail_node:
    class_destroy(d->class);
fail_class:
    unregister_chrdev(VPU_ENC_MAJOR, DEV_NAME);
fail_chrdev:
    venc = NULL;
    kfree(d);
    return rc;
}

static void __exit venc_module_exit(void) {
    struct encdrv_dev *d = venc;
    int n;
    /* The capture drivers stop calling in (a call under way ends first),
     * then the thread and the timer go, then the device. */
    set_capture_hooks(NULL, NULL);
    synchronize_rcu();
    mutex_lock(&d->init_lock);
    stop_thread_and_timer(d);
    close_instances(d);
    for (n = cap_queue_valid(&d->capq); n > 0; --n) cap_free_queue(d, d->capq.pop);
    mutex_unlock(&d->init_lock);
    device_destroy(d->class, MKDEV(VPU_ENC_MAJOR, VPU_ENC_MINOR));
    class_destroy(d->class);
    unregister_chrdev(VPU_ENC_MAJOR, DEV_NAME);
    if (d->virt) iounmap(d->virt);
    venc = NULL;
    kfree(d);
}

module_init(venc_module_init);
module_exit(venc_module_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("H.264 encoder of the front and rear cameras into the stream ring");
