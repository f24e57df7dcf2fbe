// The VPU encoder kit on openh264: real H.264 baseline, the quantiser of
// every picture chosen by the caller, forced key pictures, the parameter
// sets apart from the pictures (the caller puts them in front of key
// pictures), a bitstream limit, and a motion-vector report computed from the
// pictures themselves.
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "board/vpu_enc_kit.h"
#include "board_services.h"
#include "internal.h"

namespace board {
// Counts that op_encode uses up through take_fault: set to 2, the next two encodes that reach the
// check take the fault and the count stays at 0 after that. g_encode_faults is tried before the
// encoder is touched, g_fat_pictures after a picture has encoded.
std::atomic<int> g_encode_faults{0};
std::atomic<int> g_fat_pictures{0};
}

namespace {

// One open encoder. op_init builds it, the table g_inst owns it while its handle is open, and
// op_close destroys it.
struct Instance {
    ISVCEncoder *enc = nullptr;
    SEncParamExt param{};
    vpu_enc_init_t init{};
    // The quantiser the encoder was last given. set_qp skips the encoder when this matches, so it
    // must not run ahead of the encoder's own setting.
    int qp = -1;
    int key_interval = 0;
    // Pictures since the last key picture, that one included: 1 right after it. With key_interval
    // 30, the key picture and 29 others bring it to 30, and the next picture is a key again.
    int since_key = 0;
    // Starts true, so the first picture is a key. It is cleared only when a key picture has been
    // delivered.
    bool need_key = true;
    std::vector<uint8_t> prev_y;  // for the motion-vector report
};

constexpr int kMaxInstances = 8;
// Guards the table g_inst, not the instances in it. Calls on one handle must not overlap each
// other or its close.
std::mutex g_m;
Instance *g_inst[kMaxInstances];

// Handles are 1 to 8 for slots 0 to 7, which leaves 0 to mean no instance. Null and out-of-range
// handles give null. The caller holds g_m.
Instance *instance(int *handle) {
    if (!handle || *handle <= 0 || *handle > kMaxInstances) return nullptr;
    return g_inst[*handle - 1];
}

// Reads up to nal[4], so the unit must have at least 5 bytes. Example: 00 00 00 01 67 has nal[2] =
// 0, so the header is at index 4, and 0x67 & 0x1f = 7, an SPS.
int nal_type(const uint8_t *nal) {
    int sc = (nal[2] == 1) ? 3 : 4;  // 00 00 01 or 00 00 00 01
    return nal[sc] & 0x1f;
}

// Picks the NALs of `info` for which keep(type) holds, in order.
template <typename Keep>
std::vector<uint8_t> collect(const SFrameBSInfo &info, Keep keep) {
    std::vector<uint8_t> out;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo &layer = info.sLayerInfo[l];
        const uint8_t *p = layer.pBsBuf;
        for (int n = 0; n < layer.iNalCount; ++n) {
            int len = layer.pNalLengthInByte[n];
            // The length check comes first because nal_type reads five bytes. The units of a layer
            // lie back to back, so p moves on past skipped ones too.
            if (len > 4 && keep(nal_type(p))) out.insert(out.end(), p, p + len);
            p += len;
        }
    }
    return out;
}

// Out-of-range quantisers are clamped, so 60 becomes 51. in->qp changes only once the encoder has
// accepted the value; after a failure the next call tries again.
int set_qp(Instance *in, int qp) {
    qp = std::clamp(qp, 0, 51);
    if (qp == in->qp) return 0;
    in->param.sSpatialLayers[0].iDLayerQp = qp;
    if (in->enc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &in->param) != cmResultSuccess) return -1;
    in->qp = qp;
    return 0;
}

