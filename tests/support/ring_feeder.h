// The encoder's side of the stream ring for the recorder's tests: a ring in
// shared memory filled through the encoder module's own push code with
// records as the module builds them (real H.264 of both cameras from
// openh264, a 72-byte frame header before each, SPS and PPS on key
// pictures, audio records behind the pictures), at the pace of the
// capture clock. The data queue maps it as it maps the device's ring.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "enc_ring.h"

namespace fixture {

class RingFeeder {
public:
    // Maps a fresh ring and hands it to the data queue (network value 0)
    // with a queue wait that ends at the next push.
    explicit RingFeeder(int cameras = 2, bool audio = true, int pre_event_sec = 5);
    ~RingFeeder();

    // Pushes everything due from `past_ms` before now at once, then goes on
    // in real time (30 pictures a second per camera, a key picture at the
    // start of every capture second).
    void start(int64_t past_ms);
    void stop();
    // While paused nothing is pushed (the capture or the encoder stalled).
    void pause(bool on) { paused_ = on; }
    // Added to every capture time from now on (the clock was set).
    void shift_clock(int64_t ms) { shift_ms_ += ms; }

    int64_t pushed_pictures() const { return pictures_; }
    // Capture time (ms) of the newest front picture pushed.
    int64_t last_front_ms() const { return last_front_ms_; }

private:
    void run();
    void push_frame(int64_t n);
    void push_record(const void *header, const void *payload, uint32_t length, uint32_t padded);

    int fd_ = -1;
    void *map_ = nullptr;
    enc_ring ring_{};
    int cameras_;
    bool audio_;
    int64_t start_ms_ = 0;
    int64_t next_ = 0;
    long audio_index_ = 0;
    std::atomic<bool> running_{false}, paused_{false};
    std::atomic<int64_t> shift_ms_{0}, pictures_{0}, last_front_ms_{0};
    std::thread thread_;
};

// Current wall-clock time in milliseconds.
int64_t wall_ms();

}  // namespace fixture
