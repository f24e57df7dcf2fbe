/*
 * Lets several readers walk the encoder's mapped ring, each with its own position and channel
 * mask, and carries data the other way: paired microphone blocks to the encoder, and stream
 * records into a shared memory queue. data_queue_init must succeed before a reader is created. A
 * new reader carries a reset mark, so its first pop places it behind the newest record; later pops
 * step through the entry table and place it again when the encoder has overtaken it. Records are
 * handed out as pointers into the ring, so they last only until the encoder writes there again. A
 * use count keeps a reader alive while a read runs on it.
 */
#include "encoder/encoder.data_queue.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "common/kca_malloc.h"
#include "common/kca_time.h"
#include "common/unique_fd.h"
#include "common/sysutil.h"
#include "encoder/encoder.audio.h"
#include "encoder/encoder.reader_rules.h"
#include "encoder/encoder.ring.h"
#include "hal/hal.encoder.h"
#include "record/record.manager.h"
#include "shared/rtsp_queue.h"
#include "shared/system_msg.h"
#include "system/system.config.h"
#include "system/system.device.h"

namespace {

constexpr int kVideoChannels = 4;    // wait-for-key flags: main and sub-streams
constexpr int kStreamChannels = 16;  // v_ch_id_l has 4 bits
// A pop gives up and returns 0 at its 101st failed attempt, counted over waits, repositionings and
// most skipped records together.
constexpr int kMaxFailedAttempts = 101;
constexpr uint32_t kNetSkipBit = 1u << 23;  // in the header word at offset 28
constexpr uint32_t kFsh = KC_FSH_SIZE;

// The position fields are plain and changed by the reading thread without a lock, so one reader
// must not be read by two threads at once. Other threads may only leave marks in the atomics:
// reset, resume_ms and closing.
struct pop_queue {
    uint8_t id;
    uint8_t wait_key[kVideoChannels];
    uint32_t channel_mask;
    uint16_t pop_qid;  // last table entry handed out
    uint16_t pre_buff;
    uint32_t gap;
    std::atomic<uint8_t> reset;
    // With the next positioning: go back to 1 s before this capture time
    // (ms) rather than 1 s before the newest record; 0 for the usual rule.
    std::atomic<int64_t> resume_ms;
    uint32_t last_lap;  // ring lap at the last positioning or hand-out
    // Where the entry after the last one taken must start (records follow
    // each other in the data area); unknown right after a positioning.
    bool have_end;
    uint32_t end_offset;
    // Reads running on this reader (guarded by the slot mutex); the close
    // mark that makes them end; set when the close gave up waiting and left
    // the free to the last read.
    int users;
    std::atomic<bool> closing;
    bool orphaned;
};

// slot_mutex guards the reader slots, their count and each reader's users and orphaned; wait_mutex
// guards waiters and wait_round. No function here holds both at once.
struct data_queue_ctl {
    unique_mapping ring_map;  // the encoder's ring, unmapped with the queue
    kc_queue *ring;           // ring_map's, null when it could not be mapped
    int enc_fd;
    pop_queue *readers[kDataQueueReaders];
    int reader_count;
    std::mutex slot_mutex;
    std::condition_variable slot_idle;
    std::mutex wait_mutex;
    std::condition_variable wait_cond;
    int waiters;
    uint64_t wait_round;
};

// The recorder's own side of the stream copy: the lap and the per-channel counters stay here,
// outside the shared memory. The mutex makes each append, with its counters, one step.
struct rtsp_ctl {
    rtsp_queue *copy;
    std::mutex mutex;
    uint32_t buff_loop_cnt_rtsp;
    uint8_t ch_seq[kStreamChannels];
    uint8_t fld_cnt[kStreamChannels];
};

std::atomic<data_queue_ctl *> g_ctl{nullptr};
std::atomic<rtsp_ctl *> g_rtsp{nullptr};
int g_pre_event_sec = 5;
int g_network = 0;
std::atomic<int> g_fill_percent{0};
std::atomic<bool> g_fps_mismatch{false};
std::atomic<int> g_elapse_ms{0};
std::atomic<bool> g_last_mode_parking{false};
std::atomic<unsigned> g_overtake_count{0};

data_queue_encoder_ops g_ops = {hal_encoder_queue_wait, hal_encoder_audio_write};

// Audio pairing buffer: two blocks, one encoder hand-over.
uint8_t g_audio_pair[kDataQueueAudioPushSize];
// The pairing state has no lock, so the blocks must come from one thread, as they do from the
// audio capture loop.
size_t g_audio_fill = 0;
int g_audio_count = 0;

using dq::available;
using dq::check_entry;
using dq::distance;
using dq::entry_at;
using dq::entry_check;
using dq::gap_push_vaild;
using dq::ring_now;
using dq::ring_state;

bool parking_mode() { return (record_manager_status() & SYSTEM_MODE_PARKING) != 0; }

int mode_fps(int ch, bool parking) { return parking ? config_get_park_fps(ch) : config_get_record_fps(ch); }

// ---- readers -----------------------------------------------------------------

// A reader taken for one read: the close waits until it is handed back.
class reader_use {
public:
    // Leaves get() null for a missing queue, an id out of range, an empty slot or a closing
    // reader. The count is raised under slot_mutex, so a close either sees this use or has already
    // emptied the slot.
    reader_use(data_queue_ctl *ctl, int id) : ctl_(ctl) {
        if (!ctl || id < 0 || id >= kDataQueueReaders) return;
        std::lock_guard<std::mutex> l(ctl->slot_mutex);
        pop_queue *q = ctl->readers[id];
        if (!q || q->closing) return;
        ++q->users;
        q_ = q;
    }
    ~reader_use() {
        if (!q_) return;
        bool free_it;
        {
            std::lock_guard<std::mutex> l(ctl_->slot_mutex);
            // The count and the orphan mark are read in one locked step, so only the last read
            // sees 0 and frees the reader. The free can happen after the unlock because an orphan
            // is no longer in any slot.
            free_it = --q_->users == 0 && q_->orphaned;
            ctl_->slot_idle.notify_all();
        }
        if (free_it) {
            q_->~pop_queue();
            kca_free(q_);
        }
    }
    pop_queue *get() const { return q_; }
    reader_use(const reader_use &) = delete;
    reader_use &operator=(const reader_use &) = delete;

private:
    data_queue_ctl *ctl_;
    pop_queue *q_ = nullptr;
};

}  // namespace

