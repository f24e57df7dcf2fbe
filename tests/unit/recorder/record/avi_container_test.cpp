// The recording file as outside tools see it (ffprobe, ffmpeg, an
// independent RIFF reader), its header layout, and the writer's limits and
// failure paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "common/kca_malloc.h"
#include "record/record.avilib.h"
#include "recording_sim.h"
#include "riff_check.h"

using namespace fixture;

namespace {

// A file layer that fails the writes a test picks, to reach the error paths.
struct FaultFile {
    // The layer keeps its own position in pos and seeks to it before each transfer, so the place
    // where real stands between calls does not matter.
    FILE *real;
    int64_t pos = 0;
};
// Gets the offset and size of each write and returns true to fail it. While it is empty, writes go
// through.
std::function<bool(int64_t offset, size_t size)> g_fail_write;

ssize_t ff_read(void *c, char *buf, size_t n) {
    auto *f = static_cast<FaultFile *>(c);
    // Besides setting the place, the seek is what C requires between writing and reading on one
    // stream.
    fseeko(f->real, f->pos, SEEK_SET);
    size_t got = fread(buf, 1, n, f->real);
    f->pos += static_cast<int64_t>(got);
    return static_cast<ssize_t>(got);
}
ssize_t ff_write(void *c, const char *buf, size_t n) {
    auto *f = static_cast<FaultFile *>(c);
    if (g_fail_write && g_fail_write(f->pos, n)) {
        // A refused write leaves the file and pos as they were, like a device that took nothing.
        errno = EIO;
        return -1;
    }
    fseeko(f->real, f->pos, SEEK_SET);
    size_t put = fwrite(buf, 1, n, f->real);
    f->pos += static_cast<int64_t>(put);
    return static_cast<ssize_t>(put);
}
int ff_seek(void *c, off64_t *off, int whence) {
    auto *f = static_cast<FaultFile *>(c);
    fseeko(f->real, 0, SEEK_END);
    // The seek to the end above is there for SEEK_END, whose base is the file's length.
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : ftello(f->real);
    // The stream learns its new position from *off, so the result has to be stored there as well
    // as in pos.
    f->pos = base + *off;
    *off = f->pos;
    return 0;
}
int ff_close(void *c) {
    auto *f = static_cast<FaultFile *>(c);
    int rc = fclose(f->real);
    delete f;
    return rc;
}
FILE *ff_open(const char *path, const char *mode) {
    FILE *real = fopen(path, mode);
    if (!real) return nullptr;
    // The new stream owns the FaultFile, and closing it frees the object in ff_close. It is
    // created after the null check, so a failed open leaks nothing.
    return fopencookie(new FaultFile{real}, mode, {ff_read, ff_write, ff_seek, ff_close});
}
// Reports success and leaves the length alone, so tests on this layer cannot rely on a shortened
// file.
int ff_truncate(FILE *, int64_t) { return 0; }
const avi_file_ops kFaultOps = {ff_open, ff_truncate};

// Installs the failing layer for one scope. It has to be declared before the file is opened, and
// after the variables its function captures by reference, so that they outlive it.
struct FaultLayer {
    explicit FaultLayer(std::function<bool(int64_t, size_t)> fail) {
        g_fail_write = std::move(fail);
        avi_set_file_ops(&kFaultOps);
    }
    ~FaultLayer() {
        avi_set_file_ops(nullptr);
        g_fail_write = nullptr;
    }
};

std::vector<uint8_t> bytes_of(const kc_fsh_t &h) {
    const auto *p = reinterpret_cast<const uint8_t *>(&h);
    return {p, p + sizeof h};
}

std::vector<uint8_t> chunk_data(const RiffFile &f, const RiffEntry &e) {
    // An entry's position is that of the chunk's id; 8 bytes of id and size come before the data.
    return {f.bytes.begin() + e.pos + 8, f.bytes.begin() + e.pos + 8 + e.len};
}

}  // namespace

