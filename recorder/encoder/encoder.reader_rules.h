// The data queue's reader rules, as plain functions over a look at the
// encoder's ring (its index words, copied once: ring_state) and a reader's
// position: whether a reader takes, waits or repositions, where a
// reposition goes back to, the key-picture waits and the frame-rate filter.
// No locks and no waits: data_queue_pop runs the loop and the look-ups
// around them. The bench program's polling reader uses the look at the ring
// and the entry checks. The ring may be written by the encoder meanwhile;
// every read of it goes through an atomic view (encoder.ring.h).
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

// ---- the waiting rule ------------------------------------------------------------

// A reader's position as the rules see it.
struct reader_pos {
    uint32_t pop_qid = 0;   // the last table entry handed out
    uint32_t last_lap = 0;  // the ring's lap at the last positioning or hand-out
    bool have_end = false;  // the next record must start at end_offset
    uint32_t end_offset = 0;
};

enum class next_step { take, wait, reposition };
// What a reader at `r` does about entry `e` behind its position (id
// `next`): take it; wait for the encoder's next push (nothing there yet);
// or reposition, when the queue was reset under the reader, the reader is
// ahead of a reset queue, or the entry is not the record behind the last
// one taken (the table came round to the reader's lap number again and the
// records in between are lost).
next_step next_entry_step(const ring_state &s, const reader_pos &r, uint32_t next, const kc_queue_unit &e);

// A recording reader (id 0 to 4) with more intact records than its
// pre-event part is overtaken when its next entry lies further back than
// the intact records: the entry's data is gone. The entry's distance goes
// to *gap whenever it is measured.
bool overtaken(const ring_state &s, int reader, uint16_t span, uint16_t pre_buff, uint32_t next, uint32_t entry_lap,
               uint32_t *gap);

// ---- the pre-event point -----------------------------------------------------------

struct pre_event_input {
    int reader;              // 1 is the event reader
    int records_per_second;  // video of every camera and audio, at the mode's rates
    int elapsed_s;           // whole seconds since the system mode changed
    int pre_event_s;         // the configured pre-event seconds
    int front_fps;           // the front camera's rate in the mode
};
// Records a repositioned reader goes back from the newest: a second's worth
// for every reader but the event reader, which goes back the pre-event
// seconds and one more (and half a second of front pictures), or as far as
// the mode has lasted (none in its first second, one second less than it
// lasted after that).
int pre_event_records(const pre_event_input &in);

struct reposition {
    int wanted;         // records asked for (every intact one with a resume time)
    uint16_t span;      // intact records in the table
    uint16_t pre_buff;  // records it goes back: at most the intact ones
    uint32_t pop_qid;   // its position: the entry before the first it hands out
};
// Where a reader going back `pre` records lands; with resume_ms > 0 it goes
// back only as far as the records captured after resume_ms - 1000. A
// pre_buff of 0 hands out the next record pushed.
reposition reposition_at(const kc_queue *q, const ring_state &s, int pre, int64_t resume_ms);

// ---- key-picture waits and the frame-rate filter -------------------------------------

enum class key_rule { hand_out, skip, hand_out_marked };
// After a reposition each video channel waits for a key picture: its other
// pictures are skipped, audio meanwhile is handed out marked for the
// network copy to leave out, and the key picture ends the wait.
key_rule key_picture_rule(bool waiting, bool audio, bool key);

// While recording (normal or parking mode in `status`), video records
// encoded at another rate than the configured one (just after a rate
// change) and the audio behind them are left out. *mismatch carries the
// last video record's verdict to the audio behind it. true: skip.
bool rate_filter_skips(const kc_fsh_t &h, uint32_t status, int record_fps, int park_fps, bool *mismatch);

}  // namespace dq