// The waiting rule: one caller blocks in the encoder's wait, the others
// wait for its wake-up on the condition.
static void data_queue_wait(data_queue_ctl *ctl) {
    std::unique_lock<std::mutex> l(ctl->wait_mutex);
    // The first caller makes the count 1 and enters the encoder's wait with the mutex released, so
    // that later callers can get in, count themselves and sleep on the condition.
    if (++ctl->waiters < 2) {
        l.unlock();
        g_ops.queue_wait();
        l.lock();
        // The round number tells a real wake-up from a spurious one: a caller that slept in round
        // 7 leaves only once it is 8. Setting waiters to 0 lets the next caller become the one
        // that blocks in the encoder.
        ++ctl->wait_round;
        ctl->waiters = 0;
        ctl->wait_cond.notify_all();
    } else {
        uint64_t round = ctl->wait_round;
        // The encoder's wait ends within 1000 ms; this bound only guards
        // against a waiter that never came back.
        ctl->wait_cond.wait_for(l, std::chrono::milliseconds(2000), [&] { return ctl->wait_round != round; });
    }
}

static void __data_queue_pop_reset(data_queue_ctl *ctl, pop_queue *q) {
    // The sum r is the number of records expected per second over all cameras in the current mode,
    // plus audio. It turns the pre-event seconds into a number of table entries.
    const bool parking = parking_mode();
    int r = 0;
    for (int ch = 0; ch < MAX_CAMERA_CHANNEL; ++ch) r += mode_fps(ch, parking);
    // The size is a divisor and is 0 while the capture is not set up. At 22050 Hz, 16 bits and
    // 2048-byte blocks the audio share is 44100 / 2048 = 21 blocks, halved to 10 because two
    // blocks travel in one record.
    if (audio_get_record_size() != 0)
        r += (audio_get_rate() * audio_get_bits() / 8) / audio_get_record_size() / 2;

    dq::pre_event_input in{q->id, r, 0, g_pre_event_sec, mode_fps(0, parking)};
    // Only reader 1 passes on the seconds since the last mode change; the other readers leave
    // elapsed_s at 0.
    if (q->id == 1) {
        in.elapsed_s = __after_changemode_get_elapse_time();
        printf("########## [%s:%s] event=> pre buffer second:%d\n", __FILE__, __func__, in.elapsed_s);
    }
    const int pre = dq::pre_event_records(in);
    ring_state s = ring_now(ctl->ring);
    // The exchange uses the resume time up, so it steers one positioning and the next follows the
    // usual rule. Reader 1 never takes it.
    const int64_t resume = q->id == 1 ? 0 : q->resume_ms.exchange(0);
    const dq::reposition at = dq::reposition_at(ctl->ring, s, pre, resume);
    if (at.span < at.wanted)
        printf("%s:%d >> Pop Reset :: Adjust pre_buff to gap_push_vaild :: %d => %d\n", __FILE__, __LINE__, at.wanted,
               at.span);
    q->pre_buff = at.pre_buff;
    q->pop_qid = static_cast<uint16_t>(at.pop_qid);
    printf("=== RE-INIT POP QUEUE[%d] :push:%d/loop:%d, pop:%d, pre_buff:%d(%s) ===\n", q->id, s.push, s.lap,
           q->pop_qid, q->pre_buff, config_get_pre_event_rec() ? "ON" : "OFF");
    // After a jump each channel waits for a key picture, since the pictures in between build on
    // ones this reader has not received.
    for (int ch = 0; ch < MAX_CAMERA_CHANNEL && ch < kVideoChannels; ++ch) q->wait_key[ch] = 1;
    q->last_lap = s.lap;
    // The entry before the new position was not taken by this reader, so there is no known end to
    // compare the next start with.
    q->have_end = false;
    q->reset = 0;
}

