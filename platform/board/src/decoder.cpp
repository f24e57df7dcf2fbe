// The board's video decoder (module vpu_decoder) on openh264's decoder:
// /dev/vpu_dec with the channel set-up, the input area a program maps, the
// queries that hand out places in it in turn and the pushes that decode the
// access unit found there into pictures of the decoder's own region, each
// handed to the display's decoder hook (channel 0), whose wait paces the
// pusher. While it decodes the decoder holds the VPU (decoder_done 0).
#include <unistd.h>
#include <wels/codec_api.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board/capture.h"
#include "board/vpu.h"
#include "board_services.h"
#include "internal.h"
#include "shared/dec_records.h"
#include "vkernel_host.h"

namespace board {

namespace {

// Whole places only: a remainder at the end of the area is never handed out by a query, though a
// push may still name bytes there.
constexpr uint32_t kPlaces = VDEC_INPUT_AREA / VDEC_INPUT_PLACE;
constexpr uint32_t kOutSlot = kDecoderOutSlot;

// Counters for stats_line, changed under Decoder::m. Nothing resets them, so they run on across
// starts, stops and reloads of the module. dropped counts pushes refused while stopped or skipped
// while waiting for a key picture; errors counts bad ranges, failed decoding and pictures hand_out
// refuses.
struct Stats {
    long opens = 0, param = 0, maps = 0, starts = 0, stops = 0, req44 = 0, pushed = 0, decoded = 0, errors = 0,
         dropped = 0;
};

struct Decoder {
    std::mutex m;  // every request but the hook's wait
    // Null until codec_open succeeds, and again after codec_close or a failed reopen, so a push
    // has to test it even when started is set.
    ISVCDecoder *dec = nullptr;
    bool configured = false, started = false, need_key = true, debug = false;
    uint32_t next_place = 0, next_out = 0;
    Stats stats;
    int last_w = 0, last_h = 0;
    std::vector<uint8_t> last;  // the last picture, planar 4:2:0
};
// Made on first use and not deleted, so no destructor can run at exit under a request that still
// uses the mutex.
Decoder &st() {
    static auto *d = new Decoder;
    return *d;
}

std::atomic<int> g_param_faults{0}, g_query_faults{0};

void codec_close(Decoder &d) {
    if (!d.dec) return;
    d.dec->Uninitialize();
    WelsDestroyDecoder(d.dec);
    d.dec = nullptr;
}

// Closes an existing decoder first, which makes V_DECODER_REQUEST44 a full reset that loses the
// reference pictures. If Initialize fails the object is destroyed and dec goes back to null, so
// the next channel set-up tries again. Callers hold Decoder::m.
bool codec_open(Decoder &d) {
    codec_close(d);
    if (WelsCreateDecoder(&d.dec) != 0 || !d.dec) return false;
    int quiet = WELS_LOG_QUIET;
    d.dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
    SDecodingParam p;
    memset(&p, 0, sizeof p);
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    p.eEcActiveIdc = ERROR_CON_DISABLE;  // a broken picture is not shown rather than patched up
    if (d.dec->Initialize(&p) != 0) {
        WelsDestroyDecoder(d.dec);
        d.dec = nullptr;
        return false;
    }
    return true;
}

// An IDR slice among the units of the access unit.
bool has_key_picture(const uint8_t *p, uint32_t n) {
    // i + 3 < n rather than i < n - 3, which would wrap for units under three bytes. A four-byte
    // start code is found from its second zero: in 00 00 00 01 65 the match is at i = 1, and 0x65
    // & 0x1f is 5, an IDR slice.
    for (uint32_t i = 0; i + 3 < n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1f) == 5) return true;
    return false;
}

const Region *in_region() { return region("vpu_dec_in"); }
const Region *out_region() { return region("vpu_dec_out"); }

// The decoded picture into the next output slot (planes one after the
// other) and its descriptor for the display.
bool hand_out(Decoder &d, uint8_t *planes[3], const SBufferInfo &info, mux_queue_unit *desc) {
    const int w = info.UsrData.sSystemBuffer.iWidth, h = info.UsrData.sSystemBuffer.iHeight;
    const int ys = info.UsrData.sSystemBuffer.iStride[0], cs = info.UsrData.sSystemBuffer.iStride[1];
    const uint32_t size = uint32_t(w) * uint32_t(h) * 3 / 2;
    const Region *out = out_region();
    // Odd sizes are refused because the packed chroma planes are w/2 by h/2 and have to add up to
    // size. The test comes before next_out moves, so a refused picture uses up no slot.
    if (w <= 0 || h <= 0 || (w & 1) || (h & 1) || size > kOutSlot || !out) return false;
    const uint32_t slot = d.next_out;
    // Slots are used in rotation without asking the display whether it has finished: a picture
    // stays intact while the next kDecoderOutSlots - 1 are written.
    d.next_out = (d.next_out + 1) % kDecoderOutSlots;
    uint8_t *dst = out->ptr + size_t(slot) * kOutSlot;
    uint8_t *o = dst;
    // The decoder's lines lie a stride apart, which can exceed the width; copying line by line
    // closes the gaps, as the plane addresses below assume packed lines.
    for (int y = 0; y < h; ++y, o += w) memcpy(o, planes[0] + size_t(y) * ys, size_t(w));
    for (int c = 1; c < 3; ++c)
        for (int y = 0; y < h / 2; ++y, o += w / 2) memcpy(o, planes[c] + size_t(y) * cs, size_t(w / 2));
    d.last.assign(dst, dst + size);
    d.last_w = w;
    d.last_h = h;
    memset(desc, 0, sizeof *desc);
    desc->ch = 0;
    desc->used = 1;
    desc->idx = slot;
    desc->y = out->phys + slot * kOutSlot;
    // For 800 x 480 cb is 384000 bytes after y and cr another 96000 after cb, matching the order
    // of the copies above.
    desc->cb = desc->y + uint32_t(w * h);
    desc->cr = desc->cb + uint32_t(w * h / 4);
    desc->width = uint32_t(w);
    desc->height = uint32_t(h);
    board_time(&desc->ts_sec, &desc->ts_usec);
    return true;
}

// V_DECODER_STREAM_PUSH: true when a picture came out (in desc).
long push(Decoder &d, const dec_push &p, mux_queue_unit *desc, bool *picture) {
    *picture = false;
    // Held through the decoding, so a stop, reset or unload waits until the current unit is
    // finished and cannot take the decoder away.
    std::lock_guard<std::mutex> g(d.m);
    if (!d.started || !d.dec) {
        ++d.stats.dropped;
        return -EINVAL;
    }
    const Region *in = in_region();
    // The sum is taken in 64 bits: offset 0xfffffff0 with size 0x20 would wrap to 0x10 in 32 bits
    // and pass. Any range inside the area is accepted, not just the start of a place.
    if (p.size == 0 || uint64_t(p.offset) + p.size > VDEC_INPUT_AREA || !in) {
        ++d.stats.errors;
        printk(KERN_WARNING "vpu_dec: a unit of %u bytes at %u does not lie in the input area\n", p.size, p.offset);
        return -EINVAL;
    }
    const uint8_t *unit = in->ptr + p.offset;
    if (d.debug) printk("vpu_dec: push %u bytes at %u\n", p.size, p.offset);
    // After a reset the decoder takes nothing until a key picture.
    if (d.need_key && !has_key_picture(unit, p.size)) {
        ++d.stats.dropped;
        return 0;
    }
    // Cleared before the decoding, so the wait ends even if this unit fails; a start or
    // V_DECODER_REQUEST44 sets it again.
    d.need_key = false;
    ++d.stats.pushed;
    uint8_t *planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    memset(&info, 0, sizeof info);
    __atomic_store_n(&decoder_done, 0, __ATOMIC_SEQ_CST);
    // The planes returned point into the decoder's own memory and hold until its next call, which
    // is why hand_out copies them before the mutex is released.
    DECODING_STATE rc = d.dec->DecodeFrameNoDelay(unit, int(p.size), planes, &info);
    // Set back before rc is looked at, so the VPU is released on the failure paths too.
    __atomic_store_n(&decoder_done, 1, __ATOMIC_SEQ_CST);
    if (rc != dsErrorFree) {
        ++d.stats.errors;
        if (d.debug) printk("vpu_dec: decoding failed (%#x)\n", unsigned(rc));
        return -EIO;
    }
    // No picture is ready, for instance after a unit with parameter sets alone; that is no error.
    if (info.iBufferStatus != 1) return 0;
    if (!hand_out(d, planes, info, desc)) {
        ++d.stats.errors;
        return -EIO;
    }
    ++d.stats.decoded;
    *picture = true;
    return 0;
}

long vdec_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
    Decoder &d = st();
    void *user = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case DEC_SET_CHANNEL_PARAM: {
        dec_channel_param c;
        if (copy_from_user(&c, user, sizeof c)) return -EFAULT;
        if (take_fault(g_param_faults)) {
            printk(KERN_WARNING "vpu_dec: channel set-up refused (fault)\n");
            return -EIO;
        }
        if (c.codec != VDEC_CODEC_H264 || c.channel != 0) return -EINVAL;
        std::lock_guard<std::mutex> g(d.m);
        // Repeating the set-up keeps the open decoder and its state; a fresh one takes
        // V_DECODER_REQUEST44.
        if (!d.dec && !codec_open(d)) return -ENOMEM;
        d.configured = true;
        ++d.stats.param;
        printk("vpu_dec: channel %u set up for H.264\n", c.channel);
        return 0;
    }
    case V_DECODER_BUFFER_QUARY: {
        if (take_fault(g_query_faults)) return -EIO;
        uint32_t offset;
        {
            std::lock_guard<std::mutex> g(d.m);
            if (!d.configured) return -EINVAL;
            // Places go round by count alone: offsets 0, VDEC_INPUT_PLACE, twice that, and 0 again
            // after kPlaces queries. A place is not reserved, so its unit must be pushed before
            // the round comes back to it.
            offset = d.next_place * VDEC_INPUT_PLACE;
            d.next_place = (d.next_place + 1) % kPlaces;
        }
        return copy_to_user(user, &offset, sizeof offset) ? -EFAULT : 0;
    }
    case V_DECODER_STREAM_PUSH: {
        dec_push p;
        if (copy_from_user(&p, user, sizeof p)) return -EFAULT;
        mux_queue_unit desc;
        bool picture = false;
        long rc = push(d, p, &desc, &picture);
        // Outside the lock: the display's hook may hold the pusher up to a second.
        tcc_live_push_fn hook = __atomic_load_n(&fcn_tcc_dec_push, __ATOMIC_ACQUIRE);
        // desc is filled in only when picture is true. Without a hook the picture still counts as
        // decoded and can be fetched with decoder last.
        if (picture && hook) hook(&desc);
        return rc;
    }
    case VDEC_START: {
        vdec_start s;
        if (copy_from_user(&s, user, sizeof s)) return -EFAULT;
        std::lock_guard<std::mutex> g(d.m);
        if (!d.configured) return -EINVAL;
        d.started = true;
        d.need_key = true;
        ++d.stats.starts;
        printk("vpu_dec: start %ux%u -> %ux%u at %u fps\n", s.pic_width, s.pic_height, s.out_width, s.out_height,
               s.frame_rate);
        return 0;
    }
    case V_DECODER_STOP: {
        std::lock_guard<std::mutex> g(d.m);
        d.started = false;
        ++d.stats.stops;
        printk("vpu_dec: stop\n");
        return 0;
    }
    case V_DECODER_REQUEST44: {
        std::lock_guard<std::mutex> g(d.m);
        ++d.stats.req44;
        if (d.configured && !codec_open(d)) return -ENOMEM;
        d.need_key = true;
        return 0;
    }
    case V_DECODER_DEBUG_MSG: {
        uint32_t v;
        if (copy_from_user(&v, user, sizeof v)) return -EFAULT;
        std::lock_guard<std::mutex> g(d.m);
        d.debug = v == 1;
        printk("vpu_dec: debug messages %s\n", d.debug ? "on" : "off");
        return 0;
    }
    default:
        printk(KERN_WARNING "vpu_dec: unknown request %u\n", cmd);
        return -ENOTTY;
    }
}

