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
 */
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
#include <linux/sched.h>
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

/* ---- module state ---------------------------------------------------------- */
static struct {
    wait_queue_head_t wq;
    spinlock_t lock;
    int count;
    unsigned char dev_opened;
} venc_data;

static struct class *venc_class;
static int venc_major_ok;
static pmap_t enc_pmap;
static unsigned char *enc_virt;
static enc_ring ring;

static DECLARE_WAIT_QUEUE_HEAD(wait_enc_queue_read);
/* callers sleeping in V_ENC_QUEUE_WAIT (a count: two readers may wait) */
static volatile int encoder_application_sync;
static volatile unsigned long enc_push_count;
static DECLARE_WAIT_QUEUE_HEAD(wait_motion);
static volatile int motion_wake;

static int enc_handle[ENC_SLOTS];
static vpu_enc_init_t enc_init[ENC_SLOTS];
static vpu_enc_initial_info_t enc_info[ENC_SLOTS];
static vpu_enc_header_t enc_header;
static vpu_enc_frame_buffer_t enc_fb;
static vpu_enc_input_t enc_input[ENC_SLOTS];
static HAL_ENC_CH enc_ch_param;

static encoder_change_param enc_bparam, enc_cparam;
static volatile int param_update;
/* the applied change record: the thread reads and clears it per picture */
static DEFINE_SPINLOCK(param_lock);
static volatile int encoder_start_flag = 1;
static volatile int encoder_video_mode;
static volatile int motion_enable;
static volatile unsigned motion_ch;
static volatile int debug_msg = 1;
static mv_state motion;

static unsigned char encoder_audio_buffer[8192];
static unsigned encoder_audio_stream_size = 2048;
static volatile int encoder_audio_flag;

struct enc_channel {
    int fps;
    int key_interval;
    int fps_cnt;
    int fld_cnt;
    unsigned ch_seq_cnt;
    int keyint_cnt;
    int first_encoding;
    volatile int enc_cnt;
    int width, height;
    H264RateControl rc;
    unsigned dropped; /* pictures that could not be stored */
};
static struct enc_channel enc_ch[4];

#define SPS_PPS_STORE 50
#define SPS_PPS_BLOCK KC_QUEUE_PARAMSET_SIZE
#ifdef ENCDRV_AUD
/* access unit delimiter: NAL unit type 9, primary picture type 7 */
static const unsigned char aud_nal_header[8] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00};
#define aud_nal_header_size 8
#else
#define aud_nal_header_size 0
#endif
/* per channel: [delimiter] SPS PPS, the block prepended to key pictures */
static unsigned char sps_pps_header[ENC_CHANNELS][SPS_PPS_STORE];
static unsigned sps_header_size[ENC_CHANNELS], pps_header_size[ENC_CHANNELS];

static cap_queue capq;
static struct timer_list enc_timer;
static volatile int enc_timer_alive;
static struct task_struct *enc_task;
static DEFINE_MUTEX(enc_init_lock);

/* ---- capture queue hooks ------------------------------------------------------- */
static void hand_back(queue_unit *d) {
    switch (d->ch) {
    case 0: tcc_free_queue0(d); break;
    case 1: tcc_free_queue1(d); break;
    case 2: tcc_free_queue2(d); break;
    case 3: tcc_free_queue3(d); break;
    default: break; /* a channel above 3 has no driver to go back to */
    }
}

static int cap_push_queue(queue_unit *d) {
    int ret = cap_queue_push(&capq, d);
    if (ret < 0) hand_back(d); /* full: the new picture is dropped, no slot is overwritten */
    return ret;
}

static void cap_init_queue(void) {
#ifdef ENCDRV_AUD
    const tcc_enc_push_fn display_channels = cap_push_queue; /* handed back by the thread */
#else
    const tcc_enc_push_fn display_channels = NULL;
#endif
    cap_queue_init(&capq);
    __atomic_store_n(&fcn_tcc_enc_push0, cap_push_queue, __ATOMIC_RELEASE);
    __atomic_store_n(&fcn_tcc_enc_push1, cap_push_queue, __ATOMIC_RELEASE);
    __atomic_store_n(&fcn_tcc_enc_push2, display_channels, __ATOMIC_RELEASE);
    __atomic_store_n(&fcn_tcc_enc_push3, display_channels, __ATOMIC_RELEASE);
}