namespace {

// Repositions a reader whose reset flag is set: once through the waiting
// rule, then behind the newest record. false for an invalid flag.
bool apply_reset(data_queue_ctl *ctl, pop_queue *q) {
    uint8_t r = q->reset.load();
    if (r > 1) return false;
    if (r == 1) {
        // This can block for one encoder wait, and so can every caller with a reset pending,
        // data_queue_next_key_time included.
        data_queue_wait(ctl);
        __data_queue_pop_reset(ctl, q);
    }
    return true;
}

// net_skip is bit 23 of the little-endian word at offset 28: bit 7 of its
// third byte. A byte operation, since audio records need not leave the next
// header 4-byte aligned.
void mark_net_skip(kc_queue *ring, uint32_t offset) {
    // Bit 23 shifted down by 16 is 0x80, set in the byte at offset 30 of the header. The atomic OR
    // keeps the other seven bits, and two readers marking the same record do no harm to each
    // other.
    std::atomic_ref<uint8_t>(ring->buffer[offset + 28 + 2]).fetch_or(kNetSkipBit >> 16, std::memory_order_relaxed);
}

void print_dump(const char *label, const pop_queue *q, const ring_state &s, uint16_t span) {
    printf("  ##%s:%3d%%, id:%2d, push:[%4d/%d], pop:[%4d/%d], gap:%4d, pre_buff:%4d, gap_push_vaild:%3d\n", label,
           g_fill_percent.load(), q->id, s.push, s.lap, q->pop_qid, q->last_lap, q->gap, q->pre_buff, span);
}

}  // namespace

int data_queue_pop_reset(int id) { return data_queue_pop_reset_after(id, 0); }

// Leaves marks only; the move itself is made by the reader's own thread in its next read, which
// keeps the position fields with one thread. The time is stored before the flag, so a reader that
// sees the flag also finds the time. Gives 0 when there is no such reader.
int data_queue_pop_reset_after(int id, int64_t ms) {
    reader_use use(g_ctl.load(), id);
    if (!use.get()) return 0;
    use.get()->resume_ms = ms > 0 ? ms : 0;
    use.get()->reset = 1;
    printf("%s:%d >> data_queue_pop_reset :%d\n", __FILE__, __LINE__, id);
    return 1;
}

