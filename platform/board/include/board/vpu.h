/* The VPU manager of the board (module vpu_manager): the VPU's buffers, its
 * users and the completion signal of its interrupt handler. */
#ifndef BOARD_VPU_H
#define BOARD_VPU_H

#include <linux/vkernel.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VPU_TYPE_ENCODER 2

/* Set to 1 and counted by the interrupt handler at the end of an encode. */
extern volatile int encoder_done;
extern volatile int encoder_interrupt_count;
extern volatile int encoder_sleep_flag;
extern wait_queue_head_t wait_encoder_interrupt;
/* 0 while the decoder holds the VPU; whoever sets it back to 1 wakes
 * wait_decoder_done. */
extern volatile int decoder_done;
extern wait_queue_head_t wait_decoder_done;

/* Buffers by physical and kernel address. */
extern unsigned int bit_work_addr_phys;
extern void *bit_work_addr_virt;
extern unsigned int bit_work_size;
extern unsigned int reg_frame_buffer_phys[2];
extern void *reg_frame_buffer_virt[2];
extern unsigned int reg_frame_buffer_size;
extern unsigned int enc_motion_buf_addr_phys;
extern void *enc_motion_buf_addr_virt;
extern unsigned int enc_spspps_buf_addr_phys;
extern void *enc_spspps_buf_addr_virt;
#define ENC_HEADER_BUF_SIZE 0x200000

int vmgr_setAlive(int type, int users);
int set_vpu_close(int type, int value);

#ifdef __cplusplus
}
#endif

#endif
