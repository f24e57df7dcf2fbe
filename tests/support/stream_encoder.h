// The encoder's side of the stream ring for the data queue's tests: records
// as the encoder module builds them, pushed with the module's own push rule
// (enc_ring_push) into a ring the test owns, each payload numbered so a
// reader can tell a whole record from a torn one.
#pragma once

#include <cstdint>
#include <cstring>

#include "enc_ring.h"

namespace fixture {

class StreamEncoder {
public:
    explicit StreamEncoder(kc_queue *q) { enc_ring_create(&ring_, q); }

    // One picture of `ch`; payload bytes follow the record's sequence
    // number so that a reader can tell a whole record from a torn one.
    uint32_t video(int ch, bool key, uint32_t bytes = 200, int fps = 30, uint32_t time = 1000) {
        uint32_t v_length = bytes + (key ? KC_QUEUE_PARAMSET_SIZE : 0);
        uint32_t padded = v_length + 8 - v_length % 8;
        kc_fsh_t h = header(time);
        h.ch_seq = seq_[ch]++;
        h.v_ch_id_l = static_cast<uint32_t>(ch);
        h.v_res = 1;
        h.fshlength = KC_FSH_SIZE + v_length;
        h.v_length = v_length;
        h.vop_type = key ? 1 : 0;
        h.fps = static_cast<uint32_t>(fps);
        h.fld_split = 1;
        return push(h, padded);
    }
    uint32_t audio(uint32_t bytes = 4096, uint32_t time = 1000) {
        kc_fsh_t h = header(time);
        h.fshlength = KC_FSH_SIZE + bytes;
        h.a_length = bytes;
        return push(h, bytes);
    }
    // A second of both cameras (30 pictures each, key pictures every 30th
    // of a channel), with an audio record after every third picture.
    void second(bool with_audio, int fps = 30, uint32_t time = 1000) {
        for (int i = 0; i < 30; ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                video(ch, frame_[ch] % 30 == 0, 200, fps, time);
                ++frame_[ch];
            }
            if (with_audio && i % 3 == 2) audio(4096, time);
        }
    }
    // V_ENC_QUEUE_RESET: the indices only, old entries stay in the table.
    void reset() { enc_ring_reset(&ring_); }
    uint32_t pushes() const { return count_; }

private:
    static kc_fsh_t header(uint32_t time) {
        kc_fsh_t h;
        memset(&h, 0, sizeof h);
        h.startcode = KC_FSH_STARTCODE;
        h.version = KC_FSH_VERSION;
        h.codec_type = 1;
        h.time = time;
        return h;
    }
    uint32_t push(const kc_fsh_t &h, uint32_t payload) {
        uint8_t *at = enc_ring_fsh_address(&ring_);
        memcpy(at, &h, sizeof h);
        uint8_t *p = at + KC_FSH_SIZE;
        uint32_t n = count_++;
        for (uint32_t i = 0; i < payload; ++i) p[i] = static_cast<uint8_t>(n * 7 + i);
        enc_ring_push(&ring_, payload, KC_FSH_SIZE);
        return n;
    }
    enc_ring ring_{};
    uint32_t count_ = 0;
    uint8_t seq_[4] = {};
    int frame_[2] = {};
};

// The push number a handed-out record carries (its low byte times 7), or -1
// when its bytes do not belong together (a torn or overwritten record).
inline long record_number(const kc_fsh_t *h, uint32_t size) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(h) + KC_FSH_SIZE;
    uint32_t payload = size - KC_FSH_SIZE;
    if (h->startcode != KC_FSH_STARTCODE || payload == 0) return -1;
    uint8_t base = p[0];
    for (uint32_t i = 0; i < payload; ++i)
        if (p[i] != static_cast<uint8_t>(base + i)) return -1;
    return base;
}

}  // namespace fixture
