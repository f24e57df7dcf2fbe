/*
 * Hands out records of the encoder's mapped stream ring to up to ten readers, each polling at its
 * own position. data_queue_init maps the ring and publishes the control block through g_ctl;
 * data_queue_create_pop places a reader at the writer's push position; data_queue_pop then
 * compares that reader with the ring's current push index and lap, and waits, jumps ahead, skips
 * an entry or returns a record. The mutex covers the taking of a reader slot, not the reading.
 * Init has to come before the first create, and destroy after the last pop has returned.
 */
#include "data_queue.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "common/kca_malloc.h"
#include "common/kca_time.h"
#include "encoder/encoder.reader_rules.h"
#include "encoder/encoder.ring.h"
#include "hal/hal.encoder.h"

namespace {

constexpr size_t kMapSize = 0x2D00000;
constexpr int kSteps = 100;       // entries looked at or 20 ms waits in one pop
constexpr int kStreamChannels = 16;  // v_ch_id_l has 4 bits

struct channel_rate {
    int64_t since_ns = 0;
    uint32_t frames = 0;
    uint64_t bytes = 0;
};

struct pop_queue {
    uint32_t mask = 0;
    uint32_t next = 0;      // the table entry read next
    uint32_t last_lap = 0;  // the ring's lap when it was read last
    // Where the next record must start: records follow each other in the
    // data area (unknown right after a positioning).
    bool have_end = false;
    uint32_t end_offset = 0;
    // While true, the channel's pictures are dropped until a key picture (vop_type 1) arrives.
    bool wait_key[kStreamChannels] = {};
    channel_rate rate[kStreamChannels];
};

struct queue_ctl {
    kc_queue *ring = nullptr;
    std::mutex m;  // creation of readers
    pop_queue *readers[kPopQueues] = {};
};

std::atomic<queue_ctl *> g_ctl{nullptr};

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Behind the writer: the next record pushed, each channel from a key picture.
void reposition(pop_queue *q, const dq::ring_state &s) {
    q->next = s.push;
    q->last_lap = s.lap;
    q->have_end = false;
    // The jump leaves pictures out that later ones may refer to, so decoding can resume only at a
    // key picture.
    for (bool &w : q->wait_key) w = true;
}

void count_rate(pop_queue *q, int ch, uint32_t bytes) {
    channel_rate &r = q->rate[ch];
    const int64_t now = mono_ns();
    // Zero means that no measuring window is open; the record that opens one is counted in it.
    if (!r.since_ns) r.since_ns = now;
    r.frames++;
    r.bytes += bytes;
    const double ms = double(now - r.since_ns) / 1e6;
    if (ms < 1000) return;
    char name[8];
    snprintf(name, sizeof name, "ch%d", ch);
    // Bits per millisecond are kilobits per second: 1,280,000 bytes in 1000 ms print as 10240
    // Kbps.
    printf("%s: %f fps, duration : %f ms, %f Kbps\n", name, r.frames * 1000.0 / ms, ms, double(r.bytes) * 8 / ms);
    r = channel_rate{};
}

}  // namespace

int data_queue_init(int enc_fd) {
    if (g_ctl.load()) {
        printf("%s:%d: Dataqueue has been already inited!\n", __FILE__, __LINE__);
        return 1;
    }
    void *mem = kca_malloc(sizeof(queue_ctl));
    if (!mem) {
        printf("%s:%d: DATA QUEUE Memory Allocation FAIL! size:%d!\n", __FILE__, __LINE__, int(sizeof(queue_ctl)));
        return 0;
    }
    // kca_malloc gives raw memory, so the mutex is constructed in place and the destructor is
    // called by hand before kca_free.
    auto *ctl = new (mem) queue_ctl;
    ctl->ring = static_cast<kc_queue *>(hal_encoder_mmap(enc_fd, kMapSize));
    if (!ctl->ring) {
        printf("%s:%d: ERROR __init_repository()!\n", __FILE__, __LINE__);
        ctl->~queue_ctl();
        kca_free(ctl);
        return 0;
    }
    printf("MMAP ENC QUEUE OK :%d\n", int(kMapSize));
    // Published only once the ring is mapped, so whoever loads a non-null g_ctl also finds its
    // ring set.
    g_ctl = ctl;
    printf(">>>>>> DATA QUEUE INIT <<<<<<\n");
    return 1;
}