// Gives the record's size and a pointer into the ring, or 0 and null when the reader is missing or
// closing, or too many attempts failed. The use count ends on return and does not protect the
// record, so a caller that needs a copy checked against overwriting uses data_queue_copy_taken.
uint32_t data_queue_pop(int id, kc_fsh_t **record) {
    if (record) *record = nullptr;
    data_queue_ctl *ctl = g_ctl.load();
    reader_use use(ctl, id);
    pop_queue *q = use.get();
    if (!q || !ctl->ring) return 0;
    kc_queue *ring = ctl->ring;

    int failed = 0;
    auto fail = [&] { return ++failed >= kMaxFailedAttempts; };
    for (;;) {
        // Tested at each attempt because data_queue_close_pop waits for this read to end.
        if (q->closing) return 0;
        if (!apply_reset(ctl, q)) return 0;

        ring_state s = ring_now(ring);
        uint32_t next = ring_next_id(q->pop_qid);
        // A copy of the table entry. The encoder may rewrite the entry at any time, so the checks
        // further down compare this copy with the ring again.
        kc_queue_unit e = entry_at(ring, next);
        const dq::reader_pos pos{q->pop_qid, q->last_lap, q->have_end, q->end_offset};
        switch (dq::next_entry_step(s, pos, next, e)) {
        case dq::next_step::take: break;
        case dq::next_step::wait:
            // After the wait the ring state and the entry are read afresh, since the encoder may
            // have moved on by more than one record.
            data_queue_wait(ctl);
            if (fail()) return 0;
            continue;
        case dq::next_step::reposition:
            q->reset = 1;
            if (fail()) return 0;
            continue;
        }
        // The position moves before the record is judged, so each later `continue` without a reset
        // goes on to the following entry instead of meeting the same one again.
        q->pop_qid = static_cast<uint16_t>(next);
        // The end is what next_entry_step gets on the next pass: a record at 5000 with 800 bytes
        // makes it 5800. An entry without a size gives no usable end.
        q->have_end = e.data_size != 0;
        q->end_offset = e.data_offset + e.data_size;

        uint16_t span = gap_push_vaild(ring, s);
        if (dq::overtaken(s, q->id, span, q->pre_buff, next, e.loop_cnt, &q->gap)) {
            // Start again behind the newest record instead of handing out
            // the entry, whose data is gone.
            if (++g_overtake_count % 300 == 0) print_dump(" ##Reset", q, s, span);
            q->reset = 1;
            if (fail()) return 0;
            continue;
        }
        // Only reader 0 sets the fill level: a gap of 150 in a span of 600 gives 25. A span of 0
        // is replaced by 1 to avoid a division by zero.
        if (q->id == 0) g_fill_percent = static_cast<int>(q->gap * 100 / (span ? span : 1));

        kc_fsh_t h;
        // Fills h with the header, which the filters below rely on. A missing size or a bad start
        // code costs this one entry; an overwritten one means the reader is too far behind, so it
        // is placed anew.
        switch (check_entry(ring, next, e, &h)) {
        case entry_check::ok: break;
        case entry_check::no_size:
            printf(">>>>> POP error: [client:%d, pop id:%d, raw size:%ld\n", q->id, next, static_cast<long>(e.data_size));
            if (fail()) return 0;
            continue;
        case entry_check::bad_start:
            printf("startcode, id:%d, pop:%d, push:%d\n", q->id, next, s.push);
            if (fail()) return 0;
            continue;
        case entry_check::overwritten:
            q->reset = 1;
            if (fail()) return 0;
            continue;
        }

        // A record counts as audio when its a_length is set. It then passes the channel mask
        // whatever its bits are and uses channel 0 for the rates and the key wait.
        const bool audio = h.a_length != 0;
        const int ch = audio ? 0 : h.v_ch_id_l;
        // One bit per channel: a mask of 0x5 lets the pictures of channels 0 and 2 through.
        if (!audio && !(q->channel_mask & (1u << ch))) {
            if (fail()) return 0;
            continue;
        }
        // Blank pictures go to reader 0 alone; the others step over them.
        if (!audio && h.blank_l && q->id != 0) {
            printf("%s:%d >>>\n", __FILE__, __LINE__);
            if (fail()) return 0;
            continue;
        }
        // The filter takes a plain bool to read and update, so the atomic is copied out and stored
        // back around the call.
        bool mismatch = g_fps_mismatch;
        const bool skip = dq::rate_filter_skips(h, record_manager_status(), config_get_record_fps(ch),
                                                config_get_park_fps(ch), &mismatch);
        g_fps_mismatch = mismatch;
        // Not counted as a failed attempt, so thinning out the pictures to a lower rate does not
        // bring the pop nearer to giving up.
        if (skip) continue;

        // There are flags for the first four channels only; a picture of a higher channel never
        // waits for a key. The flag falls when a record is handed out under the plain rule.
        const bool waiting = ch < kVideoChannels && q->wait_key[ch];
        switch (dq::key_picture_rule(waiting, audio, h.vop_type == 1)) {
        case dq::key_rule::hand_out:
            if (waiting) q->wait_key[ch] = 0;
            break;
        case dq::key_rule::hand_out_marked:
            // Checked again right before the ring is written: if the encoder had reused these
            // bytes meanwhile, the mark would land in the middle of another record.
            if (check_entry(ring, next, e, &h) != entry_check::ok) {
                q->reset = 1;
                if (fail()) return 0;
                continue;
            }
            mark_net_skip(ring, e.data_offset);
            break;
        case dq::key_rule::skip:
            if (fail()) return 0;
            continue;
        }
        // Updated at a hand-out, not for skipped entries, so the lap used to judge the next entry
        // is that of the last record given to the caller.
        q->last_lap = s.lap;
        if (record) *record = reinterpret_cast<kc_fsh_t *>(ring->buffer + e.data_offset);
        return e.data_size;
    }
}

