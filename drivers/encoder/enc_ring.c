/*
 * Appends variable-length records to a shared data area and describes each in a table of entries.
 * A producer asks enc_ring_fsh_address where to write, fills header and payload there, then calls
 * enc_ring_push to publish them. No lock is taken here, so callers must keep pushes and resets
 * from overlapping.
 */
#include "enc_ring.h"

#include <linux/kernel.h>
#include <linux/string.h>

#define DRV_NAME "ENCODER_DRIVER"

static unsigned next_entry(unsigned v) { return v + 1 >= KC_QUEUE_ENTRIES ? 0 : v + 1; }

static void set_indices_empty(kc_queue *q) {
    q->push_id = 0;
    q->buffer_wr_idx = 0;
    q->vaild_end = 0;
    q->queue_loop_cnt = 0;
    q->threshold = KC_QUEUE_THRESHOLD;
}

void enc_ring_create(enc_ring *r, void *region) {
    r->q = (kc_queue *)region;
    r->buff_loop_cnt = 0;
    if (!r->q) {
        printk("[%s : Error - Create Queue Fail]\n", DRV_NAME);
        return;
    }
    memset(r->q, 0, sizeof(kc_queue));
    set_indices_empty(r->q);
    printk("[%s : Create Queue Ok]\n", DRV_NAME);
}

void enc_ring_reset(enc_ring *r) {
    if (!r->q) return;
    r->buff_loop_cnt = 0;
    /* Table entries and records keep their old contents; only the positions restart. */
    set_indices_empty(r->q);
    wmb();
    printk("[%s : Queue Reset Ok]\n", DRV_NAME);
}

unsigned char *enc_ring_fsh_address(const enc_ring *r) {
    return r->q ? r->q->buffer + r->q->buffer_wr_idx : NULL;
}

/* Index words are stored so that a reader on another CPU sees them in
 * program order (readers take a record once push_id has passed it). */
#define STORE(field, value) __atomic_store_n(&(field), (value), __ATOMIC_RELEASE)

kc_queue *enc_ring_push(enc_ring *r, unsigned size, unsigned offset) {
    kc_queue *q = r->q;
    unsigned total = size + offset;
    if (!q || total == 0) return NULL;
    const unsigned w = q->buffer_wr_idx;
    const unsigned e = q->queue_loop_cnt;
    unsigned v = q->vaild_end;
    int steps = 0;

    /* Move vaild_end past the entries whose data the record overwrites. */
    if (r->buff_loop_cnt == 0) {
        for (;;) {
            if (q->queue_table[v].loop_cnt == 0 || q->queue_table[v].loop_cnt == e) break;
            v = next_entry(v);
            STORE(q->vaild_end, v);
            if (++steps == ENC_RING_EVICT_MAX) break;
            if (q->queue_table[v].data_offset <= w || q->queue_table[v].data_offset >= w + total) break;
        }
    } else if (w <= q->queue_table[v].data_offset) {
        /* The oldest record lies at or ahead of the write position. With w 1000 and total 500, an
           entry at 1200 is given up, while one at 1600 ends the search. */
        for (;;) {
            if (w + total <= q->queue_table[v].data_offset) break;
            v = next_entry(v);
            STORE(q->vaild_end, v);
            if (++steps == ENC_RING_EVICT_MAX) break;
            /* Offset 0 is the start of the area, so no older record is left ahead. */
            if (q->queue_table[v].data_offset == 0) break;
        }
    }

    /* The record is in memory; now its entry, then the indices, push_id last. */
    wmb();
    kc_queue_unit *u = &q->queue_table[q->push_id];
    u->loop_cnt = e;
    u->data_size = total;
    u->data_offset = w;
    wmb();
    /* A record is never split: one that reaches the threshold stays whole, and the next starts at
       offset 0. */
    if (w + total < q->threshold) {
        STORE(q->buffer_wr_idx, w + total);
    } else {
        r->buff_loop_cnt = r->buff_loop_cnt == 1 ? 2 : 1;
        STORE(q->buffer_wr_idx, 0u);
        STORE(q->vaild_end, next_entry(q->vaild_end));
    }
    if (q->push_id + 1 > KC_QUEUE_ENTRIES - 1) {
        /* Stored before push_id, so a reader that sees push_id back at 0 can also see the new lap. */
        STORE(q->queue_loop_cnt, q->queue_loop_cnt == 1 ? 2u : 1u);
        STORE(q->push_id, 0u);
    } else {
        STORE(q->push_id, q->push_id + 1);
    }
    return q;
}
