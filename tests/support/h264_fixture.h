// Test media for the recording files: real H.264 pictures from openh264,
// PCM blocks and the frame header the encoder puts before every picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/kc_stream.h"

namespace fixture {

struct Picture {
    std::vector<uint8_t> data;  // Annex B; SPS and PPS first on a key picture
    bool key = false;
};

// `count` pictures of a moving test pattern (different for each `scene`),
// a key picture every `gop` pictures. Encoded once per process and size.
const std::vector<Picture> &h264_pictures(int width, int height, int fps, int gop, int count, int scene);

// Frame header of a picture of channel `ch` (0 front, 1 rear) at `ms`
// milliseconds of the capture clock.
kc_fsh_t picture_header(int ch, int width, int64_t ms, const Picture &pic, int fps, int fld_cnt, int seq);

// One audio record: 4096 bytes (two captured blocks of 2048), 16-bit mono
// 22050 Hz, a tone whose phase follows `index`.
std::vector<uint8_t> audio_record(long index);
inline constexpr int kAudioRecord = 4096;
inline constexpr int kAudioRate = 22050;

// Writes the whole file, throwing on failure.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> read_file(const std::string &path);

// Runs a command line through /bin/sh; gives its exit status and fills
// `out` with what it printed on stdout and stderr.
int run(const std::string &cmd, std::string *out = nullptr);

// A fresh temporary folder, removed by the destructor.
struct TempDir {
    std::string path;
    explicit TempDir(const char *tag = "dvr");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

}  // namespace fixture
