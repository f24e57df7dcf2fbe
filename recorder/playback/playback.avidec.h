// Input formats of playback: a small registry (the system registers one,
// the AVI format), the probe that recognises a file by its first bytes, and
// the AVI header walk that learns the file's streams.
//
// Threads: the command loop only (open, probe and header run before the
// readers start or while they idle).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

struct probe_data {
    const uint8_t *buf;
    int buf_size;
};

enum avi_stream_kind { AVI_KIND_VIDEO = 0, AVI_KIND_AUDIO = 1, AVI_KIND_DATA = 2, AVI_KIND_TEXT = 3 };

struct avi_stream {
    uint32_t fcc_type, fcc_handler, flags;
    uint16_t priority, language;
    uint32_t initial_frames, scale, rate, start, length, suggested_buffer_size, quality, sample_size;
    uint16_t frame[4];
    int64_t start_samples;  // start x sample size (x 1 when the sample size is 0)
    int kind;
    int32_t width, height;  // video: from its "strf"
    uint16_t bit_count;
};

// "avih" in file order.
struct avi_main_header {
    uint32_t usec_per_frame, max_bytes_per_sec, padding_granularity, flags, total_frames, initial_frames, streams,
        suggested_buffer_size, width, height;
};

struct avi_context_head {
    int stream_count;
    int64_t riff_size;
    int64_t movi_pos;  // of the "movi" list type (4 bytes behind its size)
    int64_t movi_end;
    avi_main_header avih;
};

// The format's private context has a fixed room; stream headers past it
// are ignored.
inline constexpr int AVI_PRIV_DATA_SIZE = 2016;
inline constexpr int AVI_MAX_STREAMS = int((AVI_PRIV_DATA_SIZE - sizeof(avi_context_head)) / sizeof(avi_stream));
struct avi_context : avi_context_head {
    avi_stream streams[AVI_MAX_STREAMS];
};
static_assert(sizeof(avi_context) <= AVI_PRIV_DATA_SIZE);

struct play_file;

struct input_format {
    const char *name;
    const char *long_name;
    int priv_data_size;
    int (*read_probe)(const probe_data *p);  // > 0 when the data is this format's
    int (*read_header)(play_file *s);        // >= 0, or -1
    input_format *next;
};

// One opened play file: the two reader handles of the same file and what
// the probe and the header walk found. The handles are closed by the reader
// that owns them (at the file's end) and read by the command loop, so they
// are atomic.
struct play_file {
    input_format *iformat;
    avi_context *priv;  // kca_malloc'd by the header walk
    std::atomic<FILE *> fpv;
    std::atomic<FILE *> fpa;
};

// The AVI format ("avi", "AVI format").
extern input_format avi_demuxer;

// Appends the format at the tail of the registry; a format already in it
// stays the only entry of its kind.
void av_register_input_format(input_format *fmt);
// Reads up to 32,768 bytes from the start of the video handle, rewinds it,
// and stores the first registered format whose probe accepts them; 0 or -1.
int av_probe_input_format(play_file *s);
// 1 for the AVI signatures (at least 12 bytes), else 0.
int avi_probe(const probe_data *p);
// Parses the header from the video handle (at offset 0) into a new context
// stored in s->priv; 0, or -1.
int avi_read_header(play_file *s);
