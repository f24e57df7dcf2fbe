// Shared between the board's services.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "board_services.h"

namespace board {

inline constexpr uint32_t kCaptureSlot = 3133440;  // 1920 x 1088 x 3 / 2
inline constexpr uint32_t kCaptureBuffers = 14;

void regions_init();
// The board's sysfs root ("" in the board's own tests), and the folder of
// the board's own logs (set_run_dir; "" when none are written).
std::string sysfs_root();
std::string run_dir();
// The rear camera is plugged in (`camera rear on|off`).
bool rear_camera_on();

// The report driver's view of the rear camera: plugged in (0x002 when
// report/r_in_enable is "1"); missed by the display module's watchdog (one
// 0x004 per removal when report/r_out_enable is "1"); report/clear written
// (a removal is reported again).
void rear_camera_plugged();
void rear_camera_missed();
void report_cleared();
// A picture as PNG into a file descriptor; false with the reason.
bool write_png(int fd, const RgbImage &img, std::string *err);
// A screenshot into the request's file: "DONE WxH" or the reason it failed.
bool ctl_screenshot(CtlResult *r, const RgbImage &img, const std::string &done);

// The video decoder's pictures: slots of 1920 x 1088 planar 4:2:0 in its
// region "vpu_dec_out", used in turn.
inline constexpr uint32_t kDecoderOutSlot = 3133440;
inline constexpr uint32_t kDecoderOutSlots = 8;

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

// A verb of a service given the wrong words: exit status 2 and its usage.
inline bool ctl_usage(CtlResult *r, const std::string &usage) {
    r->rc = 2;
    r->out = "usage: " + usage + "\n";
    return true;
}

}  // namespace board
