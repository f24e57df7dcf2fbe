// The data queue: the recorder's reader side of the encoder's stream ring.
// Each consumer (normal writer, event writer, network reader) has a reader
// of its own with its own position; records are handed out in push order
// and stay in the ring (the caller copies what it needs). Also pairs the
// audio capture's blocks for the encoder, owns the network stream copy
// (shared memory key 1234) and the clock of the last system-mode change.
//
// Threads: data_queue_init and data_queue_destroy on the main thread;
// create, close and reset of readers on the record manager's thread; pop
// and next-key-time of a reader on one thread at a time (its writer's);
// push_audio on the audio capture thread; rtsp_push on the normal writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/kc_stream.h"

inline constexpr int kDataQueueReaders = 10;
// Bytes of the encoder device mapped for the ring.
inline constexpr size_t kDataQueueMapSize = 0x2D00000;

// Maps the ring from the encoder descriptor and starts the mode-change
// clock; with network value 1 also starts the streaming server and creates
// the stream copy (a failure there is logged, recording goes on). 1, or 0
// when the ring cannot be mapped.
int data_queue_init(int network, int enc_fd, int pre_event_sec);
int data_queue_destroy();

// A new reader admitting the video channels of the mask (bit n: channel n)
// and all audio; its first read positions it. The lowest free id 0..9, or -1.
int data_queue_create_pop(uint32_t channel_mask);
// Frees the reader once no read of it is running; 1 (0 without a queue).
int data_queue_close_pop(int id);
// Makes the reader re-position itself at its next read; 1, 0 if unknown.
int data_queue_pop_reset(int id);
// As data_queue_pop_reset, but a reader other than the event reader goes
// back to 1 s before the capture time `ms` (milliseconds) instead of 1 s
// before the newest record: it takes up where a file that ended at `ms`
// left off.
int data_queue_pop_reset_after(int id, int64_t ms);
// The next record of the reader: its table size (header plus padded payload)
// and its address in the ring through `record`; 0 when there is none. Audio
// records of an odd size leave the next header unaligned: copy the header
// out before reading its fields.
uint32_t data_queue_pop(int id, kc_fsh_t **record);
// Copies the record data_queue_pop last handed out to this reader into `to`
// (room for `room` bytes) and tells whether the encoder left it alone while
// it was copied: its size, or 0 when the encoder has reached it since (the
// copy is not to be used, and the reader re-positions at its next read).
// The ring is written while it is read: what a reader keeps of a record
// must come from such a copy.
uint32_t data_queue_copy_taken(int id, void *to, uint32_t room);
// Capture second of the first key picture at or after the reader's
// position, without moving it; 0 when none is in the ring yet.
uint32_t data_queue_next_key_time(int id);
// Last measured fill of reader 0's span of the ring, in percent.
int data_queue_fill_percent();

// Whole seconds since the system mode last changed.
int __after_changemode_get_elapse_time();
// One 800 ms step of the mode-change clock with the record manager's status
// word (ThreadProcCheckElapseTime runs it while the record manager exists).
void data_queue_elapse_tick(uint32_t status);

// Pairs the audio capture's blocks: every second block goes to the encoder
// with the first one. 1, or -1 when the encoder refused the pair 100 times
// or the block is longer than half the encoder's push size.
int data_queue_push_audio(const void *block, size_t length);
// Encoder push size of one audio hand-over (two blocks).
inline constexpr size_t kDataQueueAudioPushSize = 4096;

// Appends one picture (or, with length 0, an empty record) to the stream
// copy. 1, or 0 when there is no copy, no payload or the picture does not
// fit the copy's slack.
int data_queue_rtsp_push(const void *payload, uint32_t length, int channel, int codec, int key, int resolution,
                         int fps, uint32_t sec, uint32_t msec);
struct rtsp_queue;
// Clears the stream copy at `copy` (21,171,544 bytes: the attached shared
// segment) and makes it the one rtsp_push appends to; null detaches the
// copy (its control block stays, for an append that may still hold it). 1.
int data_queue_rtsp_attach(rtsp_queue *copy);

// Encoder requests the data queue makes, replaceable by tests.
struct data_queue_encoder_ops {
    int (*queue_wait)();
    int (*audio_write)(const void *record);
};
void data_queue_set_encoder_ops(const data_queue_encoder_ops &ops);
