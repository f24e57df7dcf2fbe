/* The capture drivers' hooks: each driver hands every picture to the
 * function stored in its hook variable (a 144-byte queue_unit for the
 * encoder, a 148-byte mux_queue_unit for the display) and takes encoder
 * descriptors back through tcc_free_queue*. */
#ifndef BOARD_CAPTURE_H
#define BOARD_CAPTURE_H

#include <shared/enc_records.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*tcc_enc_push_fn)(queue_unit *desc);
typedef int (*tcc_live_push_fn)(mux_queue_unit *desc);

extern tcc_enc_push_fn fcn_tcc_enc_push0, fcn_tcc_enc_push1, fcn_tcc_enc_push2, fcn_tcc_enc_push3;
extern tcc_live_push_fn fcn_tcc_live_push0, fcn_tcc_live_push1, fcn_tcc_live_push2, fcn_tcc_live_push3;
extern tcc_live_push_fn fcn_tcc_dec_push;
/* Snapshot hooks of the capture drivers (the board calls none of them yet). */
extern tcc_live_push_fn fcn_tcc_jpeg_push0, fcn_tcc_jpeg_push1, fcn_tcc_jpeg_push2, fcn_tcc_jpeg_push3;

void tcc_free_queue0(queue_unit *desc);
void tcc_free_queue1(queue_unit *desc);
void tcc_free_queue2(queue_unit *desc);
void tcc_free_queue3(queue_unit *desc);

/* Motion flag of the capture side (set by the board, cleared by the encoder). */
extern volatile int sensor_motion_flag;

/* Notices of the display side: nothing to show (on 1, off 0); the rear
 * camera is gone (1). */
void set_nocapture(int on);
void set_rcam_remove(int on);

#ifdef __cplusplus
}
#endif

#endif