// Meant to follow a successful data_queue_pop of the same reader, whose pop_qid still names the
// record handed out. Gives the bytes copied, or 0.
uint32_t data_queue_copy_taken(int id, void *to, uint32_t room) {
    data_queue_ctl *ctl = g_ctl.load();
    reader_use use(ctl, id);
    pop_queue *q = use.get();
    if (!q || !ctl->ring || !to) return 0;
    kc_queue *ring = ctl->ring;
    const uint32_t id_taken = q->pop_qid;
    const kc_queue_unit e = entry_at(ring, id_taken);
    // An entry that is empty or larger than the caller's room gives 0 without a reset, so the
    // reader keeps its place and the next pop goes on after it.
    if (e.data_size == 0 || e.data_size > room || e.data_offset > KC_QUEUE_BUFFER_SIZE - e.data_size) return 0;
    std::memcpy(to, ring->buffer + e.data_offset, e.data_size);
    // Still listed, unchanged and out of the encoder's reach now: then it
    // was so during the copy too (the encoder only moves on).
    kc_fsh_t h;
    if (check_entry(ring, id_taken, e, &h) != entry_check::ok) {
        printf("%s:%d >> reader %d: record %u written over while it was copied\n", __FILE__, __LINE__, id, id_taken);
        // The copied bytes may mix two records, so the caller gets 0 and must not use them; the
        // next read starts behind the newest record.
        q->reset = 1;
        return 0;
    }
    return e.data_size;
}

// Looks ahead for the next key picture on the reader's channels and gives its capture time, or 0
// when none is listed yet. The position stays where it is, apart from a pending reset, which is
// carried out first.
uint32_t data_queue_next_key_time(int id) {
    data_queue_ctl *ctl = g_ctl.load();
    reader_use use(ctl, id);
    pop_queue *q = use.get();
    if (!q || !ctl->ring) return 0;
    if (!apply_reset(ctl, q)) return 0;
    kc_queue *ring = ctl->ring;
    ring_state s = ring_now(ring);
    // Ends at the first entry the encoder has not written yet, and after one full round of the
    // table at the latest.
    for (uint32_t cur = ring_next_id(q->pop_qid), n = 0; n < KC_QUEUE_ENTRIES; cur = ring_next_id(cur), ++n) {
        kc_queue_unit e = entry_at(ring, cur);
        if (!available(s, cur, e.loop_cnt)) break;
        kc_fsh_t h;
        // An unusable entry is only passed over here; placing the reader anew is left to the pop.
        if (check_entry(ring, cur, e, &h) != entry_check::ok) continue;
        if (h.a_length != 0 || !(q->channel_mask & (1u << h.v_ch_id_l))) continue;
        if (h.blank_l && q->id != 0) continue;
        if (h.v_length > 0 && h.vop_type == 1) return h.time;
    }
    return 0;
}

int data_queue_fill_percent() { return g_fill_percent.load(); }

int data_queue_create_pop(uint32_t channel_mask) {
    data_queue_ctl *ctl = g_ctl.load();
    if (!ctl) return -1;
    // Allocated before the lock is taken, to keep the locked part short, and freed again below
    // when all slots are in use.
    auto *q = new (kca_malloc(sizeof(pop_queue))) pop_queue{};
    int id = -1;
    {
        std::lock_guard<std::mutex> l(ctl->slot_mutex);
        // The lowest free slot gives the id, and the id has a meaning: reader 0 gets blank
        // pictures and sets the fill level, reader 1 has its own pre-event rule. The order in
        // which readers are created therefore matters.
        for (int i = 0; i < kDataQueueReaders; ++i) {
            if (!ctl->readers[i]) {
                id = i;
                ctl->readers[i] = q;
                ++ctl->reader_count;
                break;
            }
        }
        if (id >= 0) {
            // Filled in under the lock, so no read can find the slot half prepared. The position
            // is provisional; the reset mark has the first read replace it.
            q->id = static_cast<uint8_t>(id);
            q->channel_mask = channel_mask;
            q->pop_qid = static_cast<uint16_t>(ring_load(ctl->ring->push_id));
            q->reset = 1;
        }
    }
    if (id < 0) {
        q->~pop_queue();
        kca_free(q);
        return -1;
    }
    printf(">>>>>> [%s:%d]Create New Pop queue: id:%d, channel :%#x <<<<<<\n", __FILE__, __LINE__, id, channel_mask);
    return id;
}