TEST(AviFile, TwoCameraRecordingReadsBackInFfprobeAndFfmpeg) {
    TempDir dir;
    std::string path = dir / "20140313-101112_N2.avi";
    SimSpec spec;
    spec.seconds = 10;
    SimResult rec = simulate_recording(path, spec);
    ASSERT_EQ(rec.close_rc, 0);
    ASSERT_EQ(rec.front, 300);
    ASSERT_EQ(rec.rear, 300);

    Probe p = ffprobe(path);
    ASSERT_EQ(p.streams.size(), 4u) << p.raw;
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(p.streams[s].type, "video");
        EXPECT_EQ(p.streams[s].codec, "h264");
        EXPECT_EQ(p.streams[s].width, 1280);
        EXPECT_EQ(p.streams[s].height, 720);
        EXPECT_EQ(p.streams[s].packets, 300);
        // 300 frames at 33,388 us each (the 1280-wide rule for 30 fps)
        EXPECT_NEAR(p.streams[s].duration, 300 * 0.033388, 0.001);
    }
    EXPECT_EQ(p.streams[2].type, "audio");
    EXPECT_EQ(p.streams[2].codec, "pcm_s16le");
    EXPECT_EQ(p.streams[2].sample_rate, 22050);
    EXPECT_EQ(p.streams[2].channels, 1);
    // Samples are 16 bits and mono, so two bytes make one frame of audio.
    EXPECT_EQ(p.streams[2].frames, rec.audio_bytes / 2);  // samples
    // Stream 3 carries the front headers. The rear ones are in "04tx", and with four streams, 0 to
    // 3, no declared stream has that number, so outside tools do not count them.
    EXPECT_EQ(p.streams[3].type, "subtitle");
    EXPECT_EQ(p.streams[3].packets, 300);  // one front frame header per picture
    EXPECT_NEAR(p.duration, 300 * 0.033388, 0.05);
    EXPECT_EQ(ffmpeg_decode_errors(path), "");

    // The front headers as ffmpeg extracts the text stream.
    std::string out;
    ASSERT_EQ(run("ffmpeg -nostdin -v error -i '" + path + "' -map 0:3 -c copy -f data '" + (dir / "tx.bin") + "'", &out),
              0)
        << out;
    std::vector<uint8_t> front_tx = read_file(dir / "tx.bin"), expected;
    for (const kc_fsh_t &h : rec.front_headers) {
        auto b = bytes_of(h);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(front_tx, expected);

    // Every chunk where the writer put it, with the rear headers in "04tx".
    RiffFile f = riff_read(path);
    ASSERT_EQ(f.index.size(), rec.chunks.size());
    // Indexed by the chunk's kind, so the order must follow the values of the simulator's kinds.
    static const char *ids[] = {"00dc", "02wb", "03tx", "01dc", "04tx"};
    // Separate counters for front and rear, moved on at each header, so the headers must also
    // appear in the order they were written.
    size_t fi = 0, ri = 0;
    for (size_t i = 0; i < rec.chunks.size(); ++i) {
        const SimChunk &c = rec.chunks[i];
        const RiffEntry &e = f.index[i];
        ASSERT_EQ(e.id, ids[c.kind]) << i;
        EXPECT_EQ(e.pos, c.pos);
        EXPECT_EQ(e.len, c.len);
        EXPECT_EQ(f.fourcc(e.pos), e.id);
        // Audio and key pictures carry the key flag 0x10; text chunks and the other pictures carry
        // 0.
        uint32_t want = c.kind == kAudio || ((c.kind == kFrontPic || c.kind == kRearPic) && c.key) ? 0x10 : 0;
        EXPECT_EQ(e.flags, want) << i;
        if (c.kind == kFrontText) {
            EXPECT_EQ(chunk_data(f, e), bytes_of(rec.front_headers[fi++]));
        }
        if (c.kind == kRearText) {
            EXPECT_EQ(chunk_data(f, e), bytes_of(rec.rear_headers[ri++]));
        }
    }
    EXPECT_EQ(ri, rec.rear_headers.size());

    // Header fields outside tools do not show.
    EXPECT_EQ(f.u32(44), 0x00010010u);           // flags: with index
    EXPECT_EQ(f.u32(56), 4u);                    // streams
    EXPECT_EQ(f.u32(4), f.bytes.size() - 8);     // RIFF size
    EXPECT_EQ(f.fourcc(616), "JUNK");            // the largest header ends at 616
    // The padding starts at 616, its data at 624, and 1412 bytes later it ends at 2036, where the
    // movi list begins. The first chunk therefore stays at 2048 whatever the header holds.
    EXPECT_EQ(f.u32(620), 2028u - 616);
    // The size counts from the word "movi" at 2044 up to the index.
    EXPECT_EQ(f.u32(2040), f.idx1 - 2044);       // movi size
    // From the list's start at 460, 12 bytes pass its header and type, 8 the header of strh, and
    // 32 lead to the length field.
    EXPECT_EQ(f.u32(460 + 12 + 8 + 32), 300u);   // txts length: front headers only
}

