// The capture drivers 0 to 3: shared between the picture side (capture.cpp:
// pacing, rendering, the hooks) and the device side (capture_v4l2.cpp: the
// /dev/videoN nodes and their requests).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "board_services.h"
#include "internal.h"
#include "shared/capture_records.h"

struct file;

namespace board {

struct Camera {
    std::atomic<bool> on{true};
    std::atomic<int> width{1280}, height{720};  // the sensor's picture: the largest format
};
extern Camera g_cam[2];  // front, rear

// What a program set up on a driver's device; guarded by Channel::m.
struct CaptureSetup {
    bool streaming = false;
    const struct file *owner = nullptr;  // the open file that started the stream
    int width = 1280, height = 720;      // format of the pictures delivered
    uint32_t sizeimage = 1280 * 720 * 3 / 2;
    uint32_t field = 0;
    unsigned granted = 0;        // buffers of the last buffer request
    uint32_t queued = 0;         // bit per granted buffer
    capture_crop_t crop{};       // 0 x 0: the whole sensor picture
    uint8_t gsensor[32] = {};    // copied into every encoder descriptor
    uint32_t gsensor_length = 0;
    uint8_t gps[64] = {};
    uint32_t gps_length = 0;
    capture_osd_t osd[4] = {};
    bool debug = false;
    unsigned restarts = 0;
    unsigned long value_updates = 0;  // G-sensor and GPS hand-overs taken
};

struct Channel {
    int ch = 0;
    std::atomic<bool> loaded{false};
    std::mutex m;
    std::condition_variable cv;
    CaptureSetup setup;
    int64_t busy_since[kCaptureBuffers] = {};  // 0: free
    int next_buf = 0;
    std::atomic<uint64_t> delivered{0}, lost{0};
    uint32_t frame = 0;
    std::atomic<bool> resync{false};  // restart the pacing (restart request)
    std::thread thread;

    Camera &camera() { return g_cam[ch & 1]; }
    bool streaming() {
        std::lock_guard<std::mutex> g(m);
        return loaded && setup.streaming;
    }
    int take_buffer(bool keep);
    void free_buffer(uint32_t idx);
    void run();
    void capture_one(const Region *reg, int64_t due);
};
extern Channel g_ch[4];
extern std::atomic<bool> g_capture_running;

// The device nodes: made when driver `ch` is loaded, removed at its unload.
void capture_node_create(int ch);
void capture_node_remove(int ch);

}  // namespace board
