/* The 30-slot capture queue between the capture drivers' hook and the
 * encoder thread. One lock guards push, pop and valid. */
#ifndef ENC_CAPQ_H
#define ENC_CAPQ_H

#include <linux/spinlock.h>
#include <shared/enc_records.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CAP_QUEUE_SLOTS 30

typedef struct cap_queue {
    spinlock_t lock;
    int push;  /* next slot to fill */
    int pop;   /* oldest slot */
    int valid; /* slots in use */
    unsigned dropped; /* pictures refused because every slot was in use */
    queue_unit unit[CAP_QUEUE_SLOTS];
} cap_queue;

void cap_queue_init(cap_queue *q);
/* Copies the descriptor in; the new push position, or -1 when every slot is
 * in use (the picture is not queued: the caller hands it back). */
int cap_queue_push(cap_queue *q, const queue_unit *d);
/* Copies the oldest descriptor out without removing it; its slot, or -1 when
 * fewer than two are queued (the newest always stays). */
int cap_queue_peek(cap_queue *q, queue_unit *out);
/* Removes the oldest descriptor (which should be `slot`); the new pop. */
int cap_queue_free(cap_queue *q, int slot);
void cap_queue_reset(cap_queue *q);
int cap_queue_valid(cap_queue *q);

#ifdef __cplusplus
}
#endif

#endif
