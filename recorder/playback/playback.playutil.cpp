/*
 * Opens a recording through two independent handles, one for video and one for audio, so that each
 * reader can walk the same AVI chunks at its own pace. The video open comes first: it fills g_desc
 * with chunk ids, sizes and the bounds of movi, and the audio handle is then set to the position
 * it left. Both read functions match chunk ids against g_desc and skip whatever is not theirs. The
 * key index built by the open serves the seek lookup, and the first key frame found after a seek
 * tells a parked audio reader where to continue.
 */
#include "playback/playback.playutil.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/debug.h"
#include "common/kca_malloc.h"
#include "common/kca_time.h"
#include "playback/playback.context.h"
#include "playback/playback.reader.h"
#include "playback/playback.util.h"
#include "shared/kc_stream.h"
#include "shared/system_msg.h"

play_description g_desc;

namespace {

constexpr int kFpsScanSkip = 2048;  // the recorder's fixed header area
constexpr int kTextRoom = 128;
// The audio input's format: 16-bit mono, blocks of 2048 frames.
constexpr int kAudioChannels = 1, kAudioBytesPerSample = 2, kAudioBlockFrames = 2048;

#define PB_LOG(...) DEBUG_PRINTF(1, __VA_ARGS__)

// Four bytes are compared, so the id needs no terminator. While valid is false nothing matches,
// and the readers and the scan pass over the chunks instead of using ids from another file.
bool id_is(const char id[5], const char *want) { return g_desc.valid && memcmp(id, want, 4) == 0; }

// "%02ld" and a two-letter suffix.
void make_id(char out[5], long stream, const char *suffix) {
    // Taking the remainder twice keeps negative numbers in 0..99: -1 becomes 99 and 104 becomes 4.
    // Stream 1 with "dc" thus gives "01dc".
    const long n = (stream % 100 + 100) % 100;
    out[0] = char('0' + n / 10);
    out[1] = char('0' + n % 10);
    out[2] = suffix[0];
    out[3] = suffix[1];
    out[4] = 0;
}

play_context *ctx() { return g_play.load(); }

// Chunk header: id and size; false at the end of the file.
bool next_chunk(FILE *f, char id[5], uint64_t *size) {
    if (!pb_get_fourcc(f, id)) return false;
    *size = pb_get_le32(f);
    // The end flag is set by a read that ran past the end, so a size cut off by the end of the
    // file is refused while one ending on the last byte is accepted.
    return !feof(f);
}

// The caller holds file_m, here and in the next function; taking it again inside would deadlock.
void release_index_locked() {
    if (g_pb.key_index) kca_free(g_pb.key_index);
    g_pb.key_index = nullptr;
    g_pb.key_count = 0;
}

void release_header_avi_locked(play_context *c) {
    if (c && c->header_avi) avi_close(c->header_avi);
    if (c) c->header_avi = nullptr;
}

}  // namespace

// Called by the stop once the readers are joined, as the plain fields have no lock of their own.
void pb_reset_description() {
    g_desc.valid = false;
    for (char *id : {g_desc.front_id, g_desc.rear_id, g_desc.audio_id, g_desc.front_text_id, g_desc.rear_text_id})
        memset(id, 0, 5);
    g_desc.front_w = g_desc.front_h = g_desc.rear_w = g_desc.rear_h = 0;
    g_desc.channels = 0;
    for (int c = 0; c < 2; ++c) g_desc.frame_msec[c] = g_desc.video_start[c] = g_desc.scale[c] = g_desc.rate[c] = 0;
    g_desc.movi_first = g_desc.movi_end = 0;
}

