// The channel record of V_ENC_INIT for the two 720p cameras at 30 pictures
// a second, as the encoder tests hand it in; a program waiting for motion.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "shared/enc_records.h"
#include "eventually.h"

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

// V_ENC_MOTION_DETECT on a thread of its own, as a program waiting for a
// report. end() releases a wait that never got one (V_ENC_MOTION_DISABLE)
// before it joins, so that a failing test still ends.
class MotionWaiter {
public:
    using Ioctl = std::function<long(unsigned, const void *)>;
    explicit MotionWaiter(Ioctl ioctl) : ioctl_(std::move(ioctl)), thread_([this] {
        rc = ioctl_(V_ENC_MOTION_DETECT, &found);
        done = true;
    }) {}
    // true once the request has returned, within about `ms`
    bool wait(int ms = 2000) {
        return testwait::eventually([this] { return done.load(); }, std::chrono::milliseconds(ms));
    }
    void end() {
        if (!done) ioctl_(V_ENC_MOTION_DISABLE, nullptr);
        if (thread_.joinable()) thread_.join();
    }
    ~MotionWaiter() { end(); }

    std::atomic<bool> done{false};
    std::atomic<long> rc{1};
    uint32_t found = 0xFFFFFFFF;

private:
    Ioctl ioctl_;
    std::thread thread_;
};
