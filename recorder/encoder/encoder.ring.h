// Access to rings in the layout of the stream ring kc_queue (the encoder's
// ring and the network stream copy differ only in the size of their data
// area). The ring words are shared with a writer in another thread or
// process: every access goes through an atomic view, and the writer's
// push_id store releases everything it wrote before.
#pragma once

#include <atomic>
#include <cstdint>

#include "shared/kc_stream.h"

inline uint32_t ring_load(const uint32_t &word) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(word)).load(std::memory_order_acquire);
}
inline void ring_store(uint32_t &word, uint32_t value) {
    std::atomic_ref<uint32_t>(word).store(value, std::memory_order_release);
}
inline uint32_t ring_next_id(uint32_t id) { return id >= KC_QUEUE_ENTRIES - 1 ? 0 : id + 1; }

// The push rule of the ring: commits the record of `total` bytes that the
// caller wrote at the write position. The data area starts at `base`; a
// record starting at or above `threshold` is never made, the write position
// returns to `base` instead. `buff_loop` is the writer's lap of the data
// area (0 before the first wrap, then 1, 2, 1, 2 ...). At most 102 table
// entries are evicted per push; reaching that limit calls on_limit(vaild_end,
// offset of the last entry looked at). Returns false when total is 0.
template <class Ring, class OnLimit>
bool ring_push_rule(Ring *q, uint32_t &buff_loop, uint32_t total, uint32_t base, uint32_t threshold,
                    OnLimit on_limit) {
    if (total == 0) return false;
    const uint32_t w = ring_load(q->buffer_wr_idx);
    const uint32_t lap = ring_load(q->queue_loop_cnt);
    const uint32_t push = ring_load(q->push_id);
    uint32_t v = ring_load(q->vaild_end);
    int steps = 0;
    if (buff_loop == 0) {
        for (;;) {
            uint32_t lc = q->queue_table[v].loop_cnt;
            if (lc == 0 || lc == lap) break;
            v = ring_next_id(v);
            ring_store(q->vaild_end, v);
            if (++steps == 102) {
                on_limit(v, q->queue_table[v].data_offset);
                break;
            }
            uint32_t off = q->queue_table[v].data_offset;
            if (off <= w || off >= w + total) break;
        }
    } else if (w <= q->queue_table[v].data_offset) {
        for (;;) {
            if (w + total <= q->queue_table[v].data_offset) break;
            v = ring_next_id(v);
            ring_store(q->vaild_end, v);
            if (++steps == 102) {
                on_limit(v, q->queue_table[v].data_offset);
                break;
            }
            if (q->queue_table[v].data_offset == base) break;
        }
    }
    kc_queue_unit &e = q->queue_table[push];
    ring_store(e.loop_cnt, lap);
    ring_store(e.data_size, total);
    ring_store(e.data_offset, w);
    if (w + total < threshold) {
        ring_store(q->buffer_wr_idx, w + total);
    } else {
        buff_loop = buff_loop == 1 ? 2 : 1;
        ring_store(q->buffer_wr_idx, base);
        ring_store(q->vaild_end, ring_next_id(ring_load(q->vaild_end)));
    }
    if (push + 1 > KC_QUEUE_ENTRIES - 1) {
        // push_id first: a reader that sees 0 with the old lap finds nothing
        // available, one that saw the new lap with 9999 could take entries
        // of two laps ago for the previous lap's.
        ring_store(q->push_id, 0);
        ring_store(q->queue_loop_cnt, lap == 1 ? 2 : 1);
    } else {
        ring_store(q->push_id, push + 1);
    }
    return true;
}
