// The bench program's reader side of the encoder's stream ring: the older,
// polling form of the recorder's data queue. No thread and no network copy;
// a reader that has caught up sleeps 20 ms and looks again. Readers are made
// under the queue's mutex; each is then read by one thread.
#pragma once

#include <cstdint>

#include "shared/kc_stream.h"

inline constexpr int kPopQueues = 10;

// Maps the ring from the encoder descriptor; 1, also when it was mapped
// already, or 0 when it cannot be.
int data_queue_init(int enc_fd);
// A reader of the video channels of the mask (bit n: channel n) and all
// audio, from the ring's next record on, each channel from its next key
// picture; its id 0..9, or -1 (no queue, no memory, every place taken).
int data_queue_create_pop(uint32_t channel_mask);
// The reader's next record: its size in the ring (the 72-byte header and the
// padded payload) with *record at it, or 0 when none came within about 100
// steps (entries looked at, or 20 ms waits: about 2 s when idle). A reader
// more than 90 % of the intact records behind the newest starts again behind
// it; more than 80 % behind, it waits for each channel's next key picture.
// With `stats` it prints each channel's rate once a second.
uint32_t data_queue_pop(int id, kc_fsh_t **record, int stats);
// Unmaps the ring and frees every reader (for the tests; the program never
// ends its queue).
void data_queue_destroy();
