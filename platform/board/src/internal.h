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
// Fault knob: the next n encodes fail.
extern std::atomic<int> g_encode_faults;

}  // namespace board
