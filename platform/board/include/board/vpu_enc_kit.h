/* The VPU's H.264 encoder kit: one entry point, an operation number and two
 * records per operation. */
#ifndef BOARD_VPU_ENC_KIT_H
#define BOARD_VPU_ENC_KIT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* operations */
#define VPU_ENC_INIT 0
#define VPU_ENC_REG_FRAME_BUFFER 1
#define VPU_ENC_PUT_HEADER 16
#define VPU_ENC_ENCODE 18
#define VPU_ENC_CLOSE 32

/* answers */
#define RETCODE_SUCCESS 0
#define RETCODE_FAILURE 1
#define RETCODE_INVALID_HANDLE 2
#define RETCODE_INVALID_PARAM 3
#define RETCODE_INSUFFICIENT_BITSTREAM_BUF 4
#define RETCODE_CODEC_EXIT 16 /* the instance is gone (closed, or could not be made) */

/* header types of VPU_ENC_PUT_HEADER */
#define ENC_HEADER_SPS 16
#define ENC_HEADER_PPS 17

/* picture types reported by VPU_ENC_ENCODE */
#define ENC_PIC_I 0
#define ENC_PIC_P 1

/* option_flags of VPU_ENC_INIT */
#define VPU_ENC_OPT_COMPACT_SPS 0x1 /* no VUI in the SPS: the fewest bytes */

/* change flags of an encode */
#define ENC_CHANGE_GOP 0x08
#define ENC_CHANGE_QP 0x01
#define ENC_CHANGE_RC 0x10

typedef struct vpu_enc_init {
    int format; /* 0 H.264 */
    int width, height;
    int frame_rate;
    int target_kbps; /* 0: every picture's quantiser comes with the encode */
    int key_interval;
    int use_specific_rc_option;
    int deblk_disable, deblk_alpha, deblk_beta, deblk_chroma_qp_offset;
    int fast_encoding, constrained_intra, pic_qp, vbv_buffer_size, search_range, pvm_disable;
    int intra_cost_weight, rc_interval_mode, rc_interval_mbs, intra_refresh;
    int slice_mode, slice_size_mode, slice_size, quality_level;
    int use_cache;
    int cbcr_interleave;
    int option_flags;
    unsigned int work_buf_phys;
    void *work_buf_virt;
    unsigned int bitstream_buf_phys;
    void *bitstream_buf_virt;
    unsigned int bitstream_buf_size;
    unsigned long reg_base;
    void *(*copy_fn)(void *, const void *, size_t);
    void *(*fill_fn)(void *, int, size_t);
    int (*interrupt_wait)(void);
} vpu_enc_init_t;

typedef struct vpu_enc_initial_info {
    int min_frame_buffer_count;
    unsigned int frame_buffer_size;
} vpu_enc_initial_info_t;

typedef struct vpu_enc_frame_buffer {
    unsigned int phys;
    void *virt;
    unsigned int size;
} vpu_enc_frame_buffer_t;

typedef struct vpu_enc_header {
    int type; /* ENC_HEADER_SPS or ENC_HEADER_PPS */
    unsigned int buf_phys;
    void *buf_virt;
    unsigned int buf_size;
    unsigned int out_size; /* bytes written */
} vpu_enc_header_t;

typedef struct vpu_enc_input {
    unsigned int y_phys, cb_phys, cr_phys; /* planar YUV 4:2:0 */
    int force_key;
    int quant;
    int skip;
    int change_flags;
    int key_interval;    /* with ENC_CHANGE_GOP */
    int target_kbps;
    unsigned int bitstream_phys;
    unsigned int bitstream_size; /* never more is written */
    int report_slice;
    int report_mv;
    unsigned int mv_buf_phys;
    void *mv_buf_virt;
} vpu_enc_input_t;

typedef struct vpu_enc_output {
    unsigned int bitstream_phys;
    unsigned int bitstream_size;
    int pic_type;             /* ENC_PIC_I or ENC_PIC_P */
    unsigned int mv_size;     /* bytes of the motion-vector report */
    int quant;                /* the quantiser used */
} vpu_enc_output_t;

/* handle: in for every operation but VPU_ENC_INIT, which returns it. */
int TCC_VPU_ENC(int op, int *handle, void *param1, void *param2);

#ifdef __cplusplus
}
#endif

#endif
