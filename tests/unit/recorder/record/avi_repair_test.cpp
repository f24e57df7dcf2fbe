// Reading the header for playback, the key-picture list, and the repair of
// files that were never closed, including damaged and foreign files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "common/kca_malloc.h"
#include "record/record.avilib.h"
#include "recording_sim.h"
#include "riff_check.h"

using namespace fixture;

namespace {

// Stores v little-endian, the byte order of RIFF sizes and header fields. It overwrites in place
// and never grows the vector, so b must already hold at + 4 bytes.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A closed recording and the same file as a power cut would leave it: no
// index, everything else in place.
struct Recorded {
    // Holds both files, so the paths in good and open are usable only while this object lives.
    TempDir dir;
    std::string good, open;
    SimResult rec;
    RiffFile riff;
    explicit Recorded(double seconds = 4, int cameras = 2) {
        good = dir / "good.avi";
        open = dir / "20140313-101112_N2.avi";
        SimSpec spec;
        spec.seconds = seconds;
        spec.cameras = cameras;
        rec = simulate_recording(good, spec);
        riff = riff_read(good);
        // riff.idx1 is the file offset of the index chunk, so the copy ends with the last byte
        // before it.
        std::vector<uint8_t> b(riff.bytes.begin(), riff.bytes.begin() + riff.idx1);
        write_file(open, b);
    }
};

// Runs the repair open and the close as one step, because the tests look at the file only after
// both. A refused file gives -1; otherwise the result is that of avi_close, 0 on success.
int repair(const std::string &path) {
    avi_t *avi = avi_repair_open(path.c_str(), 1, 1);
    if (!avi) return -1;
    return avi_close(avi);
}

}  // namespace

TEST(AviRead, HeaderOnlyOpenGivesTheStreamsAndStopsAtTheMoviData) {
    Recorded r;
    avi_t *avi = avi_repair_open(r.good.c_str(), 0, 0);
    ASSERT_NE(avi, nullptr);
    EXPECT_EQ(avi->mode, 1);
    EXPECT_EQ(avi->front.width, 1280);
    EXPECT_EQ(avi->front.height, 720);
    EXPECT_EQ(avi->rear.width, 1280);
    EXPECT_NEAR(avi->front.fps, 1e6 / 33388, 1e-6);  // from the text stream's rate / scale
    // The length is given because a four-character code need not end in a zero byte.
    EXPECT_EQ(std::string(avi->front.compressor, 4), "H264");
    EXPECT_EQ(avi->front.frames, r.rec.front);
    EXPECT_EQ(avi->rear.frames, r.rec.rear);
    EXPECT_EQ(avi->a_chans, 1);
    EXPECT_EQ(avi->a_rate, 22050);
    EXPECT_EQ(avi->a_bits, 16);
    EXPECT_EQ(avi->a_fmt, 1);
    EXPECT_STREQ(avi->front.tag, "00dc");
    EXPECT_STREQ(avi->rear.tag, "01dc");
    EXPECT_STREQ(avi->audio_tag, "02wb");
    EXPECT_STREQ(avi->text_tag, "03tx");
    EXPECT_STREQ(avi->r_text_tag, "04tx");
    // The list type "movi" sits at 2044, so the first chunk begins at 2048, and the descriptor is
    // left standing there.
    EXPECT_EQ(avi->movi_start, 2048);
    EXPECT_EQ(ftello(avi->fdes), 2048);
    EXPECT_EQ(avi_close(avi), 0);
}

