// Stream ring throughput against memcpy of the same records, in one run.
//
// A record is what the encoder thread stores per picture: a 72-byte header
// and the payload (a P picture, a key picture, an audio block). "ring" is
// the whole path: the writer builds the header and payload at the write
// position and pushes (the push rule with its table and index stores), the
// reader takes the record by the table once push_id has passed it and
// copies it out, as the recorder does. "memcpy" copies the same bytes into
// the ring and out again with nothing else. The ratio counter is ring time
// over memcpy time, measured in the same iteration.
//
//   build/bench/ring_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "enc_ring.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Ring {
    std::unique_ptr<kc_queue, decltype(&free)> mem{static_cast<kc_queue *>(calloc(1, sizeof(kc_queue))), &free};
    enc_ring r{};
    Ring() { enc_ring_create(&r, mem.get()); }
};

constexpr int kBatch = 256;

uint32_t padded(uint32_t n) { return n + 8 - n % 8; }

// Records a reader may lag behind the writer: at most half the data area,
// so that none is written over before it is read (a header written over
// would be read with a wrong length).
int max_lag(size_t size) {
    return int(KC_QUEUE_THRESHOLD / 2 / (KC_FSH_SIZE + padded(uint32_t(size))));
}
int batch_of(size_t size) { return std::min(kBatch, max_lag(size)); }

// One batch through the ring: push each record, then read each back.
void ring_batch(Ring &ring, const std::vector<uint8_t> &src, std::vector<uint8_t> &dst, uint32_t *read_idx) {
    const uint32_t n = uint32_t(src.size());
    for (int i = 0, batch = batch_of(n); i < batch; ++i) {
        uint8_t *h = enc_ring_fsh_address(&ring.r);
        memset(h, 0, KC_FSH_SIZE);
        kc_fsh_t *f = reinterpret_cast<kc_fsh_t *>(h);
        f->startcode = KC_FSH_STARTCODE;
        f->v_length = n & 0x7FFFF;
        memcpy(h + KC_FSH_SIZE, src.data(), n);
        enc_ring_push(&ring.r, padded(n), KC_FSH_SIZE);
    }
    kc_queue *q = ring.mem.get();
    while (*read_idx != __atomic_load_n(&q->push_id, __ATOMIC_ACQUIRE)) {
        const kc_queue_unit &u = q->queue_table[*read_idx];
        const uint8_t *h = q->buffer + u.data_offset;
        uint32_t len = reinterpret_cast<const kc_fsh_t *>(h)->v_length;
        memcpy(dst.data(), h + KC_FSH_SIZE, len);
        *read_idx = *read_idx + 1 == KC_QUEUE_ENTRIES ? 0 : *read_idx + 1;
    }
    benchmark::DoNotOptimize(dst.data());
}

// The same bytes, copied in and out at the same places.
void memcpy_batch(Ring &ring, const std::vector<uint8_t> &src, std::vector<uint8_t> &dst, uint32_t *wr) {
    const uint32_t n = uint32_t(src.size());
    uint8_t *base = ring.mem->buffer;
    for (int i = 0, batch = batch_of(n); i < batch; ++i) {
        memcpy(base + *wr + KC_FSH_SIZE, src.data(), n);
        memcpy(dst.data(), base + *wr + KC_FSH_SIZE, n);
        *wr += KC_FSH_SIZE + padded(n);
        if (*wr >= KC_QUEUE_THRESHOLD) *wr = 0;
    }
    benchmark::DoNotOptimize(dst.data());
}

void BM_RingVsMemcpy(benchmark::State &state) {
    const size_t size = size_t(state.range(0));
    std::vector<uint8_t> src(size, 0x5A), dst(size);
    Ring ring, plain;
    uint32_t read_idx = 0, wr = 0;
    double ring_s = 0, copy_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ring_batch(ring, src, dst, &read_idx);
        auto t1 = Clock::now();
        memcpy_batch(plain, src, dst, &wr);
        auto t2 = Clock::now();
        ring_s += std::chrono::duration<double>(t1 - t0).count();
        copy_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double bytes = double(state.iterations()) * batch_of(size) * double(size);
    state.counters["ring_MBps"] = bytes / ring_s / 1e6;
    state.counters["memcpy_MBps"] = bytes / copy_s / 1e6;
    state.counters["ratio"] = ring_s / copy_s;  // > 1: the ring costs this much more
    state.SetBytesProcessed(int64_t(bytes));
}
// audio block, P picture, key picture
BENCHMARK(BM_RingVsMemcpy)->Arg(2048)->Arg(16 * 1024)->Arg(64 * 1024)->Arg(256 * 1024);

// Writer and reader on two threads, the reader following push_id as a
// program on the mapped ring does (polling here, where the program would
// wait with V_ENC_QUEUE_WAIT).
void BM_RingTwoThreads(benchmark::State &state) {
    const size_t size = size_t(state.range(0));
    std::vector<uint8_t> src(size, 0x33), dst(size);
    Ring ring;
    kc_queue *q = ring.mem.get();
    std::atomic<long> pushed{0}, read{0};
    std::atomic<bool> stop{false};
    const int batch = batch_of(size), lag = std::min(1000, max_lag(size)) - batch;
    std::thread reader([&] {
        uint32_t idx = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (idx == __atomic_load_n(&q->push_id, __ATOMIC_ACQUIRE)) continue;
            const kc_queue_unit &u = q->queue_table[idx];
            const uint8_t *h = q->buffer + u.data_offset;
            memcpy(dst.data(), h + KC_FSH_SIZE, reinterpret_cast<const kc_fsh_t *>(h)->v_length);
            idx = idx + 1 == KC_QUEUE_ENTRIES ? 0 : idx + 1;
            read.fetch_add(1, std::memory_order_release);
        }
    });
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            uint8_t *h = enc_ring_fsh_address(&ring.r);
            memset(h, 0, KC_FSH_SIZE);
            reinterpret_cast<kc_fsh_t *>(h)->v_length = uint32_t(size) & 0x7FFFF;
            memcpy(h + KC_FSH_SIZE, src.data(), size);
            enc_ring_push(&ring.r, padded(uint32_t(size)), KC_FSH_SIZE);
            pushed++;
        }
        // keep the reader within half a lap of the writer
        while (pushed - read.load(std::memory_order_acquire) > lag) {
        }
    }
    while (read.load() < pushed.load()) {
    }
    stop = true;
    reader.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * batch * int64_t(size));
}
BENCHMARK(BM_RingTwoThreads)->Arg(16 * 1024)->Arg(64 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
