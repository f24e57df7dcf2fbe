#include "encoder/encoder.reader_rules.h"

#include <cstring>

#include "encoder/encoder.ring.h"

namespace dq {

namespace {

constexpr uint32_t kFsh = KC_FSH_SIZE;

kc_fsh_t header_copy(const kc_queue *q, uint32_t offset) {
    kc_fsh_t h;
    memcpy(&h, q->buffer + offset, sizeof h);
    return h;
}

}  // namespace

ring_state ring_now(const kc_queue *q) {
    ring_state s;
    s.lap = ring_load(q->queue_loop_cnt);
    s.push = ring_load(q->push_id);
    s.vaild_end = ring_load(q->vaild_end);
    s.wr = ring_load(q->buffer_wr_idx);
    return s;
}

kc_queue_unit entry_at(const kc_queue *q, uint32_t id) {
    const kc_queue_unit &u = q->queue_table[id];
    kc_queue_unit e{};
    e.loop_cnt = ring_load(u.loop_cnt);
    e.data_offset = ring_load(u.data_offset);
    e.data_size = ring_load(u.data_size);
    return e;
}

// Capture time (ms) in the header of a table entry's record; the header may
// be unaligned after an audio record.
int64_t record_ms(const kc_queue *q, const kc_queue_unit &e) {
    kc_fsh_t h;
    if (e.data_offset > KC_QUEUE_BUFFER_SIZE - sizeof h) return 0;
    memcpy(&h, q->buffer + e.data_offset, sizeof h);
    return int64_t(h.time) * 1000 + h.msec;
}

// Distance from entry id (pushed in lap entry_lap) to push_id, 16 bits.
uint16_t distance(const ring_state &s, uint32_t id, uint32_t entry_lap) {
    uint32_t d = entry_lap == s.lap ? s.push - id : s.push + KC_QUEUE_ENTRIES - id;
    return static_cast<uint16_t>(d);
}

// Distance from vaild_end to push_id: the table's count of records still
// intact. In the first lap after a reset the encoder's eviction runs over the
// old table entries ahead of push_id, so vaild_end there says nothing;
// everything pushed since the reset counts then, and the byte test below
// tells what the encoder has overwritten.
uint16_t gap_push_vaild(const kc_queue *q, const ring_state &s) {
    if (s.lap == 0) return static_cast<uint16_t>(s.vaild_end < s.push ? s.push - s.vaild_end : s.push);
    return distance(s, s.vaild_end, entry_at(q, s.vaild_end).loop_cnt);
}

// The table entry holds a record the reader may take. In lap 0 only entries
// pushed since the creation or reset count: older laps' entries are stale.
bool available(const ring_state &s, uint32_t id, uint32_t entry_lap) {
    if (entry_lap == s.lap) return id < s.push;
    return s.lap != 0 && id > s.push;
}

// The record of entry `id` and every record pushed after it, plus the one
// the encoder may be writing now (at most the slack), fit in the data area:
// the encoder has not come round to it again. Records lie one behind the
// other and a wrap leaves at least the threshold between a record and the
// next one written over it.
bool survives(const kc_queue *q, const ring_state &s, uint32_t id, uint32_t size) {
    uint64_t bytes = static_cast<uint64_t>(size) + KC_QUEUE_SLACK;
    for (uint32_t j = ring_next_id(id), n = 0; j != s.push && n < KC_QUEUE_ENTRIES; j = ring_next_id(j), ++n) {
        if (bytes > KC_QUEUE_THRESHOLD) return false;
        bytes += ring_load(q->queue_table[j].data_size);
    }
    return bytes <= KC_QUEUE_THRESHOLD;
}

// The header agrees with its table entry: 72 + payload, video payloads
// padded by 1 to 8 bytes, audio ones not at all.
bool lengths_agree(const kc_fsh_t &h, uint32_t data_size) {
    const uint32_t v = h.v_length, a = h.a_length, fsh = h.fshlength;
    if (a != 0) return v == 0 && fsh == kFsh + a && data_size == kFsh + a;
    return fsh == kFsh + v && data_size == kFsh + v + 8 - v % 8;
}

// Whether the entry's record is whole and still the one the entry names,
// judged against a fresh look at the ring's indices.
entry_check check_entry(const kc_queue *q, uint32_t id, const kc_queue_unit &e, kc_fsh_t *h) {
    if (e.data_size == 0) return entry_check::no_size;
    if (e.data_size < kFsh || e.data_offset >= KC_QUEUE_BUFFER_SIZE ||
        e.data_size > KC_QUEUE_BUFFER_SIZE - e.data_offset)
        return entry_check::bad_start;
    *h = header_copy(q, e.data_offset);
    if (h->startcode != KC_FSH_STARTCODE) return entry_check::bad_start;
    ring_state s = ring_now(q);
    if (!lengths_agree(*h, e.data_size) || !available(s, id, e.loop_cnt) || !survives(q, s, id, e.data_size))
        return entry_check::overwritten;
    // The entry itself may have been reused for a newer record meanwhile.
    kc_queue_unit again = entry_at(q, id);
    if (again.loop_cnt != e.loop_cnt || again.data_offset != e.data_offset || again.data_size != e.data_size)
        return entry_check::overwritten;
    return entry_check::ok;
}

}  // namespace dq
