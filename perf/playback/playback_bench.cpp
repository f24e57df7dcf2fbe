// Playback's picture path against libavcodec, in one run. A one-minute
// two-camera recording (1280 x 720 at 30 fps, made by the writers' code) is
// played unpaced: each iteration reads every front picture with the video
// reader, hands it to the board's decoder (the decoder module loaded into
// this process, queried, copied and pushed as the recorder does) and scales
// the decoded picture onto the 800 x 480 output in the display's hook; then
// libavcodec's H.264 decoder (one thread) decodes the same access units,
// held in memory, and the same scaler composes its pictures. Counters:
// ours_pps and libavcodec_pps (pictures a second, against the 30 a playback
// needs) and ratio (our time over libavcodec's).
//
//   build/bench/playback_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board/capture.h"
#include "board_services.h"
#include "h264_fixture.h"
#include "linux/vkernel.h"
#include "picture.h"
#include "playback/playback.context.h"
#include "playback/playback.manager.h"
#include "playback/playback.playutil.h"
#include "recording_sim.h"
#include "shared/dec_records.h"
#include "virtual_clock.h"
#include "vkernel_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using board::pic::Planar;

struct Output {
    std::vector<uint8_t> mem = std::vector<uint8_t>(board::pic::planar_size(800, 480));
    Planar p = board::pic::planar_at(mem.data(), 800, 480);
    int pictures = 0;
    void compose(const Planar &src) {
        board::pic::scale420(src, {0, 0, src.w, src.h}, p, {0, 0, 800, 480});
        ++pictures;
    }
};
Output g_ours, g_theirs;

// The display's decoder hook: the picture onto the whole output.
int compose_decoded(mux_queue_unit *d) {
    const uint8_t *y = board::phys_ptr(d->y, uint64_t(d->width) * d->height * 3 / 2);
    if (!y) return 0;
    g_ours.compose(board::pic::planar_at(const_cast<uint8_t *>(y), int(d->width), int(d->height)));
    return 0;
}

// The board with its decoder loaded, opened and mapped, and the recording.
struct Bench {
    fixture::TempDir dir{"pb-bench"};
    std::string file = dir / "minute.avi";
    std::unique_ptr<vk::OpenFile> dec;
    uint8_t *area = nullptr;
    vk::LocalUserAccess local;
    std::vector<std::vector<uint8_t>> units;  // the front pictures as the reader hands them out

    Bench() {
        fixture::SimSpec spec;  // two cameras, 60 s, 1280 x 720 at 30 fps, with sound
        fixture::simulate_recording(file, spec);
        board::init();
        for (const char *m : {"vpu_manager", "vpu_decoder"}) {
            std::string path = dir / (std::string(m) + ".ko");
            std::ofstream(path) << "board module\n";
            std::string why;
            if (vk::module_load(path, {}, &why) != 0) fprintf(stderr, "%s: %s\n", m, why.c_str());
        }
        vk::OpenFile::open("vpu_dec", 2, &dec);
        vm_area_struct vma{};
        vma.vm_end = VDEC_INPUT_AREA;
        dec->mmap(&vma);
        area = board::phys_ptr(uint32_t(vma.vk_pfn << PAGE_SHIFT), VDEC_INPUT_AREA);
        dec_channel_param c{};
        c.codec = VDEC_CODEC_H264;
        c.frame_buffers = c.display_buffers = 5;
        ioctl(DEC_SET_CHANNEL_PARAM, &c);
        vdec_start s{};
        s.pic_width = 1280;
        s.pic_height = 720;
        ioctl(VDEC_START, &s);
        __atomic_store_n(&fcn_tcc_dec_push, &compose_decoded, __ATOMIC_RELEASE);
        read_front([this](const uint8_t *data, int n) { units.emplace_back(data, data + n); });
    }
    ~Bench() {
        __atomic_store_n(&fcn_tcc_dec_push, (tcc_live_push_fn) nullptr, __ATOMIC_RELEASE);
        ioctl(V_DECODER_STOP, nullptr);
        dec.reset();
        std::string why;
        vk::module_unload("vpu_decoder", &why);
        vk::module_unload("vpu_manager", &why);
        board::shutdown();
    }
    long ioctl(unsigned cmd, void *arg) {
        vk::ScopedUser su(&local);
        return dec->ioctl(cmd, reinterpret_cast<unsigned long>(arg));
    }
    // Every front picture of the recording through the video reader.
    template <typename Fn>
    void read_front(Fn fn) {
        play_context ctx;
        g_play = &ctx;
        std::vector<uint8_t> frame(PB_FRAME_ROOM);
        if (pb_open_play_file(file.c_str(), 0) == 0) {
            int ch, key, n;
            while ((n = pb_read_video_frame(frame.data(), 0, &ch, &key)) > 0) fn(frame.data(), n);
        }
        close_playback_files();
        g_play = nullptr;
    }
    void push(const uint8_t *data, int n) {
        uint32_t at = 0;
        if (ioctl(V_DECODER_BUFFER_QUARY, &at) < 0) return;
        memcpy(area + at, data, size_t(n));
        dec_push d{uint32_t(n), 0, at};
        ioctl(V_DECODER_STREAM_PUSH, &d);
    }
};

struct Avcodec {
    AVCodecContext *ctx = nullptr;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    Avcodec() {
        ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        ctx->thread_count = 1;
        avcodec_open2(ctx, ctx->codec, nullptr);
    }
    ~Avcodec() {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
    void take() {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            Planar p{frame->data[0], frame->data[1], frame->data[2], frame->width, frame->height};
            if (frame->linesize[0] == frame->width && frame->linesize[1] == frame->width / 2) g_theirs.compose(p);
            av_frame_unref(frame);
        }
    }
    void decode(const std::vector<uint8_t> &unit) {
        pkt->data = const_cast<uint8_t *>(unit.data());
        pkt->size = int(unit.size());
        if (avcodec_send_packet(ctx, pkt) == 0) take();
    }
    void flush() {
        avcodec_send_packet(ctx, nullptr);
        take();
        avcodec_flush_buffers(ctx);
    }
};

void BM_PlayAMinuteUnpaced(benchmark::State &state) {
    fixture::VirtualClock clock(0, 1000);  // the open's waits pass at once
    Bench b;
    Bench *bench = &b;
    Avcodec av;
    double ours_s = 0, theirs_s = 0;
    int ours_n = 0, theirs_n = 0;
    for (auto _ : state) {
        g_ours.pictures = g_theirs.pictures = 0;
        bench->ioctl(V_DECODER_REQUEST44, nullptr);
        auto t0 = Clock::now();
        bench->read_front([bench](const uint8_t *data, int n) { bench->push(data, n); });
        auto t1 = Clock::now();
        for (const auto &u : bench->units) av.decode(u);
        av.flush();
        auto t2 = Clock::now();
        ours_s += std::chrono::duration<double>(t1 - t0).count();
        theirs_s += std::chrono::duration<double>(t2 - t1).count();
        ours_n += g_ours.pictures;
        theirs_n += g_theirs.pictures;
    }
    state.counters["pictures"] = double(bench->units.size());
    state.counters["ours_pps"] = ours_n / ours_s;
    state.counters["libavcodec_pps"] = theirs_n / theirs_s;
    state.counters["ratio"] = ours_s / theirs_s;  // > 1: our path is slower
    if (ours_n != theirs_n) state.SkipWithError("the two decoders composed different numbers of pictures");
}
BENCHMARK(BM_PlayAMinuteUnpaced)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
