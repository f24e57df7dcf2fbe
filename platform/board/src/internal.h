// Shared between the board's services.
#pragma once

#include <atomic>
#include <cstdint>

namespace board {

inline constexpr uint32_t kCaptureSlot = 3133440;  // 1920 x 1088 x 3 / 2
inline constexpr uint32_t kCaptureBuffers = 14;

void regions_init();

// VPU manager
bool vpu_manager_loaded();
void vpu_raise_encoder_interrupt();
// Fault knobs: the next n encodes fail; the next n pictures come out about
// kFatPictureBytes long (filler data behind the slices).
extern std::atomic<int> g_encode_faults;
extern std::atomic<int> g_fat_pictures;
inline constexpr uint32_t kFatPictureBytes = 256 * 1024;
// Takes one from a fault knob's count; true when one was left.
inline bool take_fault(std::atomic<int> &count) {
    int v = count.load();
    while (v > 0 && !count.compare_exchange_weak(v, v - 1)) {
    }
    return v > 0;
}

}  // namespace board