int data_queue_create_pop(uint32_t channel_mask) {
    queue_ctl *ctl = g_ctl.load();
    if (!ctl) return -1;
    void *mem = kca_malloc(sizeof(pop_queue));
    if (!mem) {
        printf("Error Memory Allocation!\n");
        return -1;
    }
    auto *q = new (mem) pop_queue;
    q->mask = channel_mask;
    int id = -1;
    {
        // Finding the free slot and filling it happen under one lock, so two creators cannot get
        // the same id. The reader is positioned before it is stored.
        std::lock_guard<std::mutex> g(ctl->m);
        for (int i = 0; i < kPopQueues && id < 0; ++i)
            if (!ctl->readers[i]) id = i;
        if (id >= 0) {
            reposition(q, dq::ring_now(ctl->ring));
            ctl->readers[id] = q;
        }
    }
    if (id < 0) {
        q->~pop_queue();
        kca_free(q);
        return -1;
    }
    printf(">>>>>> Create New Pop queue: id:%d, channel :%#x <<<<<<\n", id, channel_mask);
    return id;
}

uint32_t data_queue_pop(int id, kc_fsh_t **record, int stats) {
    if (record) *record = nullptr;
    queue_ctl *ctl = g_ctl.load();
    if (!ctl || id < 0 || id >= kPopQueues || !ctl->readers[id]) return 0;
    pop_queue *q = ctl->readers[id];
    kc_queue *ring = ctl->ring;
    for (int step = 0; step < kSteps; ++step) {
        const dq::ring_state s = dq::ring_now(ring);
        if (s.lap == 0 && q->last_lap != 0) {  // the queue was reset under the reader
            reposition(q, s);
            continue;
        }
        const uint32_t at = q->next;
        const kc_queue_unit e = dq::entry_at(ring, at);
        if (!dq::available(s, at, e.loop_cnt)) {
            if (s.lap == 0 && at > s.push) reposition(q, s);  // ahead of a reset queue
            else kca_msleep(20);
            continue;
        }
        // Not the record behind the last one: the table came round to the
        // reader's lap number again, the records between are gone.
        if (q->have_end && e.data_offset != q->end_offset &&
            !(q->end_offset >= KC_QUEUE_THRESHOLD && e.data_offset == 0)) {
            reposition(q, s);
            continue;
        }
        // With 200 intact records, 181 newer ones make the reader jump (1810 > 1800) while 180 do
        // not; from 161 on it stays but waits for key pictures. The products are 64-bit so that
        // they cannot wrap.
        const uint32_t newer = dq::distance(s, at, e.loop_cnt) - 1u, intact = dq::gap_push_vaild(ring, s);
        if (uint64_t(newer) * 10 > uint64_t(intact) * 9) {
            reposition(q, s);
            continue;
        }
        if (uint64_t(newer) * 10 > uint64_t(intact) * 8)
            for (bool &w : q->wait_key) w = true;
        // The reader moves on before the entry is checked, so a rejected or filtered record is
        // skipped and not looked at again.
        q->next = ring_next_id(at);
        q->last_lap = s.lap;
        q->have_end = e.data_size != 0;
        // Where the next record must start: offset 4096 and size 1096 give 5192. Offset 0 is
        // accepted as well once this end has reached KC_QUEUE_THRESHOLD.
        q->end_offset = e.data_offset + e.data_size;

        kc_fsh_t h;
        const dq::entry_check c = dq::check_entry(ring, at, e, &h);
        if (c == dq::entry_check::overwritten) {
            reposition(q, s);
            continue;
        }
        if (c != dq::entry_check::ok) continue;  // no record, or not a record's start code
        // Only records without audio pass through the channel mask, the key picture wait and the
        // rate count; audio goes straight to the caller.
        if (h.a_length == 0) {
            const int ch = int(h.v_ch_id_l);
            if (!(q->mask & (1u << ch))) continue;
            if (q->wait_key[ch]) {
                if (h.vop_type != 1) continue;
                q->wait_key[ch] = false;
            }
            if (stats) count_rate(q, ch, h.v_length);
        }
        // This points into the mapped ring and is no copy, so the caller has to use it before the
        // writer comes round.
        if (record) *record = reinterpret_cast<kc_fsh_t *>(ring->buffer + e.data_offset);
        return e.data_size;
    }
    return 0;
}

void data_queue_destroy() {
    // The exchange makes a second call find null and return, so nothing is freed twice.
    queue_ctl *ctl = g_ctl.exchange(nullptr);
    if (!ctl) return;
    for (pop_queue *q : ctl->readers)
        if (q) {
            q->~pop_queue();
            kca_free(q);
        }
    hal_encoder_munmap(ctl->ring, kMapSize);
    ctl->~queue_ctl();
    kca_free(ctl);
}
