// Motion detection while parked: a thread compares the display-mux driver's
// 160 x 120 copies of the front (and, with two cameras, rear) picture with a
// slowly adapting background, groups changed pixels into 4-connected blobs
// and raises a motion event (302) when a blob is larger than the
// sensitivity allows; it ends the motion period after a fixed time (303).
#pragma once

#include <cstdint>

#include "event/event.manager.h"

inline constexpr int kMotionW = 160, kMotionH = 120, kMotionPixels = kMotionW * kMotionH;
inline constexpr int kMotionStackSegments = 10000;

// 2013: stores the level (0..5; any other value reads as off and is logged)
// and writes it into every camera's record.
void motion_set_sensitivity(int level);
int motion_get_sensitivity();
// The minimum blob size of a level (a blob must be larger); 0 for off.
int motion_blob_limit(int level);
// The detection state and its event object, once; null when it exists.
event_obj_t *motion_create();
// Frees the detection state; 1, or 0 when there was none.
int motion_destroy();
// The motion event object (it always exists).
event_obj_t *motion_object();
int motion_exists();
// No motion period; the event object's times cleared.
void motion_reset();
// The detection rounds after an event reset pass without a trigger.
void motion_skip_after_reset();
// Ends the running motion period at the next round (a clock jump).
void motion_clear_start(long time);
// Starts the motion detection thread (the encoder's start-up).
void motion_thread_start();

// ---- one channel's detection (plain data, for the tests) -----------------------
struct motion_channel {
    uint8_t background[kMotionPixels];
    uint8_t mask[kMotionPixels];
    uint8_t counter[kMotionPixels];
    uint8_t image[kMotionPixels];
    int32_t labels[kMotionPixels];
    int waiting;  // the copy timed out: asked once a round until it comes
};
// Background update, change mask and blobs of the luma plane `y` already in
// ch.image; 2 + the number of blobs larger than `limit`.
int motion_detect_image(motion_channel &ch, int limit);
// The 4-connected scanline seed fill from (x, y) over pixels whose mask is
// not 0 and whose label is 0, writing `label`; the pixels filled.
int motion_seed_fill(motion_channel &ch, int x, int y, int label);

// What the thread asks of the rest of the recorder (defaults: the
// display-mux device, the message queue, the clocks, the status word).
struct motion_io {
    int (*ready)(void *ctx, int channel);  // 1 when the channel's copy waits
    void (*clear)(void *ctx, int channel);
    const uint8_t *(*image)(void *ctx, int channel);
    void (*send)(void *ctx, int command);  // to the event manager
    unsigned (*tick_ms)(void *ctx);
    long (*seconds)(void *ctx);
    void (*sleep_ms)(void *ctx, unsigned ms);
    uint32_t (*status)(void *ctx);
    uint32_t (*kinds)(void *ctx);
    int (*cameras)(void *ctx);
    void *ctx;
};
motion_io motion_default_io();
// Tests: the io of the rounds run by motion_round (default: motion_default_io).
void motion_set_io(const motion_io &io);
// One round of the thread (without its 10 ms sleep).
void motion_round();
// Tests: the two channels' working data.
motion_channel &motion_channel_of(int channel);