// Gives 0 only when there is no queue; an empty slot or an id out of range counts as closed and
// gives 1.
int data_queue_close_pop(int id) {
    data_queue_ctl *ctl = g_ctl.load();
    if (!ctl) return 0;
    if (id < 0 || id >= kDataQueueReaders) return 1;
    pop_queue *q;
    {
        std::unique_lock<std::mutex> l(ctl->slot_mutex);
        q = ctl->readers[id];
        if (!q) return 1;
        // Emptying the slot stops new reads from starting, and the mark ends the one in progress;
        // both are needed before the wait for users to reach 0.
        ctl->readers[id] = nullptr;
        --ctl->reader_count;
        q->closing = true;
        // A read in progress sees the mark at its next attempt, which starts
        // within one encoder wait (1000 ms at most).
        if (!ctl->slot_idle.wait_for(l, std::chrono::milliseconds(5000), [&] { return q->users == 0; })) {
            // Set under the same mutex that guards the count, so either this close or the last
            // read frees the reader, never both.
            q->orphaned = true;
            printf("%s:%d >> Close Pop queue: id:%d still being read, freed by that read\n", __FILE__, __LINE__, id);
            return 1;
        }
    }
    q->~pop_queue();
    kca_free(q);
    printf(">>>>>> [%s:%d] Close Pop queue: id:%d <<<<<<\n", __FILE__, __LINE__, id);
    return 1;
}

// ---- the mode-change clock ----------------------------------------------------

void data_queue_elapse_tick(uint32_t status) {
    bool parking = (status & SYSTEM_MODE_PARKING) != 0;
    if (parking != g_last_mode_parking.load()) {
        g_last_mode_parking = parking;
        g_elapse_ms = 0;
        printf("[%s:%s] NOW, %s, changed:%d, elapse:%d\n", __FILE__, __func__,
               parking ? "SYSTEM_MODE_PARKING" : "SYSTEM_MODE_NORMAL", 1, 0);
        return;
    }
    int ms = g_elapse_ms.load() + 800;
    g_elapse_ms = ms > 50000 ? 50000 : ms;
}

// Whole seconds, rounded down: three ticks make 2400 ms and give 2. The cap above limits the
// result to 50.
int __after_changemode_get_elapse_time() {
    int ms = g_elapse_ms.load();
    printf("[%s] after mode was changed, get elapse time : %d(%d) sec\n", __func__, ms / 1000, ms);
    return ms / 1000;
}

// Runs for the life of the process. Time counts only while a record manager exists, since the
// status comes from there.
static void ThreadProcCheckElapseTime() {
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", __FILE__, __func__, static_cast<long>(gettid()));
    for (;;) {
        kca_msleep(800);
        if (record_manager_exists()) data_queue_elapse_tick(record_manager_status());
    }
}

// ---- audio pairing -------------------------------------------------------------

int data_queue_push_audio(const void *block, size_t length) {
    if (!block || length == 0 || length > kDataQueueAudioPushSize / 2) {
        printf("%s:%d >> audio block of %zu bytes refused (at most %zu)\n", __FILE__, __LINE__, length,
               kDataQueueAudioPushSize / 2);
        return -1;
    }
    memcpy(g_audio_pair + g_audio_fill, block, length);
    g_audio_fill += length;
    if (++g_audio_count < 2) return 1;
    // Cleared before the hand-over, so a pair that fails is dropped as a whole and the next block
    // starts a new pair.
    g_audio_count = 0;
    g_audio_fill = 0;
    // With 100 tries 2 ms apart, a full encoder can hold the calling thread for about 200 ms.
    for (int tries = 0; tries < 100; ++tries) {
        if (g_ops.audio_write(g_audio_pair) >= 0) return 1;
        kca_msleep(2);
    }
    return -1;
}

// ---- the network stream copy ------------------------------------------------------

