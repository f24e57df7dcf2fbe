/*
 * Recognises a play file by its first bytes and learns its streams from the AVI header. Formats
 * sit in a linked list headed by first_iformat; av_probe_input_format offers the file's start to
 * them in order of registration and stores the first that accepts. It rewinds before that, because
 * avi_read_header reads from offset 0. The header walk takes chunk after chunk until the movi
 * list, an unusable chunk or the file's end, filling a context that reaches s->priv only when a
 * stream was found.
 */
#include "playback/playback.avidec.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/debug.h"
#include "common/kca_malloc.h"
#include "playback/playback.util.h"

namespace {

constexpr int kProbeBytes = 32768;
constexpr uint64_t kMaxUnknownChunk = 1000000;  // an unknown chunk above this ahead of movi ends the walk

input_format *first_iformat = nullptr;

// Packs the first character lowest, as a little-endian read of the same bytes would: "vids" gives
// 0x73646976. The uint8_t casts stop sign extension.
uint32_t fourcc(const char *s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

bool is(const char id[5], const char *cc) { return memcmp(id, cc, 4) == 0; }

int kind_of(const char type[5]) {
    if (is(type, "vids")) return AVI_KIND_VIDEO;
    if (is(type, "auds")) return AVI_KIND_AUDIO;
    if (is(type, "dats")) return AVI_KIND_DATA;
    if (is(type, "txts")) return AVI_KIND_TEXT;
    return -1;
}

// The fixed parts read of each chunk; a shorter chunk ends the walk.
constexpr uint64_t kAvihFixed = 40, kStrhType = 8, kStrhFixed = 56, kStrfVideoFixed = 40, kListType = 4;

}  // namespace

input_format avi_demuxer = {"avi", "AVI format", AVI_PRIV_DATA_SIZE, avi_probe, avi_read_header, nullptr};

void av_register_input_format(input_format *fmt) {
    printf("av_register_input_format \r");
    // Points at the link rather than the entry, so an empty list needs no case of its own.
    input_format **p = &first_iformat;
    while (*p) {
        if (*p == fmt) return;  // registered again: it stays the one entry (a second link would close a cycle)
        p = &(*p)->next;
    }
    fmt->next = nullptr;
    *p = fmt;
}

int av_probe_input_format(play_file *s) {
    FILE *f = s ? s->fpv.load() : nullptr;
    std::vector<uint8_t> buf(kProbeBytes);
    size_t n = f ? fread(buf.data(), 1, buf.size(), f) : 0;
    if (n == 0 || pb_seek(f, 0) != 0) {
        printf("[%s:%d] ERROR\n", __FILE__, __LINE__);
        return -1;
    }
    printf("av_probe_input_format \r");
    if (!first_iformat) printf("NULL is RRRRRRRRRRRRRR \r");
    probe_data pd{buf.data(), int(n)};
    for (input_format *fmt = first_iformat; fmt; fmt = fmt->next) {
        if (!fmt->read_probe) continue;
        if (fmt->read_probe(&pd) > 0) {
            printf("find \r");
            s->iformat = fmt;
            printf("[%s:%d]%08X \r\n", __FILE__, __LINE__, unsigned(reinterpret_cast<uintptr_t>(fmt)));
            return 0;
        }
    }
    printf("[%s:%d] ERROR\n", __FILE__, __LINE__);
    return -1;
}

int avi_probe(const probe_data *p) {
    static const char *const kPairs[][2] = {
        {"RIFF", "AVI "}, {"RIFF", "AVIX"}, {"RIFF", "AVI\x19"}, {"ON2 ", "ON2f"}, {"RIFF", "AMV "}};
    // Tag, size and form type take four bytes each; the size is not looked at.
    if (!p || !p->buf || p->buf_size < 12) return 0;
    for (const auto &pair : kPairs)
        if (!memcmp(p->buf, pair[0], 4) && !memcmp(p->buf + 8, pair[1], 4)) return 1;
    return 0;
}

int avi_read_header(play_file *s) {
    printf("avi_read_header \r");
    if (!s) {
        printf("[%s:%d] NULL\n", __FILE__, __LINE__);
        return -1;
    }
    FILE *f = s->fpv.load();
    if (!f) {
        printf("[%s:%d] s->fpv : %p\n", __FILE__, __LINE__, static_cast<void *>(f));
        return -1;
    }
    // Stays local until the walk succeeds: the failures below free it and leave an earlier s->priv
    // alone.
    auto *avi = static_cast<avi_context *>(kca_malloc(AVI_PRIV_DATA_SIZE));
    char id[5];
    pb_get_fourcc(f, id);  // "RIFF": the probe checked it
    avi->riff_size = pb_get_le32(f);
    if (avi->riff_size == 0) {
        printf("invaild AVI File Size \r");
        printf("[%s:%d] AVI File Size : %lld\n", __FILE__, __LINE__, static_cast<long long>(avi->riff_size));
        kca_free(avi);
        return -1;
    }
    pb_get_fourcc(f, id);  // the form type

    int64_t list_end = -1;        // end of the list being parsed ("strf" is cut to it)
    bool stream_open = false;     // the latest "strh" made a stream record
    // Lists other than movi are entered by reading only their type, so nested headers come through
    // this one loop without recursion. A break keeps the streams found so far, while an unknown
    // stream kind returns -1 at once.
    for (;;) {
        if (!pb_get_fourcc(f, id)) break;
        uint64_t size = pb_get_le32(f);
        if (feof(f)) break;
        if (is(id, "avih")) {
            if (size < kAvihFixed) break;
            // Writes ten words through one pointer, so avi_main_header must keep the file's order
            // without gaps.
            uint32_t *field = &avi->avih.usec_per_frame;
            for (int i = 0; i < 10; ++i) field[i] = pb_get_le32(f);
            pb_skip(f, size - kAvihFixed);
        } else if (is(id, "LIST")) {
            if (size < kListType) break;
            int64_t p = pb_tell(f);
            char type[5];
            pb_get_fourcc(f, type);
            if (is(type, "movi")) {
                avi->movi_pos = pb_tell(f) - 4;
                // An odd size counts its pad byte: a type at 2048 with size 1001 ends at 3050.
                // Size 0 means up to the end of the RIFF data, whose size leaves out its own 8
                // header bytes.
                avi->movi_end = size == 0 ? avi->riff_size + 8 : avi->movi_pos + int64_t(size + (size & 1));
                break;
            }
            list_end = p + int64_t(size);  // its content is walked as it comes
        } else if (is(id, "strh")) {
            if (size < kStrhType) break;
            char type[5], handler[5];
            pb_get_fourcc(f, type);
            pb_get_fourcc(f, handler);
            // Padding streams get no record, and the cleared flag makes their "strf" be skipped
            // too.
            if (is(type, "pads")) {
                stream_open = false;
                pb_skip(f, size - kStrhType);
                continue;
            }
            int kind = kind_of(type);
            if (kind < 0) {
                kca_free(avi);
                return -1;
            }
            if (size < kStrhFixed) break;
            // The room is fixed; further streams are passed over while the walk goes on.
            if (avi->stream_count >= AVI_MAX_STREAMS) {
                stream_open = false;
                pb_skip(f, size - kStrhType);
                continue;
            }
            avi_stream &st = avi->streams[avi->stream_count++];
            stream_open = true;
            st.fcc_type = fourcc(type);
            st.fcc_handler = fourcc(handler);
            st.flags = pb_get_le32(f);
            st.priority = pb_get_le16(f);
            st.language = pb_get_le16(f);
            st.initial_frames = pb_get_le32(f);
            st.scale = pb_get_le32(f);
            st.rate = pb_get_le32(f);
            st.start = pb_get_le32(f);
            st.length = pb_get_le32(f);
            st.suggested_buffer_size = pb_get_le32(f);
            st.quality = pb_get_le32(f);
            st.sample_size = pb_get_le32(f);
            for (uint16_t &v : st.frame) v = pb_get_le16(f);
            // A zero in either replaces both: 33333 microseconds per frame becomes 1000000 /
            // 33333, about 30 a second, and without a frame time the rate is 25 / 1.
            if (st.scale == 0 || st.rate == 0) {
                if (avi->avih.usec_per_frame) {
                    st.scale = avi->avih.usec_per_frame;
                    st.rate = 1000000;
                } else {
                    st.scale = 1;
                    st.rate = 25;
                }
            }
            st.kind = kind;
            // Must come before the product below, so that a video start is multiplied by 1. An
            // audio start of 100 with sample size 4 becomes 400.
            if (kind == AVI_KIND_VIDEO) st.sample_size = 0;
            st.start_samples = int64_t(st.start) * (st.sample_size ? st.sample_size : 1);
            st.start = uint32_t(st.start_samples);
            // The 56 bytes read so far include type and handler.
            pb_skip(f, size - kStrhFixed);
        } else if (is(id, "strf")) {
            if (!stream_open || avi->stream_count == 0) {
                pb_skip(f, size);
                continue;
            }
            stream_open = false;
            avi_stream &st = avi->streams[avi->stream_count - 1];
            int64_t here = pb_tell(f);
            // A "strf" claiming more than its list still holds is cut: 100 bytes with 40 left
            // become 40.
            if (here < list_end && uint64_t(list_end - here) < size) size = uint64_t(list_end - here);
            if (st.kind == AVI_KIND_VIDEO) {
                if (size < kStrfVideoFixed) break;
                pb_get_le32(f);  // biSize
                st.width = int32_t(pb_get_le32(f));
                st.height = int32_t(pb_get_le32(f));
                pb_get_le16(f);  // planes
                st.bit_count = pb_get_le16(f);
                for (int i = 0; i < 6; ++i) pb_get_le32(f);
                // The fixed 40 bytes are consumed by now; a size of 43 leaves 3 and skips 4 with
                // the pad.
                if (size > kStrfVideoFixed && size <= 0x3FFFFFFF) {
                    uint64_t rest = size - kStrfVideoFixed;
                    pb_skip(f, rest + (rest & 1));
                }
            } else {
                pb_skip(f, size);
            }
        } else if (is(id, "dmlh")) {
            // Passed over at any size, unlike the unknown chunks below.
            pb_skip(f, size + (size & 1));
        } else {
            if (size > kMaxUnknownChunk) break;
            pb_skip(f, size + (size & 1));
        }
    }
    if (avi->stream_count < 1) {
        kca_free(avi);
        return -1;
    }
    printf("END_OF_HEADER \r");
    // The earlier context is freed only now that the new one is complete; s->priv owns the new one
    // from here.
    if (s->priv) kca_free(s->priv);
    s->priv = avi;
    return 0;
}