TEST(AviFile, OneCameraHeaderPlacesAudioAt220AndTextAt328) {
    TempDir dir;
    std::string path = dir / "one.avi";
    SimSpec spec;
    spec.cameras = 1;
    spec.seconds = 2;
    spec.text_type = 1;
    SimResult rec = simulate_recording(path, spec);
    ASSERT_EQ(rec.close_rc, 0);
    RiffFile f = riff_read(path);
    EXPECT_EQ(f.u32(56), 3u);
    // Each list ends where the next begins: 88 + 8 + 124 = 220, 220 + 8 + 100 = 328, and 328 + 8 +
    // 148 = 484.
    EXPECT_EQ(f.fourcc(88), "LIST");
    EXPECT_EQ(f.u32(92), 124u);
    EXPECT_EQ(f.fourcc(220), "LIST");
    EXPECT_EQ(f.u32(224), 100u);
    // The stream type stands 20 bytes into a list, after the list's header and type (12) and the
    // header of strh (8).
    EXPECT_EQ(f.fourcc(220 + 20), "auds");
    EXPECT_EQ(f.fourcc(328), "LIST");
    EXPECT_EQ(f.u32(332), 148u);
    EXPECT_EQ(f.fourcc(328 + 20), "txts");
    EXPECT_EQ(f.u32(328 + 92), 100u);
    EXPECT_EQ(f.u32(328 + 96), 1u);  // type word of an event file
    EXPECT_EQ(f.fourcc(484), "JUNK");
    // The header list's contents run from 20 to the padding at 484.
    EXPECT_EQ(f.u32(16), 484u - 20);
    EXPECT_EQ(f.fourcc(2036), "LIST");
    EXPECT_EQ(f.fourcc(2044), "movi");
    // With no rear camera the later streams move down by one, so audio is 01 and text is 02.
    for (const RiffEntry &e : f.index) EXPECT_TRUE(e.id == "00dc" || e.id == "01wb" || e.id == "02tx") << e.id;
    Probe p = ffprobe(path);
    ASSERT_EQ(p.streams.size(), 3u) << p.raw;
    EXPECT_EQ(p.streams[0].packets, 60);
    EXPECT_EQ(ffmpeg_decode_errors(path), "");
}