TEST(AviRead, BrokenFilesGiveTheirCode) {
    Recorded r(1, 1);
    std::vector<uint8_t> good = r.riff.bytes;
    // Offsets follow the fixed header layout: the hdrl size is at 16 and its type at 20, and the
    // first stream list starts at 88. Within that list, +16 is the strh size, +20 the stream type,
    // +40 the scale and +52 the length in frames. A strh size of 5000 runs far past a list of 132
    // bytes.
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> damage;
        int code;
    } cases[] = {
        {"not riff", [](auto &b) { memcpy(b.data(), "RIFX", 4); }, AVI_ERR_NO_AVI},
        {"too short", [](auto &b) { b.resize(10); }, AVI_ERR_NO_AVI},
        {"no hdrl", [](auto &b) { memcpy(b.data() + 20, "hdrx", 4); }, AVI_ERR_NO_HDRL},
        {"hdrl beyond the file", [](auto &b) { put32(b, 16, 0x7FFFFFF0); }, AVI_ERR_NO_HDRL},
        {"no movi", [](auto &b) { memcpy(b.data() + 2044, "mova", 4); }, AVI_ERR_NO_MOVI},
        {"no video", [](auto &b) { memcpy(b.data() + 88 + 20, "xxxx", 4); }, AVI_ERR_NO_VIDS},
        {"no frames", [](auto &b) { put32(b, 88 + 52, 0); }, AVI_ERR_NO_VIDS},
        {"strh past its list", [](auto &b) { put32(b, 88 + 16, 5000); }, AVI_ERR_NO_HDRL},
    };
    for (const Case &c : cases) {
        // Each case damages a fresh copy, so no damage carries over into the next one.
        std::vector<uint8_t> b = good;
        c.damage(b);
        write_file(r.dir / "bad.avi", b);
        // Cleared so that a code left by the case before cannot satisfy the check below.
        avi_errno = 0;
        EXPECT_EQ(avi_repair_open((r.dir / "bad.avi").c_str(), 0, 0), nullptr) << c.name;
        EXPECT_EQ(avi_errno, c.code) << c.name;
    }
    // No reset is needed here: the last case left AVI_ERR_NO_HDRL, so the code checked next must
    // come from this call.
    EXPECT_EQ(avi_repair_open((r.dir / "missing.avi").c_str(), 0, 0), nullptr);
    EXPECT_EQ(avi_errno, AVI_ERR_OPEN);
}

TEST(AviRead, OddHeadersNeitherCrashNorOverrun) {
    Recorded r(1, 1);
    // Scale 0 gives frame rate 0 (no division); a hundred streams and more
    // cannot be named by two-digit chunk ids.
    std::vector<uint8_t> b = r.riff.bytes;
    // Both scales are zeroed because the frame rate is taken from the text stream, while the front
    // stream has a scale of its own. With one camera the text stream's list starts at 328.
    put32(b, 88 + 40, 0);   // front scale
    put32(b, 328 + 40, 0);  // text scale
    write_file(r.dir / "scale0.avi", b);
    avi_t *avi = avi_repair_open((r.dir / "scale0.avi").c_str(), 0, 0);
    ASSERT_NE(avi, nullptr);
    EXPECT_EQ(avi->front.fps, 0.0);
    avi_close(avi);

    // Builds a header with 120 copies of the front stream's list, bytes 88 to 219, and then
    // appends everything from the movi list at 2036 on. The bytes between 220 and 2036 are
    // dropped.
    std::vector<uint8_t> many(r.riff.bytes.begin(), r.riff.bytes.begin() + 88);
    for (int s = 0; s < 120; ++s) many.insert(many.end(), r.riff.bytes.begin() + 88, r.riff.bytes.begin() + 220);
    many.insert(many.end(), r.riff.bytes.begin() + 2036, r.riff.bytes.end());
    // The hdrl size counts from byte 20, just behind the size field: 88 + 120 * 132 - 20 = 15908.
    // Without this the added streams would lie outside the list and not be tested.
    put32(many, 16, static_cast<uint32_t>(88 + 120 * 132 - 20));
    write_file(r.dir / "many.avi", many);
    avi_errno = 0;
    EXPECT_EQ(avi_repair_open((r.dir / "many.avi").c_str(), 0, 0), nullptr);
    EXPECT_EQ(avi_errno, AVI_ERR_NO_HDRL);
}