int vdec_mmap(struct file *, struct vm_area_struct *vma) {
    const Region *in = in_region();
    unsigned long size = vma->vm_end - vma->vm_start;
    if (!in || vma->vm_pgoff != 0) return -EINVAL;
    if (size > VDEC_INPUT_AREA) size = VDEC_INPUT_AREA;
    if (remap_pfn_range(vma, vma->vm_start, in->phys >> PAGE_SHIFT, size, vma->vm_page_prot) < 0) return -EAGAIN;
    std::lock_guard<std::mutex> g(st().m);
    ++st().stats.maps;
    return 0;
}

int vdec_open(struct inode *, struct file *) {
    std::lock_guard<std::mutex> g(st().m);
    ++st().stats.opens;
    return 0;
}

// The state belongs to the board and not to a handle, so closing one neither stops the decoder nor
// drops its set-up.
int vdec_release(struct inode *, struct file *) { return 0; }

const file_operations kFops = [] {
    file_operations f{};
    f.unlocked_ioctl = vdec_ioctl;
    f.mmap = vdec_mmap;
    f.open = vdec_open;
    f.release = vdec_release;
    return f;
}();
miscdevice g_dev = {MISC_DYNAMIC_MINOR, "vpu_dec", &kFops};

std::string stats_line() {
    Decoder &d = st();
    std::lock_guard<std::mutex> g(d.m);
    const Stats &s = d.stats;
    char line[256];
    snprintf(line, sizeof line,
             "opens %ld param %ld maps %ld starts %ld stops %ld req44 %ld pushed %ld decoded %ld errors %ld dropped "
             "%ld last %dx%d\n",
             s.opens, s.param, s.maps, s.starts, s.stops, s.req44, s.pushed, s.decoded, s.errors, s.dropped, d.last_w,
             d.last_h);
    return line;
}

