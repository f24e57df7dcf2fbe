/* Picture decimation: which of the camera's 30 (NTSC) or 25 (PAL) pictures
 * of a cycle a channel encodes at a given frame rate. */
#ifndef ENC_FPS_H
#define ENC_FPS_H

#ifdef __cplusplus
extern "C" {
#endif

#define ENC_NTSC_CYCLE 30
#define ENC_PAL_CYCLE 25

/* Highest frame rate of the mode's table (30 NTSC, 25 PAL). */
int enc_fps_max(int pal);
/* 1 when picture `pos` of the cycle is encoded at frame rate `fps`; a rate
 * above the table counts as the table's highest. */
int enc_fps_bit(int pal, int fps, int pos);
/* Positions of the cycle: the mode's 30 or 25, or with `short_ntsc` (the
 * second build) as many as the NTSC frame rate; a rate of 0 there holds the
 * position at 0, where its row encodes nothing. */
int enc_fps_cycle(int pal, int fps, int short_ntsc);

#ifdef __cplusplus
}
#endif

#endif