TEST(AviKeyframes, ListsTheKeyPicturesOfBothCamerasFromIdx1) {
    Recorded r(4);
    long n = 0;
    avi_index_entry *keys = avi_keyframe_list(r.good.c_str(), &n);
    ASSERT_NE(keys, nullptr);
    // The expected list keeps the order in which the simulator stored the chunks, so the entries
    // of both cameras must come interleaved as in the file, not grouped by camera.
    std::vector<SimChunk> want;
    for (const SimChunk &c : r.rec.chunks)
        if ((c.kind == kFrontPic || c.kind == kRearPic) && c.key) want.push_back(c);
    ASSERT_EQ(n, static_cast<long>(want.size()));
    EXPECT_EQ(n, 8);  // one per second and camera
    for (long i = 0; i < n; ++i) {
        EXPECT_EQ(std::string(keys[i].key, 4), want[i].kind == kFrontPic ? "00dc" : "01dc");
        EXPECT_EQ(keys[i].pos, want[i].pos);
        // 0x10 is the AVI index flag for a key frame.
        EXPECT_EQ(keys[i].flags, 0x10u);
    }
    // The list belongs to the caller and is released with kca_free.
    kca_free(keys);

    // Anything behind idx1 does not disturb the list.
    std::vector<uint8_t> b = r.riff.bytes;
    b.insert(b.end(), 5000, 0xAB);
    write_file(r.dir / "tail.avi", b);
    keys = avi_keyframe_list((r.dir / "tail.avi").c_str(), &n);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(keys[7].pos, want[7].pos);
    kca_free(keys);

    EXPECT_EQ(avi_keyframe_list(r.open.c_str(), &n), nullptr);
    EXPECT_EQ(avi_errno, AVI_ERR_NO_IDX);
    // n still held 8 from the call before, so this shows that a failed call sets the count to 0.
    EXPECT_EQ(n, 0);
}

TEST(AviRepair, UnclosedFileGetsItsIndexAndHeaderBack) {
    Recorded r(4);
    ASSERT_EQ(repair(r.open), 0);
    RiffFile f = riff_read(r.open);
    // Must hold before the loop, which uses the same i for both indexes.
    ASSERT_EQ(f.index.size(), r.riff.index.size());
    for (size_t i = 0; i < f.index.size(); ++i) {
        EXPECT_EQ(f.index[i].id, r.riff.index[i].id) << i;
        EXPECT_EQ(f.index[i].pos, r.riff.index[i].pos) << i;
        EXPECT_EQ(f.index[i].len, r.riff.index[i].len) << i;
        EXPECT_EQ(f.index[i].flags, r.riff.index[i].flags) << i;
    }
    // The rebuilt file is the closed one, byte for byte.
    EXPECT_EQ(f.bytes, r.riff.bytes);
    Probe p = ffprobe(r.open);
    ASSERT_EQ(p.streams.size(), 4u);
    EXPECT_EQ(p.streams[0].packets, r.rec.front);
    EXPECT_EQ(p.streams[1].packets, r.rec.rear);
    EXPECT_EQ(ffmpeg_decode_errors(r.open), "");
}

TEST(AviRepair, ScanStopsAtADamagedFrameHeaderAndKeepsWhatCameBefore) {
    Recorded r(2);
    // Spoil the start code of the 20th front header: the index ends before
    // its picture, which the header vouched for.
    std::vector<uint8_t> b = read_file(r.open);
    int seen = 0;
    size_t pic = 0;
    for (size_t i = 0; i < r.rec.chunks.size(); ++i) {
        const SimChunk &c = r.rec.chunks[i];
        if (c.kind == kFrontText && ++seen == 20) {
            // c.pos is the start of the chunk, and its id and size take 8 bytes, so + 8 is the
            // start code of the frame header.
            put32(b, c.pos + 8, 0x000001FE);
            // A front picture is stored directly before its header, so the picture that loses its
            // header is chunk i - 1.
            pic = i - 1;
            break;
        }
    }
    write_file(r.open, b);
    testing::internal::CaptureStdout();
    ASSERT_EQ(repair(r.open), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("PREMBLE ERROR:0x1fe, 0x1ff"), std::string::npos) << out;
    RiffFile f = riff_read(r.open);
    // Chunks 0 to pic - 1 survive, which makes pic entries. The new idx1 begins where the dropped
    // picture began.
    ASSERT_EQ(f.index.size(), pic);
    EXPECT_EQ(static_cast<int64_t>(f.idx1), r.rec.chunks[pic].pos);
    avi_t *rd = avi_repair_open(r.open.c_str(), 0, 0);
    ASSERT_NE(rd, nullptr);
    // The 20th header is the spoiled one, so 19 front pictures remain.
    EXPECT_EQ(rd->front.frames, 19);
    avi_close(rd);
    EXPECT_EQ(ffmpeg_decode_errors(r.open), "");
}

