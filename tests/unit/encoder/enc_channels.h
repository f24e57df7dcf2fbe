// The channel record of V_ENC_INIT for the two 720p cameras at 30 pictures
// a second, as the encoder tests hand it in.
#pragma once

#include "shared/enc_records.h"

inline HAL_ENC_CH two_cameras_720p(int kbps, int key_interval, int min_quant) {
    HAL_ENC_CH ch{};
    ch.channel_cnt = 2;
    for (int i = 0; i < 2; ++i) {
        auto &e = ch.enc_param[i].enc;
        ch.enc_param[i].channel = i;
        ch.enc_param[i].enabled = 1;
        e.frameRate = 30;
        e.bitRate = kbps;
        e.keyInterval = key_interval;
        e.init_quant = e.min_quant = min_quant;
        e.max_quant = 50;
        e.srcWidth = e.desWidth = 1280;
        e.srcHeight = e.desHeight = 720;
    }
    return ch;
}
