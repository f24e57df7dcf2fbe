// The encoder device /dev/vpu_enc and the VPU manager /dev/vpu_mgr, through
// devio. Unless said otherwise each call returns 1 for success, 0 for
// failure. Threads: open, init, start, stop, reset and parameters on the
// main thread (start-up, restarts) and the record manager's; the wait on
// the data queue's waiting reader; audio writes on the audio capture thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/enc_records.h"

struct encoder_channel_t;

// Once per process: the HAL_ENC_CH record, /dev/vpu_mgr (with its clock
// request; a failed open is logged and the open goes on without it) and
// /dev/vpu_enc. A failed /dev/vpu_enc open returns 0 and leaves the encoder
// closed, so a later call tries again.
int hal_encoder_open();
// Fills the record for `count` cameras from the channel table (main stream
// i, sub-stream count + i), sets the video standard and sends V_ENC_INIT;
// the /dev/vpu_enc descriptor (-1 when the device cannot be opened).
int hal_encoder_init(int count, const encoder_channel_t *table);
// The filling step of hal_encoder_init: channel_cnt 5, for camera i below
// `count` (at most 2) channel i from entry i, enabled, and channel count + i
// from entry count + i, enabled when entry i has the sub-stream flag.
void hal_encoder_fill_channels(HAL_ENC_CH *record, int count, const encoder_channel_t *table);
int hal_encoder_start();
int hal_encoder_stop();
// Waits 200 ms (the encoder thread finishes its picture), then resets the ring.
int hal_encoder_queue_reset();
// Blocks until the encoder pushed a record or at most 1000 ms; returns 0.
int hal_encoder_queue_wait();
int hal_encoder_set_param(const encoder_change_param *param);
// 0: the clock for 1920 x 1080, 1: for 1280 x 1024.
int hal_encoder_set_clock(int mode);
int hal_encoder_audio_init(int push_size);
// Hands one audio record (the push size) to the encoder; -1 when the
// encoder still holds the previous one, another write is under way or the
// device is not open.
int hal_encoder_audio_write(const void *record);
int hal_encoder_set_debug(int on);
// Maps `size` bytes of the stream ring from the encoder device at offset 0,
// shared, read-write; null on failure.
void *hal_encoder_mmap(int fd, size_t size);
int hal_encoder_munmap(void *addr, size_t size);
// The /dev/vpu_enc descriptor, -1 while closed.
int hal_encoder_fd();
// The record as the last hal_encoder_init filled it (zero before).
const HAL_ENC_CH *hal_encoder_channels();
