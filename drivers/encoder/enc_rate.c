/*
 * Picks the quantiser of the next picture from the sizes of those already encoded. Init must run
 * first; Update then runs once per picture and leaves its answer in rtn_quant. It turns average
 * size against target into a quality, corrects that by the bytes over or under budget in the
 * current window, and inverts it into a quantiser.
 */
#include "enc_rate.h"

#include <linux/kernel.h>
#include <linux/string.h>

#define RC_WINDOW 30

void H264RateControlInit(H264RateControl *rc, uint32_t target_rate, int32_t reaction_delay_factor,
                         int32_t averaging_period, int32_t buffer, int32_t framerate, int32_t max_quant,
                         int32_t min_quant, int32_t init_quant) {
    memset(rc, 0, sizeof *rc);
    /* Zero selects a default; these lines must precede the divisions by framerate and init_quant
       below. */
    if (reaction_delay_factor == 0) reaction_delay_factor = 16;
    if (averaging_period == 0) averaging_period = 100;
    if (buffer == 0) buffer = 10;
    if (framerate <= 0) framerate = 30;
    if (init_quant == 0) init_quant = 24;
    rc->reaction_delay_factor = reaction_delay_factor;
    rc->averaging_period = averaging_period;
    rc->buffer = buffer;
    rc->framerate = framerate;
    rc->max_quant = (int16_t)max_quant;
    rc->min_quant = (int16_t)min_quant;
    rc->target_rate = (int32_t)target_rate;
    printk("H264RateControlInit...\n");
    printk("CBR Info : ");
    printk("Max Q = %d : ", max_quant);
    printk("Init Q = %d : ", init_quant);
    printk("Min Q = %d ", min_quant);
    printk("Fps Q = %d ", framerate);
    printk("Bitrate = %dbps\n", (int)target_rate);
    /* Bytes per picture: 2,048,000 bits per second at 30 pictures gives 256,000 / 30 = 8533. */
    rc->target_framesize = (int32_t)((target_rate / 8u) / (uint32_t)framerate);
    rc->avg_framesize = rc->target_framesize;
    rc->sequence_quality = 2048 / init_quant;
    /* The first picture uses the initial quantiser, never 0, held within the
     * channel's bounds like every later one. */
    rc->rtn_quant = init_quant;
    if (rc->rtn_quant > max_quant)
        rc->rtn_quant = max_quant;
    else if (rc->rtn_quant < min_quant)
        rc->rtn_quant = min_quant;
}

void H264RateControlUpdate(H264RateControl *rc, int32_t framesize, int32_t is_key, int32_t channel) {
    int64_t deviation, quality_scale, base, target_quality, q;
    (void)channel;
    rc->frames++;
    rc->total_size += framesize;
    if (rc->rtn_quant <= 0) rc->rtn_quant = 24;
    if (rc->framerate <= 0) rc->framerate = 30;
    /* The 30th picture closes the window: its own bytes are discarded too, so deviation is 0 for
       this call. */
    if (rc->frames >= RC_WINDOW) {
        rc->frames = 0;
        rc->total_size = 0;
        rc->sequence_quality = 2048 / rc->rtn_quant;
        rc->avg_framesize = rc->target_framesize;
    }
    if (rc->averaging_period <= 0) rc->averaging_period = 100;
    if (rc->reaction_delay_factor <= 0) rc->reaction_delay_factor = 16;
    if (rc->rtn_quant >= 2) {
        rc->sequence_quality = rc->sequence_quality - rc->sequence_quality / rc->averaging_period +
                               (2048 / rc->rtn_quant) / rc->averaging_period;
        if (rc->sequence_quality <= 101) rc->sequence_quality = 102;
        /* Key pictures stay out of the average but still count in total_size. */
        if (!is_key)
            rc->avg_framesize = rc->avg_framesize + framesize / rc->reaction_delay_factor -
                                rc->avg_framesize / rc->reaction_delay_factor;
    }
    if (rc->avg_framesize == 0) {
        printk("rate_control->avg_framesize is zero!!\n");
        rc->rtn_quant = 24;
        return;
    }
    /* About 1024 times the square of target over average: with a target of 8000, an average of
       8000 gives 1024 and one of 16000 gives 256. */
    quality_scale = ((int64_t)32 * rc->target_framesize) * (((int64_t)32 * rc->target_framesize) / rc->avg_framesize) /
                    rc->avg_framesize;
    if (quality_scale == 0) {
        printk("quality_scale is zero!!\n");
        rc->rtn_quant = 24;
        return;
    }
    /* With sequence_quality 102, a scale of 1024 gives base 128 and a scale of 256 gives 48, so
       larger pictures lower the quality. */
    if (quality_scale >= 1024)
        base = 1024 - 32 * ((32 * (int64_t)(1024 - rc->sequence_quality)) / quality_scale);
    else
        base = (((int64_t)rc->sequence_quality - 40) >> 5) * (quality_scale >> 5) + 40;
    if (rc->buffer == 0) {
        printk("rate_control->buffer is zero!!\n");
        rc->rtn_quant = 24;
        return;
    }
    if (rc->target_framesize == 0) {
        printk("rate_control->target_framesize is zero!!!\n");
        rc->rtn_quant = 24;
        return;
    }
    deviation = (int32_t)(rc->total_size - rc->frames * ((rc->target_rate / 8) / rc->framerate));
    if (deviation < -20000000) deviation = -20000000;
    /* Surplus bytes pull quality down: base 128, target 8000, buffer 10 and deviation 20000 give
       128 - 22 = 106, hence quantiser 19. */
    target_quality = base + ((-(deviation / rc->buffer)) * (base - 40)) / rc->target_framesize;
    /* These limits keep the divisor above zero and the quotient between 1 and 51. */
    if (target_quality < 40) target_quality = 40;
    if (target_quality > 2048) target_quality = 2048;
    q = 2048 / target_quality;
    /* The quantiser moves one step per picture at most; the channel's bounds come last and so
       override this. */
    if (q < rc->rtn_quant - 1) q = rc->rtn_quant - 1;
    if (q > rc->rtn_quant + 1) q = rc->rtn_quant + 1;
    if (q > rc->max_quant)
        q = rc->max_quant;
    else if (q < rc->min_quant)
        q = rc->min_quant;
    rc->rtn_quant = (int32_t)q;
}