int op_init(int *handle, vpu_enc_init_t *init, vpu_enc_initial_info_t *info) {
    if (!board::vpu_manager_loaded()) return RETCODE_CODEC_EXIT;  // no VPU manager: no instance
    // The width must be a multiple of 16 and the height of 8: 1920 x 1080 passes, since 1080 = 135
    // x 8.
    if (!init || init->format != 0 || init->width <= 0 || init->height <= 0 || (init->width & 15) ||
        (init->height & 7))
        return RETCODE_INVALID_PARAM;
    auto *in = new Instance;
    in->init = *init;
    if (WelsCreateSVCEncoder(&in->enc) != 0 || !in->enc) {
        delete in;
        return RETCODE_FAILURE;
    }
    SEncParamExt &p = in->param;
    in->enc->GetDefaultParams(&p);
    // A rate of zero or less means 30, and higher rates are capped: 0 and 60 both give 30, 15
    // stays 15.
    int fps = init->frame_rate > 0 ? std::min(init->frame_rate, 30) : 30;
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = init->width;
    p.iPicHeight = init->height;
    p.fMaxFrameRate = static_cast<float>(fps);
    p.iRCMode = RC_OFF_MODE;  // the caller's rate control sets every quantiser
    p.iTargetBitrate = 4096 * 1024;
    p.bEnableFrameSkip = false;
    p.uiIntraPeriod = 0;  // key pictures are counted here (below)
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.iMultipleThreadIdc = 1;
    p.iNumRefFrame = 1;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    // Adaptive quantisation would vary the quantiser inside a picture, and scene change detection
    // could add key pictures outside the count kept in op_encode.
    p.bEnableAdaptiveQuant = false;
    p.bEnableSceneChangeDetect = false;
    p.bEnableLongTermReference = false;
    // Constant ids keep the parameter sets fetched through op_header valid for later key pictures;
    // changing ids would leave those pictures pointing at sets the caller does not have.
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bPrefixNalAddingCtrl = false;
    p.bEnableSSEI = false;
    // CAVLC, as the baseline profile has no CABAC.
    p.iEntropyCodingModeFlag = 0;
    p.iComplexityMode = LOW_COMPLEXITY;
    p.iLoopFilterDisableIdc = init->deblk_disable ? 1 : 0;
    SSpatialLayerConfig &s = p.sSpatialLayers[0];
    s.iVideoWidth = init->width;
    s.iVideoHeight = init->height;
    s.fFrameRate = static_cast<float>(fps);
    s.iSpatialBitrate = p.iTargetBitrate;
    s.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    s.uiProfileIdc = PRO_BASELINE;
    // Must equal the value stored in in->qp below. Otherwise set_qp would take a request for that
    // stored value as already done and skip it.
    s.iDLayerQp = 24;
    s.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (in->enc->InitializeExt(&p) != cmResultSuccess) {
        WelsDestroySVCEncoder(in->enc);
        delete in;
        return RETCODE_FAILURE;
    }
    int fmt = videoFormatI420;
    in->enc->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);
    int trace = WELS_LOG_QUIET;
    in->enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    in->qp = 24;
    in->key_interval = init->key_interval;
    std::lock_guard<std::mutex> g(g_m);
    for (int i = 0; i < kMaxInstances; ++i)
        if (!g_inst[i]) {
            // The first free slot takes the instance, and the table owns it from here. The
            // caller's handle is the index plus one.
            g_inst[i] = in;
            *handle = i + 1;
            if (info) {
                info->min_frame_buffer_count = 2;
                // Size of one 4:2:0 picture: 1920 x 1080 x 3 / 2 = 3110400 bytes.
                info->frame_buffer_size = static_cast<unsigned>(init->width * init->height * 3 / 2);
            }
            return RETCODE_SUCCESS;
        }
    // All slots are taken: the encoder, already initialised, is undone here, and the handle keeps
    // the 0 that TCC_VPU_ENC wrote.
    in->enc->Uninitialize();
    WelsDestroySVCEncoder(in->enc);
    delete in;
    return RETCODE_FAILURE;
}

