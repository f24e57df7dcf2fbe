/*
 * Records of the encoder device /dev/vpu_enc (request payloads) and the
 * picture descriptors that the capture drivers hand to the encoder and the
 * display-mux modules. All fields 32-bit little-endian, in this order.
 */
#ifndef SHARED_ENC_RECORDS_H
#define SHARED_ENC_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Request numbers of /dev/vpu_enc: plain numbers, not encoded request codes. */
#define V_ENC_INIT 10
#define V_ENC_DEINIT 14
#define V_ENC_QUEUE_WAIT 30
#define V_ENC_START 31
#define V_ENC_STOP 32
#define V_ENC_QUEUE_RESET 33
#define V_ENC_MOTION_DETECT 34
#define V_ENC_MOTION_INIT 35
#define V_ENC_MOTION_ENABLE 36
#define V_ENC_MOTION_DISABLE 37
#define V_ENC_SET_PARAM 38
#define V_ENC_DEBUG_MGS 39
#define V_ENC_AUDIO_WRITE 40
#define V_ENC_VIDEO_MODE 41
#define V_ENC_AUDIO_INIT 42

#define VPU_ENC_MAJOR 208
#define VPU_ENC_MINOR 1
#define ENC_MAP_SIZE 0x2D00000u /* what readers map of "enc_stream" */
#define ENC_AUDIO_MAX 8191      /* a_length has 13 bits */

typedef struct encParam {
    int32_t enc_type;
    int32_t init_quant;
    int32_t max_quant;
    int32_t min_quant;
    int32_t frameRate;  /* pictures per second */
    int32_t bitRate;    /* kbit/s, 1 kbit = 1024 bits */
    int32_t keyInterval;
    int32_t srcWidth;
    int32_t srcHeight;
    int32_t desWidth;
    int32_t desHeight;
    int32_t reserved[8];
} encParam;

typedef struct video_process {
    int32_t is_3DI;
    int32_t is_denoise;
    int32_t denoise_mode;
    int32_t reserved[4];
} video_process;

typedef struct trk_enc_channel_param {
    int32_t channel;
    int32_t enabled;
    int32_t inputType;
    int32_t di_mode;
    encParam enc;
    video_process vp_param;
    int32_t reserved[8];
} trk_enc_channel_param;

typedef struct HAL_ENC_CH {
    int32_t channel_cnt;
    trk_enc_channel_param enc_param[5];
} HAL_ENC_CH;

typedef struct encoder_change_param {
    uint32_t record_mode;
    uint32_t enable[4];
    uint32_t fps[4];
    uint32_t gop[4];
    uint32_t bitrate[4]; /* kbit/s */
    uint32_t max_quant[4];
    uint32_t min_quant[4];
} encoder_change_param;

typedef struct mv_param_t {
    uint32_t enable;
    uint32_t mv_vector_threshold;
    uint32_t noise_pattern_cnt;
    uint32_t mv_cnt;
    uint32_t width;
    uint32_t height;
    uint32_t channel;
} mv_param_t;

/* Capture descriptor handed to the encoder module (fcn_tcc_enc_push*). */
typedef struct queue_unit {
    int32_t ch;
    int32_t used;
    uint32_t idx;
    uint32_t buf[3]; /* physical addresses; buf[0] starts the planar YUV 4:2:0 picture */
    uint32_t width;
    uint32_t height;
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t gsensor_length;
    uint8_t gsensor_data[32];
    uint32_t gps_length;
    uint8_t gps_data[64];
} queue_unit;

/* Picture descriptor handed to the display-mux module (fcn_tcc_live_push*). */
typedef struct mux_queue_unit {
    int32_t ch;
    int32_t used;
    uint32_t idx;
    uint32_t y, cb, cr; /* physical plane addresses; y 0 = no picture */
    uint32_t width;
    uint32_t height;
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint8_t reserved[108];
} mux_queue_unit;

#ifdef __cplusplus
#define ENC_RECORDS_ASSERT static_assert
#else
#define ENC_RECORDS_ASSERT _Static_assert
#endif
ENC_RECORDS_ASSERT(sizeof(encParam) == 76, "encParam");
ENC_RECORDS_ASSERT(sizeof(video_process) == 28, "video_process");
ENC_RECORDS_ASSERT(sizeof(trk_enc_channel_param) == 152, "channel record");
ENC_RECORDS_ASSERT(sizeof(HAL_ENC_CH) == 764, "HAL_ENC_CH");
ENC_RECORDS_ASSERT(sizeof(encoder_change_param) == 100, "change record");
ENC_RECORDS_ASSERT(sizeof(mv_param_t) == 28, "motion set-up");
ENC_RECORDS_ASSERT(sizeof(queue_unit) == 144, "capture descriptor");
ENC_RECORDS_ASSERT(offsetof(queue_unit, gsensor_length) == 40 && offsetof(queue_unit, gps_length) == 76,
                   "descriptor value blocks");
ENC_RECORDS_ASSERT(sizeof(mux_queue_unit) == 148, "display descriptor");
ENC_RECORDS_ASSERT(offsetof(mux_queue_unit, y) == 12 && offsetof(mux_queue_unit, width) == 24, "display planes");
#undef ENC_RECORDS_ASSERT

#ifdef __cplusplus
}
#endif

#endif