static void cap_free_queue(int slot) {
    queue_unit d = capq.unit[slot];
    hand_back(&d);
    cap_queue_free(&capq, slot);
}

/* ---- the VPU's completion ---------------------------------------------------------- */
static int encoder_isr_handler(void) {
    if (encoder_interrupt_count <= 0) {
        encoder_sleep_flag = 1;
        if (encoder_done != 1) {
            long r = wait_event_interruptible_timeout(wait_encoder_interrupt, encoder_done == 1, msecs_to_jiffies(200));
            if (r <= 0 || encoder_done != 1)
                printk("Encoder Encoding Time Out Encoder Library..... %x\n", encoder_interrupt_count);
        }
        encoder_sleep_flag = 0;
    }
    __atomic_sub_fetch(&encoder_interrupt_count, 1, __ATOMIC_SEQ_CST);
    return 0;
}

/* ---- timer ---------------------------------------------------------------------- */
static void kerneltimer_timeover(unsigned long arg) {
    (void)arg;
    if (debug_msg == 1)
        printk("enc[%d][%d][%d][%d]-V[%d]\n", enc_ch[0].enc_cnt, enc_ch[1].enc_cnt, enc_ch[2].enc_cnt,
               enc_ch[3].enc_cnt, cap_queue_valid(&capq));
    enc_ch[0].enc_cnt = enc_ch[1].enc_cnt = enc_ch[2].enc_cnt = enc_ch[3].enc_cnt = 0;
    if (enc_timer_alive) mod_timer(&enc_timer, jiffies + ENC_TIMER_TICKS);
}

static void kerneltimer_init(void) {
    setup_timer(&enc_timer, kerneltimer_timeover, 0);
    enc_timer_alive = 1;
    mod_timer(&enc_timer, jiffies + ENC_TIMER_TICKS);
}

static void kerneltimer_stop(void) {
    enc_timer_alive = 0;
    del_timer_sync(&enc_timer);
}

/* ---- headers ------------------------------------------------------------------------ */
static void encoder_get_header(int ch) {
    unsigned size = enc_header.out_size;
    const unsigned char *src = (const unsigned char *)enc_header.buf_virt;
    if (enc_header.type == ENC_HEADER_SPS) {
        printk("SPS Header Make ");
        if (size > SPS_PPS_STORE - aud_nal_header_size) size = SPS_PPS_STORE - aud_nal_header_size;
        sps_header_size[ch] = size;
#ifdef ENCDRV_AUD
        memcpy(sps_pps_header[ch], aud_nal_header, aud_nal_header_size);
#endif
        memcpy(sps_pps_header[ch] + aud_nal_header_size, src, size);
    } else if (enc_header.type == ENC_HEADER_PPS) {
        const unsigned at = aud_nal_header_size + sps_header_size[ch];
        printk("PPS Header Make ");
        if (size > SPS_PPS_STORE - at) size = SPS_PPS_STORE - at;
        pps_header_size[ch] = size;
        memcpy(sps_pps_header[ch] + at, src, size);
    } else {
        printk(">>>>>>>>>>>>>>>. Header Error %x\n", enc_header.type);
    }
    printk("[OK]\n");
}

/* ---- the encoder thread -------------------------------------------------------------- */
static int clamp_fps(int fps) {
    int max = enc_fps_max(encoder_video_mode != 0);
    if (fps < 0) return 0;
    return fps > max ? max : fps;
}

static void make_fsh(kc_fsh_t *h, const queue_unit *d, int ch, int key, unsigned v_length) {
    struct enc_channel *c = &enc_ch[ch];
    memset(h, 0, sizeof *h);
    h->startcode = KC_FSH_STARTCODE;
    h->version = KC_FSH_VERSION;
    h->v_ch_id_l = (unsigned)d->ch & 0xF;
    h->v_res = c->width == 720 ? 2 : c->width == 1280 ? 1 : 0;
    h->fshlength = (FSH_LEN + v_length) & 0xFFFFF;
    h->time = d->ts_sec;
    h->codec_type = 1;
    h->v_length = v_length & V_LENGTH_MAX;
    h->msec = (d->ts_usec / 1000) & 0xFFFF;
    h->vop_type = key ? 1 : 0;
    h->fps = (unsigned)c->fps & 0x1F;
    if (c->fld_cnt >= c->fps) c->fld_cnt = 0;
    h->fld_cnt = (unsigned)c->fld_cnt & 0x3F;
    c->fld_cnt++;
    h->fld_split = 1;
    h->ch_seq = c->ch_seq_cnt & 0xFF;
    c->ch_seq_cnt++;
    /* The header holds 12 G-sensor and 20 GPS bytes; longer blocks are cut. */
    if (d->gsensor_length)
        memcpy((unsigned char *)h + 40, d->gsensor_data, d->gsensor_length < 12 ? d->gsensor_length : 12);
    if (d->gps_length) memcpy((unsigned char *)h + 52, d->gps_data, d->gps_length < 20 ? d->gps_length : 20);
}