// Every failure gives -2, but the handle differs: after a missing or empty file or a bad header
// fpv is null, after an unrecognized format it stays open. pb_open_play_file tests fpv to tell
// these cases apart.
int pb_open_video_file(const char *path, int index) {
    play_context *c = ctx();
    play_file &pf = c->files[index];
    PB_LOG(" try. open video streamfile : %s\n", path);
    // A previous file's chunk ids are never read in this one.
    g_desc.valid = false;
    g_desc.channels = 0;
    FILE *f = fopen(path, "rb");
    if (!f) {
        PB_LOG("error \n");
        return -2;
    }
    int64_t size = pb_file_size(f);
    PB_LOG(" file size is %d byte : %s\n", int(size), path);
    if (size <= 0) {
        fclose(f);
        return -2;
    }
    // Stored before the probe because the probe and read_header are given just the play_file.
    pf.fpv = f;
    av_register_input_format(&avi_demuxer);
    if (av_probe_input_format(&pf) < 0) {
        // The handle stays: the video reader reads the file to its end.
        PB_LOG("can't detect file format \n");
        return -2;
    }
    PB_LOG("find file format \n");
    PB_LOG("fmt address : %#X \n", unsigned(reinterpret_cast<uintptr_t>(pf.iformat)));
    if (pf.iformat->read_header(&pf) < 0) {
        PB_LOG("incorrect header format\n");
        fclose(f);
        pf.fpv = nullptr;
        return -2;
    }
    avi_context *avi = pf.priv;
    {
        // Index and header handle are exchanged together under file_m, the lock the seek lookup
        // holds while it walks the index.
        std::lock_guard<std::mutex> g(g_pb.file_m);
        release_index_locked();
        long n = 0;
        g_pb.key_index = avi_keyframe_list(path, &n);
        g_pb.key_count = g_pb.key_index ? n : 0;
        release_header_avi_locked(c);
        c->header_avi = avi_repair_open(path, 0, 0);
    }
    // Without a header handle the open still succeeds, but the channel count stays 0 and the ids
    // stay invalid, so the readers match no chunk and run to the end of the file.
    if (avi_t *h = c->header_avi) {
        const uint16_t fw = uint16_t(h->front.width), fh = uint16_t(h->front.height);
        const uint16_t rw = uint16_t(h->rear.present ? h->rear.width : 0);
        const uint16_t rh = uint16_t(h->rear.present ? h->rear.height : 0);
        bool same_front = fw == g_desc.front_w || fh == g_desc.front_h;
        bool same_rear = fw == g_desc.rear_w || fh == g_desc.rear_h;
        if (!(same_front && same_rear)) {
            PB_LOG("change Resolution .....\n");
            kca_msleep(1500);
            playback_hw().decoder_request44();
        }
        g_desc.front_w = fw;
        g_desc.front_h = fh;
        g_desc.rear_w = rw;
        g_desc.rear_h = rh;
        // A camera counts when both its width and height are nonzero: 1920x1080 with a rear of 0x0
        // makes one channel.
        int channels = (fw && fh ? 1 : 0) + (rw && rh ? 1 : 0);
        g_desc.channels = channels;
        // A file with one camera cannot show channel 1. Both values are set so that
        // playback_switch_channel does not take the difference for a pending change.
        if (channels == 1) {
            c->channel = 0;
            g_pb.last_channel = 0;
        }
        PB_LOG("0 ch [%d:%d], 1 ch [%d:%d], stream count=%d\n", fw, fh, rw, rh, avi->stream_count);
        make_id(g_desc.front_id, h->front.stream, "dc");
        // Without a rear camera this repeats the front's id. That is harmless to the frame reader,
        // which tests the front id first and reports channel 0.
        make_id(g_desc.rear_id, h->rear.present ? h->rear.stream : h->front.stream, "dc");
        make_id(g_desc.audio_id, h->has_audio && h->a_chans ? h->a_stream : 99, "wb");
        make_id(g_desc.front_text_id, h->t_stream, "tx");
        make_id(g_desc.rear_text_id, 4, "tx");
        // Set after the ids are written, since it is what lets id_is compare them.
        g_desc.valid = true;
    }
    playback_send_msg(MSGQ_UI, MSG_UI_PLAYER_FRAMES, int(avi->avih.total_frames));
    // Bounded by both counts, because the channel count comes from the header handle and the
    // streams from the demuxer's own parse.
    for (int ch = 0; ch < g_desc.channels && ch < avi->stream_count; ++ch) {
        const avi_stream &st = avi->streams[ch];
        g_desc.video_start[ch] = float(st.start_samples);
        g_desc.scale[ch] = float(st.scale);
        g_desc.rate[ch] = float(st.rate);
        // Duration of one frame in milliseconds: scale 1 and rate 30 give about 33.3.
        g_desc.frame_msec[ch] = float(st.scale) / float(st.rate) * 1000.0f;
        PB_LOG("channel : %d, g_video_start : %f, g_scale : %f, g_rate : %f, g_frame_msec : %f, totalframe : %ld\n",
               ch, double(g_desc.video_start[ch]), double(g_desc.scale[ch]), double(g_desc.rate[ch]),
               double(g_desc.frame_msec[ch]), long(avi->avih.total_frames));
    }
    g_desc.movi_first = avi->movi_pos + 4;
    g_desc.movi_end = avi->movi_end;
    // Leaves the video handle on the first chunk; pb_open_audio_file copies this very position.
    if (pb_seek(f, g_desc.movi_first) != 0) PB_LOG("+++++++++++++++++++++++++++++\n");
    // What playback needs later has been copied to g_desc by now, so the demuxer's context ends
    // with the open.
    kca_free(avi);
    pf.priv = nullptr;
    return 0;
}