TEST(AviFile, MicrosecondsPerFrameFollowTheFrontWidth) {
    // At 720 wide, 30 a second gives the plain 1000000 / 30, while 1280 and 1920 give slightly
    // longer times. Rates close to zero, and one that is not a number, must give 0 and not a huge
    // or undefined value.
    struct Case {
        double fps;
        int width;
        uint32_t us;
    } cases[] = {
        {30, 1280, 33388}, {30, 1920, 33444}, {30, 720, 33333}, {15, 1280, 66889}, {25, 800, 40000},
        {0, 1280, 0},      {0.0005, 720, 0},  {0.04, 1280, 0},  {0.05, 1280, 0},   {NAN, 1280, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(avi_usec_per_frame(c.fps, c.width), c.us) << c.fps << " " << c.width;
}

TEST(AviFile, RearStreamStartingLateGetsAStartOffset) {
    TempDir dir;
    avi_t *avi = avi_open_output((dir / "s.avi").c_str());
    ASSERT_NE(avi, nullptr);
    avi_set_video_track(avi, 1280, 720, 30, "H264");
    avi_set_rear_video_track(avi, 1280, 720, 15, "H264");
    const auto &pics = h264_pictures(1280, 720, 30, 30, 60, 0);
    // Ten front frames go in before the first rear one, which is what makes the rear stream late.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(avi_write_front_frame(avi, pics[i].data.data(), 100, pics[i].key), 0);
    ASSERT_EQ(avi_write_rear_frame(avi, pics[0].data.data(), 100, 1), 0);
    // The division gives 4.49 and the fraction is dropped, so the offset counts whole rear frames.
    EXPECT_EQ(avi->rear.start, 4);  // (10 - 1) * 33,388 / 66,889
    EXPECT_EQ(avi->front.start, 0);
    EXPECT_EQ(avi_close(avi), 0);
}

TEST(AviFile, OddChunkGetsOnePadByteAndTheIndexKeepsItsLength) {
    TempDir dir;
    std::string path = dir / "odd.avi";
    avi_t *avi = avi_open_output(path.c_str());
    avi_set_video_track(avi, 1280, 720, 30, "H264");
    avi_set_text_track(avi, 0);
    const auto &pics = h264_pictures(1280, 720, 30, 30, 60, 0);
    // An odd length on purpose: 1001 bytes are stored as 1002.
    ASSERT_EQ(avi_write_front_frame(avi, pics[0].data.data(), 1001, 1), 0);
    kc_fsh_t h = picture_header(0, 1280, 0, pics[0], 30, 0, 0);
    ASSERT_EQ(avi_write_front_text(avi, &h, 72), 0);
    ASSERT_EQ(avi_close(avi), 0);
    RiffFile f = riff_read(path);
    ASSERT_EQ(f.index.size(), 2u);
    EXPECT_EQ(f.index[0].len, 1001u);
    // The second chunk starts after the first one's 8-byte header and its padded data, at 3058.
    EXPECT_EQ(f.index[1].pos, 2048u + 8 + 1002);
}

TEST(AviFile, ChunkBeyondTheSizeLimitIsRefusedAndNothingIsWritten) {
    TempDir dir;
    std::string path = dir / "big.avi";
    avi_t *avi = avi_open_output(path.c_str());
    avi_set_video_track(avi, 1280, 720, 30, "H264");
    std::vector<uint8_t> data(8192, 0);
    data[4] = 0x67;
    ASSERT_EQ(avi_write_front_frame(avi, data.data(), 1000, 1), 0);
    // Jump close to the limit on a sparse file.
    int64_t near = AVI_MAX_LEN - 6000;
    // The writer's own position and the stream's must move together, since the writer keeps count
    // in pos.
    avi->pos = near;
    ASSERT_EQ(fseeko(avi->fdes, near, SEEK_SET), 0);
    // position + 16 x entries + 32 + length may reach the limit, not pass it
    int64_t room = AVI_MAX_LEN - (near + 16 * avi->n_idx + 32);
    long frames = avi->front.frames, entries = avi->n_idx;
    // Two bytes over, not one, so the length stays even and no pad byte blurs the limit.
    EXPECT_EQ(avi_write_front_frame(avi, data.data(), static_cast<long>(room + 2), 0), -1);
    EXPECT_EQ(avi_errno, AVI_ERR_SIZELIM);
    EXPECT_EQ(avi->pos, near);
    EXPECT_EQ(avi->n_idx, entries);
    EXPECT_EQ(avi->front.frames, frames);
    EXPECT_EQ(avi_write_front_frame(avi, data.data(), static_cast<long>(room), 0), 0);
    EXPECT_EQ(avi_close(avi), 0);
    // The file ends exactly at the limit: 8 + 5952 for the chunk, 8 for the index header and 2 x
    // 16 for its entries make up the 6000 bytes.
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), AVI_MAX_LEN);
}