// ---- a compact SPS: the same fields without the VUI ----------------------------
struct BitReader {
    // A reference, so the bytes must outlive the reader.
    const std::vector<uint8_t> &b;
    size_t pos = 0;  // in bits
    // Stays set after a read past the end or an oversized code. Reads then go on returning values,
    // so a parser can check it once when it is done.
    bool bad = false;
    int bit() {
        if (pos >= b.size() * 8) {
            bad = true;
            return 0;
        }
        int v = (b[pos / 8] >> (7 - pos % 8)) & 1;
        ++pos;
        return v;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        while (n--) v = (v << 1) | uint32_t(bit());
        return v;
    }
    // Unsigned Exp-Golomb: count the zeros before the first 1, then read that many bits. Example:
    // 00101 has two zeros, then 01, giving (4 - 1) + 1 = 4. The loop must test bad, because bit()
    // returns 0 for ever past the end. More than 31 zeros is refused, as the shift would not fit
    // 32 bits.
    uint32_t ue() {
        int zeros = 0;
        while (!bad && bit() == 0) ++zeros;
        return zeros > 31 ? (bad = true, 0) : (1u << zeros) - 1 + bits(zeros);
    }
};

// The SPS NAL (start code included) rewritten with vui_parameters_present_flag
// 0; unchanged when it holds what this rewrite does not read (a scaling matrix).
std::vector<uint8_t> sps_without_vui(const std::vector<uint8_t> &nal) {
    const size_t sc = nal.size() > 3 && nal[2] == 1 ? 3 : 4;
    if (nal.size() <= sc + 1) return nal;
    std::vector<uint8_t> rbsp;  // after the NAL header, emulation prevention removed
    for (size_t i = sc + 1; i < nal.size(); ++i) {
        // Drops the 3 of a 00 00 03 sequence, which the byte stream inserts so that the payload
        // cannot look like a start code. Field positions are only right without it.
        if (i >= sc + 3 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0 && rbsp.size() >= 2 &&
            rbsp[rbsp.size() - 1] == 0 && rbsp[rbsp.size() - 2] == 0)
            continue;
        rbsp.push_back(nal[i]);
    }
    BitReader r{rbsp};
    const uint32_t profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    static const uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    // These profiles carry extra fields here: chroma format (with one more bit when it is 3), two
    // bit depths, a bypass flag and the scaling matrix flag. Misreading them would shift the
    // fields that follow.
    if (std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh)) {
        if (r.ue() == 3) r.bit();
        r.ue();
        r.ue();
        r.bit();
        if (r.bit()) return nal;  // scaling matrices: left as they are
    }
    r.ue();  // log2_max_frame_num_minus4
    uint32_t poc = r.ue();
    // The order count type decides what follows: one field for 0, a flag, two offsets and a
    // counted list for 1, nothing for 2.
    if (poc == 0) {
        r.ue();
    } else if (poc == 1) {
        r.bit();
        r.ue();
        r.ue();
        // Stops at bad as well, so a huge count in a damaged SPS cannot keep the loop running.
        for (uint32_t n = r.ue(); n-- && !r.bad;) r.ue();
    }
    r.ue();      // max_num_ref_frames
    r.bit();     // gaps_in_frame_num_value_allowed_flag
    r.ue();      // pic_width_in_mbs_minus1
    r.ue();      // pic_height_in_map_units_minus1
    if (!r.bit()) r.bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
    r.bit();     // direct_8x8_inference_flag
    if (r.bit())
        for (int i = 0; i < 4; ++i) r.ue();  // the cropping offsets
    // One check covers the reads above; a truncated SPS goes back unchanged.
    if (r.bad) return nal;
    const size_t keep = r.pos;  // the VUI flag follows
    std::vector<uint8_t> out_rbsp;
    size_t nbits = 0;
    // Appends one bit, highest first. A new byte starts as zero, so the padding after the stop bit
    // needs no code.
    auto put = [&](int v) {
        if (nbits % 8 == 0) out_rbsp.push_back(0);
        if (v) out_rbsp.back() |= uint8_t(0x80 >> (nbits % 8));
        ++nbits;
    };
    for (size_t i = 0; i < keep; ++i) put((rbsp[i / 8] >> (7 - i % 8)) & 1);
    put(0);  // vui_parameters_present_flag
    put(1);  // rbsp_stop_one_bit, then zeros to the byte
    std::vector<uint8_t> out(nal.begin(), nal.begin() + long(sc + 1));
    int zeros = 0;
    for (uint8_t b : out_rbsp) {
        // Puts the emulation prevention back, since the rewritten bits may hold new runs of zeros:
        // 00 00 01 becomes 00 00 03 01. The run restarts after the inserted 3.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Hands out one parameter set per call, so a caller needing both asks twice. On failure neither
// the buffer nor out_size is written.
int op_header(Instance *in, vpu_enc_header_t *h) {
    if (!h || (h->type != ENC_HEADER_SPS && h->type != ENC_HEADER_PPS) || !h->buf_virt) return RETCODE_INVALID_PARAM;
    SFrameBSInfo info;
    memset(&info, 0, sizeof info);
    if (in->enc->EncodeParameterSets(&info) != cmResultSuccess) return RETCODE_FAILURE;
    // NAL types: 7 is an SPS, 8 a PPS.
    int want = h->type == ENC_HEADER_SPS ? 7 : 8;
    std::vector<uint8_t> nal = collect(info, [want](int t) { return t == want; });
    if (want == 7 && (in->init.option_flags & VPU_ENC_OPT_COMPACT_SPS)) nal = sps_without_vui(nal);
    if (nal.empty() || nal.size() > h->buf_size) return RETCODE_FAILURE;
    memcpy(h->buf_virt, nal.data(), nal.size());
    h->out_size = static_cast<unsigned>(nal.size());
    return RETCODE_SUCCESS;
}

// One 4-byte entry per macroblock in raster order: bit 0 still, bits 1-15
// the horizontal and the upper half the vertical component (pixels), from a
// coarse block match against the previous picture.
unsigned motion_report(Instance *in, const uint8_t *y, uint8_t *out) {
    // At 1280 x 720 this is 80 x 45 macroblocks, so the report takes 3600 x 4 = 14400 bytes, for
    // which `out` must have room.
    const int w = in->init.width, h = in->init.height, mbw = w / 16, mbh = h / 16;
    // prev_y is empty until the first report, which has nothing to compare with and marks every
    // block still. It is refreshed only in this function, so later reports compare with the last
    // picture reported on.
    if (in->prev_y.size() != size_t(w) * size_t(h)) {
        in->prev_y.assign(y, y + size_t(w) * size_t(h));
        for (int i = 0; i < mbw * mbh; ++i) memcpy(out + 4 * i, "\x01\x00\x00\x00", 4);
        return unsigned(mbw * mbh * 4);
    }
    const uint8_t *prev = in->prev_y.data();
    for (int my = 0; my < mbh; ++my)
        for (int mx = 0; mx < mbw; ++mx) {
            int best = INT32_MAX, bx = 0, by = 0;
            // Tries 25 offsets, -8 to 8 in steps of 4 both ways, so vectors are multiples of 4
            // pixels. Offsets that leave the picture are skipped; the zero offset always fits.
            for (int dy = -8; dy <= 8; dy += 4)
                for (int dx = -8; dx <= 8; dx += 4) {
                    int sx = mx * 16 + dx, sy = my * 16 + dy;
                    if (sx < 0 || sy < 0 || sx + 16 > w || sy + 16 > h) continue;
                    int sad = 0;
                    // Samples every fourth pixel both ways: 16 of the block's 256.
                    for (int r = 0; r < 16; r += 4)
                        for (int c = 0; c < 16; c += 4)
                            sad += abs(int(y[(my * 16 + r) * w + mx * 16 + c]) - int(prev[(sy + r) * w + sx + c]));
                    // On a tie the zero offset wins, so a flat area counts as still instead of
                    // taking the first offset tried.
                    if (sad < best || (sad == best && dx == 0 && dy == 0)) {
                        best = sad;
                        bx = dx;
                        by = dy;
                    }
                }
            // mv points from the picture to its match in the previous one
            uint16_t hword = uint16_t((uint16_t(-bx) << 1) | ((bx == 0 && by == 0) ? 1 : 0));
            // Example: the best match at bx = -8, by = 4 gives a first half of 8 << 1 = 0x0010 and
            // a second half of -4 = 0xFFFC.
            int16_t vword = int16_t(-by);
            uint8_t *e = out + 4 * (my * mbw + mx);
            memcpy(e, &hword, 2);
            memcpy(e + 2, &vword, 2);
        }
    in->prev_y.assign(y, y + size_t(w) * size_t(h));
    return unsigned(mbw * mbh * 4);
}

// Pads a picture to `total` bytes with a filler-data unit (NAL type 12:
// 0xFF bytes, then the stop bit), which decoders skip.
void add_filler(std::vector<uint8_t> *pict, uint32_t total) {
    static const uint8_t kHead[] = {0, 0, 0, 1, 0x0C};
    // Needs room for the 5-byte head, at least one 0xFF and the stop byte. Without this return,
    // the resize below could cut into the picture. Example: 1000 bytes padded to 262144 get 5 +
    // 261138 + 1 bytes.
    if (pict->size() + sizeof kHead + 1 >= total) return;
    pict->insert(pict->end(), kHead, kHead + sizeof kHead);
    pict->resize(total - 1, 0xFF);
    pict->push_back(0x80);
}

int op_encode(Instance *in, vpu_enc_input_t *ip, vpu_enc_output_t *op) {
    if (!ip || !op) return RETCODE_INVALID_PARAM;
    // Cleared first, so a failed encode reports a bitstream and vector size of 0.
    memset(op, 0, sizeof *op);
    op->bitstream_phys = ip->bitstream_phys;
    op->pic_type = ENC_PIC_P;
    const uint32_t w = uint32_t(in->init.width), h = uint32_t(in->init.height);
    uint8_t *y = board::phys_ptr(ip->y_phys, w * h);
    uint8_t *cb = board::phys_ptr(ip->cb_phys, w * h / 4);
    uint8_t *cr = board::phys_ptr(ip->cr_phys, w * h / 4);
    uint8_t *bs = board::phys_ptr(ip->bitstream_phys, ip->bitstream_size);
    int rc = RETCODE_SUCCESS;
    // A null from phys_ptr for any plane or for the bitstream fails the request before the encoder
    // or the fault counts are touched.
    if (!y || !cb || !cr || !bs) {
        rc = RETCODE_INVALID_PARAM;
    } else if (board::take_fault(board::g_encode_faults)) {
        rc = RETCODE_FAILURE;
    } else {
        // Applied before the key decision, so a new interval already counts for this picture.
        if (ip->change_flags & ENC_CHANGE_GOP) in->key_interval = ip->key_interval;
        if (set_qp(in, ip->quant) != 0) rc = RETCODE_FAILURE;
        // Asked for by the caller, still owed from the start or a dropped picture, or due by the
        // interval; an interval of 0 means no periodic keys.
        bool key = ip->force_key || in->need_key || (in->key_interval > 0 && in->since_key >= in->key_interval);
        if (rc == RETCODE_SUCCESS && key) in->enc->ForceIntraFrame(true);
        SSourcePicture pic;
        memset(&pic, 0, sizeof pic);
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = int(w);
        pic.iPicHeight = int(h);
        pic.iStride[0] = int(w);
        pic.iStride[1] = pic.iStride[2] = int(w / 2);
        pic.pData[0] = y;
        pic.pData[1] = cb;
        pic.pData[2] = cr;
        SFrameBSInfo info;
        memset(&info, 0, sizeof info);
        if (rc == RETCODE_SUCCESS && in->enc->EncodeFrame(&pic, &info) != cmResultSuccess) rc = RETCODE_FAILURE;
        if (rc == RETCODE_SUCCESS) {
            // Parameter sets and SEI stay out of the picture: the caller has them.
            std::vector<uint8_t> pict = collect(info, [](int t) { return t == 1 || t == 5; });
            bool idr = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
            // The target is capped at the buffer size, so the filler itself cannot cause the
            // overflow tested next.
            if (board::take_fault(board::g_fat_pictures)) add_filler(&pict, std::min(board::kFatPictureBytes, ip->bitstream_size));
            if (pict.size() > ip->bitstream_size) {
                rc = RETCODE_INSUFFICIENT_BITSTREAM_BUF;
                in->need_key = true;  // the encoder's reference now holds a picture nobody has
            } else {
                memcpy(bs, pict.data(), pict.size());
                op->bitstream_size = unsigned(pict.size());
                op->pic_type = idr ? ENC_PIC_I : ENC_PIC_P;
                op->quant = in->qp;
                // Goes by what the encoder produced, not by what was asked. If a forced key does
                // not come out as one, need_key stays set and the next picture tries again.
                if (idr) {
                    in->since_key = 1;
                    in->need_key = false;
                } else {
                    in->since_key++;
                }
                if (ip->report_mv && ip->mv_buf_virt) op->mv_size = motion_report(in, y, static_cast<uint8_t *>(ip->mv_buf_virt));
            }
        }
    }
    // The end of the encode raises the VPU's interrupt; the caller waits for it.
    board::vpu_raise_encoder_interrupt();
    // Failed encodes get here too, so a caller waiting for the interrupt is also woken after an
    // error.
    if (in->init.interrupt_wait) in->init.interrupt_wait();
    return rc;
}

int op_close(int *handle) {
    Instance *in;
    {
        // The slot is emptied under the lock before the encoder is destroyed, so no later lookup
        // can find an instance being torn down.
        std::lock_guard<std::mutex> g(g_m);
        in = instance(handle);
        if (!in) return RETCODE_INVALID_HANDLE;
        g_inst[*handle - 1] = nullptr;
    }
    in->enc->Uninitialize();
    WelsDestroySVCEncoder(in->enc);
    delete in;
    *handle = 0;
    // A successful close returns this code, not RETCODE_SUCCESS.
    return RETCODE_CODEC_EXIT;
}

}  // namespace