int pb_open_audio_file(const char *path, int index) {
    play_file &pf = ctx()->files[index];
    PB_LOG("try. open audio streamfile : %s\n", path);
    FILE *f = fopen(path, "rb");
    if (!f) {
        PB_LOG("error \n");
        return -2;
    }
    if (pb_file_size(f) <= 0) {
        fclose(f);
        return -2;
    }
    pf.fpa = f;
    FILE *v = pf.fpv.load();
    // There is no position to copy without a video handle. The audio handle is already stored, so
    // close_playback_files will close it.
    if (!v) return -2;
    pb_seek(f, pb_tell(v));  // the first chunk of movi
    return 0;
}

int pb_open_play_file(const char *path, int index) {
    play_context *c = ctx();
    if (!path || !c) return -1;
    // Forces the first frame delivered from the new file to be a key frame on either channel.
    c->key_seen[0] = 0;
    c->key_seen[1] = 0;
    int rc = pb_open_video_file(path, index);
    if (rc == 0) {
        PB_LOG(" Success. Open AVI Video Stream File : %s, ret=%d\n", path, rc);
    } else {
        PB_LOG("VIDEO file size is zero. retry open to prev file\n");
        // No video handle: no reader would ever see the end of this file.
        if (!c->files[index].fpv.load()) g_pb.end_pending = 1;
        return -2;
    }
    PB_LOG(" AVI OPEN : AUDIO ***************************\n");
    rc = pb_open_audio_file(path, index);
    if (rc == 0) {
        PB_LOG(" Success. Open AVI Audio Stream File : %s, ret=%d\n", path, rc);
        return 0;
    }
    PB_LOG("AUDIO file size is zero. retry open to prev file\n");
    // The video handle stays open when just the audio part failed.
    return -2;
}