static void print_data_queue_info() {
    data_queue_ctl *ctl = g_ctl.load();
    printf("==========================================================\n");
    printf("  >>  Encoder Data Queue Information \n");
    printf("----------------------------------------------------------\n");
    if (ctl && ctl->ring) {
        ring_state s = ring_now(ctl->ring);
        printf(" buff size:%d,", static_cast<int>(KC_QUEUE_BUFFER_SIZE));
        printf(" write idx:%d,", s.wr);
        printf(" loop:%d,", s.lap);
        printf(" push id:%d,", s.push);
        printf(" vaild end:%d\n", s.vaild_end);
        // Taken while data_queue_rtsp_push holds the stream copy's mutex, so the order is that
        // mutex first, then slot_mutex. Code holding slot_mutex must not start a push or call this
        // function.
        std::lock_guard<std::mutex> l(ctl->slot_mutex);
        for (pop_queue *q : ctl->readers) {
            if (!q) continue;
            printf(" session:%d,", q->id);
            printf(" channel_mask:%#x,", q->channel_mask);
            printf(" reset :%d,", q->reset.load());
            printf(" pre_buff:%d,", q->pre_buff);
            printf(" pop_qid :%d, ", q->pop_qid);
            printf(" gap :%d,\n", q->gap);
        }
    }
    printf("----------------------------------------------------------\n");
    printf("==========================================================\n");
}

int data_queue_rtsp_attach(rtsp_queue *copy) {
    if (!copy) {
        if (rtsp_ctl *old = g_rtsp.exchange(nullptr)) {
            std::lock_guard<std::mutex> l(old->mutex);  // no append runs on it any more
        }
        return 1;
    }
    // The shared queue is cleared and given its start values before g_rtsp points to it, so a push
    // never finds it half prepared.
    auto *r = new (kca_malloc(sizeof(rtsp_ctl))) rtsp_ctl{};
    memset(copy, 0, sizeof *copy);
    copy->buffer_wr_idx = RTSP_QUEUE_BASE;
    copy->threshold = RTSP_QUEUE_THRESHOLD;
    ring_store(copy->queue_loop_cnt, 1);
    r->copy = copy;
    if (rtsp_ctl *old = g_rtsp.exchange(r)) {
        old->~rtsp_ctl();
        kca_free(old);
    }
    return 1;
}

// Builds a record header, appends it with the payload to the stream copy and gives 1. It gives 0
// when no copy is attached, the payload is null or the record is refused.
int data_queue_rtsp_push(const void *payload, uint32_t length, int channel, int codec, int key, int resolution,
                         int fps, uint32_t sec, uint32_t msec) {
    rtsp_ctl *r = g_rtsp.load();
    if (!r || !payload) return 0;
    // The record is copied in one piece from the write index, without being split at the buffer's
    // end, so its size is limited here. A refused record leaves the channel's counters untouched,
    // so it makes no gap in the sequence.
    if (channel < 0 || channel >= kStreamChannels || length >= (1u << 19) ||
        kFsh + length > RTSP_QUEUE_BUFFER_SIZE - RTSP_QUEUE_THRESHOLD) {
        printf("%s:%d >> rtsp: record of channel %d, %u bytes refused\n", __FILE__, __LINE__, channel, length);
        return 0;
    }
    kc_fsh_t h;
    memset(&h, 0, sizeof h);
    h.startcode = KC_FSH_STARTCODE;
    h.version = KC_FSH_VERSION;
    h.v_ch_id_l = static_cast<uint32_t>(channel);
    h.v_res = static_cast<uint32_t>(resolution);
    h.fshlength = kFsh + length;
    h.time = sec;
    h.msec = msec;
    h.codec_type = static_cast<uint32_t>(codec);
    h.v_length = length;
    h.vop_type = key ? 1 : 0;
    h.fps = static_cast<uint32_t>(fps);
    h.fld_split = 1;

    std::lock_guard<std::mutex> l(r->mutex);
    h.ch_seq = r->ch_seq[channel]++;
    // fld_cnt counts from the last key picture: the key gets 0, the next pictures 1, 2 and so on.
    // Both counters have 8 bits and go from 255 back to 0.
    if (key) r->fld_cnt[channel] = 0;
    h.fld_cnt = r->fld_cnt[channel]++;

    rtsp_queue *c = r->copy;
    uint32_t w = ring_load(c->buffer_wr_idx);
    // Header and payload are written before ring_push_rule enters the record in the table, so a
    // listed entry has its data in place.
    memcpy(c->buffer + w, &h, sizeof h);
    if (length) memcpy(c->buffer + w + kFsh, payload, length);
    // Read before ring_push_rule is given the counter; the detailed lines are printed only when it
    // was still 0.
    const bool unwrapped = r->buff_loop_cnt_rtsp == 0;
    ring_push_rule(c, r->buff_loop_cnt_rtsp, kFsh + length, RTSP_QUEUE_BASE, RTSP_QUEUE_THRESHOLD,
                   [&](uint32_t vaild_end, uint32_t offset) {
                       if (unwrapped) {
                           printf("\n>> buff_loop_cnt_rtsp:%d, vaild_end :%d/%d, offset:%d, push:%d/%d, wr:%d\n",
                                  r->buff_loop_cnt_rtsp, vaild_end, c->queue_table[vaild_end].loop_cnt, offset,
                                  c->push_id, c->queue_loop_cnt, w);
                           printf(">>>>>>>> BREAK[%d] vaild_end:%d, offset:%d/end_offset:%d\n", 102, vaild_end, offset,
                                  w + kFsh + length);
                       }
                       print_data_queue_info();
                   });
    return 1;
}

