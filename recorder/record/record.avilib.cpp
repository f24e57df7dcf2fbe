/*
 * Writes AVI files chunk by chunk while keeping their index in memory, reopens damaged ones to
 * rebuild that index, and lists the keyframes of finished ones. A writer opens the output,
 * declares its tracks in the order front, rear, audio, text, appends chunks and closes; closing
 * adds the index, fills the header area at the start and cuts the file. The handle carries the
 * state between calls: pos is where the next chunk goes and mode 0 permits writing. The repair
 * fills the same fields from the file, so the same close finishes it. No lock guards a handle.
 */
#include "record/record.avilib.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/kca_malloc.h"

// Each thread has its own copy. A success does not reset it, and some failures, such as a null
// handle, leave it as it was, so it has meaning only after a call that failed and set it.
thread_local int avi_errno = AVI_ERR_NONE;

namespace {

// Size of the block each handle gives to setvbuf; chunks gather there whenever
// avi_write_stream_chunk decides not to flush.
constexpr size_t kStdioBuffer = 262144;
constexpr int kHeaderFieldLimit = 2044;  // header fields end before "movi"
constexpr int kJunkLimit = 2028;         // the stream lists must leave one JUNK byte
constexpr int64_t kMaxHdrl = 65536;      // no real header list comes near this
constexpr int kMaxStreams = 100;         // chunk ids hold the number in two digits
// The two values differ only in bit 0x10, which in the AVI main header says that the file has an
// index.
constexpr uint32_t kFlagsNoIndex = 0x00010000;
constexpr uint32_t kFlagsIndex = 0x00010010;

// ---- file access ----

FILE *stdio_open(const char *path, const char *mode) { return fopen(path, mode); }
// ftruncate works on the descriptor and knows nothing of stdio's buffer, so the stream must be
// flushed first, as avi_index_write does.
int stdio_truncate(FILE *f, int64_t length) { return ftruncate(fileno(f), static_cast<off_t>(length)); }
const avi_file_ops kStdioOps = {stdio_open, stdio_truncate};
std::atomic<const avi_file_ops *> g_ops{&kStdioOps};
std::atomic<int (*)()> g_fill_source{nullptr};

// Without a source the level is 0, which lies below the flush threshold in avi_write_stream_chunk,
// so every chunk is then flushed.
int fill_percent() {
    int (*source)() = g_fill_source.load(std::memory_order_relaxed);
    return source ? source() : 0;
}

// ---- little-endian helpers ----

uint32_t get32(const unsigned char *p) {
    // The bytes are widened to unsigned before the shift, since 0x80 or more moved up by 24 does
    // not fit a signed int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
bool fourcc_is(const unsigned char *p, const char *cc) { return memcmp(p, cc, 4) == 0; }

// The header area under construction: fields that would reach the "movi"
// type are skipped, as a fixed 2048-byte area can hold no more.
struct HeaderArea {
    // Starts as zeros, so skipped fields, the JUNK filler and the gap up to the movi list need no
    // writing.
    unsigned char buf[AVI_HEADER_BYTES] = {};
    // Moves on even when a field is skipped, so the final value shows build_header how much room
    // the lists really wanted.
    int at = 0;
    void out4(const char *cc) {
        if (at + 4 <= kHeaderFieldLimit) memcpy(buf + at, cc, 4);
        at += 4;
    }
    void out32(uint32_t v) {
        if (at + 4 <= kHeaderFieldLimit) put32(buf + at, v);
        at += 4;
    }
    void out16(uint16_t v) {
        if (at + 2 <= kHeaderFieldLimit) {
            buf[at] = static_cast<unsigned char>(v);
            buf[at + 1] = static_cast<unsigned char>(v >> 8);
        }
        at += 2;
    }
    // Fills in a field whose value is known only later, without moving the write position.
    void put_at(int offset, uint32_t v) {
        if (offset + 4 <= kHeaderFieldLimit) put32(buf + offset, v);
    }
};

void make_tag(char *tag, int stream, const char *suffix) {
    // Stream numbers are 0..99 here; anything else would not fit the id.
    snprintf(tag, 8, "%02d%.2s", stream % 100, suffix);
}

// Bytes of one sample across all channels: 16 bits on 2 channels give 4. The floor of 1 keeps the
// division of audio_bytes in build_header valid for a track with no channels or bits.
int sample_size(const avi_t *avi) {
    int s = ((avi->a_bits + 7) / 8) * avi->a_chans;
    return s < 1 ? 1 : s;
}

// Codec ids are four characters; a shorter one is padded with blanks.
void codec4(const char *in, char out[5]) {
    memset(out, ' ', 4);
    out[4] = 0;
    for (int i = 0; i < 4 && in && in[i]; ++i) out[i] = in[i];
}

// Appends one camera's stream list. The 124 bytes are the "strl" type (4), strh with its chunk
// header (8 + 64) and strf with its own (8 + 40); a field added or removed here must change these
// sizes too.
void video_list(HeaderArea &h, const avi_video_t &v, uint32_t usec) {
    char codec[5];
    codec4(v.compressor, codec);
    long start = v.start, frames = v.frames;
    int width = v.width, height = v.height;
    h.out4("LIST");
    h.out32(124);
    h.out4("strl");
    h.out4("strh");
    h.out32(64);
    h.out4("vids");
    h.out4(codec);
    h.out32(0);  // flags
    h.out32(0);  // priority, language
    h.out32(0);  // initial frames
    // Scale, then rate: rate / scale is the frame rate, so 33444 over 1000000 reads as about 29.9
    // frames a second. read_hdrl recognises this form by the rate of 1000000.
    h.out32(usec);
    h.out32(1000000);
    h.out32(static_cast<uint32_t>(start));
    h.out32(static_cast<uint32_t>(frames));
    h.out32(0);           // suggested buffer size
    h.out32(0xFFFFFFFF);  // quality
    h.out32(0);           // sample size
    for (int i = 0; i < 4; ++i) h.out32(0);
    h.out4("strf");
    h.out32(40);
    h.out32(40);
    h.out32(static_cast<uint32_t>(width));
    h.out32(static_cast<uint32_t>(height));
    h.out16(1);
    h.out16(24);
    h.out4(codec);
    h.out32(static_cast<uint32_t>(width) * static_cast<uint32_t>(height));
    for (int i = 0; i < 4; ++i) h.out32(0);
}

// Builds the header area (AVI_close_output_file): the RIFF header, avih and
// the declared stream lists, the JUNK filler and the movi list header.
void build_header(const avi_t *avi, int has_index, HeaderArea &h) {
    // A duration read from an existing header is used as it stands. Computing it again from the
    // frame rate would apply the width's correction twice: at width 1920, 33444 would turn into
    // about 33556.
    uint32_t front_us = avi->front.usec_read ? avi->front.usec_read : avi_usec_per_frame(avi->front.fps, avi->front.width);
    uint32_t rear_us = avi->rear.usec_read ? avi->rear.usec_read : avi_usec_per_frame(avi->rear.fps, avi->front.width);
    int streams = 1 + (avi->has_audio ? 1 : 0) + (avi->has_text ? 1 : 0) + (avi->rear.present ? 1 : 0);

    h.out4("RIFF");
    // RIFF counts what follows its own 8 bytes. By the time the header with an index is built, pos
    // already lies behind idx1, so the index is included.
    h.out32(static_cast<uint32_t>(avi->pos - 8));
    h.out4("AVI ");
    h.out4("LIST");
    h.out32(0);  // hdrl size, filled below
    h.out4("hdrl");
    h.out4("avih");
    h.out32(56);
    h.out32(front_us);
    h.out32(10000000);
    h.out32(0);
    h.out32(has_index ? kFlagsIndex : kFlagsNoIndex);
    h.out32(static_cast<uint32_t>(avi->front.frames));
    h.out32(0);
    h.out32(static_cast<uint32_t>(streams));
    h.out32(0);
    h.out32(static_cast<uint32_t>(avi->front.width));
    h.out32(static_cast<uint32_t>(avi->front.height));
    for (int i = 0; i < 4; ++i) h.out32(0);

    video_list(h, avi->front, front_us);
    if (avi->rear.present) video_list(h, avi->rear, rear_us);
    if (avi->has_audio && avi->a_chans != 0) {
        uint32_t ss = static_cast<uint32_t>(sample_size(avi));
        h.out4("LIST");
        h.out32(100);
        h.out4("strl");
        h.out4("strh");
        h.out32(64);
        h.out4("auds");
        h.out4("WAV2");
        h.out32(0);
        h.out32(0);
        h.out32(0);
        // Scale is one sample block and rate is bytes per second, so rate / scale comes to a_rate
        // and the stream length is counted in sample blocks. For 16-bit mono at 8000 Hz the fields
        // are 2 and 16000, and the length is audio_bytes / 2.
        h.out32(ss);
        h.out32(ss * static_cast<uint32_t>(avi->a_rate));
        h.out32(0);
        h.out32(static_cast<uint32_t>(avi->audio_bytes / ss));
        h.out32(static_cast<uint32_t>(avi->a_rate));
        h.out32(0xFFFFFFFF);
        h.out32(ss);
        for (int i = 0; i < 4; ++i) h.out32(0);
        h.out4("strf");
        h.out32(16);
        h.out16(static_cast<uint16_t>(avi->a_fmt));
        h.out16(static_cast<uint16_t>(avi->a_chans));
        h.out32(static_cast<uint32_t>(avi->a_rate));
        h.out32(ss * static_cast<uint32_t>(avi->a_rate));
        h.out16(static_cast<uint16_t>(ss));
        h.out16(static_cast<uint16_t>(avi->a_bits));
    }
    if (avi->has_text) {
        h.out4("LIST");
        h.out32(148);
        h.out4("strl");
        h.out4("strh");
        h.out32(64);
        h.out4("txts");
        h.out4("USER");
        h.out32(0);
        h.out32(0);
        h.out32(0);
        h.out32(front_us);
        h.out32(1000000);
        h.out32(0);
        h.out32(static_cast<uint32_t>(avi->text_chunks));
        h.out32(0);
        h.out32(0xFFFFFFFF);
        h.out32(0);
        for (int i = 0; i < 4; ++i) h.out32(0);
        h.out4("strf");
        h.out32(64);
        h.out32(100);
        h.out32(static_cast<uint32_t>(avi->t_type));
        for (int i = 0; i < 14; ++i) h.out32(0);
    }

    int end = h.at;
    // With both cameras, audio and text the lists end at byte 616, far below the limit. Going over
    // it ends the whole process, so added header fields have to stay within the area.
    if (end > kJunkLimit - 1) {
        fprintf(stderr, "AVI_close_output_file: # of header bytes too small\n");
        exit(1);
    }
    // The hdrl size counts from byte 20, where the "hdrl" type stands, to the end of the last
    // stream list: 616 - 20 = 596 with all four streams.
    h.put_at(16, static_cast<uint32_t>(end - 20));
    // The filler makes the movi list start at byte 2036 whatever streams were declared. With lists
    // ending at 616 its size is 2028 - 616 = 1412, and 616 + 8 + 1412 = 2036.
    memcpy(h.buf + end, "JUNK", 4);
    put32(h.buf + end + 4, static_cast<uint32_t>(kJunkLimit - end));
    // zeros up to 2036 are already there
    memcpy(h.buf + 2036, "LIST", 4);
    // The movi size runs from its type at byte 2044 to the last chunk. With an index, pos also
    // covers the 8-byte idx1 header and 16 bytes per entry, so these are taken off again: 2044 + 8
    // = 2052.
    uint32_t movi = has_index ? static_cast<uint32_t>(avi->pos - 2052 - 16 * avi->n_idx)
                              : static_cast<uint32_t>(avi->pos - 2044);
    put32(h.buf + 2040, movi);
    memcpy(h.buf + 2044, "movi", 4);
}

// Leaves the file position behind the header area, so a caller that goes on appending must seek
// back to pos first.
int write_header_at_start(avi_t *avi, int has_index) {
    HeaderArea h;
    build_header(avi, has_index, h);
    if (fseeko(avi->fdes, 0, SEEK_SET) != 0) return -1;
    if (fwrite(h.buf, 1, sizeof h.buf, avi->fdes) != sizeof h.buf) return -1;
    return 0;
}

// ---- index ----

avi_index_entry *index_at(const avi_t *avi, long i) {
    // Does not check i: it must be below max_idx, or the cluster pointer read here was never set.
    return &avi->idx[i / AVI_INDEX_CLUSTER][i % AVI_INDEX_CLUSTER];
}

// Makes room for `count` more entries, a cluster at a time. Entries never
// move; only the small table of cluster pointers grows.
bool add_cluster(avi_t *avi);
// Called before anything is written or appended, so that index_append cannot fail halfway. A false
// result leaves the existing entries usable.
bool index_reserve(avi_t *avi, long count = 1) {
    while (avi->max_idx - avi->n_idx < count)
        if (!add_cluster(avi)) return false;
    return true;
}

bool add_cluster(avi_t *avi) {
    long cluster = avi->max_idx / AVI_INDEX_CLUSTER;
    // The pointer table is full: it starts at 16 clusters and doubles. The old pointers are copied
    // before their table is freed, and the clusters themselves stay where they are.
    if (cluster >= avi->idx_clusters_alloc) {
        long room = avi->idx_clusters_alloc ? avi->idx_clusters_alloc * 2 : 16;
        auto **table = static_cast<avi_index_entry **>(kca_malloc(sizeof(avi_index_entry *) * room));
        if (!table) return false;
        if (avi->idx) {
            memcpy(table, avi->idx, sizeof(avi_index_entry *) * avi->idx_clusters_alloc);
            kca_free(avi->idx);
        }
        avi->idx = table;
        avi->idx_clusters_alloc = room;
    }
    auto *entries = static_cast<avi_index_entry *>(kca_malloc(sizeof(avi_index_entry) * AVI_INDEX_CLUSTER));
    // The handle stays consistent here: a grown table is kept, but max_idx has not moved, so a
    // later call tries the same cluster again and index_free does not touch the unset pointer.
    if (!entries) return false;
    avi->idx[cluster] = entries;
    avi->max_idx += AVI_INDEX_CLUSTER;
    return true;
}

// Needs room from index_reserve. The position is the absolute file offset of the chunk's 8-byte
// header, not of its data, and the length leaves out header and pad byte. The callers' check
// against AVI_MAX_LEN keeps the offset within 32 bits.
void index_append(avi_t *avi, const char *tag, uint32_t flags, int64_t pos, uint32_t len) {
    avi_index_entry *e = index_at(avi, avi->n_idx);
    memcpy(e->key, tag, 4);
    e->flags = flags;
    e->pos = static_cast<uint32_t>(pos);
    e->len = len;
    avi->n_idx++;
}

void index_free(avi_t *avi) {
    if (!avi->idx) return;
    // The clusters are counted by max_idx, not by the table's size, because table slots beyond
    // that hold no valid pointer.
    for (long c = 0; c < avi->max_idx / AVI_INDEX_CLUSTER; ++c) kca_free(avi->idx[c]);
    kca_free(avi->idx);
    avi->idx = nullptr;
    avi->n_idx = avi->max_idx = avi->idx_clusters_alloc = 0;
}

// Must come after fclose: stdio uses iobuf until the stream is closed.
void handle_free(avi_t *avi) {
    index_free(avi);
    if (avi->iobuf) kca_free(avi->iobuf);
    kca_free(avi);
}

// The zeroing matters: it marks every track as absent, starts the stream numbers and counts at 0,
// and leaves null pointers that handle_free and add_cluster test for.
avi_t *handle_new() {
    auto *avi = static_cast<avi_t *>(kca_malloc(sizeof(avi_t)));
    if (!avi) return nullptr;
    memset(avi, 0, sizeof *avi);
    return avi;
}

// setvbuf has to come before any other operation on the stream, so both open functions call this
// straight after opening the file.
bool give_buffer(avi_t *avi) {
    avi->iobuf = static_cast<char *>(kca_malloc(kStdioBuffer));
    return avi->iobuf && setvbuf(avi->fdes, avi->iobuf, _IOFBF, kStdioBuffer) == 0;
}

// ---- chunk append (avi_write_stream_chunk) ----

// Takes the chunks from `to` on out of the index and the counts.
void rollback(avi_t *avi, int64_t to) {
    // Entries stand in file order, so it works from the end and stops at the first one that stays.
    // If pos 5000 was the last flush and chunks at 5000 and 5400 were only buffered, both leave
    // the index and pos returns to 5000. Rear text has no counter, so only its entry goes.
    while (avi->n_idx > 0) {
        const avi_index_entry *e = index_at(avi, avi->n_idx - 1);
        if (e->pos < to) break;
        if (avi->front.present && memcmp(e->key, avi->front.tag, 4) == 0) avi->front.frames--;
        else if (avi->rear.present && memcmp(e->key, avi->rear.tag, 4) == 0) avi->rear.frames--;
        else if (avi->has_audio && memcmp(e->key, avi->audio_tag, 4) == 0) avi->audio_bytes -= e->len, avi->audio_chunks--;
        else if (avi->has_text && memcmp(e->key, avi->text_tag, 4) == 0) avi->text_chunks--;
        avi->n_idx--;
    }
    avi->pos = to;
}

enum ChunkKind { kFrontPicture = 0, kAudio = 1, kFrontText = 2, kRearPicture = 3, kRearText = 4 };

// The common path of all chunk writers. It checks the request and reserves the index entry first,
// then writes id, length, data and pad byte, and only on success adds the entry and moves pos. The
// refusals before the first write leave file and handle unchanged apart from a reserved cluster.
// Stream counters belong to the callers.
int avi_write_stream_chunk(avi_t *avi, int kind, const void *data, long bytes, int keyframe) {
    if (!avi) return -1;
    if (avi->mode != 0) {
        avi_errno = AVI_ERR_NOT_PERM;
        return -1;
    }
    if (bytes < 0 || (bytes > 0 && !data)) {
        avi_errno = AVI_ERR_WRITE;
        return -1;
    }
    // Chunks start on even offsets: 5 bytes of data take 6 in the file, while the length field and
    // the index still say 5.
    int64_t padded = bytes + (bytes & 1);
    // Room must remain for closing the file: 16 bytes for each entry so far, and 32 for this
    // chunk's header (8), its own entry (16) and the idx1 header (8).
    if (avi->pos + 16 * static_cast<int64_t>(avi->n_idx) + 32 + padded > AVI_MAX_LEN) {
        avi_errno = AVI_ERR_SIZELIM;
        return -1;
    }
    const char *tag;
    uint32_t flags;
    int declared;
    switch (kind) {
    case kFrontPicture: tag = avi->front.tag, flags = keyframe ? AVI_KEYFRAME : 0, declared = avi->front.present; break;
    case kAudio: tag = avi->audio_tag, flags = AVI_KEYFRAME, declared = avi->has_audio; break;
    case kFrontText: tag = avi->text_tag, flags = 0, declared = avi->has_text; break;
    case kRearPicture: tag = avi->rear.tag, flags = keyframe ? AVI_KEYFRAME : 0, declared = avi->rear.present; break;
    case kRearText: tag = avi->r_text_tag, flags = 0, declared = avi->has_text; break;
    default: avi_errno = AVI_ERR_UNKNOWN; return -1;
    }
    // A chunk of a stream that was never declared would carry no valid id.
    if (!declared) {
        avi_errno = AVI_ERR_NOT_PERM;
        return -1;
    }
    if (!index_reserve(avi)) {
        avi_errno = AVI_ERR_NO_MEM;
        return -1;
    }

    unsigned char head[8];
    memcpy(head, tag, 4);
    put32(head + 4, static_cast<uint32_t>(bytes));
    static const unsigned char pad = 0;
    // Each step runs only if the one before succeeded, so nothing is written behind a part that
    // failed.
    bool ok = fwrite(head, 1, 8, avi->fdes) == 8;
    ok = ok && (bytes == 0 || fwrite(data, 1, static_cast<size_t>(bytes), avi->fdes) == static_cast<size_t>(bytes));
    ok = ok && (!(bytes & 1) || fwrite(&pad, 1, 1, avi->fdes) == 1);
    // While the data queue keeps up every chunk goes on to the card at once;
    // behind it, chunks stay in the stdio buffer so that writing catches up.
    bool flush = fill_percent() < 30;
    ok = ok && (!flush || fflush(avi->fdes) == 0);
    if (!ok) {
        // stdio drops what it failed to write, buffered chunks included: they
        // leave the index again, and the next chunk goes where the file's
        // good data ends.
        rollback(avi, avi->flushed_pos);
        // Cleared on both sides of the seek, because the seek may itself try to write out the
        // buffer and raise the error flag again.
        clearerr(avi->fdes);
        fseeko(avi->fdes, avi->pos, SEEK_SET);
        clearerr(avi->fdes);
        avi_errno = AVI_ERR_WRITE;
        return -1;
    }
    index_append(avi, tag, flags, avi->pos, static_cast<uint32_t>(bytes));
    avi->pos += 8 + padded;
    // Moves only on a flush, so it marks how far stdio has handed the chunks on; rollback returns
    // to this point.
    if (flush) avi->flushed_pos = avi->pos;
    return 0;
}

// Stream numbers follow the order of declaration, while build_header lists the streams as front,
// rear, audio, text and read_hdrl counts them in list order. Tracks must therefore be declared in
// that order, each once, or the chunk ids will not match their headers.
void declare_video(avi_t *avi, avi_video_t &v, int width, int height, double fps, const char *compressor) {
    v.present = 1;
    v.width = width;
    v.height = height;
    v.fps = fps;
    snprintf(v.compressor, sizeof v.compressor, "%.4s", compressor ? compressor : "");
    v.stream = avi->anum_next++;
    make_tag(v.tag, v.stream, "dc");
}

// A stream that starts late (its first key picture after the other camera's
// first pictures) is placed by a start offset, in its own frames.
long start_offset(const avi_video_t &other, const avi_video_t &own, int front_width) {
    // Converts the time the other camera has already covered into frames of this stream. At width
    // 1920, with the other at 30 fps (33444 us) and 16 frames in, and this one at 25 fps (40160
    // us): 15 x 33444 / 40160 = 12. Other widths get no offset.
    if (front_width != 1280 && front_width != 1920) return 0;
    int64_t other_us = avi_usec_per_frame(other.fps, front_width);
    int64_t own_us = avi_usec_per_frame(own.fps, front_width);
    if (own_us == 0) return 0;
    return static_cast<long>((other.frames - 1) * other_us / own_us);
}

// A picture or a frame header: the chunk the handle remembers as the last.
int write_last_chunk(avi_t *avi, int kind, const void *data, long bytes, int keyframe) {
    // Taken before the write, which moves pos. The handle takes it over only on success, so a
    // refused chunk does not become the last one.
    int64_t at = avi ? avi->pos : 0;
    if (avi_write_stream_chunk(avi, kind, data, bytes, keyframe) != 0) return -1;
    avi->last_pos = at;
    avi->last_len = static_cast<uint32_t>(bytes);
    return 0;
}

int write_picture(avi_t *avi, int kind, avi_video_t &self, const avi_video_t &other, const void *data, long bytes,
                  int keyframe) {
    if (write_last_chunk(avi, kind, data, bytes, keyframe) != 0) return -1;
    // Runs before the count goes up, so it can apply only to a stream's first picture. If that
    // picture is not a keyframe the offset stays 0, since later pictures no longer meet frames ==
    // 0.
    if (self.frames == 0 && other.frames > 0 && keyframe) self.start = start_offset(other, self, avi->front.width);
    self.frames++;
    return 0;
}

// ---- reading ----

struct Reader {
    // Borrowed from the caller, which also closes it. len is the file length measured at opening
    // and bounds every read.
    FILE *f;
    int64_t len;
    // Reads exactly n bytes or reports false; a range that passes the end is refused before the
    // file is touched. It moves the file position, so code that writes afterwards must seek.
    bool at(int64_t pos, void *buf, size_t n) const {
        if (pos < 0 || pos + static_cast<int64_t>(n) > len) return false;
        if (fseeko(f, pos, SEEK_SET) != 0) return false;
        return fread(buf, 1, n, f) == n;
    }
};

bool file_length(FILE *f, int64_t *len) {
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    off_t end = ftello(f);
    if (end < 0) return false;
    *len = end;
    return fseeko(f, 0, SEEK_SET) == 0;
}

struct TopLevel {
    // -1 stands for "not found"; the first chunk of each kind wins and later ones are ignored.
    int64_t hdrl = -1, hdrl_len = 0;  // data behind the "hdrl" type
    int64_t movi = -1;                // behind the "movi" type
    int64_t idx1 = -1, idx1_len = 0;  // idx1 data
};

// Walks the top-level chunks behind "RIFF....AVI ". Every size is checked
// against the file length and every step moves forward, so a damaged file
// ends the walk instead of looping.
int walk_top(const Reader &r, TopLevel &top, bool want_idx1) {
    unsigned char head[12];
    if (!r.at(0, head, 12) || strncasecmp(reinterpret_cast<char *>(head), "RIFF", 4) != 0 ||
        strncasecmp(reinterpret_cast<char *>(head + 8), "AVI ", 4) != 0)
        return AVI_ERR_NO_AVI;
    int64_t pos = 12;
    while (pos + 8 <= r.len) {
        unsigned char ch[12];
        if (!r.at(pos, ch, 8)) break;
        int64_t size = get32(ch + 4);
        int64_t next = pos + 8 + size + (size & 1);
        if (fourcc_is(ch, "LIST") && size >= 4 && r.at(pos + 8, ch + 8, 4)) {
            if (fourcc_is(ch + 8, "hdrl") && top.hdrl < 0) {
                // The size comes from the file and becomes an allocation in read_hdrl, so it is
                // capped and must lie within the file.
                if (size - 4 > kMaxHdrl || pos + 8 + size > r.len) return AVI_ERR_NO_HDRL;
                top.hdrl = pos + 12;
                top.hdrl_len = size - 4;
            } else if (fourcc_is(ch + 8, "movi") && top.movi < 0) {
                top.movi = pos + 12;
            }
        } else if (fourcc_is(ch, "idx1") && top.idx1 < 0 && pos + 8 + size <= r.len) {
            top.idx1 = pos + 8;
            top.idx1_len = size;
        }
        // Stopping before the step means that the movi size is not needed once hdrl is known,
        // which lets a recording with an unfinished movi size be opened. Only a search for idx1
        // has to step over movi by its size.
        bool done = top.hdrl >= 0 && top.movi >= 0 && (!want_idx1 || top.idx1 >= 0);
        if (done) break;
        pos = next;  // always forward: next >= pos + 8
    }
    if (top.hdrl < 0) return AVI_ERR_NO_HDRL;
    if (top.movi < 0) return AVI_ERR_NO_MOVI;
    return AVI_ERR_NONE;
}

// Reads the stream declarations of the header list into the handle.
int read_hdrl(const Reader &r, const TopLevel &top, avi_t *avi) {
    std::vector<unsigned char> h(static_cast<size_t>(top.hdrl_len));
    if (!h.empty() && !r.at(top.hdrl, h.data(), h.size())) return AVI_ERR_READ;
    const int64_t end = top.hdrl_len;
    int64_t p = 0;
    int streams = 0, vids = 0;
    // The stream that the next strf describes. strh sets it and strf clears it, so a second strf
    // in a row, or one behind an unknown stream, changes nothing.
    enum { kNone, kFront, kRear, kAuds, kTxts, kOther } last = kNone;
    bool front_strf = false;
    while (p + 8 <= end) {
        const unsigned char *c = h.data() + p;
        int64_t size = get32(c + 4);
        if (fourcc_is(c, "LIST")) {
            if (size < 4 || p + 8 + size > end) return AVI_ERR_NO_HDRL;
            // Only the 12 bytes of list header and type are passed, not the content, so the strh
            // and strf chunks inside nested lists turn up in this same loop.
            p += 12;  // step into the list
            continue;
        }
        if (p + 8 + size > end) return AVI_ERR_NO_HDRL;
        const unsigned char *d = c + 8;
        if (fourcc_is(c, "strh")) {
            if (streams >= kMaxStreams) return AVI_ERR_NO_HDRL;
            // Every strh takes a number, including unknown kinds and short ones, because chunk ids
            // count all the streams of the file.
            int num = streams++;
            last = kOther;
            if (size >= 48) {
                uint32_t scale = get32(d + 20), rate = get32(d + 24);
                double fps = scale ? static_cast<double>(rate) / scale : 0.0;
                if (fourcc_is(d, "vids")) {
                    // The first video stream is the front camera's, the second the rear's.
                    if (++vids <= 2) {
                        avi_video_t &v = vids == 1 ? avi->front : avi->rear;
                        v.present = 1;
                        memcpy(v.compressor, d + 4, 4);
                        v.fps = fps;
                        v.start = get32(d + 28);
                        v.frames = get32(d + 32);
                        // Kept exactly when the header has the form video_list writes, so that a
                        // repaired file gets the same frame duration back. Any other rate leaves
                        // 0, and build_header then computes the duration from fps.
                        v.usec_read = rate == 1000000 ? scale : 0;
                        v.stream = num;
                        last = vids == 1 ? kFront : kRear;
                    }
                } else if (fourcc_is(d, "auds")) {
                    avi->has_audio = 1;
                    avi->a_stream = num;
                    last = kAuds;
                } else if (fourcc_is(d, "txts")) {
                    avi->has_text = 1;
                    avi->t_stream = num;
                    avi->text_chunks = get32(d + 32);
                    avi->front.fps = fps;
                    last = kTxts;
                }
            }
        } else if (fourcc_is(c, "strf")) {
            switch (last) {
            case kFront:
            case kRear:
                if (size >= 12) {
                    avi_video_t &v = last == kFront ? avi->front : avi->rear;
                    v.width = static_cast<int32_t>(get32(d + 4));
                    v.height = static_cast<int32_t>(get32(d + 8));
                    front_strf = front_strf || last == kFront;
                }
                break;
            case kAuds:
                if (size >= 14) {
                    avi->a_fmt = get16(d);
                    avi->a_chans = get16(d + 2);
                    avi->a_rate = static_cast<int32_t>(get32(d + 4));
                    avi->a_bits = size >= 16 ? get16(d + 14) : 0;
                }
                break;
            case kTxts:
                if (size >= 8) avi->t_type = static_cast<int32_t>(get32(d + 4));
                break;
            default: break;
            }
            last = kNone;
        }
        p += 8 + size + (size & 1);
    }
    // A front stream without its strf has no picture size, so the file counts as having no video.
    if (!avi->front.present || !front_strf) return AVI_ERR_NO_VIDS;
    return AVI_ERR_NONE;
}

// An absent stream has number 0, so its tag can equal a real one: with no rear camera, rear.tag is
// "00dc" just like that of a front stream numbered 0. Every comparison therefore has to test
// present, has_audio or has_text first.
void build_tags(avi_t *avi) {
    make_tag(avi->front.tag, avi->front.stream, "dc");
    make_tag(avi->rear.tag, avi->rear.stream, "dc");
    make_tag(avi->audio_tag, avi->a_chans == 0 ? 99 : avi->a_stream, "wb");
    make_tag(avi->text_tag, avi->t_stream, "tx");
    make_tag(avi->r_text_tag, avi->t_stream + 1, "tx");
}

bool tag_is(const unsigned char *id, const char *tag) { return memcmp(id, tag, 4) == 0; }

// Rebuilds the index from the movi data. Only chunks whose ids belong to
// the declared streams and whose data lies wholly inside the file are
// taken; with a text stream a picture is taken together with the frame
// header right behind it (start code and picture length must agree), so a
// picture whose data or header the power cut spoiled is left out. The scan
// stops at the first chunk that does not fit and keeps what came before.
void scan_movi(const Reader &r, avi_t *avi) {
    int64_t pos = avi->movi_start;
    // End of the last chunk taken. It can lag behind pos, which also steps over list headers, and
    // it becomes the place where the index will be written.
    int64_t kept_end = pos;
    long front = 0, rear = 0, audio = 0, front_text = 0;
    int64_t audio_bytes = 0;
    bool have_first = false;

    auto known = [&](const unsigned char *id) {
        return fourcc_is(id, "LIST") || tag_is(id, avi->front.tag) || (avi->rear.present && tag_is(id, avi->rear.tag)) ||
               (avi->has_audio && tag_is(id, avi->audio_tag)) ||
               (avi->has_text && (tag_is(id, avi->text_tag) || tag_is(id, avi->r_text_tag)));
    };
    // A frame header chunk at `at`: whole, with the start code. Gives the
    // picture length it names.
    auto header_ok = [&](int64_t at, uint32_t len, uint32_t *v_length, uint32_t *t, uint32_t *ms) {
        unsigned char d[28];
        // The 28 bytes reach to the end of the last field read below; a shorter chunk cannot be a
        // frame header.
        if (len < sizeof d || at + 8 + len > r.len || !r.at(at + 8, d, sizeof d)) return false;
        uint32_t start = get32(d);
        if (start != 0x000001FF) {
            printf("PREMBLE ERROR:%#lx, %#x\n", static_cast<unsigned long>(start), 0x1ff);
            return false;
        }
        *v_length = get32(d + 20) & 0x7FFFF;
        *t = get32(d + 12);
        *ms = get32(d + 24) >> 16;
        return true;
    };
    // Does for a header found in the file what the writers do for a new one: index entry, front
    // count, last chunk. The times of the first header taken stay, while those of the last are
    // overwritten each time.
    auto take_header = [&](int64_t at, uint32_t len, const unsigned char *id, uint32_t t, uint32_t ms) {
        index_append(avi, reinterpret_cast<const char *>(id), 0, at, len);
        if (tag_is(id, avi->text_tag)) ++front_text;
        avi->last_time = t, avi->last_msec = ms;
        if (!have_first) avi->first_time = t, avi->first_msec = ms, have_first = true;
        avi->last_pos = at, avi->last_len = len;
    };

    while (pos + 8 <= r.len) {
        unsigned char id[8];
        if (!r.at(pos, id, 8)) break;
        if (fourcc_is(id, "LIST")) {
            if (pos + 12 > r.len) break;
            pos += 12;
            continue;
        }
        uint32_t len = get32(id + 4);
        int64_t next = pos + 8 + len + (len & 1);
        if (pos + 8 + static_cast<int64_t>(len) > r.len) break;  // runs past the end of the file
        // The rebuilt file keeps the writer's limit, so its 32-bit offsets hold.
        if (next + 16 * (static_cast<int64_t>(avi->n_idx) + 2) + 8 + 72 + 8 > AVI_MAX_LEN) break;
        // Two entries, since a picture and the header behind it are appended in the same pass.
        if (!index_reserve(avi, 2)) break;
        bool front_pic = tag_is(id, avi->front.tag);
        bool rear_pic = avi->rear.present && tag_is(id, avi->rear.tag);
        if (front_pic || rear_pic) {
            unsigned char d[8] = {};
            if (len >= 5 && !r.at(pos + 8, d, len >= 8 ? 8 : len)) break;
            // The keyframe argument given to the writer is stored only in the index, which is
            // being rebuilt, so the mark is derived from the picture's fifth byte. Pictures
            // shorter than five bytes count as not key.
            uint32_t flags = len >= 5 && d[4] == 0x67 ? AVI_KEYFRAME : 0;
            const char *htag = front_pic ? avi->text_tag : avi->r_text_tag;
            unsigned char nid[8];
            bool has_next = next + 8 <= r.len && r.at(next, nid, 8);
            bool paired = false;
            uint32_t hlen = 0, vlen = 0, t = 0, ms = 0;
            // What follows the picture decides. Its own camera's header must be valid and agree in
            // length; another known chunk lets the picture in alone; an unknown id or the end of
            // the file drops the picture and ends the scan.
            if (avi->has_text) {
                if (!has_next) break;  // the picture's header is lost
                if (tag_is(nid, htag)) {
                    hlen = get32(nid + 4);
                    // The header keeps only the low 19 bits of the length, so the chunk's length
                    // is cut the same way: 600000 is compared as 600000 - 524288 = 75712.
                    if (!header_ok(next, hlen, &vlen, &t, &ms) || vlen != (len & 0x7FFFF)) break;
                    paired = true;
                } else if (!known(nid)) {
                    break;  // spoiled behind the picture: the picture is suspect too
                }
            }
            index_append(avi, reinterpret_cast<const char *>(id), flags, pos, len);
            avi->last_pos = pos, avi->last_len = len;
            if (front_pic) ++front;
            else ++rear;
            kept_end = next;
            if (paired) {
                take_header(next, hlen, nid, t, ms);
                next = next + 8 + hlen + (hlen & 1);
                kept_end = next;
            }
        } else if (avi->has_audio && tag_is(id, avi->audio_tag)) {
            index_append(avi, reinterpret_cast<const char *>(id), AVI_KEYFRAME, pos, len);
            ++audio;
            audio_bytes += len;
            kept_end = next;
        } else if (avi->has_text && (tag_is(id, avi->text_tag) || tag_is(id, avi->r_text_tag))) {
            // Reached by a header that was not taken together with a picture just before it. It
            // must still be whole, but there is no picture length to compare.
            uint32_t vlen, t, ms;
            if (!header_ok(pos, len, &vlen, &t, &ms)) break;
            take_header(pos, len, id, t, ms);
            kept_end = next;
        } else {
            break;  // not a chunk of this file's streams
        }
        pos = next;
    }
    // The counts replace those read from the old header, so the new header agrees with the rebuilt
    // index.
    avi->front.frames = front;
    avi->rear.frames = rear;
    avi->audio_chunks = audio;
    avi->audio_bytes = audio_bytes;
    avi->text_chunks = front_text;
    // avi_close writes idx1 here, over whatever the scan rejected, and cuts the file behind it.
    avi->pos = kept_end;
}

}  // namespace

// ---- public: writing ----

void avi_set_fill_source(int (*fill)()) { g_fill_source.store(fill, std::memory_order_relaxed); }

// Null brings back the stdio functions. Only the pointer is stored, so the table must live as long
// as files are opened or closed through it.
void avi_set_file_ops(const avi_file_ops *ops) { g_ops.store(ops ? ops : &kStdioOps, std::memory_order_relaxed); }

// Duration of a frame in microseconds, with a correction chosen by the front width. 30 fps gives
// 33388 at 1280 (1000000 / 29.95, cut off), 33444 at 1920 (1000000 / 29.9) and 33333 otherwise,
// rounded. 0 means that there is no usable duration.
uint32_t avi_usec_per_frame(double fps, int front_width) {
    // Written as a negation so that a NaN rate, for which every comparison is false, is refused as
    // well.
    if (!(fps >= 0.001)) return 0;
    double us;
    if (front_width == 1280) us = 1000000.0 / (fps - 0.05);
    else if (front_width == 1920) us = 1000000.0 / (fps - 0.1);
    else us = std::round(1000000.0 / fps);
    // Rates too small for the width's correction give no usable value.
    if (!std::isfinite(us) || us <= 0 || us >= 4294967295.0) return 0;
    return static_cast<uint32_t>(us);
}

avi_t *avi_open_output(const char *path) {
    avi_t *avi = handle_new();
    if (!avi) {
        avi_errno = AVI_ERR_NO_MEM;
        return nullptr;
    }
    // "w+" empties a file that already exists at this path.
    avi->fdes = g_ops.load()->open(path, "w+");
    if (!avi->fdes) {
        handle_free(avi);
        avi_errno = AVI_ERR_OPEN;
        return nullptr;
    }
    static const unsigned char zeros[AVI_HEADER_BYTES] = {};
    // The zeros hold the header's place until avi_header_update or avi_close fills it. The buffer
    // comes first in the condition because setvbuf must precede the first write.
    if (!give_buffer(avi) || fwrite(zeros, 1, sizeof zeros, avi->fdes) != sizeof zeros) {
        fclose(avi->fdes);
        handle_free(avi);
        avi_errno = AVI_ERR_WRITE;
        return nullptr;
    }
    avi->mode = 0;
    avi->pos = avi->flushed_pos = AVI_MOVI_DATA;
    avi->movi_start = AVI_MOVI_DATA;
    return avi;
}

void avi_set_video_track(avi_t *avi, int width, int height, double fps, const char *compressor) {
    if (avi && avi->mode == 0) declare_video(avi, avi->front, width, height, fps, compressor);
}

void avi_set_rear_video_track(avi_t *avi, int width, int height, double fps, const char *compressor) {
    if (avi && avi->mode == 0) declare_video(avi, avi->rear, width, height, fps, compressor);
}

void avi_set_audio_track(avi_t *avi, int channels, long rate, int bits, int format) {
    if (!avi || avi->mode != 0) return;
    avi->has_audio = 1;
    avi->a_chans = channels;
    avi->a_rate = static_cast<int>(rate);
    avi->a_bits = bits;
    avi->a_fmt = format;
    avi->a_stream = avi->anum_next++;
    // A track with no channels takes the id "99wb"; build_tags applies the same rule, and the two
    // must stay alike.
    make_tag(avi->audio_tag, channels == 0 ? 99 : avi->a_stream, "wb");
}

void avi_set_text_track(avi_t *avi, int type) {
    if (!avi || avi->mode != 0) return;
    avi->has_text = 1;
    avi->t_type = type;
    avi->t_stream = avi->anum_next++;
    make_tag(avi->text_tag, avi->t_stream, "tx");
    // The rear camera's frame headers use the next number without a track or a stream list of
    // their own.
    make_tag(avi->r_text_tag, avi->t_stream + 1, "tx");
}

int avi_write_front_frame(avi_t *avi, const void *data, long bytes, int keyframe) {
    // The null test is needed here because the arguments already refer to members of the handle;
    // the text and audio writers leave it to avi_write_stream_chunk.
    return avi ? write_picture(avi, kFrontPicture, avi->front, avi->rear, data, bytes, keyframe) : -1;
}

int avi_write_rear_frame(avi_t *avi, const void *data, long bytes, int keyframe) {
    return avi ? write_picture(avi, kRearPicture, avi->rear, avi->front, data, bytes, keyframe) : -1;
}

int avi_write_front_text(avi_t *avi, const void *data, long bytes) {
    if (write_last_chunk(avi, kFrontText, data, bytes, 0) != 0) return -1;
    avi->text_chunks++;  // the text stream's length counts front headers only
    return 0;
}

int avi_write_rear_text(avi_t *avi, const void *data, long bytes) {
    return write_last_chunk(avi, kRearText, data, bytes, 0);
}

int avi_write_audio(avi_t *avi, const void *data, long bytes) {
    if (avi_write_stream_chunk(avi, kAudio, data, bytes, 0) != 0) return -1;
    // Counted only after the chunk is in the index. rollback subtracts what it finds there, so
    // counting earlier would leave a failed chunk in the totals.
    avi->audio_bytes += bytes;
    avi->audio_chunks++;
    return 0;
}

// Writes a header that describes the file as it stands, with no index, and returns to the append
// position. Chunks can go on being added afterwards, and avi_close later replaces this header with
// the final one.
int avi_header_update(avi_t *avi) {
    if (!avi) return -1;
    if (avi->mode != 0) {
        avi_errno = AVI_ERR_NOT_PERM;
        return -1;
    }
    int rc = write_header_at_start(avi, 0);
    // The seek back hands the header and any buffered chunks to the file.
    if (fseeko(avi->fdes, avi->pos, SEEK_SET) != 0) rc = -1;
    if (rc != 0) {
        clearerr(avi->fdes);
        avi_errno = AVI_ERR_WRITE;
    } else {
        avi->flushed_pos = avi->pos;
    }
    return rc;
}

namespace {

// Writes idx1 at the file position, then the final header, and cuts the
// file behind the index (avi_index_write).
int avi_index_write(avi_t *avi) {
    // The position may be elsewhere, and on a file opened for repair this seek also separates the
    // scan's reads from the writes that follow.
    if (fseeko(avi->fdes, avi->pos, SEEK_SET) != 0) {
        avi_errno = AVI_ERR_CLOSE;
        return -1;
    }
    int rc = 0;
    unsigned char head[8];
    memcpy(head, "idx1", 4);
    put32(head + 4, static_cast<uint32_t>(16 * avi->n_idx));
    bool ok = fwrite(head, 1, 8, avi->fdes) == 8;
    // Entries go out as they lie in memory, one cluster per write and the last one only as far as
    // it is filled. avi_index_entry must therefore stay 16 bytes in the file's layout, matching
    // the size written above.
    for (long done = 0; ok && done < avi->n_idx; done += AVI_INDEX_CLUSTER) {
        long n = avi->n_idx - done < AVI_INDEX_CLUSTER ? avi->n_idx - done : AVI_INDEX_CLUSTER;
        ok = fwrite(avi->idx[done / AVI_INDEX_CLUSTER], sizeof(avi_index_entry), static_cast<size_t>(n), avi->fdes) ==
             static_cast<size_t>(n);
    }
    ok = ok && fflush(avi->fdes) == 0;
    int has_index = 1;
    if (ok) {
        // From here on pos covers the index too; the RIFF size, the movi size and the cut all rely
        // on that. After a failed index it stays at the last chunk, so the cut removes the partial
        // index.
        avi->pos += 8 + 16 * static_cast<int64_t>(avi->n_idx);
    } else {
        // The chunks are all there; the header then says the file has no index.
        clearerr(avi->fdes);
        avi_errno = AVI_ERR_WRITE_INDEX;
        has_index = 0;
        rc = -1;
    }
    // The header is built last because its sizes depend on whether the index was written. It is
    // flushed before the cut, which bypasses stdio.
    if (write_header_at_start(avi, has_index) != 0 || fflush(avi->fdes) != 0 ||
        g_ops.load()->truncate(avi->fdes, avi->pos) != 0) {
        avi_errno = AVI_ERR_CLOSE;
        return -1;
    }
    return rc;
}

}  // namespace

// Ends the handle in every case, even when -1 is returned, so the caller must not use it again.
// Only a handle in mode 0, new or under repair, gets an index and header; one opened for reading
// is just closed.
int avi_close(avi_t *avi) {
    if (!avi) return -1;
    int rc = 0;
    if (avi->mode == 0) rc = avi_index_write(avi);
    // Data that never reached the card must not pass for a good file.
    if (fflush(avi->fdes) != 0) {
        avi_errno = AVI_ERR_CLOSE;
        rc = -1;
    }
    if (fclose(avi->fdes) != 0) {
        avi_errno = AVI_ERR_CLOSE;
        rc = -1;
    }
    avi->fdes = nullptr;
    handle_free(avi);
    return rc;
}

long avi_video_frames(const avi_t *avi) { return avi ? avi->front.frames : 0; }
double avi_front_fps(const avi_t *avi) { return avi ? avi->front.fps : 0.0; }

// ---- public: reading and repair ----

avi_t *avi_repair_open(const char *path, int build_index, int repair) {
    // Only both flags together open the file for writing. Any other combination reads the headers,
    // leaves the file unchanged and gives a handle that refuses chunks.
    bool fix = build_index && repair;
    avi_t *avi = handle_new();
    if (!avi) {
        avi_errno = AVI_ERR_NO_MEM;
        return nullptr;
    }
    avi->mode = fix ? 0 : 1;
    avi->fdes = g_ops.load()->open(path, fix ? "r+b" : "rb");
    if (!avi->fdes) {
        handle_free(avi);
        avi_errno = AVI_ERR_OPEN;
        return nullptr;
    }
    // Every failure after the open leaves through here. The code is stored last, and the stream is
    // closed before the handle frees its buffer.
    auto fail = [&](int code) -> avi_t * {
        fclose(avi->fdes);
        handle_free(avi);
        avi_errno = code;
        return nullptr;
    };
    if (!give_buffer(avi)) return fail(AVI_ERR_NO_MEM);
    Reader r{avi->fdes, 0};
    if (!file_length(avi->fdes, &r.len)) return fail(AVI_ERR_READ);

    TopLevel top;
    // idx1 is not asked for: the repair rebuilds it, and plain reading here needs just the headers
    // and the start of the chunks.
    int code = walk_top(r, top, false);
    if (code != AVI_ERR_NONE) return fail(code);
    code = read_hdrl(r, top, avi);
    if (code != AVI_ERR_NONE) return fail(code);
    avi->movi_start = top.movi;
    build_tags(avi);

    if (!fix) {
        // Playback needs frames; the repair counts them itself.
        if (avi->front.frames == 0) return fail(AVI_ERR_NO_VIDS);
        if (fseeko(avi->fdes, avi->movi_start, SEEK_SET) != 0) return fail(AVI_ERR_READ);
        return avi;
    }
    // The rebuilt header fills the 2048-byte area; a file laid out otherwise
    // would be damaged by it.
    if (avi->movi_start != AVI_MOVI_DATA) return fail(AVI_ERR_NO_MOVI);
    scan_movi(r, avi);
    avi->flushed_pos = avi->pos;
    if (avi->front.frames == 0) return fail(AVI_ERR_NO_VIDS);
    // The scan left the position at its last read. C also requires a seek between reading and
    // writing on one stream, so chunks can now be appended behind the kept ones.
    if (fseeko(avi->fdes, avi->pos, SEEK_SET) != 0) return fail(AVI_ERR_READ);
    return avi;
}

// Collects the index entries of both cameras' keyframes in file order. The result is a kca_malloc
// block that the caller must free, with its length in count. Null comes back on failure, and also,
// without setting avi_errno, when the index names no keyframe.
avi_index_entry *avi_keyframe_list(const char *path, long *count) {
    if (count) *count = 0;
    FILE *f = g_ops.load()->open(path, "r");
    if (!f) {
        avi_errno = AVI_ERR_OPEN;
        return nullptr;
    }
    Reader r{f, 0};
    TopLevel top;
    int code = file_length(f, &r.len) ? walk_top(r, top, true) : AVI_ERR_READ;
    if (code == AVI_ERR_NONE && top.idx1 < 0) code = AVI_ERR_NO_IDX;
    std::vector<avi_index_entry> keys;
    if (code == AVI_ERR_NONE) {
        // The entries are read where idx1 stands, in bounded steps.
        int64_t total = top.idx1_len / 16;
        std::vector<avi_index_entry> block(AVI_INDEX_CLUSTER);
        for (int64_t done = 0; done < total;) {
            int64_t n = total - done < AVI_INDEX_CLUSTER ? total - done : AVI_INDEX_CLUSTER;
            if (!r.at(top.idx1 + done * 16, block.data(), static_cast<size_t>(n) * 16)) {
                code = AVI_ERR_READ;
                break;
            }
            // The "dc" test is needed besides the flag, because audio chunks are indexed with
            // AVI_KEYFRAME too.
            for (int64_t i = 0; i < n; ++i)
                if (block[i].key[2] == 'd' && block[i].key[3] == 'c' && block[i].flags != 0) keys.push_back(block[i]);
            done += n;
        }
    }
    fclose(f);
    if (code != AVI_ERR_NONE) {
        avi_errno = code;
        return nullptr;
    }
    if (keys.empty()) return nullptr;
    auto *out = static_cast<avi_index_entry *>(kca_malloc(sizeof(avi_index_entry) * keys.size()));
    memcpy(out, keys.data(), sizeof(avi_index_entry) * keys.size());
    if (count) *count = static_cast<long>(keys.size());
    return out;
}