int64_t pb_find_key_offset(int percent, int channel) {
    play_context *c = ctx();
    std::lock_guard<std::mutex> g(g_pb.file_m);
    const long n = g_pb.key_count;
    if (!c || !g_pb.key_index || n <= 0) return -1;
    // Multiplied in 64 bits so a long index cannot overflow a 32-bit long. With 300 entries, 50
    // per cent starts at entry 150; 100 per cent would give 300, which the next check rejects.
    const long start = long(int64_t(n) * percent / 100);
    if (start < 0 || start >= n) return -1;
    const char *want = channel == 1 ? g_desc.rear_id : g_desc.front_id;
    for (long i = start; i < n; ++i) {
        const avi_index_entry &e = g_pb.key_index[i];
        // The index can hold entries of both cameras, so the walk goes forward to the first
        // flagged entry of the wanted one.
        if (!id_is(e.key, want) || e.flags == 0) continue;
        // The offset comes from the card: it must name that channel's chunk in movi.
        int64_t off = e.pos;
        FILE *v = c->files[0].fpv.load();
        char id[4];
        // The 8 bytes of id and size must fit before the end of movi. pread leaves the file
        // position alone, so a rejected entry does not disturb the video handle. The first
        // matching entry decides; later ones are not tried.
        if (!v || off < g_desc.movi_first || off + 8 > g_desc.movi_end ||
            pread(fileno(v), id, 4, off) != 4 || memcmp(id, want, 4) != 0)
            return -1;
        return off;
    }
    return -1;
}

// Uses a handle of its own, so the positions of the two playback handles are unaffected. The ids
// must come from an open of the same file; without valid ids the scan reaches the end and returns
// -1.
int __get_fps_of_decoderfile(const char *path, int channel) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        printf(">>>>> [%s][%d] file open error:%p!\n", __func__, __LINE__, static_cast<void *>(f));
        return -1;
    }
    pb_skip(f, kFpsScanSkip);
    uint8_t text[kTextRoom];
    for (;;) {
        char id[5];
        uint64_t size = 0;
        if (!next_chunk(f, id, &size)) {
            PB_LOG("[%s:%d] video:: end of play_file. ftell=%ld\n", __func__, __LINE__, long(pb_tell(f)));
            fclose(f);
            return -1;
        }
        // AVI chunks are padded to an even length: a size of 4097 occupies 4098 bytes, and without
        // the extra byte the next header would be read one byte early.
        size += size & 1;
        // Only a text chunk that holds a whole frame header is looked into.
        if ((!id_is(id, g_desc.front_text_id) && !id_is(id, g_desc.rear_text_id)) || size > kTextRoom ||
            size < KC_FSH_SIZE) {
            pb_skip(f, size);
            continue;
        }
        if (pb_read(f, text, size) != size) continue;
        kc_fsh_t h;
        // Copied out because the byte buffer has no guaranteed alignment for the struct.
        memcpy(&h, text, sizeof h);
        // The channel is taken from the frame header, not from the chunk id, so either text id may
        // supply it.
        if (int(h.v_ch_id_l) == channel) {
            PB_LOG("[%s:%d] text size:%d, fps:%d\n", __func__, __LINE__, int(size), int(h.fps));
            fclose(f);
            return int(h.fps);
        }
    }
}

// Reads five bytes, so the caller must have that many; pb_read_video_frame tests the size first.
int pb_is_key_frame(const uint8_t *data) {
    if (!data) return -1;
    static const uint8_t kSps[5] = {0, 0, 0, 1, 0x67};
    return memcmp(data, kSps, 5) == 0 ? 1 : 0;
}

