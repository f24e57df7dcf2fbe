/* Motion from the encoder's motion-vector report. */
#ifndef ENC_MOTION_H
#define ENC_MOTION_H

#include <shared/enc_records.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MV_GRID_W 120
#define MV_GRID_H 67

typedef struct mv_cell {
    unsigned length; /* last squared vector length */
    unsigned threshold;
    unsigned char enable;
    unsigned char result; /* 1 = moving */
} mv_cell;

typedef struct mv_state {
    mv_cell cell[2][MV_GRID_H][MV_GRID_W];
    int w[2], h[2]; /* picture size in macroblocks */
    unsigned noise_cnt[2];
    unsigned mv_cnt[2];
    unsigned counter; /* analysed pictures, shared by both channels */
} mv_state;

/* 0, or -EINVAL (nothing changed) for a channel other than 0 and 1 or a
 * picture larger than the grid. */
int motion_init(mv_state *s, const mv_param_t *p);
/* 255 motion, 0 none, -1 no report. Entries are 4 bytes, consumed in order. */
int calc_mv_scalar(mv_state *s, unsigned size, const unsigned char *report, int channel);

#ifdef __cplusplus
}
#endif

#endif
