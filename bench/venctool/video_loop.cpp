/*
 * Carries video from the ring to the network: the loop makes its own reader, pops a record, has
 * video_record check its header, and sends what has a positive length.
 */
#include "video_loop.h"

#include <cstdio>
#include <cstring>

#include "avtp.h"
#include "data_queue.h"

namespace {
constexpr const char *kSrc = "main.c";
}

int video_record(const kc_fsh_t *record, uint32_t size, int *channel, const uint8_t **payload) {
    kc_fsh_t h;
    memcpy(&h, record, sizeof h);  // audio records leave the next header unaligned
    if (h.v_length == 0) return 0;
    // Added in 64 bits so that a huge length cannot wrap past the check; a record of 1072 bytes
    // holds at most 1000 of video.
    if (uint64_t(KC_FSH_SIZE) + h.v_length > size) {
        printf("%s:%d >> record of %u bytes names %u bytes of video: skipped\n", kSrc, __LINE__, size, h.v_length);
        return -1;
    }
    *channel = int(h.v_ch_id_l);
    *payload = reinterpret_cast<const uint8_t *>(record) + KC_FSH_SIZE;
    return int(h.v_length);
}

void t_video_loop(int channels) {
    // One bit for each camera: two channels give mask 3.
    int id = data_queue_create_pop((1u << channels) - 1);
    if (id < 0) {
        printf("Create pop session fail!n\n");
        return;
    }
    for (;;) {
        kc_fsh_t *record = nullptr;
        uint32_t size = data_queue_pop(id, &record, 0);
        // An idle queue is no error; the loop asks again.
        if (size == 0) continue;
        if (!record) {
            printf("%s:%d >>pdata is NULL!\n", kSrc, __LINE__);
            return;
        }
        int channel = 0;
        const uint8_t *payload = nullptr;
        int length = video_record(record, size, &channel, &payload);
        if (length > 0) avtp_send(channel, payload, length);
    }
}