TEST(AviRepair, HugeChunkSizeEndsTheScanInsteadOfWrapping) {
    Recorded r(2);
    std::vector<uint8_t> b = read_file(r.open);
    const SimChunk &c = r.rec.chunks[40];
    // Adding the 8 bytes of the chunk header to 0xFFFFFFF8 gives exactly 2^32, which is 0 in 32
    // bits. A scan that wrapped would stay at the same place for good.
    put32(b, c.pos + 4, 0xFFFFFFF8);
    write_file(r.open, b);
    ASSERT_EQ(repair(r.open), 0);
    RiffFile f = riff_read(r.open);
    // Chunks 0 to 39 lie before the damage. The count may be lower, since a picture whose header
    // is not reached is left out as well.
    EXPECT_LE(f.index.size(), 40u);
    EXPECT_EQ(ffmpeg_decode_errors(r.open), "");
}

TEST(AviRepair, FileWithoutAnyWholePictureIsLeftAlone) {
    Recorded r(1);
    std::vector<uint8_t> b = read_file(r.open);
    // The movi data starts at 2048, so only 1000 bytes of the first chunk remain.
    b.resize(2048 + 1000);  // the first key picture is cut
    write_file(r.open, b);
    avi_errno = 0;
    EXPECT_EQ(avi_repair_open(r.open.c_str(), 1, 1), nullptr);
    EXPECT_EQ(avi_errno, AVI_ERR_NO_VIDS);
    EXPECT_EQ(read_file(r.open), b);
}

// Files from another writer: ffmpeg's own AVI muxer with x264 pictures, then
// cut and spoiled at random. Reading never crashes or hangs; the repair
// refuses a layout it did not write and leaves the file as it was.
TEST(AviRepair, ForeignAndSpoiledFilesAreHandledSafely) {
    TempDir dir;
    std::string foreign = dir / "foreign.avi";
    std::string out;
    ASSERT_EQ(run("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=1280x720:rate=30:duration=2 -f lavfi -i "
                  "sine=frequency=440:sample_rate=22050:duration=2 -c:v libx264 -preset ultrafast -g 30 -c:a "
                  "pcm_s16le -ac 1 -f avi '" +
                      foreign + "'",
                  &out),
              0)
        << out;
    avi_t *avi = avi_repair_open(foreign.c_str(), 0, 0);
    ASSERT_NE(avi, nullptr);
    EXPECT_EQ(avi->front.width, 1280);
    EXPECT_EQ(avi->front.height, 720);
    EXPECT_EQ(avi->front.frames, 60);
    avi_close(avi);
    long n = 0;
    avi_index_entry *keys = avi_keyframe_list(foreign.c_str(), &n);
    // 60 pictures with a key picture at least every 30 give keys at pictures 0 and 30.
    EXPECT_EQ(n, 2);
    kca_free(keys);
    std::vector<uint8_t> before = read_file(foreign);
    EXPECT_EQ(avi_repair_open(foreign.c_str(), 1, 1), nullptr);
    EXPECT_EQ(read_file(foreign), before);

    Recorded own(2);
    // The fixed seed makes a failing round repeatable with the same build.
    std::mt19937 rng(20140313);
    for (const std::vector<uint8_t> &src : {before, own.riff.bytes}) {
        for (int round = 0; round < 60; ++round) {
            std::vector<uint8_t> b = src;
            // The new length runs from 0 to the full size inclusive, so empty and uncut files can
            // both occur.
            b.resize(std::uniform_int_distribution<size_t>(0, b.size())(rng));
            int flips = std::uniform_int_distribution<int>(0, 40)(rng);
            // The check for an empty buffer keeps b.size() - 1 from wrapping to a huge upper
            // bound.
            for (int k = 0; k < flips && !b.empty(); ++k)
                b[std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng)] = static_cast<uint8_t>(rng());
            std::string path = dir / "spoiled.avi";
            write_file(path, b);
            // Whether the open succeeds is left open, since some spoiled files are still readable.
            // The two reading calls come before the repair because the repair may change the file.
            if (avi_t *h = avi_repair_open(path.c_str(), 0, 0)) avi_close(h);
            long count = 0;
            if (avi_index_entry *k = avi_keyframe_list(path.c_str(), &count)) kca_free(k);
            if (avi_t *h = avi_repair_open(path.c_str(), 1, 1)) {
                // The position may pass the end of the spoiled file by one byte at most, the size
                // of the pad that RIFF puts behind a chunk of odd length.
                EXPECT_LE(h->pos, static_cast<int64_t>(b.size()) + 1);
                avi_close(h);
            }
        }
    }
}