static void make_fsh_audio(const kc_fsh_t *video) {
    kc_fsh_t *h = (kc_fsh_t *)enc_ring_fsh_address(&ring);
    unsigned n = encoder_audio_stream_size;
    if (!h) return;
    memset(h, 0, sizeof *h);
    h->startcode = KC_FSH_STARTCODE;
    h->version = KC_FSH_VERSION;
    h->codec_type = 1;
    h->a_length = n & 0x1FFF;
    h->fshlength = (FSH_LEN + n) & 0xFFFFF;
    h->time = video->time;
    h->msec = video->msec;
    memcpy((unsigned char *)h + FSH_LEN, encoder_audio_buffer, n);
    enc_ring_push(&ring, n, FSH_LEN);
    encoder_audio_flag = 0;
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

/* Encodes the picture of `d` into the ring behind the header space; the
 * bitstream size (0 when nothing may be stored), the key flag, room and the
 * kit's report in `out` (the encoder thread's own: an open clears nothing
 * under it). */
static unsigned encoder_start(const queue_unit *d, int *key, unsigned *room, vpu_enc_output_t *out) {
    const int ch = d->ch;
    struct enc_channel *c = &enc_ch[ch];
    vpu_enc_input_t in = enc_input[ch];
    unsigned w = (unsigned)c->width, hgt = (unsigned)c->height;
    int ret;

    in.y_phys = d->buf[0];
    in.cb_phys = in.y_phys + w * hgt;
    in.cr_phys = in.cb_phys + (w * hgt) / 4;
    spin_lock(&param_lock);
    if (enc_cparam.enable[ch] == 1) {
        if (enc_cparam.fps[ch] != 0) {
            printk("========== Change FPS : %d Ch :%x\n", enc_cparam.fps[ch], ch);
            c->fps = clamp_fps((int)enc_cparam.fps[ch]);
            c->fps_cnt = 0;
        }
        if (enc_cparam.gop[ch] != 0) {
            printk("========== Change GOP : %d\n", enc_cparam.gop[ch]);
            in.change_flags = ENC_CHANGE_GOP;
            in.key_interval = (int)enc_cparam.gop[ch];
            c->key_interval = (int)enc_cparam.gop[ch];
            c->fld_cnt = 0;
            c->keyint_cnt = 0;
            c->first_encoding = 0;
            enc_cparam.gop[ch] = 0;
        }
    }
    if (c->keyint_cnt == c->key_interval - 1 || c->first_encoding == 0) {
        c->first_encoding = 1;
        in.force_key = 1;
#ifdef ENCDRV_AUD
        if (enc_cparam.bitrate[ch] != 0) {
#else
        if (enc_cparam.bitrate[ch] != 0 && enc_cparam.fps[ch] != 0) {
#endif
            printk("========== Change Bitrate : %d \n", enc_cparam.bitrate[ch]);
            H264RateControlInit(&c->rc, enc_cparam.bitrate[ch] * 1024, 16, 100, 10, (int)enc_cparam.fps[ch],
                                (int)enc_cparam.max_quant[ch], (int)enc_cparam.min_quant[ch], 24);
            printk("get_quant(chid:%x) = %d\n", ch, c->rc.rtn_quant);
            enc_cparam.bitrate[ch] = 0;
        }
        c->keyint_cnt = 0;
        *room = SPS_PPS_BLOCK;
    } else {
        c->keyint_cnt++;
        in.force_key = 0;
        *room = aud_nal_header_size; /* a P picture's delimiter goes in front */
    }
    if (enc_cparam.enable[ch] == 1) {
        enc_cparam.enable[ch] = 0;
        enc_cparam.fps[ch] = 0;
    }
    spin_unlock(&param_lock);
    in.quant = c->rc.rtn_quant;
    in.change_flags |= 0x11;
    in.skip = 0;
    in.bitstream_phys = enc_pmap.base + ring.q->buffer_wr_idx + FSH_LEN + *room;
    /* The record must fit v_length's 19 bits (and so the slack above the
     * threshold): the VPU never writes more than that. */
    in.bitstream_size = V_LENGTH_MAX - *room;
    encoder_interrupt_count = 0;
    memset(out, 0, sizeof *out);
    ret = TCC_VPU_ENC(VPU_ENC_ENCODE, &enc_handle[ch], &in, out);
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

static int encoder_thread(void *data) {
    queue_unit d;
    vpu_enc_output_t out;
    (void)data;
    printk("Encoder Encoding Loop!!\n");
    while (!kthread_should_stop()) {
        int slot, ch, key = 0;
        unsigned size, room = 0;
        kc_fsh_t *h;

        if (param_update == 1) {
            spin_lock(&param_lock);
            memcpy(&enc_cparam, &enc_bparam, sizeof enc_cparam);
            param_update = 0;
            spin_unlock(&param_lock);
        }
        if (encoder_start_flag == 0) {
            cap_queue_reset(&capq);
            msleep(500);
            continue;
        }
        slot = cap_queue_peek(&capq, &d);
        if (slot < 0) {
            msleep(10);
            continue;
        }
        if (decoder_done == 0) {
            printk("Decoder Done.....!!!\n");
            msleep(10);
            continue;
        }
        ch = d.ch;
        if (ch >= 0 && ch < ENC_CHANNELS) {
            struct enc_channel *c = &enc_ch[ch];
            int pal = encoder_video_mode != 0;
            int bit = enc_fps_bit(pal, c->fps, c->fps_cnt);
            c->fps_cnt++;
#ifdef ENCDRV_AUD
            if (c->fps_cnt >= enc_fps_cycle(pal, c->fps, 1)) c->fps_cnt = 0;
#else
            if (c->fps_cnt >= enc_fps_cycle(pal, c->fps, 0)) c->fps_cnt = 0;
#endif
            if (!bit || enc_handle[ch] == 0) {
                cap_free_queue(slot);
                continue;
            }
        } else {
            cap_free_queue(slot);
            continue;
        }
        encoder_done = 0;
        size = encoder_start(&d, &key, &room, &out);
        if (size == 0) {
            /* Nothing to store: the next picture starts afresh with a key picture. */
            enc_ch[ch].dropped++;
            enc_ch[ch].first_encoding = 0;
            if (enc_ch[ch].dropped < 10 || enc_ch[ch].dropped % 100 == 0)
                printk(KERN_WARNING "encdrv: picture of channel %d not stored (%u so far)\n", ch, enc_ch[ch].dropped);
            cap_free_queue(slot);
            encoder_interrupt_count = 0;
            continue;
        }
        if (!key && motion_enable == 1) {
            int found = 0;
            /* no report (reports were off at V_ENC_INIT): only the capture
             * side's flag can tell motion */
            if (out.mv_size &&
                calc_mv_scalar(&motion, out.mv_size, (const unsigned char *)enc_input[ch].mv_buf_virt, ch) == 255) {
                motion_ch = 1u << ch;
                found = 1;
            }
            if (sensor_motion_flag == 1) {
                motion_ch |= 0x10;
                sensor_motion_flag = 0;
                found = 1;
            }
            if (found) {
                motion_wake = 1;
                wake_up_interruptible(&wait_motion);
            }
        }
        h = (kc_fsh_t *)enc_ring_fsh_address(&ring);
        if (key) {
            memcpy((unsigned char *)h + FSH_LEN, sps_pps_header[ch], SPS_PPS_BLOCK);
            size += SPS_PPS_BLOCK;
        }
#ifdef ENCDRV_AUD
        else {
            memcpy((unsigned char *)h + FSH_LEN, aud_nal_header, aud_nal_header_size);
            size += aud_nal_header_size;
        }
#endif
        make_fsh(h, &d, ch, key, size);
        H264RateControlUpdate(&enc_ch[ch].rc, (int32_t)size, key, ch);
        size = size + 8 - (size % 8);
        if (enc_ring_push(&ring, size, FSH_LEN)) {
            if (encoder_audio_flag == 1) make_fsh_audio(h);
            enc_push_count++;
            if (encoder_application_sync > 0) wake_up_interruptible(&wait_enc_queue_read);
        }
        cap_free_queue(slot);
        enc_ch[ch].enc_cnt++;
        encoder_interrupt_count = 0;
    }
    return 0;
}

/* ---- requests ----------------------------------------------------------------------- */
/* A request's record from the caller; a record that cannot be copied is
 * logged with the request's name and refused. */
static int copy_in(void *to, unsigned long arg, unsigned long n, const char *request) {
    if (!copy_from_user(to, (const void __user *)arg, n)) return 0;
    printk("IOCTL ERROR %s\n", request);
    return -EFAULT;
}

static void close_instance(int i) {
    int ret = TCC_VPU_ENC(VPU_ENC_CLOSE, &enc_handle[i], NULL, NULL);
    if (ret != RETCODE_CODEC_EXIT) printk("ERROR : encoder_deinit ret : 0x%x\n", ret);
    enc_handle[i] = 0;
}

static void close_instances(void) {
    int i;
    for (i = 0; i < ENC_SLOTS; ++i)
        if (enc_handle[i]) close_instance(i);
}

static void stop_thread(void) {
    if (enc_task) {
        kthread_stop(enc_task);
        enc_task = NULL;
    }
}

static void stop_thread_and_timer(void) {
    stop_thread();
    kerneltimer_stop();
}

static long venc_init(unsigned long arg) {
    int i, ret;
    if (copy_in(&enc_ch_param, arg, sizeof enc_ch_param, "V_ENC_INIT")) return -EFAULT;
    /* A second initialisation replaces the first: one thread, one timer,
     * the old instances closed before new ones are made. */
    stop_thread_and_timer();
    close_instances();

    printk("Set Encoder Param =============================================\n");
    for (i = 0; i < ENC_CHANNELS; ++i) {
        const trk_enc_channel_param *p = &enc_ch_param.enc_param[i];
        printk("channel;               = %x\n", p->channel);
        printk("enabled;               = %x\n", p->enabled);
        printk("enc.srcWidth;          = %d\n", p->enc.srcWidth);
        printk("enc.srcHeight;         = %d\n", p->enc.srcHeight);
        printk("enc.desWidth;          = %d\n", p->enc.desWidth);
        printk("enc.desHeight;         = %d\n", p->enc.desHeight);
        printk("enc.max_quant;         = %x\n", p->enc.max_quant);
        printk("enc.min_quant;         = %x\n", p->enc.min_quant);
        printk("enc.frameRate;         = %x\n", p->enc.frameRate);
    }
    for (i = 0; i < ENC_CHANNELS; ++i) {
        const encParam *e = &enc_ch_param.enc_param[i].enc;
        vpu_enc_init_t *k = &enc_init[i];
        struct enc_channel *c = &enc_ch[i];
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
        k->bitstream_buf_phys = enc_pmap.base;
        k->bitstream_buf_virt = enc_virt;
        k->bitstream_buf_size = enc_pmap.size / 2;
        k->reg_base = 0xF6000000UL;
#ifdef ENCDRV_AUD
        /* the delimiter leaves 24 bytes of the block for SPS and PPS */
        k->option_flags |= VPU_ENC_OPT_COMPACT_SPS;
#endif
        k->copy_fn = memcpy;
        k->fill_fn = memset;
        k->interrupt_wait = encoder_isr_handler;
        memset(c, 0, sizeof *c);
        c->fps = clamp_fps(e->frameRate);
        c->key_interval = e->keyInterval;
        c->width = e->desWidth;
        c->height = e->desHeight;
        if (e->frameRate != 0)
            H264RateControlInit(&c->rc, (uint32_t)e->bitRate * 1024u, 16, 100, 10, 30, e->max_quant, e->min_quant, 24);
    }
    if (enc_ch_param.enc_param[0].enc.desWidth == 1280)
        printk("Encoder Mode : ENC_HD_HD\n");
    else if (enc_ch_param.enc_param[0].enc.desWidth == 1920)
        printk(enc_ch_param.enc_param[1].enabled == 0 ? "Encoder Mode : ENC_FULLHD\n" : "Encoder Mode : ENC_FULLHD_HD\n");
    memset(&enc_cparam, 0, sizeof enc_cparam);
    memset(&enc_bparam, 0, sizeof enc_bparam);
    param_update = 0;
    cap_init_queue();

    for (i = 0; i < ENC_CHANNELS; ++i) {
        int handle = 0;
        ret = TCC_VPU_ENC(VPU_ENC_INIT, &handle, &enc_init[i], &enc_info[i]);
        if (ret == RETCODE_CODEC_EXIT || handle == 0) {
            printk("VPU_ENC_INIT Failed Return Code = %x\n", ret);
            continue;
        }
        enc_handle[i] = handle;
        set_vpu_close(VPU_TYPE_ENCODER, 0);
        if (ret != RETCODE_SUCCESS) {
            printk("ERROR : encoder_pre_init failed!!!!!!!! ret : 0x%x\n", ret);
            return 0;
        }
        enc_ch[i].first_encoding = 0;
    }
    for (i = 0; i < ENC_SLOTS; ++i) {
        vpu_enc_input_t *in = &enc_input[i];
        memset(in, 0, sizeof *in);
        in->quant = 36;
        in->bitstream_size = enc_pmap.size / 2;
        in->change_flags = 0x11;
        if (motion_enable == 1) {
            in->report_mv = 1;
            in->mv_buf_phys = enc_motion_buf_addr_phys;
            in->mv_buf_virt = enc_motion_buf_addr_virt;
        }
    }
    printk("QMR7720 Encoder Pre Init [OK]\n");
    msleep(100);

    printk("Encoder_Reg Framebuffer Set ");
    for (i = 0; i < ENC_CHANNELS; ++i) {
        if (!enc_handle[i]) continue;
        enc_fb.phys = reg_frame_buffer_phys[i];
        enc_fb.virt = reg_frame_buffer_virt[i];
        enc_fb.size = reg_frame_buffer_size;
        ret = TCC_VPU_ENC(VPU_ENC_REG_FRAME_BUFFER, &enc_handle[i], &enc_fb, NULL);
        if (ret != RETCODE_SUCCESS) {
            printk("ERROR : encoder_reg_framebuffer_set failed!!!! ret = %x\n", ret);
            break;
        }
    }
    if (i == ENC_CHANNELS) printk("[OK]\n");
    msleep(100);

    for (i = 0; i < ENC_CHANNELS; ++i) {
        int type;
        if (!enc_handle[i]) continue;
        sps_header_size[i] = pps_header_size[i] = 0;
        memset(sps_pps_header[i], 0, SPS_PPS_STORE);
        for (type = ENC_HEADER_SPS; type <= ENC_HEADER_PPS; ++type) {
            memset(&enc_header, 0, sizeof enc_header);
            enc_header.type = type;
            enc_header.buf_phys = enc_spspps_buf_addr_phys;
            enc_header.buf_virt = enc_spspps_buf_addr_virt;
            enc_header.buf_size = ENC_HEADER_BUF_SIZE;
            ret = TCC_VPU_ENC(VPU_ENC_PUT_HEADER, &enc_handle[i], &enc_header, NULL);
            msleep(100);
            if (ret != RETCODE_SUCCESS) {
                printk("ERROR : encoder_gen_header failed!!!!!!!!!! ret = %x\n", ret);
                return 0;
            }
            encoder_get_header(i);
        }
        /* Key pictures carry exactly 32 bytes of parameter sets: longer ones
         * would be cut and every key picture would be undecodable. */
        if (aud_nal_header_size + sps_header_size[i] + pps_header_size[i] > SPS_PPS_BLOCK) {
            printk(KERN_ERR "encdrv: SPS and PPS of channel %d take %u bytes, more than %d\n", i,
                   sps_header_size[i] + pps_header_size[i], SPS_PPS_BLOCK - aud_nal_header_size);
            close_instances();
            return 0;
        }
    }
    msleep(100);
    kerneltimer_init();
    enc_task = kthread_run(encoder_thread, NULL, "encoder_thread");
    if (IS_ERR(enc_task)) {
        enc_task = NULL;
        printk(KERN_ERR "encdrv: unable to create thread!! \n\n");
        return 0;
    }
    printk("QMR7720 Encoder Init [OK]\n");
    return 0;
}

static long venc_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
    u32 value;
    (void)file;
    switch (cmd) {
    case V_ENC_INIT: {
        long r;
        mutex_lock(&enc_init_lock);
        r = venc_init(arg);
        mutex_unlock(&enc_init_lock);
        return r;
    }
    case V_ENC_DEINIT:
        mutex_lock(&enc_init_lock);
        if (enc_handle[0]) {
            /* the thread must not encode on a closed instance */
            stop_thread();
            close_instance(0);
            if (enc_handle[1]) enc_task = kthread_run(encoder_thread, NULL, "encoder_thread");
        }
        mutex_unlock(&enc_init_lock);
        return 0;
    case V_ENC_QUEUE_WAIT: {
        unsigned long seen = enc_push_count;
        long r;
        __atomic_add_fetch(&encoder_application_sync, 1, __ATOMIC_SEQ_CST);
        r = wait_event_interruptible_timeout(wait_enc_queue_read, enc_push_count != seen, msecs_to_jiffies(1000));
        __atomic_sub_fetch(&encoder_application_sync, 1, __ATOMIC_SEQ_CST);
        if (r == 0) printk("Encoder Queue Read Time Out %x\n", 0);
        return r < 0 ? -EINTR : 0;
    }
    case V_ENC_START:
        printk("Encoder Start\n");
        encoder_start_flag = 1;
        return 0;
    case V_ENC_STOP:
        printk("Encoder Stop\n");
        encoder_start_flag = 0;
        return 0;
    case V_ENC_QUEUE_RESET:
        enc_ring_reset(&ring);
        return 0;
    case V_ENC_MOTION_DETECT: {
        int r = wait_event_interruptible(wait_motion, motion_wake != 0);
        motion_wake = 0;
        if (r < 0) return -EINTR;
        value = motion_ch;
        if (copy_to_user((void __user *)arg, &value, sizeof value)) {
            printk("IOCTL ERROR V_ENC_MOTION_DETECT\n");
            return -EFAULT;
        }
        motion_ch = 0;
        return 0;
    }
    case V_ENC_MOTION_INIT: {
        mv_param_t p;
        if (copy_in(&p, arg, sizeof p, "V_ENC_MOTION_INIT")) return -EFAULT;
        return motion_init(&motion, &p);
    }
    case V_ENC_MOTION_ENABLE:
        motion_enable = 1;
        return 0;
    case V_ENC_MOTION_DISABLE:
        motion_enable = 0;
        motion_wake = 1;
        wake_up_interruptible(&wait_motion);
        return 0;
    case V_ENC_SET_PARAM: {
        encoder_change_param p;
        if (copy_in(&p, arg, sizeof p, "V_ENC_SET_PARAM")) return -EFAULT;
#ifdef ENCDRV_AUD
        /* applied at once: the thread sees it at its next picture of the channel */
        spin_lock(&param_lock);
        memcpy(&enc_cparam, &p, sizeof p);
        spin_unlock(&param_lock);
#else
        spin_lock(&param_lock);
        memcpy(&enc_bparam, &p, sizeof p);
        param_update = 1;
        spin_unlock(&param_lock);
#endif
        return 0;
    }
    case V_ENC_DEBUG_MGS:
        if (copy_in(&value, arg, sizeof value, "V_ENC_DEBUG_MGS")) return -EFAULT;
        debug_msg = (int)value;
        return 0;
    case V_ENC_AUDIO_WRITE:
        if (encoder_audio_flag == 1) return -1;
        if (copy_in(encoder_audio_buffer, arg, encoder_audio_stream_size, "V_ENC_AUDIO_WRITE")) return -EFAULT;
        encoder_audio_flag = 1;
        return 0;
    case V_ENC_VIDEO_MODE:
        if (copy_in(&value, arg, sizeof value, "V_ENC_VIDEO_MODE")) return -EFAULT;
        encoder_video_mode = (int)value;
        printk("Set Video Mode : %x\n", value);
        return 0;
    case V_ENC_AUDIO_INIT:
        if (copy_in(&value, arg, sizeof value, "V_ENC_AUDIO_INIT")) return -EFAULT;
        /* The block must fit the 8,192-byte buffer and a_length's 13 bits. */
        if (value < 1 || value > ENC_AUDIO_MAX) {
            printk(KERN_ERR "encdrv: audio push size %u out of 1..%d\n", value, ENC_AUDIO_MAX);
            return -EINVAL;
        }
        encoder_audio_stream_size = value;
        printk("Audio Init : Push size = %d \n", value);
        return 0;
    default:
        printk(KERN_ERR "encdrv: Unsupported ioctl[%d]!!!\n\n", cmd);
        return 0;
    }
}

static int venc_open(struct inode *inode, struct file *file) {
    int i;
    (void)inode;
    if (venc_data.dev_opened) {
        printk(KERN_ERR "encdrv: Vpu has been already opened. Maybe there is exceptional stop!! so have to close \n\n");
        venc_data.dev_opened--;
    }
    venc_data.dev_opened++;
    file->private_data = &venc_data;
    /* the kit keeps its own copy of an instance's set-up; V_ENC_INIT uses
     * these records under the same lock */
    mutex_lock(&enc_init_lock);
    for (i = 0; i < ENC_SLOTS; ++i) {
        memset(&enc_init[i], 0, sizeof enc_init[i]);
        memset(&enc_info[i], 0, sizeof enc_info[i]);
    }
    memset(&enc_header, 0, sizeof enc_header);
    memset(&enc_fb, 0, sizeof enc_fb);
    mutex_unlock(&enc_init_lock);
    vmgr_setAlive(VPU_TYPE_ENCODER, venc_data.dev_opened);
    return 0;
}

static int venc_release(struct inode *inode, struct file *file) {
    (void)inode;
    (void)file;
    return 0;
}

static int venc_mmap(struct file *file, struct vm_area_struct *vma) {
    unsigned long size = vma->vm_end - vma->vm_start;
    (void)file;
    if (size > enc_pmap.size) size = enc_pmap.size;
    vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
    vma->vm_flags |= VM_IO | VM_RESERVED;
    if (remap_pfn_range(vma, vma->vm_start, enc_pmap.base >> PAGE_SHIFT, size, vma->vm_page_prot) < 0) {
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
static int __init venc_module_init(void) {
    if (register_chrdev(VPU_ENC_MAJOR, DEV_NAME, &venc_fops) < 0)
        printk(KERN_ERR "encdrv: unable to get major %d for VPU_ENC device \n\n", VPU_ENC_MAJOR);
    else
        venc_major_ok = 1;
    venc_class = class_create(THIS_MODULE, DEV_NAME);
    device_create(venc_class, NULL, MKDEV(VPU_ENC_MAJOR, VPU_ENC_MINOR), NULL, DEV_NAME);
    memset(&venc_data, 0, sizeof venc_data);
    spin_lock_init(&venc_data.lock);
    init_waitqueue_head(&venc_data.wq);
    enc_virt = NULL;
    if (pmap_get_info("enc_stream", &enc_pmap)) {
        enc_virt = (unsigned char *)ioremap_nocache(enc_pmap.base, PAGE_ALIGN(enc_pmap.size));
        if (enc_virt) memset(enc_virt, 0, PAGE_ALIGN(enc_pmap.size));
    }
    enc_ring_create(&ring, enc_pmap.size >= KC_QUEUE_SIZE ? enc_virt : NULL);
    printk("###  KC Encoder Driver %s  #\n", "Ver 2.11.1 HLS 2014-05-28");
    return 0;
}

static void __exit venc_module_exit(void) {
    int n;
    /* The capture drivers stop calling in, then the thread and the timer go,
     * then the device. */
    __atomic_store_n(&fcn_tcc_enc_push0, (tcc_enc_push_fn)NULL, __ATOMIC_RELEASE);
    __atomic_store_n(&fcn_tcc_enc_push1, (tcc_enc_push_fn)NULL, __ATOMIC_RELEASE);
    __atomic_store_n(&fcn_tcc_enc_push2, (tcc_enc_push_fn)NULL, __ATOMIC_RELEASE);
    __atomic_store_n(&fcn_tcc_enc_push3, (tcc_enc_push_fn)NULL, __ATOMIC_RELEASE);
    msleep(50); /* a hook call already under way ends */
    mutex_lock(&enc_init_lock);
    stop_thread_and_timer();
    close_instances();
    for (n = cap_queue_valid(&capq); n > 0; --n) cap_free_queue(capq.pop);
    mutex_unlock(&enc_init_lock);
    motion_wake = 1;
    wake_up_interruptible(&wait_motion);
    device_destroy(venc_class, MKDEV(VPU_ENC_MAJOR, VPU_ENC_MINOR));
    class_destroy(venc_class);
    if (venc_major_ok) unregister_chrdev(VPU_ENC_MAJOR, DEV_NAME);
    if (enc_virt) iounmap(enc_virt);
}

module_init(venc_module_init);
module_exit(venc_module_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("H.264 encoder of the front and rear cameras into the stream ring");