TEST(AviFile, FailedWriteTakesNoIndexEntryAndTheNextChunkTakesItsPlace) {
    TempDir dir;
    std::string path = dir / "fail.avi";
    bool fail = false;
    // The function reads the flag by reference, so the test turns failure on and off between
    // calls.
    FaultLayer layer([&](int64_t, size_t) { return fail; });
    avi_t *avi = avi_open_output(path.c_str());
    avi_set_video_track(avi, 1280, 720, 30, "H264");
    avi_set_audio_track(avi, 1, 22050, 16, 1);
    const auto &pics = h264_pictures(1280, 720, 30, 30, 60, 0);
    ASSERT_EQ(avi_header_update(avi), 0);
    ASSERT_EQ(avi_write_front_frame(avi, pics[0].data.data(), static_cast<long>(pics[0].data.size()), 1), 0);
    int64_t pos = avi->pos;
    fail = true;
    EXPECT_EQ(avi_write_front_frame(avi, pics[1].data.data(), static_cast<long>(pics[1].data.size()), 0), -1);
    EXPECT_EQ(avi_errno, AVI_ERR_WRITE);
    std::vector<uint8_t> pcm = audio_record(0);
    // Audio goes through the same failure, to show that its byte count does not move either.
    EXPECT_EQ(avi_write_audio(avi, pcm.data(), 4096), -1);
    fail = false;
    // Position and counters still describe the last good chunk, which is what lets the next one
    // overwrite whatever the failed write left.
    EXPECT_EQ(avi->pos, pos);
    EXPECT_EQ(avi->front.frames, 1);
    EXPECT_EQ(avi->audio_bytes, 0);
    ASSERT_EQ(avi_write_front_frame(avi, pics[2].data.data(), static_cast<long>(pics[2].data.size()), 0), 0);
    ASSERT_EQ(avi_close(avi), 0);
    RiffFile f = riff_read(path);
    ASSERT_EQ(f.index.size(), 2u);
    EXPECT_EQ(f.index[1].pos, pos);
    EXPECT_EQ(chunk_data(f, f.index[1]), pics[2].data);
    // The count in the header leaves out the failed picture, so it agrees with the two index
    // entries.
    EXPECT_EQ(f.u32(48), 2u);  // front frames
    EXPECT_EQ(ffmpeg_decode_errors(path), "");
}

TEST(AviFile, FailedIndexWriteLeavesAHeaderWithoutIndex) {
    TempDir dir;
    std::string path = dir / "noidx.avi";
    int64_t idx1_at = -1;
    // Nothing fails until idx1_at is set. From then on writes at or behind the index fail, while
    // the header at the start of the file can still be rewritten.
    FaultLayer layer([&](int64_t off, size_t) { return idx1_at >= 0 && off >= idx1_at; });
    avi_t *avi = avi_open_output(path.c_str());
    avi_set_video_track(avi, 1280, 720, 30, "H264");
    const auto &pics = h264_pictures(1280, 720, 30, 30, 60, 0);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(avi_write_front_frame(avi, pics[i].data.data(), static_cast<long>(pics[i].data.size()), pics[i].key), 0);
    // The index would start right after the last chunk.
    idx1_at = avi->pos;
    EXPECT_EQ(avi_close(avi), -1);
    EXPECT_EQ(avi_errno, AVI_ERR_WRITE_INDEX);
    std::vector<uint8_t> b = read_file(path);
    // Filled by hand, because this file has no index to parse and just its header words are read.
    RiffFile f;
    f.bytes = b;
    // The flag 0x10, which announces an index, is gone; the sizes and the frame count below are
    // still brought up to date.
    EXPECT_EQ(f.u32(44), 0x00010000u);
    EXPECT_EQ(f.u32(2040), idx1_at - 2044);
    EXPECT_EQ(f.u32(48), 5u);
}

