/*
 * The encoder's stream ring (kc_queue) and the 72-byte frame stream header
 * (kc_fsh_t) that starts every record in it. The recorder stores the header
 * unchanged after every video frame of a recording, so this layout is also
 * part of the AVI files on the card. Little-endian, bit 0 = least significant.
 */
#ifndef SHARED_KC_STREAM_H
#define SHARED_KC_STREAM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KC_FSH_STARTCODE 0x000001FFu
#define KC_FSH_VERSION 0x03260Au
#define KC_FSH_SIZE 72

typedef struct kc_fsh {
    uint32_t startcode; /* 0x000001FF */

    uint32_t version : 24; /* 0x03260A */
    uint32_t ch_seq : 8;   /* per-channel sequence counter (video) */

    uint32_t v_ch_id_l : 4; /* capture channel: 0 front, 1 rear */
    uint32_t v_ch_id_r : 4;
    uint32_t v_res : 4;      /* 2: 720 wide, 1: 1280 wide, else 0 */
    uint32_t fshlength : 20; /* 72 + v_length (video) or 72 + a_length (audio) */

    uint32_t time; /* capture time, Unix seconds */

    uint32_t prev_thlength : 20;
    uint32_t fld_type : 1;
    uint32_t codec_type : 2; /* 1 */
    uint32_t v_format : 1;
    uint32_t pre_skip_cnt : 8;

    uint32_t v_length : 19; /* bitstream (+32 on a key picture), unpadded */
    uint32_t a_length : 13; /* audio block size */

    uint32_t audio_link_l : 16;
    uint32_t msec : 16; /* milliseconds of the capture time */

    uint32_t vop_type : 2; /* 1 key picture, 0 P picture */
    uint32_t fps : 5;
    uint32_t ncd : 1;
    uint32_t blank_l : 1;
    uint32_t blank_r : 1;
    uint32_t fld_cnt : 6; /* index of the picture within its second */
    uint32_t is_cif_left : 1;
    uint32_t fld_split : 1; /* 1 on video records */
    uint32_t sched : 4;
    uint32_t audio : 1;
    uint32_t net_skip : 1;
    uint32_t rec_path : 1;
    uint32_t step_mode : 1;
    uint32_t event_flag : 2;
    uint32_t reserved_1 : 4;

    uint32_t if_idx_num;
    uint32_t t_idx_num;

    float gsensor_x; /* 40..51: copied from the capture descriptor */
    float gsensor_y;
    float gsensor_z;
    uint32_t gps_data; /* 52..71: copied from the capture descriptor */
    float gps_speed;
    float gps_latitude;
    float gps_longitude;
    uint32_t gps_utc_time;
} kc_fsh_t;

/* Ring layout in the reserved region "enc_stream". */
#define KC_QUEUE_BUFFER_SIZE 0x2C00000u /* 46,137,344 bytes of records */
#define KC_QUEUE_THRESHOLD 0x2A00000u   /* records start below this */
#define KC_QUEUE_SLACK (KC_QUEUE_BUFFER_SIZE - KC_QUEUE_THRESHOLD)
#define KC_QUEUE_ENTRIES 10000
#define KC_QUEUE_PARAMSET_SIZE 32 /* SPS + PPS block before a key picture */

typedef struct kc_queue_unit {
    uint32_t vop_type; /* never written */
    uint32_t gop_cnt;  /* never written */
    uint32_t loop_cnt; /* queue_loop_cnt when the record was pushed */
    uint32_t data_offset;
    uint32_t data_size; /* header plus padded payload */
} kc_queue_unit;

typedef struct kc_queue {
    uint8_t buffer[KC_QUEUE_BUFFER_SIZE];
    uint32_t buffer_wr_idx;
    uint32_t push_id; /* table entry of the next record, 0..9999 */
    uint32_t pop_id;  /* unused, 0 */
    uint32_t vaild_end; /* oldest entry whose data is still intact */
    uint32_t threshold;
    uint32_t queue_loop_cnt; /* lap of the table: 0, then 1, 2, 1, 2 ... */
    kc_queue_unit queue_table[KC_QUEUE_ENTRIES];
} kc_queue;

#define KC_QUEUE_SIZE 46337368u

#ifdef __cplusplus
#define KC_STREAM_ASSERT static_assert
#else
#define KC_STREAM_ASSERT _Static_assert
#endif
KC_STREAM_ASSERT(sizeof(kc_fsh_t) == KC_FSH_SIZE, "frame header is 72 bytes");
KC_STREAM_ASSERT(offsetof(kc_fsh_t, gsensor_x) == 40 && offsetof(kc_fsh_t, gps_data) == 52, "header tail");
KC_STREAM_ASSERT(sizeof(kc_queue_unit) == 20, "table entry is 20 bytes");
KC_STREAM_ASSERT(offsetof(kc_queue, buffer_wr_idx) == 0x2C00000, "ring indices follow the data area");
KC_STREAM_ASSERT(offsetof(kc_queue, queue_table) == 0x2C00018, "table follows the indices");
KC_STREAM_ASSERT(sizeof(kc_queue) == KC_QUEUE_SIZE, "ring size");
#undef KC_STREAM_ASSERT

#ifdef __cplusplus
}
#endif

#endif
