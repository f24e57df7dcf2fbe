// Looks at the encoder's stream ring as its readers take them: the index
// words copied once (ring_state), table entries, and whether an entry's
// record is whole and still the one it names. No locks and no waits; the
// ring may be written by the encoder meanwhile, and every read of it goes
// through an atomic view (encoder.ring.h). Used by the recorder's data queue
// and by the bench program's polling one.
#pragma once

#include <cstdint>

#include "shared/kc_stream.h"

namespace dq {

// ---- the ring as one look shows it ----------------------------------------------

struct ring_state {
    uint32_t push, lap, vaild_end, wr;
};
ring_state ring_now(const kc_queue *q);
kc_queue_unit entry_at(const kc_queue *q, uint32_t id);
// Capture time (ms) in the header of a table entry's record; the header may
// be unaligned after an audio record.
int64_t record_ms(const kc_queue *q, const kc_queue_unit &e);
// Distance from entry id (pushed in lap entry_lap) to push_id, 16 bits.
uint16_t distance(const ring_state &s, uint32_t id, uint32_t entry_lap);
// Distance from vaild_end to push_id: the table's count of records still
// intact (in the first lap after a reset everything pushed since).
uint16_t gap_push_vaild(const kc_queue *q, const ring_state &s);
// The table entry holds a record a reader may take. In lap 0 only entries
// pushed since the creation or reset count: older laps' entries are stale.
bool available(const ring_state &s, uint32_t id, uint32_t entry_lap);
// The record of entry `id` and every record pushed after it, plus the one
// the encoder may be writing now (at most the slack), fit in the data area.
bool survives(const kc_queue *q, const ring_state &s, uint32_t id, uint32_t size);
// The header agrees with its table entry: 72 + payload, video payloads
// padded by 1 to 8 bytes, audio ones not at all.
bool lengths_agree(const kc_fsh_t &h, uint32_t data_size);

enum class entry_check { ok, no_size, bad_start, overwritten };
// Whether the entry's record is whole and still the one the entry names,
// judged against a fresh look at the ring's indices; its header in *h.
entry_check check_entry(const kc_queue *q, uint32_t id, const kc_queue_unit &e, kc_fsh_t *h);

}  // namespace dq
