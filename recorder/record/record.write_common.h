// What the normal and the event writer share: one recording file with its
// cameras, the stream declarations, the picture clock and its jump rule,
// the frame rates measured from the pictures, and the log lines of event
// kinds that come and go.
//
// Threads: a writer_file belongs to one writer and is used under that
// writer's mutex only.
#pragma once

#include <cstdint>

#include "disk/disk.filename.h"
#include "record/record.avilib.h"
#include "shared/kc_stream.h"

inline constexpr int kWriterCameras = 2;

struct writer_camera {
    int started;       // a key picture of this camera is in the file
    int64_t first_ms;  // picture times (0: none yet)
    int64_t last_ms;
    int resolution;    // resolution code of the stream
    int fps;           // declared frame rate
    int width, height;
};

struct writer_file {
    avi_t *avi;                  // null: no file (refused or already closed)
    char path[DISK_NAME_SIZE];
    int cameras;                 // fixed when the file opens
    writer_camera cam[kWriterCameras];
};

// Picture time of a record: capture seconds and milliseconds as 64-bit
// milliseconds (32 bits would wrap within weeks of Unix time).
int64_t writer_picture_ms(const kc_fsh_t &h);

// A step of a camera's clock outside -1000 .. +2000 ms is a jump (the GPS or
// the user set the clock); `last_ms` 0 means no picture yet.
bool writer_time_jump(int64_t last_ms, int64_t t);

// Frames per second from a count and a span; a span of 0 (a single
// picture) keeps the declared rate.
double writer_rate(long frames, int64_t span_ms, double declared);

// Fills the camera fields for `cameras` cameras with the resolution codes
// and frame rates given; sizes come from the resolution table (an index
// outside it is logged and taken as 1280 x 720).
void writer_setup_cameras(writer_file *f, int cameras, const int resolution[], const int fps[]);

// Creates f->path and declares the streams: front, rear (with two cameras),
// audio and the frame-header text of `text_type`; writes the header area.
// false when the file could not be created (f->avi stays null).
bool writer_create(writer_file *f, int text_type);

// Measured rates into the handle and their log lines at the end of a file;
// `tag` is the lines' prefix, `colour` wraps them (empty for none). Gives
// the longest camera span (ms).
int64_t writer_final_rates(writer_file *f, const char *tag, const char *colour);

// Prints the NEW/END lines for event kinds that appeared or ended since the
// last call; `seen` holds the kinds of that call.
void writer_log_kinds(uint32_t *seen, uint32_t now, const char *file);

// Closes the handle (index, header, cut) and forgets it; avi_close's result.
int writer_close_handle(writer_file *f);