class DecoderService : public Service {
public:
    const char *name() const override { return "decoder"; }
    bool ctl(const std::vector<std::string> &a, CtlResult *r) override {
        if (a.size() >= 2 && a[0] == "fault" && (a[1] == "dec-param" || a[1] == "dec-query")) {
            char *end = nullptr;
            long n = a.size() == 3 ? strtol(a[2].c_str(), &end, 10) : -1;
            if (a.size() != 3 || *end || n < 0) return ctl_usage(r, "fault " + a[1] + " N");
            (a[1] == "dec-param" ? g_param_faults : g_query_faults) = int(n);
            return true;
        }
        if (a.empty() || a[0] != "decoder") return false;
        if (a.size() == 2 && a[1] == "stats") {
            r->out = stats_line();
            return true;
        }
        if (a.size() == 3 && a[1] == "last" && !r->fds.empty()) {
            std::vector<uint8_t> pic;
            int w, h;
            {
                // Copied out under the mutex and written after it, so a slow reader of the file
                // does not stall pushes.
                std::lock_guard<std::mutex> g(st().m);
                pic = st().last;
                w = st().last_w;
                h = st().last_h;
            }
            if (pic.empty()) {
                r->rc = 1;
                r->out = "no picture decoded yet\n";
                return true;
            }
            for (size_t done = 0; done < pic.size();) {
                ssize_t n = write(r->fds[0], pic.data() + done, pic.size() - done);
                if (n <= 0) {
                    r->rc = 1;
                    r->out = std::string("decoder last: ") + strerror(errno) + "\n";
                    return true;
                }
                done += size_t(n);
            }
            r->out = std::to_string(w) + "x" + std::to_string(h) + "\n";
            return true;
        }
        return ctl_usage(r, "decoder stats | decoder last FILE.yuv");
    }
    std::string help() const override {
        return "decoder stats                   the video decoder's requests, pictures and last size\n"
               "decoder last FILE.yuv           the last decoded picture, planar 4:2:0\n"
               "fault dec-param N               the next N decoder channel set-ups fail\n"
               "fault dec-query N               the next N decoder place queries fail\n";
    }
};

}  // namespace

std::string decoder_stats() { return stats_line(); }

void decoder_init() {
    vk::register_builtin_module({"vpu_decoder", 20480,
                                 [](const std::vector<std::string> &) {
                                     // Registering can write the number it was given into minor,
                                     // as Linux does; a reload has to ask for a free one again.
                                     g_dev.minor = MISC_DYNAMIC_MINOR;
                                     return misc_register(&g_dev);
                                 },
                                 [] {
                                     misc_deregister(&g_dev);
                                     // Taken after the device is gone, and it waits for a push in
                                     // progress. The counters, the last picture and the place
                                     // rotation survive a reload.
                                     std::lock_guard<std::mutex> g(st().m);
                                     codec_close(st());
                                     st().configured = st().started = false;
                                 }});
    add_service(std::make_unique<DecoderService>());
}

}  // namespace board
