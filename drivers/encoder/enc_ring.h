/* The stream ring kc_queue: creation, reset and the push rule, as plain
 * functions over the ring and the module's lap counter. */
#ifndef ENC_RING_H
#define ENC_RING_H

#include <shared/kc_stream.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ENC_RING_EVICT_MAX 102 /* eviction steps per push */

typedef struct enc_ring {
    kc_queue *q;             /* NULL: no region, every push is refused */
    unsigned buff_loop_cnt;  /* lap of the data area: 0, then 1, 2, 1, 2 ... */
} enc_ring;

/* Clears the whole ring at `region` (NULL: no ring) and logs the result. */
void enc_ring_create(enc_ring *r, void *region);
/* Back to the empty state: the six index words only. */
void enc_ring_reset(enc_ring *r);
/* Where the next record starts. */
unsigned char *enc_ring_fsh_address(const enc_ring *r);
/* Commits the record written at the write position: `size` payload bytes
 * (padded for video) behind an `offset`-byte header. Returns the ring, or
 * NULL when nothing was pushed. */
kc_queue *enc_ring_push(enc_ring *r, unsigned size, unsigned offset);

#ifdef __cplusplus
}
#endif

#endif
