/*
 * Decides whether a picture moves by comparing squared vector lengths with a threshold and
 * discounting isolated cells. motion_init must set a channel's sizes first: in a zeroed state the
 * loops of calc_mv_scalar are empty. Neither function locks the state they share.
 */
#include "enc_motion.h"

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/string.h>

int motion_init(mv_state *s, const mv_param_t *p) {
    int x, y;
    printk(">>>>>>>>>>>>>>>Motion Init.............\n");
    printk("Motion Enable = %x\n", p->enable);
    printk("Motion Threshold = %x\n", p->mv_vector_threshold);
    printk("Motion Noise Pattern Count = %x\n", p->noise_pattern_cnt);
    printk("Motion Motion Block Count = %x\n", p->mv_cnt);
    printk("Motion Motion Width = %d\n", p->width);
    printk("Motion Motion Height = %d\n", p->height);
    printk("Motion Motion Channel = %d\n", p->channel);
    /* The division rounds down: 1920x1080 gives 120 by 67, exactly the grid. The check comes first
       because channel indexes every array below. */
    if (p->channel > 1 || p->width / 16 > MV_GRID_W || p->height / 16 > MV_GRID_H) {
        printk(KERN_ERR "encdrv: motion set-up out of range (channel %u, %ux%u)\n", p->channel, p->width, p->height);
        return -EINVAL;
    }
    for (y = 0; y < MV_GRID_H; ++y)
        for (x = 0; x < MV_GRID_W; ++x) {
            mv_cell *c = &s->cell[p->channel][y][x];
            c->threshold = p->mv_vector_threshold;
            c->result = 0;
            c->enable = 1;
        }
    s->w[p->channel] = (int)(p->width / 16);
    s->h[p->channel] = (int)(p->height / 16);
    s->noise_cnt[p->channel] = p->noise_pattern_cnt;
    s->mv_cnt[p->channel] = p->mv_cnt;
    return 0;
}

int calc_mv_scalar(mv_state *s, unsigned size, const unsigned char *report, int ch) {
    int x, y, count = 0;
    const unsigned char *e = report;
    (void)size;
    if (!report || ch < 0 || ch > 1) return -1;
    /* The counter returns to 0 on every seventh call, and only that call is analysed; the other
       six return 0. */
    if (++s->counter > 6) s->counter = 0;
    if (s->counter != 0) return 0;
    for (y = 5; y <= s->h[ch] - 6; ++y)
        for (x = 5; x <= s->w[ch] - 6; ++x, e += 4) {
            mv_cell *c = &s->cell[ch][y][x];
            unsigned short hw = (unsigned short)(e[0] | (e[1] << 8));
            /* Bit 0 of the first word is a flag, so the value sits one bit higher: words 12 and 8
               give 6 and 8, length 100, which a threshold of 100 does not count as moving. */
            short hv = (short)hw >> 1;
            short vv = (short)(e[2] | (e[3] << 8));
            if ((e[0] & 1) || !c->enable) {
                c->length = 0;
                c->result = 0;
                continue;
            }
            c->length = (unsigned)(hv * hv + vv * vv);
            if (c->length > c->threshold) {
                c->result = 1;
                count++;
            } else {
                c->result = 0;
            }
        }
    for (y = 5; y <= s->h[ch] - 6; ++y)
        for (x = 5; x <= s->w[ch] - 6; ++x) {
            int dy, dx, still = 0;
            if (!s->cell[ch][y][x].result) continue;
            for (dy = -1; dy <= 1; ++dy)
                for (dx = -1; dx <= 1; ++dx)
                    if ((dy || dx) && !s->cell[ch][y + dy][x + dx].result) still++;
            /* Only count drops; result stays 1, so the order of the cells cannot change what their
               neighbours see. Cells outside the analysed area keep result 0 and count as still. */
            if ((unsigned)still > s->noise_cnt[ch] && count > 0) count--;
        }
    return (unsigned)count > s->mv_cnt[ch] ? 255 : 0;
}
