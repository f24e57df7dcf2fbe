#include "encoder/encoder.reader_rules.h"

#include <cstring>

#include "encoder/encoder.ring.h"
#include "shared/system_msg.h"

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

int64_t record_ms(const kc_queue *q, const kc_queue_unit &e) {
    kc_fsh_t h;
    if (e.data_offset > KC_QUEUE_BUFFER_SIZE - sizeof h) return 0;
    memcpy(&h, q->buffer + e.data_offset, sizeof h);
    return int64_t(h.time) * 1000 + h.msec;
}

uint16_t distance(const ring_state &s, uint32_t id, uint32_t entry_lap) {
    uint32_t d = entry_lap == s.lap ? s.push - id : s.push + KC_QUEUE_ENTRIES - id;
    return static_cast<uint16_t>(d);
}

// In the first lap after a reset the encoder's eviction runs over the old
// table entries ahead of push_id, so vaild_end there says nothing; the byte
// test of survives() tells what the encoder has overwritten.
uint16_t gap_push_vaild(const kc_queue *q, const ring_state &s) {
    if (s.lap == 0) return static_cast<uint16_t>(s.vaild_end < s.push ? s.push - s.vaild_end : s.push);
    return distance(s, s.vaild_end, entry_at(q, s.vaild_end).loop_cnt);
}

bool available(const ring_state &s, uint32_t id, uint32_t entry_lap) {
    if (entry_lap == s.lap) return id < s.push;
    return s.lap != 0 && id > s.push;
}

// Records lie one behind the other and a wrap leaves at least the threshold
// between a record and the next one written over it.
bool survives(const kc_queue *q, const ring_state &s, uint32_t id, uint32_t size) {
    uint64_t bytes = static_cast<uint64_t>(size) + KC_QUEUE_SLACK;
    for (uint32_t j = ring_next_id(id), n = 0; j != s.push && n < KC_QUEUE_ENTRIES; j = ring_next_id(j), ++n) {
        if (bytes > KC_QUEUE_THRESHOLD) return false;
        bytes += ring_load(q->queue_table[j].data_size);
    }
    return bytes <= KC_QUEUE_THRESHOLD;
}

bool lengths_agree(const kc_fsh_t &h, uint32_t data_size) {
    const uint32_t v = h.v_length, a = h.a_length, fsh = h.fshlength;
    if (a != 0) return v == 0 && fsh == kFsh + a && data_size == kFsh + a;
    return fsh == kFsh + v && data_size == kFsh + v + 8 - v % 8;
}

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

next_step next_entry_step(const ring_state &s, const reader_pos &r, uint32_t next, const kc_queue_unit &e) {
    // The queue was reset under the reader: what lies at its position now
    // belongs to records pushed before the reset.
    if (s.lap == 0 && r.last_lap != 0) return next_step::reposition;
    if (!available(s, next, e.loop_cnt)) return s.lap == 0 && next > s.push ? next_step::reposition : next_step::wait;
    // A record starts where the last one taken ended, or at the data area's
    // start after a wrap.
    if (r.have_end && e.data_offset != r.end_offset && !(r.end_offset >= KC_QUEUE_THRESHOLD && e.data_offset == 0))
        return next_step::reposition;
    return next_step::take;
}

bool overtaken(const ring_state &s, int reader, uint16_t span, uint16_t pre_buff, uint32_t next, uint32_t entry_lap,
               uint32_t *gap) {
    if (reader > 4 || span <= pre_buff) return false;
    *gap = distance(s, next, entry_lap);
    return *gap > span;
}

int pre_event_records(const pre_event_input &in) {
    if (in.reader != 1) return in.records_per_second;
    const int s = in.elapsed_s, p = in.pre_event_s, r = in.records_per_second;
    if (s > p + 1) return (p + 1) * r + in.front_fps / 2;
    return s == 0 ? 0 : r * (s - 1);
}

reposition reposition_at(const kc_queue *q, const ring_state &s, int pre, int64_t resume_ms) {
    reposition out{};
    out.span = gap_push_vaild(q, s);
    const int64_t since = resume_ms - 1000;
    if (resume_ms > 0) pre = out.span;  // the walk below stops at `since`
    out.wanted = pre;
    if (out.span < pre) pre = out.span;
    // Only records the encoder has not written over yet: going back from
    // the newest, stop at the first one that would not survive.
    int intact = 0;
    uint64_t bytes = KC_QUEUE_SLACK;
    for (uint32_t id = s.push ? s.push - 1 : KC_QUEUE_ENTRIES - 1; intact + 1 < pre;
         id = id ? id - 1 : KC_QUEUE_ENTRIES - 1) {
        kc_queue_unit e = entry_at(q, id);
        bytes += e.data_size;
        if (!available(s, id, e.loop_cnt) || bytes > KC_QUEUE_THRESHOLD) break;
        if (resume_ms > 0 && record_ms(q, e) <= since) break;
        ++intact;
    }
    if (pre > intact + 1) pre = intact + 1;
    out.pre_buff = static_cast<uint16_t>(pre);
    // Without a pre-event part the next read is the next record pushed: the
    // entry behind push_id holds the oldest record of the table.
    const uint32_t back = out.pre_buff ? out.pre_buff : 1;
    out.pop_qid = s.push >= back ? s.push - back : s.push + KC_QUEUE_ENTRIES - back;
    return out;
}

key_rule key_picture_rule(bool waiting, bool audio, bool key) {
    if (!waiting) return key_rule::hand_out;
    if (audio) return key_rule::hand_out_marked;
    return key ? key_rule::hand_out : key_rule::skip;
}

bool rate_filter_skips(const kc_fsh_t &h, uint32_t status, int record_fps, int park_fps, bool *mismatch) {
    const bool audio = h.a_length != 0;
    if (!audio && h.v_length <= 11) return false;
    const bool normal = status & SYSTEM_MODE_NORMAL, parking = status & SYSTEM_MODE_PARKING;
    if (!normal && !parking) return false;
    if (!audio) *mismatch = static_cast<int>(h.fps) != (normal ? record_fps : park_fps);
    return *mismatch;
}

}  // namespace dq