// A failure here only leaves the stream copy detached: data_queue_rtsp_push then gives 0, and
// data_queue_init still succeeds.
static void __init_repository_rtsp() {
    system_cmd("/nand1/rtsp_server_pearl &");
    kca_msleep(1000);
    // The server and the recorder run as the board's one user; nobody else
    // reads the stream.
    int id = shmget(RTSP_SHM_KEY, sizeof(rtsp_queue), IPC_CREAT | kSharedIpcMode);
    if (id < 0) {
        perror(">> shmget failed : ");
        printf("%s:%d: rtsp:ERROR __init_repository_rtsp()!\n", __FILE__, __LINE__);
        return;
    }
    void *p = shmat(id, nullptr, 0);
    // shmat reports failure with the address -1, not with null.
    if (p == reinterpret_cast<void *>(-1)) {
        perror(">> shmat failed : ");
        printf("%s:%d: rtsp:ERROR __init_repository_rtsp()!\n", __FILE__, __LINE__);
        return;
    }
    printf("%s:%d: >>>>>>>>>>>>>>>>>>>>>>>>>>> Shared Memory Alloc OK: key:%d, size:%d\n", __FILE__, __LINE__,
           RTSP_SHM_KEY, static_cast<int>(sizeof(rtsp_queue)));
    data_queue_rtsp_attach(static_cast<rtsp_queue *>(p));
    printf("\n>>>>>> rtsp:DATA QUEUE INIT <<<<<<\n\n");
}

// ---- start and end --------------------------------------------------------------

static bool __init_repository(data_queue_ctl *ctl, int fd) {
    // ring_map owns the mapping, and ring is a plain pointer into it that must not be used once
    // the control block is destroyed.
    ctl->ring_map = unique_mapping(hal_encoder_mmap(fd, kDataQueueMapSize), kDataQueueMapSize);
    if (!ctl->ring_map) return false;
    ctl->ring = ctl->ring_map.as<kc_queue>();
    printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> MMAP ENC QUEUE OK :%d\n ", static_cast<int>(kDataQueueMapSize));
    return true;
}

int data_queue_init(int network, int enc_fd, int pre_event_sec) {
    auto *ctl = new (kca_malloc(sizeof(data_queue_ctl))) data_queue_ctl{};
    g_pre_event_sec = pre_event_sec;
    g_network = network;
    ctl->enc_fd = enc_fd;
    // The control block is published even though the mapping failed, because data_queue_destroy
    // takes it from g_ctl in order to free it.
    if (!__init_repository(ctl, enc_fd)) {
        printf("%s:%d: ERROR __init_repository()!\n", __FILE__, __LINE__);
        g_ctl = ctl;
        data_queue_destroy();
        return 0;
    }
    g_ctl = ctl;
    printf("\n>>>>>> DATA QUEUE INIT <<<<<<\n\n");
    // The clock thread is never stopped, so a later init after a destroy must not start another
    // one; with two of them the elapsed time would run twice as fast.
    static std::once_flag clock_started;
    std::call_once(clock_started, [] { std::thread(ThreadProcCheckElapseTime).detach(); });
    if (network == 1) __init_repository_rtsp();
    return 1;
}

// Frees all readers without looking at their use counts, so every read must have ended before the
// call. Without a queue it does nothing and gives 1.
int data_queue_destroy() {
    data_queue_ctl *ctl = g_ctl.exchange(nullptr);
    if (!ctl) return 1;
    for (int id = 0; id < kDataQueueReaders; ++id) {
        if (pop_queue *q = ctl->readers[id]) {
            q->~pop_queue();
            kca_free(q);
        }
    }
    // From here on each record pointer that a pop gave out is invalid.
    ctl->~data_queue_ctl();  // unmaps the ring
    kca_free(ctl);
    printf("\n>>>>>> DATA QUEUE CLOSEED <<<<<<\n\n");
    return 1;
}

// A plain copy without a lock, so it belongs before the first read or audio push.
void data_queue_set_encoder_ops(const data_queue_encoder_ops &ops) { g_ops = ops; }