int pb_read_video_frame(uint8_t *area, int channel, int *out_channel, int *out_key) {
    play_context *c = ctx();
    FILE *f = c ? c->files[0].fpv.load() : nullptr;
    if (!f) {
        PB_LOG(" AVI playfile fpv is NULL\n");
        return -1;
    }
    if (!area || !out_channel || !out_key) {
        PB_LOG(" null pointer. %#x : %#x : %#x\n", unsigned(reinterpret_cast<uintptr_t>(area)),
               unsigned(reinterpret_cast<uintptr_t>(out_channel)), unsigned(reinterpret_cast<uintptr_t>(out_key)));
        return -1;
    }
    int skipped = 0;
    for (;;) {
        char id[5];
        uint64_t size = 0;
        if (!next_chunk(f, id, &size)) {
            PB_LOG(" VIDEO end of file : %#x\n", unsigned(pb_tell(f)));
            // A parked audio reader may be waiting for a key frame that will not come any more;
            // the resync gives it the end position instead.
            if (playback_audio_reader_paused()) playback_audio_resync(pb_tell(f));
            return -1;
        }
        size += size & 1;
        // Text chunks are recognized by their suffix alone, whatever the stream number and even
        // while the ids are invalid.
        if (id[2] == 't' && id[3] == 'x') {
            pb_skip(f, size);
            continue;
        }
        int ch;
        if (id_is(id, g_desc.front_id)) ch = 0;
        else if (id_is(id, g_desc.rear_id)) ch = 1;
        else {
            pb_skip(f, size);
            continue;
        }
        // A chunk larger than the frame area is not read; an empty one holds
        // nothing to show (and a size of 0 would read as the file's end).
        if (ch != channel || size > uint64_t(PB_FRAME_ROOM) || size == 0) {
            pb_skip(f, size);
            continue;
        }
        size_t got = pb_read(f, area, size);
        if (got != size) {
            PB_LOG(" ERROR. read data size. %d : %d\n", int(got), int(size));
            continue;
        }
        int key = size >= 5 ? pb_is_key_frame(area) : 0;
        // Until this channel's key frame turns up, other frames are counted and dropped, as they
        // cannot be decoded without it. Once the mark is set, later calls pass every frame
        // through.
        if (!c->key_seen[ch].load()) {
            if (!key) {
                ++skipped;
                continue;
            }
            c->key_seen[ch] = 1;
            // The position is just behind the key frame, so the sound resumes with the chunks that
            // follow it.
            if (playback_audio_reader_paused()) playback_audio_resync(pb_tell(f));
        }
        // Nonzero only in the call that found the key frame after dropping others; seven dropped
        // frames are reported as 7 for that channel.
        if (g_desc.channels == 2 && skipped > 0) playback_catch_up_pause(ch, skipped);
        *out_channel = ch;
        *out_key = key;
        return int(size);
    }
}

// The area must begin with the header built by pb_read_audio_chunk.
int pb_audio_length(const uint8_t *area) {
    kc_fsh_t h;
    memcpy(&h, area, sizeof h);
    return int(h.a_length);
}

// Writes the header and then the chunk behind it, so the area needs KC_FSH_SIZE bytes on top of
// PB_AUDIO_ROOM.
int pb_read_audio_chunk(uint8_t *area) {
    play_context *c = ctx();
    FILE *f = c ? c->files[0].fpa.load() : nullptr;
    if (!f) {
        PB_LOG(" AVI playfile fpa is NULL\n");
        return -1;
    }
    for (;;) {
        char id[5];
        uint64_t size = 0;
        if (!next_chunk(f, id, &size)) {
            PB_LOG(" AUDIO end of play_file. ftell=%ld\n", long(pb_tell(f)));
            return -1;
        }
        size += size & 1;
        if (!id_is(id, g_desc.audio_id)) {
            pb_skip(f, size);
            continue;
        }
        // An empty chunk has no payload to skip, so the next header follows directly.
        if (size < 1) {
            PB_LOG(" ERROR. invalide audio size. %#x\n", unsigned(size));
            continue;
        }
        if (size > uint64_t(PB_AUDIO_ROOM)) {
            pb_skip(f, size);
            continue;
        }
        kc_fsh_t h;
        memset(&h, 0, sizeof h);
        h.startcode = KC_FSH_STARTCODE;
        // One channel of 2 bytes times 2048 frames is 4096, which the remainder leaves as it is.
        // The value is fixed and does not follow the chunk's size.
        h.a_length = (kAudioChannels * kAudioBytesPerSample * kAudioBlockFrames) % 8192;
        h.v_length = 0;
        // Payload and header together: 4096 + 72 = 4168.
        h.fshlength = h.a_length + KC_FSH_SIZE;
        memcpy(area, &h, sizeof h);
        size_t got = pb_read(f, area + KC_FSH_SIZE, size);
        if (got != size) {
            PB_LOG(" ERROR. read data size. %d : %d\n", int(got), int(size));
            continue;
        }
        // Counts the chunk's bytes without the header in front of them.
        return int(got);
    }
}