// The single entry point; op decides what param1 and param2 point to. Init and close are handled
// first because they change the table themselves, and g_m is not recursive: they must run without
// it held. The order is init, the parameter sets and pictures, then close.
extern "C" int TCC_VPU_ENC(int op, int *handle, void *param1, void *param2) {
    switch (op) {
    case VPU_ENC_INIT:
        if (!handle) return RETCODE_INVALID_PARAM;
        *handle = 0;
        return op_init(handle, static_cast<vpu_enc_init_t *>(param1), static_cast<vpu_enc_initial_info_t *>(param2));
    case VPU_ENC_CLOSE:
        return op_close(handle);
    default:
        break;
    }
    Instance *in;
    {
        // Held for the lookup only, so a long encode does not block other instances.
        std::lock_guard<std::mutex> g(g_m);
        in = instance(handle);
    }
    if (!in) return RETCODE_INVALID_HANDLE;
    switch (op) {
    case VPU_ENC_REG_FRAME_BUFFER: {
        auto *fb = static_cast<vpu_enc_frame_buffer_t *>(param1);
        // The buffer is checked for an address but not kept.
        if (!fb || !fb->virt) return RETCODE_INVALID_PARAM;
        return RETCODE_SUCCESS;  // openh264 keeps its references itself
    }
    case VPU_ENC_PUT_HEADER:
        return op_header(in, static_cast<vpu_enc_header_t *>(param1));
    case VPU_ENC_ENCODE:
        return op_encode(in, static_cast<vpu_enc_input_t *>(param1), static_cast<vpu_enc_output_t *>(param2));
    default:
        return RETCODE_INVALID_PARAM;
    }
}
