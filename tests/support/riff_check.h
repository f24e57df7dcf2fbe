// An independent reader of RIFF/AVI files for the tests, written from the
// public layout: it finds the top-level chunks and reads idx1 and chunk data
// by plain offsets, sharing nothing with the recorder's container code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/kc_stream.h"

namespace fixture {

struct RiffEntry {
    std::string id;
    uint32_t flags, pos, len;
};

struct RiffFile {
    std::vector<uint8_t> bytes;
    int64_t hdrl = -1, movi = -1, idx1 = -1;  // offsets of the chunk headers
    std::vector<RiffEntry> index;
    uint32_t u32(size_t at) const;
    std::string fourcc(size_t at) const;
};

// Throws when the file is not a RIFF AVI.
RiffFile riff_read(const std::string &path);

// The frame headers stored after the pictures of one camera (0 front, 1
// rear), in file order, read at the idx1 positions: the front camera's
// header chunks carry the lower "NNtx" number.
std::vector<kc_fsh_t> frame_headers(const RiffFile &f, int camera);
// The idx1 ids of the picture chunks in file order ("00dc", "01dc").
std::vector<std::string> picture_ids(const RiffFile &f);

// ffprobe's view: streams and packet counts ("codec_type codec_name width
// height sample_rate channels nb_read_packets" per stream) and the
// container duration.
struct ProbeStream {
    std::string type, codec;
    int width = 0, height = 0, sample_rate = 0, channels = 0;
    long packets = 0;
    long frames = 0;  // header's length: pictures, or audio samples
    double duration = 0;
};
struct Probe {
    std::vector<ProbeStream> streams;
    double duration = 0;
    std::string raw;
};
Probe ffprobe(const std::string &path);
// Decodes every video stream that has pictures; gives ffmpeg's error output
// (empty when clean).
// With `tail_seconds` only the last seconds are decoded (from the key
// picture before them), where a cut file differs from a whole one.
std::string ffmpeg_decode_errors(const std::string &path, double tail_seconds = 0);

}  // namespace fixture
