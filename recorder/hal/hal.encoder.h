// The encoder device /dev/vpu_enc and the VPU manager.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstddef>
#include <cstdint>

int hal_encoder_start();
int hal_encoder_stop();
int hal_encoder_queue_reset();
// Blocks until the encoder pushed a record or at most 1000 ms; returns 0.
int hal_encoder_queue_wait();
// Hands one audio record (the push size) to the encoder; -1 when the
// encoder still holds the previous one or the device is not open.
int hal_encoder_audio_write(const void *record);
// Maps `size` bytes of the stream ring from the encoder device at offset 0,
// shared, read-write; null on failure.
void *hal_encoder_mmap(int fd, size_t size);
int hal_encoder_munmap(void *addr, size_t size);
