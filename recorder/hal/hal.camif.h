// A capture device's record and its V4L2 steps (open, format, buffers,
// stream on), the part of camera capture the recorder's capture layer and
// the bench program share. Called on the thread that sets the capture up.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <cstddef>

#include "common/unique_fd.h"
#include "shared/mux_records.h"

// Stream states of a device.
enum capture_state { CAPTURE_IDLE = 0, CAPTURE_STREAMING = 1, CAPTURE_STOPPED = 2 };

struct camif_device {
    unique_fd owner;
    std::atomic<int> fd{-1};  // the owner's descriptor, for lock-free use
    int id = 0;
    int width = 0, height = 0;
    std::atomic<int> state{CAPTURE_IDLE};
    v4l2_format fmt{};
    v4l2_requestbuffers req{};
};

// Clears the record (descriptor closed, stopped) and keeps the size and id.
void camif_init_device(camif_device *d, int width, int height, int id);
// Opens the camera device read-write; for id 0 also the display devices
// (hal_display_open_devices, mapping `snapshot_bytes` of the mux). A device
// that cannot be opened ends the process with status 1.
void open_device(camif_device *d, const char *path, size_t snapshot_bytes = MUX_JPEG_MAP);
// 1, with its line, when the device streams already; else 0.
int camif_check_started(const camif_device *d);

enum camif_result { CAMIF_OK = 0, CAMIF_FAILED = -1, CAMIF_NO_BUFFERS = -2 };
// Format (YV12, width x height), the memory-mapped buffers, all queued,
// stream on; the record streams. A failing step is printed and leaves it
// stopped: CAMIF_NO_BUFFERS when the buffer request failed or granted none.
int camif_start_capture(camif_device *d, int width, int height);