TEST(AviFile, ChunksOfUndeclaredStreamsAndReadHandlesAreRefused) {
    TempDir dir;
    std::string path = dir / "u.avi";
    avi_t *avi = avi_open_output(path.c_str());
    avi_set_video_track(avi, 1280, 720, 30, "H264");
    uint8_t data[100] = {};
    EXPECT_EQ(avi_write_rear_frame(avi, data, 100, 1), -1);
    EXPECT_EQ(avi_errno, AVI_ERR_NOT_PERM);
    EXPECT_EQ(avi_write_audio(avi, data, 100), -1);
    EXPECT_EQ(avi_write_front_frame(avi, data, 100, 1), 0);
    // The two refused chunks left no entry; the one accepted front frame is the only one.
    EXPECT_EQ(avi->n_idx, 1);
    EXPECT_EQ(avi_close(avi), 0);

    // Opened for reading, as the mode below shows. Such a handle must refuse chunks and header
    // updates alike, so that the finished file is not changed.
    avi_t *rd = avi_repair_open(path.c_str(), 0, 0);
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(rd->mode, 1);
    avi_set_audio_track(rd, 1, 22050, 16, 1);  // ignored
    EXPECT_EQ(rd->has_audio, 0);
    EXPECT_EQ(avi_write_front_frame(rd, data, 100, 1), -1);
    EXPECT_EQ(avi_errno, AVI_ERR_NOT_PERM);
    EXPECT_EQ(avi_header_update(rd), -1);
    EXPECT_EQ(avi_close(rd), 0);
}

TEST(AviFile, LongRecordingIndexGrowsInClustersThatNeverMove) {
    TempDir dir;
    avi_t *avi = avi_open_output((dir / "long.avi").c_str());
    avi_set_video_track(avi, 1280, 720, 30, "H264");
    // Eight bytes of data and an 8-byte header make 16 bytes per chunk with no pad, which keeps
    // the positions easy to compute. The first chunk looks like a key frame.
    uint8_t data[8] = {0, 0, 0, 1, 0x67};
    ASSERT_EQ(avi_write_front_frame(avi, data, 8, 1), 0);
    // Keeps the address of the very first entry; a single array that was reallocated as it grew
    // could move it and leave this pointer dangling.
    avi_index_entry *first = &avi->idx[0][0];
    for (int i = 1; i < 3 * AVI_INDEX_CLUSTER + 5; ++i) ASSERT_EQ(avi_write_front_frame(avi, data, 8, 0), 0);
    EXPECT_EQ(&avi->idx[0][0], first);
    // Three full clusters and five more entries need a fourth, and room is counted in whole
    // clusters.
    EXPECT_EQ(avi->max_idx, 4 * AVI_INDEX_CLUSTER);
    EXPECT_EQ(memcmp(first->key, "00dc", 4), 0);
    EXPECT_EQ(avi_close(avi), 0);
    RiffFile f = riff_read(dir / "long.avi");
    ASSERT_EQ(f.index.size(), 3u * AVI_INDEX_CLUSTER + 5);
    // The last entry has number 3 x cluster + 4 counting from 0, and each chunk before it took 16
    // bytes.
    EXPECT_EQ(f.index.back().pos, 2048u + 16 * (3 * AVI_INDEX_CLUSTER + 4));
}
