// The display's composition against libswscale, in one run: each iteration
// scales the front camera's 1280 x 720 picture onto the whole 800 x 480
// output and the rear camera's into the PIP window (480, 240) 319 x 239,
// planar 4:2:0, first with the board's scaler (what kc_mux_drv's
// composition asks of it), then with libswscale (bilinear, its contexts made
// once, the destination planes offset to the window). The ratio counter is
// the scaler's time over libswscale's, measured in the same iterations;
// output sizes of the copies for the recorder are measured the same way.
//
//   build/bench/display_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "picture.h"

namespace {

using Clock = std::chrono::steady_clock;
using board::pic::Planar;
using board::pic::Window;

struct Picture {
    std::vector<uint8_t> mem;
    Planar p;
    Picture(int w, int h) : mem(board::pic::planar_size(w, h)) { p = board::pic::planar_at(mem.data(), w, h); }
};

// A camera-like picture: smooth shapes and fine texture.
Picture camera(int seed) {
    Picture c(1280, 720);
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x)
            c.p.y[y * 1280 + x] = uint8_t(128 + 60 * std::sin((x + seed) / 23.0) * std::cos(y / 17.0) + (x * 7 + y * 13) % 23);
    for (size_t i = 0; i < size_t(640 * 360); ++i) c.p.cb[i] = uint8_t(100 + i % 50), c.p.cr[i] = uint8_t(140 - i % 40);
    return c;
}

struct Sws {
    SwsContext *ctx;
    Sws(int sw, int sh, int dw, int dh)
        : ctx(sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, dw, dh, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                             nullptr)) {}
    ~Sws() { sws_freeContext(ctx); }
    // the whole source into window `w` of `dst`
    void scale(const Planar &src, const Planar &dst, const Window &w) const {
        const uint8_t *in[3] = {src.y, src.cb, src.cr};
        int in_stride[3] = {src.w, src.w / 2, src.w / 2};
        uint8_t *out[3] = {dst.y + w.y * dst.w + w.x, dst.cb + w.y / 2 * (dst.w / 2) + w.x / 2,
                           dst.cr + w.y / 2 * (dst.w / 2) + w.x / 2};
        int out_stride[3] = {dst.w, dst.w / 2, dst.w / 2};
        sws_scale(ctx, in, in_stride, 0, src.h, out, out_stride);
    }
};

// Times `ours` and `theirs` in every iteration and reports both and their ratio.
template <typename Ours, typename Theirs>
void race(benchmark::State &state, Ours ours, Theirs theirs) {
    double ours_s = 0, theirs_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ours();
        auto t1 = Clock::now();
        theirs();
        auto t2 = Clock::now();
        ours_s += std::chrono::duration<double>(t1 - t0).count();
        theirs_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = double(state.iterations());
    state.counters["scaler_ms"] = ours_s / n * 1e3;
    state.counters["swscale_ms"] = theirs_s / n * 1e3;
    state.counters["ratio"] = ours_s / theirs_s;  // < 1: the board's scaler is faster
}

void BM_ComposeFrontAndRearInto800x480(benchmark::State &state) {
    const Picture front = camera(0), rear = camera(77);
    Picture out(800, 480), ref(800, 480);
    const Window whole{0, 0, 800, 480}, pip{480, 240, 319, 239};
    Sws full(1280, 720, 800, 480), small(1280, 720, 319, 239);
    race(
        state,
        [&] {
            board::pic::scale420(front.p, {0, 0, 1280, 720}, out.p, whole);
            board::pic::scale420(rear.p, {0, 0, 1280, 720}, out.p, pip);
            benchmark::DoNotOptimize(out.mem.data());
        },
        [&] {
            full.scale(front.p, ref.p, whole);
            small.scale(rear.p, ref.p, pip);
            benchmark::DoNotOptimize(ref.mem.data());
        });
}
BENCHMARK(BM_ComposeFrontAndRearInto800x480)->Unit(benchmark::kMillisecond);

// The copies for the lane finder (400 x 240) and the motion detection (160 x 120).
void BM_CopyForTheRecorder(benchmark::State &state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const Picture front = camera(5);
    Picture out(w, h), ref(w, h);
    Sws sws_ctx(1280, 720, w, h);
    race(
        state,
        [&] {
            board::pic::scale420(front.p, {0, 0, 1280, 720}, out.p, {0, 0, w, h});
            benchmark::DoNotOptimize(out.mem.data());
        },
        [&] {
            sws_ctx.scale(front.p, ref.p, {0, 0, w, h});
            benchmark::DoNotOptimize(ref.mem.data());
        });
}
BENCHMARK(BM_CopyForTheRecorder)->Args({400, 240})->Args({160, 120})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
