// The capture devices /dev/video0 to /dev/video3 (0 front and 1 rear camera
// for encoding, 2 front and 3 rear for the display) through V4L2 and the
// capture drivers' own requests, and the values the drivers hand to the
// encoder with every picture (G-sensor sample, GPS fix, OSD picture).
// Threads: set-up, start and stop on the main thread (start-up, restarts,
// exits); GPS and G-sensor values from their threads (a shared try-lock
// drops a value rather than wait); the OSD from the overlay thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/hal.camif.h"
#include "shared/capture_records.h"

struct gps_block_t;

inline constexpr int kCaptureDevices = 4;

// Keeps the camera count; the first call also opens the four devices with
// their sizes from the board adaptation (an open that fails ends the
// recorder, status 1). Later calls change only the count. 1.
int hal_capture_init(int count);
// The board's sensor types of the front and rear camera.
void hal_capture_set_sensor_types(int front, int rear);
int hal_capture_sensor_type(int camera);
// Format, buffers, stream on; 0, or -1 when the start is abandoned (a
// failed buffer request or no buffer granted ends the recorder).
int hal_capture_start(int device);
// Stream off when streaming (a failure ends the recorder); 0.
int hal_capture_stop(int device);
void hal_capture_stop_all();
// Stops and closes all four devices.
void hal_capture_close();
int hal_capture_get_state(int device);

// A centred window of width x height in a source of source_w x source_h; on
// the open device, else on the device opened for the request. 0, or -1 when
// the window does not fit the source or the request fails.
int hal_capture_set_camera_frame(int device, int source_w, int source_h, int width, int height);
// The fix and the G-sensor sample to both encoding devices; -1 when the
// other hand-over is under way (the value is dropped) or a request fails.
int hal_capture_set_gps(const gps_block_t *fix);
int hal_capture_set_gsensor(float x, float y, float z);
// OSD slot 0..3 of device 0; -1 for another slot (no request) or a failure.
int hal_capture_set_osd(int enable, int slot, int x, int y, int width, int height, uint32_t address);
// Memory for an OSD picture where the capture driver reads it: `size`
// bytes of the board's reserved region "fb_osd" (found in /proc/pmap),
// mapped through /dev/mem. Its address here and its physical address; 0,
// or -1 (logged) when there is no such region or it cannot be mapped.
int hal_capture_osd_memory(size_t size, uint8_t **ptr, uint32_t *phys);
int hal_capture_set_debug(int on);
// Sent to device 0 before the capture set-up is repeated.
int hal_capture_restart_request();

// A raw G-sensor reading in g: (raw - 1024) x 0.001953125.
float hal_capture_gsensor_g(int raw);
// The 20 bytes of GPS data the drivers put into the frame headers
// (kc_fsh_t bytes 52 to 71) for a fix.
void hal_capture_gps_data(const gps_block_t &fix, uint8_t out[CAPTURE_GPS_BYTES]);
// The crop window of hal_capture_set_camera_frame; false when it does not fit.
bool hal_capture_crop_window(int source_w, int source_h, int width, int height, capture_crop_t *out);
