/*
 * The network stream copy: System V shared memory (key 1234) in the layout
 * of the stream ring kc_queue with a smaller data area. The recorder writes
 * it, the streaming server program reads it. Records lie between
 * RTSP_QUEUE_BASE and the threshold plus the slack behind it; each is a
 * 72-byte kc_fsh_t followed by the picture without padding, and its table
 * entry's data_size is 72 + v_length. A reader takes a record as complete
 * once push_id has moved past its entry (the writer stores push_id last).
 */
#ifndef SHARED_RTSP_QUEUE_H
#define SHARED_RTSP_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include "shared/kc_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTSP_SHM_KEY 1234
#define RTSP_QUEUE_BUFFER_SIZE 0x1400000u /* 20,971,520 bytes */
#define RTSP_QUEUE_BASE 0x500000u         /* the first 5 MiB are never written */
#define RTSP_QUEUE_THRESHOLD 0x1300000u
#define RTSP_QUEUE_SIZE 21171544u

typedef struct rtsp_queue {
    uint8_t buffer[RTSP_QUEUE_BUFFER_SIZE];
    uint32_t buffer_wr_idx;  /* RTSP_QUEUE_BASE after creation */
    uint32_t push_id;
    uint32_t pop_id;         /* never written */
    uint32_t vaild_end;
    uint32_t threshold;      /* RTSP_QUEUE_THRESHOLD */
    uint32_t queue_loop_cnt; /* 1 after creation, then 2, 1, 2 ... */
    kc_queue_unit queue_table[KC_QUEUE_ENTRIES];
} rtsp_queue;

#ifdef __cplusplus
static_assert(sizeof(rtsp_queue) == RTSP_QUEUE_SIZE, "stream copy size");
static_assert(offsetof(rtsp_queue, buffer_wr_idx) == 0x1400000 && offsetof(rtsp_queue, queue_table) == 0x1400018,
              "stream copy indices");
#else
_Static_assert(sizeof(rtsp_queue) == RTSP_QUEUE_SIZE, "stream copy size");
#endif

#ifdef __cplusplus
}
#endif

#endif
