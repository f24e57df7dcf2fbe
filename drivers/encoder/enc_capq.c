/*
 * Holds picture descriptors in a circular array, with valid telling full from empty when push and
 * pop are equal. A consumer peeks a copy, works on it and then frees the slot, so the slot stays
 * occupied meanwhile and a push cannot overwrite it. Every operation after init holds the lock
 * with local interrupts off.
 */
#include "enc_capq.h"

#include <linux/kernel.h>
#include <linux/string.h>

void cap_queue_init(cap_queue *q) {
    spin_lock_init(&q->lock);
    q->push = q->pop = q->valid = 0;
    q->dropped = 0;
}

int cap_queue_push(cap_queue *q, const queue_unit *d) {
    unsigned long flags;
    int ret;
    spin_lock_irqsave(&q->lock, flags);
    if (q->valid >= CAP_QUEUE_SLOTS) {
        q->dropped++;
        ret = -1;
    } else {
        memcpy(&q->unit[q->push], d, sizeof *d);
        q->valid++;
        q->push = (q->push + 1) % CAP_QUEUE_SLOTS;
        /* Filling slot 29 wraps push, so a successful call can return 0; callers must test for a
           negative value. */
        ret = q->push;
    }
    spin_unlock_irqrestore(&q->lock, flags);
    return ret;
}

int cap_queue_peek(cap_queue *q, queue_unit *out) {
    unsigned long flags;
    int slot = -1;
    spin_lock_irqsave(&q->lock, flags);
    if (q->valid > 1) {
        slot = q->pop;
        memcpy(out, &q->unit[slot], sizeof *out);
    }
    spin_unlock_irqrestore(&q->lock, flags);
    return slot;
}

int cap_queue_free(cap_queue *q, int slot) {
    unsigned long flags;
    int pop;
    spin_lock_irqsave(&q->lock, flags);
    if (slot != q->pop) {
        printk("pop %d == %d\n", slot, q->pop);
        printk("%s - cap_queue.valid = %d\n", "cap_free_queue", q->valid);
    }
    if (q->valid > 0) q->valid--;
    q->pop = (q->pop + 1) % CAP_QUEUE_SLOTS;
    pop = q->pop;
    spin_unlock_irqrestore(&q->lock, flags);
    return pop;
}

void cap_queue_reset(cap_queue *q) {
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    /* dropped is kept, so it counts refusals since init. */
    q->push = q->pop = q->valid = 0;
    spin_unlock_irqrestore(&q->lock, flags);
}

int cap_queue_valid(cap_queue *q) {
    unsigned long flags;
    int v;
    spin_lock_irqsave(&q->lock, flags);
    v = q->valid;
    spin_unlock_irqrestore(&q->lock, flags);
    return v;
}
