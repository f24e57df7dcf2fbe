// The recording file: an indexed AVI (RIFF) with front video, rear video,
// PCM audio and one 72-byte frame header after every picture, written,
// read for playback and repaired after a power loss.
//
// Threads: a handle belongs to one writer thread at a time (the writers hold
// their own mutex around it); the module keeps no shared state except the
// per-thread avi_errno and the two hooks below, which are set at start-up.
#pragma once

#include <cstdint>
#include <cstdio>

// Failure codes left in avi_errno.
enum {
    AVI_ERR_NONE = 0,
    AVI_ERR_SIZELIM = 1,      // file size limit reached
    AVI_ERR_OPEN = 2,         // cannot open
    AVI_ERR_READ = 3,         // read error
    AVI_ERR_WRITE = 4,        // write error
    AVI_ERR_WRITE_INDEX = 5,  // index write error (the file may still be usable)
    AVI_ERR_CLOSE = 6,        // close error
    AVI_ERR_NOT_PERM = 7,     // operation not permitted in this mode
    AVI_ERR_NO_MEM = 8,       // out of memory
    AVI_ERR_NO_AVI = 9,       // not an AVI file
    AVI_ERR_NO_HDRL = 10,     // no (usable) header list
    AVI_ERR_NO_MOVI = 11,     // no movi list
    AVI_ERR_NO_VIDS = 12,     // no video data
    AVI_ERR_NO_IDX = 13,      // an index is needed
    AVI_ERR_UNKNOWN = 14,
};

// Each thread sees the code of its own last failure.
extern thread_local int avi_errno;

inline constexpr int64_t AVI_MAX_LEN = 2000000000;  // the whole file, index and header included
inline constexpr int AVI_HEADER_BYTES = 2048;
inline constexpr int AVI_MOVI_DATA = 2048;          // first chunk of the movi list
inline constexpr int AVI_INDEX_CLUSTER = 4096;      // index entries per allocation (64 KB)
inline constexpr uint32_t AVI_KEYFRAME = 0x10;

// One idx1 entry as stored in the file (16 bytes, little-endian).
struct avi_index_entry {
    char key[4];     // chunk id
    uint32_t flags;  // AVI_KEYFRAME for key pictures and audio
    uint32_t pos;    // absolute file offset of the chunk header
    uint32_t len;    // data length without the pad byte
};
static_assert(sizeof(avi_index_entry) == 16);

// One video stream of a file (front or rear camera).
struct avi_video_t {
    int present;  // declared
    int width, height;
    double fps;
    char compressor[8];  // codec FOURCC
    int stream;          // stream number
    long start;          // start offset in frames
    long frames;
    char tag[8];  // chunk id, "00dc"
    // Microseconds per frame as a file read back declares them (0 on files
    // this handle writes): a repaired header keeps them, as the rule's
    // correction applied to the rate read back would drift every repair.
    uint32_t usec_read;
};

// Handle of an open file. Every field but the index is plain data, so a
// writer may copy a handle as a snapshot and later restore the fields while
// keeping its current index (the index count then cuts the index back).
struct avi_t {
    FILE *fdes;
    int mode;       // 0 writing, 1 reading
    int anum_next;  // next stream number to declare

    // Frame-header times found by the repair scan.
    uint32_t first_time, first_msec, last_time, last_msec;

    avi_video_t front, rear;

    // Audio.
    int has_audio;
    int a_fmt, a_chans, a_rate, a_bits;
    int a_stream;
    int64_t audio_bytes;
    long audio_chunks;
    char audio_tag[8];

    // Text (frame headers).
    int has_text;
    int t_stream;
    int t_type;         // 0 normal file, 1 event file
    long text_chunks;   // front header chunks (the text stream's length)
    char text_tag[8];   // front headers
    char r_text_tag[8]; // rear headers: text stream number plus one

    int64_t pos;  // end of the last complete chunk
    int64_t flushed_pos;  // everything before this reached the file

    // Index: clusters of AVI_INDEX_CLUSTER entries that never move, so a
    // file near its size limit never reallocates and copies its index.
    long n_idx, max_idx;
    avi_index_entry **idx;
    long idx_clusters_alloc;  // room in the cluster table

    int64_t last_pos;  // last picture or header chunk
    uint32_t last_len;
    int64_t movi_start;

    char *iobuf;  // the stdio buffer, released after the stream is closed
};

// ---- writing (mode 0) ----

// Creates the file ("w+"), reserves the 2048-byte header area and leaves the
// position behind it. Null with avi_errno 2 or 4 on failure.
avi_t *avi_open_output(const char *path);
// Stream declarations: each stores the stream's fields and takes the next
// stream number. Ignored on a handle opened for reading.
void avi_set_video_track(avi_t *avi, int width, int height, double fps, const char *compressor);
void avi_set_rear_video_track(avi_t *avi, int width, int height, double fps, const char *compressor);
void avi_set_audio_track(avi_t *avi, int channels, long rate, int bits, int format);
void avi_set_text_track(avi_t *avi, int type);

// Append one chunk each; 0, or -1 with avi_errno. A chunk that was not
// written takes no index entry and counts nothing.
int avi_write_front_frame(avi_t *avi, const void *data, long bytes, int keyframe);
int avi_write_rear_frame(avi_t *avi, const void *data, long bytes, int keyframe);
int avi_write_front_text(avi_t *avi, const void *data, long bytes);
int avi_write_rear_text(avi_t *avi, const void *data, long bytes);
int avi_write_audio(avi_t *avi, const void *data, long bytes);

// Rewrites the header area (as a file without index) and returns to the
// file position; 0, or -1 with 4 (the file stays open).
int avi_header_update(avi_t *avi);
// Writing: writes the index and the final header, cuts the file behind the
// index and closes it. Reading: closes. Frees the handle in both cases.
// 0, or -1 when the index, the header, the cut, the flush or the close
// failed (the file may then lack data that the handle counted).
int avi_close(avi_t *avi);

long avi_video_frames(const avi_t *avi);
double avi_front_fps(const avi_t *avi);

// Microseconds per frame as the header stores it (the front width selects
// the rule for both video streams).
uint32_t avi_usec_per_frame(double fps, int front_width);

// ---- reading and repair ----

// Header only (both flags 0): reads the header for playback and leaves the
// stream at the movi data (mode 1). Repair (both flags 1): opens the file for
// writing and rebuilds the index from the chunks found; close it with
// avi_close to write the index and header. Null with avi_errno on failure.
avi_t *avi_repair_open(const char *path, int build_index, int repair);

// Copies of the idx1 entries of key pictures (id ending in "dc", flags not
// 0); null when there is none or the file has no usable index. The array
// comes from kca_malloc and is released with kca_free.
avi_index_entry *avi_keyframe_list(const char *path, long *count);

// ---- hooks ----

// Fill percentage of the data queue's normal reader: below 30 the writer
// flushes after every chunk; from 30 on it leaves chunks buffered so that
// writing catches up. Without a source the writer always flushes.
void avi_set_fill_source(int (*fill_percent)());

// How the container reaches the card. The default is plain stdio; a test
// puts a layer here that models what a power cut leaves on the card.
struct avi_file_ops {
    FILE *(*open)(const char *path, const char *mode);
    int (*truncate)(FILE *f, int64_t length);
};
// Null restores the default.
void avi_set_file_ops(const avi_file_ops *ops);
