/*
 * Records of the board's video decoder /dev/vpu_dec (request payloads), as
 * the recorder's playback drives it. Plain request numbers; all fields
 * 32-bit little-endian, in this order. The clock request of /dev/vpu_mgr
 * (V_MGR_SET_CLOCK, vpu_clock_t with type 0 for decoding) is in
 * capture_records.h.
 */
#ifndef SHARED_DEC_RECORDS_H
#define SHARED_DEC_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEC_SET_CHANNEL_PARAM 11
#define V_DECODER_BUFFER_QUARY 40 /* out: u32 offset of the next place in the input area */
#define V_DECODER_STREAM_PUSH 41
#define VDEC_START 42
#define V_DECODER_STOP 43         /* argument: the value 0 */
#define V_DECODER_REQUEST44 44    /* argument: the value 0; drops the decoder's state */
#define V_DECODER_DEBUG_MSG 45    /* in: u32, 1 on, any other value off */

#define VDEC_INPUT_AREA 5242880u  /* the input area the program maps (offset 0) */
#define VDEC_INPUT_PLACE 524288u  /* one access unit's place in it */
#define VDEC_CODEC_H264 5

/* DEC_SET_CHANNEL_PARAM: all zero except these. */
typedef struct dec_channel_param {
    uint32_t reserved0;
    uint32_t channel;      /* always 0 */
    uint32_t codec;        /* VDEC_CODEC_H264 */
    uint32_t reserved1[2];
    uint32_t frame_buffers;   /* 5 */
    uint32_t display_buffers; /* 5 */
    uint32_t reserved2[17];
} dec_channel_param;

/* V_DECODER_STREAM_PUSH: one access unit copied to `offset` of the input area. */
typedef struct dec_push {
    uint32_t size;
    uint32_t reserved; /* not filled by the program (0) */
    uint32_t offset;
} dec_push;

/* VDEC_START: the picture and output rectangles, the same for every file. */
typedef struct vdec_start {
    uint32_t pic_width, pic_height;
    uint32_t pic_x, pic_y;
    uint32_t crop_width, crop_height;
    uint32_t frame_rate;
    uint32_t reserved0[2];
    uint32_t out_x, out_y, out_width, out_height;
    uint32_t one;
    uint32_t out_frame_rate;
    uint32_t reserved1[2];
} vdec_start;

#ifdef __cplusplus
#define DEC_RECORDS_ASSERT static_assert
#else
#define DEC_RECORDS_ASSERT _Static_assert
#endif
DEC_RECORDS_ASSERT(sizeof(dec_channel_param) == 96 && offsetof(dec_channel_param, frame_buffers) == 20,
                   "channel record");
DEC_RECORDS_ASSERT(sizeof(dec_push) == 12, "push record");
DEC_RECORDS_ASSERT(sizeof(vdec_start) == 68 && offsetof(vdec_start, out_x) == 36 && offsetof(vdec_start, one) == 52,
                   "start record");
#undef DEC_RECORDS_ASSERT

#ifdef __cplusplus
}
#endif

#endif
