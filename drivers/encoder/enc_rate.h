/* Frame-level rate control: the quantiser of every picture, in integer
 * arithmetic with quality values in 1/1024 units. */
#ifndef ENC_RATE_H
#define ENC_RATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct H264RateControl {
    int32_t rtn_quant;
    int64_t frames;
    int64_t total_size;
    int32_t framerate;
    int32_t target_rate; /* bits per second */
    int16_t max_quant;
    int16_t min_quant;
    int32_t avg_framesize;
    int32_t target_framesize;
    int32_t sequence_quality;
    int32_t averaging_period;
    int32_t reaction_delay_factor;
    int32_t buffer;
} H264RateControl;

void H264RateControlInit(H264RateControl *rc, uint32_t target_rate, int32_t reaction_delay_factor,
                         int32_t averaging_period, int32_t buffer, int32_t framerate, int32_t max_quant,
                         int32_t min_quant, int32_t init_quant);
void H264RateControlUpdate(H264RateControl *rc, int32_t framesize, int32_t is_key, int32_t channel);

#ifdef __cplusplus
}
#endif

#endif
