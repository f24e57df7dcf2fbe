// Feeds pictures, frame headers and audio into the container the way the
// recorder's writers do (front picture then its header, rear picture then
// its header, audio records behind the next picture, the header area
// rewritten after every front key picture), and keeps the place of every
// chunk that was written: the expected contents of the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "h264_fixture.h"

namespace fixture {

enum ChunkKind { kFrontPic = 0, kAudio = 1, kFrontText = 2, kRearPic = 3, kRearText = 4 };

struct SimChunk {
    int kind;
    int64_t pos;  // chunk header offset
    uint32_t len;
    bool key;
};

struct SimSpec {
    int cameras = 2;
    double seconds = 60;
    int front_fps = 30, rear_fps = 30;
    int width = 1280, height = 720;
    int rear_width = 1280, rear_height = 720;
    bool audio = true;
    int text_type = 0;
    int64_t start_ms = 1394705472000LL;  // 2014-03-13 10:11:12 UTC
};

struct SimResult {
    std::vector<SimChunk> chunks;
    std::vector<kc_fsh_t> front_headers, rear_headers;
    long front = 0, rear = 0, audio = 0;
    int64_t audio_bytes = 0;
    bool cut = false;     // the file layer stopped taking writes
    int close_rc = 0;
};

// Writes a recording to `path` through the container and closes it. Stops
// early when a write fails (a power cut); the handle is closed either way.
SimResult simulate_recording(const std::string &path, const SimSpec &spec);

}  // namespace fixture
