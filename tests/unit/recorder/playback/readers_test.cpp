// The playback file readers: the probe, the header walk, the open with its
// play-file description, the key-frame lookup, the frame-rate scan and both
// readers, over our recordings, AVI files made by ffmpeg and damaged files,
// with ffprobe's view of each file as the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/kca_malloc.h"
#include "h264_fixture.h"
#include "playback/playback.avidec.h"
#include "playback/playback.context.h"
#include "playback/playback.manager.h"
#include "playback/playback.playutil.h"
#include "playback/playback.util.h"
#include "playback_env.h"
#include "recording_sim.h"
#include "riff_build.h"
#include "riff_check.h"
#include "virtual_clock.h"

namespace {

using fixture::TempDir;

// A play context without its threads, the file opened by the readers' own
// open; what a test reads goes through the two readers' functions.
struct OpenedFile {
    // g_play points at this member while the object lives, so a test must keep just one OpenedFile
    // at a time and must not copy it.
    play_context ctx;
    int rc;
    explicit OpenedFile(const std::string &path) {
        // The open takes no context argument, yet its handles appear in ctx, so g_play has to be
        // set before the call.
        g_play = &ctx;
        rc = pb_open_play_file(path.c_str(), 0);
    }
    ~OpenedFile() {
        // Closing also works through g_play, so it comes before the pointer is cleared. The
        // description and the end flag are globals that outlive the context; without the resets
        // the next file would start with this one's values.
        close_playback_files();
        g_play = nullptr;
        pb_reset_description();
        g_pb.end_pending = 0;
    }
    FILE *fpv() { return ctx.files[0].fpv.load(); }
    FILE *fpa() { return ctx.files[0].fpa.load(); }
};

struct Readers : testing::Test {
    fixture::VirtualClock clock{0, 2000};  // the open's 1500 ms wait and catch-up pauses pass at once
    TempDir dir{"pbread"};
    void SetUp() override {
        pbtest::open_queue();
        // The queue lasts for the whole process, so reports left by an earlier test are thrown
        // away here.
        pbtest::reports();
        pbtest::board().reset();
        playback_set_hw(pbtest::fake_ops());
    }
    void TearDown() override { playback_set_hw(nullptr); }
};

// Every frame of a channel as the video reader hands them out.
std::vector<std::string> frames_of(const std::string &path, int channel) {
    OpenedFile f(path);
    std::vector<std::string> out;
    // A failed open gives an empty list, which a caller sees as a wrong frame count.
    if (f.rc != 0) return out;
    std::vector<uint8_t> area(PB_FRAME_ROOM);
    // Both start at -1, a value no channel has, so the check in the loop proves that the reader
    // filled in the channel.
    int ch = -1, key = -1, n;
    while ((n = pb_read_video_frame(area.data(), channel, &ch, &key)) > 0) {
        EXPECT_EQ(ch, channel);
        out.emplace_back(reinterpret_cast<char *>(area.data()), size_t(n));
    }
    return out;
}

// Audio bytes as the audio reader hands them out.
std::string audio_of(const std::string &path) {
    OpenedFile f(path);
    std::string out;
    std::vector<uint8_t> area(PB_AREA_BLOCK);
    int n;
    while ((n = pb_read_audio_chunk(area.data())) > 0) {
        // The length in the block's header stays 4096 for each chunk, while n is what the chunk
        // really held.
        EXPECT_EQ(pb_audio_length(area.data()), 4096);
        // The audio follows a header of KC_FSH_SIZE bytes, and n does not count that header.
        out.append(reinterpret_cast<char *>(area.data() + KC_FSH_SIZE), size_t(n));
    }
    return out;
}

// ffprobe's packets of one stream ("v:0", "a:0"): their bytes, as ffmpeg
// copies them out of the file.
std::vector<std::string> ffmpeg_packets(const std::string &path, const std::string &stream, const std::string &tmp) {
    // ffprobe gives one size per line and ffmpeg gives the packets joined end to end, so the sizes
    // tell where to cut. With sizes 700 and 300 the first packet is bytes 0 to 699 and the second
    // is 700 to 999.
    std::string sizes;
    fixture::run("ffprobe -v error -select_streams " + stream + " -show_entries packet=size -of csv=p=0 '" + path +
                     "'",
                 &sizes);
    std::string raw = tmp + "/packets.bin";
    fixture::run("ffmpeg -nostdin -v error -y -i '" + path + "' -map 0:" + stream + " -c copy -f data '" + raw + "'");
    std::vector<uint8_t> bytes = fixture::read_file(raw);
    std::vector<std::string> out;
    std::istringstream in(sizes);
    size_t at = 0;
    for (std::string line; std::getline(in, line);) {
        // An empty line would make stoul throw.
        if (line.empty()) continue;
        size_t n = std::stoul(line);
        // If the raw data ends early the list stays short, and the comparison of counts reports
        // it.
        if (at + n > bytes.size()) break;
        out.emplace_back(reinterpret_cast<const char *>(bytes.data() + at), n);
        at += n;
    }
    return out;
}

// A frame handed out carries its pad byte; ffmpeg's packet does not.
std::string unpadded(std::string s, size_t want) {
    // The byte is removed just when the frame is exactly one longer and ends in zero, so any other
    // difference in length still fails the comparison.
    if (s.size() == want + 1 && s.back() == '\0') s.pop_back();
    return s;
}

void expect_same_frames(const std::vector<std::string> &ours, const std::vector<std::string> &theirs,
                        const std::string &what) {
    // The counts are compared first because the loop indexes both lists with one counter. A failed
    // assertion leaves this helper but not the test that called it.
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_EQ(unpadded(ours[i], theirs[i].size()), theirs[i]) << what << " frame " << i;
}

std::string sim(const TempDir &dir, const std::string &name, fixture::SimSpec spec) {
    std::string path = dir / name;
    fixture::simulate_recording(path, spec);
    return path;
}

std::string ffmpeg_avi(const TempDir &dir, const std::string &name, bool audio) {
    std::string path = dir / name;
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 ";
    if (audio) cmd += "-f lavfi -i sine=frequency=440:sample_rate=22050 ";
    // Two seconds at 25 a second make 50 frames, and -g 12 allows at most 12 frames from one key
    // frame to the next, so the index has several key entries.
    cmd += "-t 2 -c:v libx264 -g 12 -pix_fmt yuv420p ";
    cmd += audio ? "-c:a pcm_s16le -ac 1 " : "-an ";
    EXPECT_EQ(fixture::run(cmd + "'" + path + "'"), 0);
    // The writer keeps room for OpenDML super indexes as JUNK in each stream
    // list; a file past 1 GB has "indx" there. The first becomes an (empty)
    // super index, as such a file has.
    std::vector<uint8_t> bytes = fixture::read_file(path);
    std::string text(bytes.begin(), bytes.end());
    size_t junk = text.find("JUNK"), odml = text.find("odml");
    // The first JUNK must come before the odml list; otherwise the patch below would hit some
    // other padding than that of a stream list.
    EXPECT_LT(junk, odml);
    // Just the four id bytes change. The size and contents stay, so the later offsets in the file
    // still hold.
    memcpy(bytes.data() + junk, "indx", 4);
    fixture::write_file(path, bytes);
    return path;
}

TEST(AviProbe, SignaturesAreTheFivePairsOfAtLeastTwelveBytes) {
    using namespace std::string_literals;
    // The size field in bytes 4 to 7 differs among the matching rows, so the probe must not depend
    // on it. The s suffix keeps embedded zeros in the length, and the RIFX row is split into two
    // literals because the A of AVI would otherwise be read as a hex digit of \x10. The row ending
    // in "AVI" without its last character has 11 bytes, one too few.
    struct Case {
        std::string bytes;
        int want;
    } cases[] = {
        {"RIFF\x10\0\0\0AVI "s, 1}, {"RIFF\0\0\0\0AVIX"s, 1}, {"RIFF\1\2\3\4AVI\x19"s, 1},
        {"ON2 \0\0\0\0ON2f"s, 1},  {"RIFF\0\0\0\0AMV "s, 1}, {"RIFX\0\0\0\x10" "AVI "s, 0},
        {"RIFF\0\0\0\0WAVE"s, 0},  {"RIFF\0\0\0\0AVI"s, 0},  {""s, 0},
    };
    for (const Case &c : cases) {
        probe_data p{reinterpret_cast<const uint8_t *>(c.bytes.data()), int(c.bytes.size())};
        EXPECT_EQ(avi_probe(&p), c.want) << testing::PrintToString(c.bytes);
    }
}

TEST_F(Readers, TheFormatRegisteredTwiceIsOneEntryAndFindsTheFile) {
    av_register_input_format(&avi_demuxer);
    av_register_input_format(&avi_demuxer);
    // If the second call linked the entry again, next would point back to the entry itself and a
    // walk of the list would not end.
    EXPECT_EQ(avi_demuxer.next, nullptr);
    std::string path = dir / "h.avi";
    // This is the shortest file the probe can accept: twelve bytes, with a RIFF size of 4 that
    // covers just "AVI ".
    fixture::write_file(path, std::vector<uint8_t>{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '});
    play_file pf{};
    pf.fpv = fopen(path.c_str(), "rb");
    EXPECT_EQ(av_probe_input_format(&pf), 0);
    EXPECT_EQ(pf.iformat, &avi_demuxer);
    // The probe has to put the file back at its start, because the header walk reads from the
    // current position.
    EXPECT_EQ(ftell(pf.fpv.load()), 0);
    fclose(pf.fpv.load());
}

// The header walk over hand-made headers: each line is a header and what
// the walk must make of it.
TEST_F(Readers, HeaderWalkTable) {
    using namespace riff;
    // The default record stands for 30 frames a second; rows that need another rate or type build
    // their own.
    const std::string vids = list("strl", strh({}) + strf_video(640, 360));
    const std::string auds = list("strl", strh({"auds", 1, 22050, 0, 100, 2}) + strf_audio());
    const std::string movi = list("movi", chunk("00dc", std::string(8, 'x')));
    std::string many;
    // Five more than fit, so writing past the stream array would show, above all under the
    // sanitizers.
    for (int i = 0; i < AVI_MAX_STREAMS + 5; ++i) many += vids;
    // In the row about skipping backwards, a size of 0xFFFFFFF0 taken as signed is -16 and would
    // send the walk over bytes it has already read. The row expects the loose strh to count once,
    // making two streams, and the walk to end before movi. Where rc is -1 the remaining columns
    // are not looked at.
    struct Case {
        const char *what;
        std::string file;
        int rc, streams;
        // A frame lasts scale / rate seconds. The default 1000000 / 30000000 is a thirtieth; with
        // scale 0 and a frame time of 40000 in avih it becomes 40000 / 1000000, a twenty-fifth.
        uint32_t scale0, rate0;
        // Rows whose stream list has no strf expect 0, since the width comes from that chunk.
        int width0;
        // False where the walk stops before it reaches the movi list; the open may still succeed
        // with the streams found so far.
        bool movi;
    } cases[] = {
        {"video and audio", avi(list("hdrl", avih(33333, 10) + vids + auds) + movi), 0, 2, 1000000, 30000000, 640, true},
        {"pads adds no stream", avi(list("hdrl", avih(33333, 10) + list("strl", strh({"pads"})) + vids) + movi), 0, 1,
         1000000, 30000000, 640, true},
        {"unknown stream type fails", avi(list("hdrl", avih(33333, 10) + list("strl", strh({"abcd"})) + vids) + movi),
         -1, 0, 0, 0, 0, false},
        {"scale 0 takes avih's frame time", avi(list("hdrl", avih(40000, 10) + list("strl", strh({"vids", 0})) ) + movi),
         0, 1, 40000, 1000000, 0, true},
        {"scale and avih 0 give 25 a second", avi(list("hdrl", avih(0, 10) + list("strl", strh({"vids", 0, 0}))) + movi),
         0, 1, 1, 25, 0, true},
        {"strf past its list is cut to it",
         avi(list("hdrl", avih(33333, 10) + list("strl", strh({}) + strf_video(720, 480, 5000)) + auds) + movi), 0, 2,
         1000000, 30000000, 720, true},
        {"huge chunk before movi ends the walk", avi(list("hdrl", avih(33333, 10) + vids) +
                                                     chunk("JUNK", std::string(16, 'j'), 2000000) + movi),
         0, 1, 1000000, 30000000, 640, false},
        {"RIFF size 0", avi(list("hdrl", avih(33333, 10) + vids) + movi, 0), -1, 0, 0, 0, 0, false},
        {"short avih ends the walk", avi(list("hdrl", chunk("avih", std::string(20, '\0')) + vids) + movi), -1, 0, 0,
         0, 0, false},
        {"short strh ends the walk", avi(list("hdrl", avih(33333, 10) + vids + chunk("strh", "vidsH264xxxx")) + movi),
         0, 1, 1000000, 30000000, 640, false},
        {"strh size that would skip backwards", avi(list("hdrl", avih(33333, 10) + vids +
                                                             chunk("strh", std::string("vidsH264") + std::string(48, 'z'), 0xFFFFFFF0)) + movi),
         0, 2, 1000000, 30000000, 640, false},
        {"streams past the context's room are ignored", avi(list("hdrl", avih(33333, 10) + many) + movi), 0,
         AVI_MAX_STREAMS, 1000000, 30000000, 640, true},
        {"no stream header", avi(list("hdrl", avih(33333, 10)) + movi), -1, 0, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        std::string path = dir / "h.avi";
        fixture::write_file(path, std::vector<uint8_t>(c.file.begin(), c.file.end()));
        play_file pf{};
        pf.fpv = fopen(path.c_str(), "rb");
        int rc = avi_read_header(&pf);
        // Any negative result counts as failure, so the table does not fix the exact code.
        EXPECT_EQ(rc < 0 ? -1 : 0, c.rc) << c.what;
        if (rc >= 0) {
            ASSERT_NE(pf.priv, nullptr) << c.what;
            EXPECT_EQ(pf.priv->stream_count, c.streams) << c.what;
            EXPECT_EQ(pf.priv->streams[0].scale, c.scale0) << c.what;
            EXPECT_EQ(pf.priv->streams[0].rate, c.rate0) << c.what;
            EXPECT_EQ(pf.priv->streams[0].width, c.width0) << c.what;
            EXPECT_EQ(pf.priv->movi_pos > 0, c.movi) << c.what;
            // The stored position is that of the word "movi" itself, 8 bytes after the start of
            // its LIST.
            if (c.movi) { EXPECT_EQ(c.file.substr(size_t(pf.priv->movi_pos), 4), "movi") << c.what; }
            // A successful walk leaves its context to the caller to free; after a failure the
            // pointer must still be null, so there is nothing to release.
            kca_free(pf.priv);
        } else {
            EXPECT_EQ(pf.priv, nullptr) << c.what;
        }
        fclose(pf.fpv.load());
    }
}

// Our own recordings: what the open learns and what both readers hand out,
// against ffprobe and the bytes ffmpeg copies out of the same file.
TEST_F(Readers, OurRecordingsReadAsFfmpegSeesThem) {
    // The digits of an id are the stream's number, and audio follows the cameras: "02wb" after
    // two, "01wb" after one. "99wb" is what remains when the file has no audio, and the rear id
    // stays "01dc" even with one camera. A rate of -1 means that the lookup finds none.
    struct Case {
        const char *name;
        fixture::SimSpec spec;
        int channels;
        const char *rear_id;
        const char *audio_id;
        int front_fps, rear_fps;
    } cases[] = {
        {"two cameras with audio", {2, 3, 30, 15}, 2, "01dc", "02wb", 30, 15},
        {"two cameras, no audio", {2, 3, 30, 30, 1280, 720, 1280, 720, false}, 2, "01dc", "99wb", 30, -1},
        {"front only with audio", {1, 3, 30, 30}, 1, "00dc", "01wb", 30, -1},
        {"front only, no audio", {1, 3, 25, 25, 1280, 720, 1280, 720, false}, 1, "00dc", "99wb", 25, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = sim(dir, "ours.avi", c.spec);
        fixture::Probe probe = fixture::ffprobe(path);
        {
            // Emptied first, so that the count of one below is the open's own report.
            pbtest::reports();
            OpenedFile f(path);
            ASSERT_EQ(f.rc, 0);
            EXPECT_EQ(g_desc.channels.load(), c.channels);
            EXPECT_STREQ(g_desc.front_id, "00dc");
            EXPECT_STREQ(g_desc.rear_id, c.rear_id);
            EXPECT_STREQ(g_desc.audio_id, c.audio_id);
            EXPECT_STREQ(g_desc.rear_text_id, "04tx");
            // The frame time the file declares (microseconds as scale, 1,000,000 as rate).
            EXPECT_FLOAT_EQ(g_desc.frame_msec[0], avi_usec_per_frame(c.spec.front_fps, c.spec.width) / 1000.0f);
            if (c.channels == 2) {
                // Both cameras take the rule of the front picture's width. At 1280 wide, 30 a
                // second gives 33.388 ms and 15 a second gives 66.889 ms.
                EXPECT_FLOAT_EQ(g_desc.frame_msec[1], avi_usec_per_frame(c.spec.rear_fps, c.spec.width) / 1000.0f);
            }
            auto r = pbtest::reports();
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].command, MSG_UI_PLAYER_FRAMES);
            EXPECT_EQ(r[0].param, probe.streams[0].packets);
            // The lookup takes a path and not the open handles, and it runs before the positions
            // are compared, so that check also covers what it might have moved.
            EXPECT_EQ(__get_fps_of_decoderfile(path.c_str(), 0), c.front_fps);
            EXPECT_EQ(__get_fps_of_decoderfile(path.c_str(), 1), c.rear_fps);
            // Each reader has a handle of its own; starting from one position keeps sound and
            // picture together.
            EXPECT_EQ(pb_tell(f.fpv()), pb_tell(f.fpa()));
        }
        // These helpers open the file again, which is why the block above has closed its own
        // OpenedFile first: both would claim g_play.
        expect_same_frames(frames_of(path, 0), ffmpeg_packets(path, "v:0", dir.path), "front");
        if (c.channels == 2) expect_same_frames(frames_of(path, 1), ffmpeg_packets(path, "v:1", dir.path), "rear");
        std::string audio;
        // Without an audio stream ffmpeg is not asked at all, and the expected bytes are empty.
        for (const std::string &p : c.spec.audio ? ffmpeg_packets(path, "a:0", dir.path) : std::vector<std::string>{})
            audio += p;
        EXPECT_EQ(audio_of(path), audio);
    }
}

// AVI files of another writer (OpenDML headers, JUNK, super indexes,
// B-pictures, idx1 offsets relative to movi): they play, and a seek finds
// no key frame where their index points.
TEST_F(Readers, FilesMadeByFfmpegPlayAndTheirIndexIsNotTrusted) {
    for (bool audio : {true, false}) {
        SCOPED_TRACE(audio ? "with audio" : "no audio");
        std::string path = ffmpeg_avi(dir, "ff.avi", audio);
        std::vector<uint8_t> bytes = fixture::read_file(path);
        std::string text(bytes.begin(), bytes.end());
        // Makes sure that this ffmpeg really wrote the structures the test is about; without them
        // it would pass and prove little.
        for (const char *cc : {"odml", "JUNK", "indx", "idx1"}) EXPECT_NE(text.find(cc), std::string::npos) << cc;
        fixture::Probe probe = fixture::ffprobe(path);
        {
            pbtest::reports();
            OpenedFile f(path);
            ASSERT_EQ(f.rc, 0);
            EXPECT_EQ(g_desc.channels.load(), 1);
            EXPECT_NEAR(g_desc.frame_msec[0], 40.0, 0.01);
            auto r = pbtest::reports();
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].param, probe.streams[0].packets);
            EXPECT_EQ(__get_fps_of_decoderfile(path.c_str(), 0), -1);
            // Key entries were read from the index, so the -1 below does not come from an empty
            // one but from offsets that lead to no key frame.
            EXPECT_GT(g_pb.key_count, 0);
            EXPECT_EQ(pb_find_key_offset(50, 0), -1);
        }
        expect_same_frames(frames_of(path, 0), ffmpeg_packets(path, "v:0", dir.path), "video");
        std::string want;
        if (audio)
            for (const std::string &p : ffmpeg_packets(path, "a:0", dir.path)) want += p;
        EXPECT_EQ(audio_of(path), want);
    }
}

// Damaged files: each opens or fails as its line says, and whatever the
// video reader hands out is what the whole file holds there (a prefix of its
// front frames). Run under the sanitizers, nothing reads out of bounds.
TEST_F(Readers, DamagedFilesOpenOrFailCleanly) {
    const std::string whole = sim(dir, "whole.avi", {2, 3, 30, 30});
    const std::vector<uint8_t> bytes = fixture::read_file(whole);
    const std::vector<std::string> front = frames_of(whole, 0);
    // Three seconds at 30 a second. The damaged copies are measured against this list, so it has
    // to be complete.
    ASSERT_EQ(front.size(), 90u);
    const fixture::RiffFile riff = fixture::riff_read(whole);

    struct Case {
        std::string what;
        std::vector<uint8_t> file;
        int rc;
        bool video_handle;  // left open after the open
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, -2, false});
    // Below twelve bytes the signature cannot be complete. Unlike with the empty file, the video
    // handle stays open after the failure.
    for (size_t n : {1, 4, 8, 11}) cases.push_back({std::to_string(n) + " bytes", {bytes.begin(), bytes.begin() + n}, -2, true});
    std::vector<uint8_t> rifx = bytes;
    memcpy(rifx.data(), "RIFX", 4);
    cases.push_back({"RIFX", rifx, -2, true});
    // The fixed seed repeats the same cuts and garbage on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(19);
    for (int i = 0; i < 8; ++i) {
        // The first cut falls in the padding after the stream headers, which end at 616, so the
        // file opens but holds no frame. The second leaves 100 bytes of the index, and the other
        // six fall at random places from the first chunk on.
        size_t at = i == 0 ? 1500 : i == 1 ? size_t(riff.idx1 + 100) : std::uniform_int_distribution<size_t>(2048, bytes.size() - 1)(rng);
        cases.push_back({"cut at " + std::to_string(at), {bytes.begin(), bytes.begin() + at}, 0, true});
    }
    std::vector<uint8_t> garbled = bytes;
    // Skipping 8 bytes keeps the index's id and size, so the reader still finds it and has to cope
    // with senseless entries.
    for (size_t i = size_t(riff.idx1) + 8; i < garbled.size(); ++i) garbled[i] = uint8_t(rng());
    cases.push_back({"idx1 garbled", garbled, 0, true});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir / "bad.avi";
        fixture::write_file(path, c.file);
        std::vector<std::string> got;
        {
            OpenedFile f(path);
            EXPECT_EQ(f.rc, c.rc);
            EXPECT_EQ(f.fpv() != nullptr, c.video_handle);
            // The end is flagged just in the case where no video handle is left.
            EXPECT_EQ(g_pb.end_pending.load(), c.video_handle ? 0 : 1);
            for (int p : {2, 50, 98}) {
                int64_t off = pb_find_key_offset(p, 0);
                // Finding nothing is allowed. An offset that is returned must be the start of a
                // front picture in the undamaged file, even if it came from a garbled entry.
                if (off != -1) { EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes.data() + off), 4), "00dc"); }
            }
            std::vector<uint8_t> area(PB_FRAME_ROOM);
            int ch, key, n;
            // The empty file leaves no handle to read from, so the handle is tested before each
            // read.
            while (f.fpv() && (n = pb_read_video_frame(area.data(), 0, &ch, &key)) > 0)
                got.emplace_back(reinterpret_cast<char *>(area.data()), size_t(n));
        }
        // Checked first, so that the loop cannot index past the reference frames.
        ASSERT_LE(got.size(), front.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], front[i]) << "frame " << i;
        // Reading in order does not use the index, so garbage there must not cost a single frame.
        if (c.what == "idx1 garbled") { EXPECT_EQ(got.size(), front.size()); }
    }
}

// The lookup starts at n x percent / 100 of the key-frame index and takes
// the next key frame of the channel asked for.
TEST_F(Readers, KeyOffsetStartsAtItsShareOfTheIndex) {
    const std::string one = sim(dir, "one.avi", {1, 10, 30, 30});
    const fixture::RiffFile r1 = fixture::riff_read(one);
    // Taken from the independent reader's view of the index, where flag 0x10 marks a key frame.
    std::vector<uint32_t> keys;
    for (const auto &e : r1.index)
        if (e.id == "00dc" && (e.flags & 0x10)) keys.push_back(e.pos);
    // Ten seconds give ten key frames, one a second, which makes the shares below easy to work
    // out.
    ASSERT_EQ(keys.size(), 10u);
    {
        OpenedFile f(one);
        ASSERT_EQ(g_pb.key_count, 10);
        // With ten keys, 98 percent starts at 10 x 98 / 100 = 9, 5 percent at 0 after the division
        // drops the half, and 50 percent at 5. At 100 percent the start is 10, one past the last
        // entry, so nothing is found.
        struct {
            int percent;
            int64_t want;
        } cases[] = {{98, keys[9]}, {5, keys[0]}, {50, keys[5]}, {99, keys[9]}, {100, -1}};
        for (const auto &c : cases) EXPECT_EQ(pb_find_key_offset(c.percent, 0), c.want) << c.percent;
    }
    const std::string two = sim(dir, "two.avi", {2, 4, 30, 30});
    const fixture::RiffFile r2 = fixture::riff_read(two);
    OpenedFile f(two);
    // One start position serves both channels, so an entry found there can belong to the other
    // camera and has to be passed over.
    for (int ch : {0, 1}) {
        int64_t off = pb_find_key_offset(50, ch);
        ASSERT_GT(off, 0);
        EXPECT_EQ(r2.fourcc(size_t(off)), ch == 0 ? "00dc" : "01dc");
    }
}

// Frames of the other channel are skipped unread; a channel whose key frame
// was not seen yet starts at its next key frame.
TEST_F(Readers, AChannelStartsAtItsNextKeyFrame) {
    const std::string path = sim(dir, "two.avi", {2, 5, 30, 15});
    OpenedFile f(path);
    std::vector<uint8_t> area(PB_FRAME_ROOM);
    int ch, key;
    // Forty front frames stop between two key frames: at 30 a second with one key each second, the
    // nearest are frames 30 and 60.
    for (int i = 0; i < 40; ++i) ASSERT_GT(pb_read_video_frame(area.data(), 0, &ch, &key), 0);
    // Clearing the flag puts the channel back to the state of not having started, so the reader
    // must pass over pictures that need an earlier one to decode.
    f.ctx.key_seen[1] = 0;
    ASSERT_GT(pb_read_video_frame(area.data(), 1, &ch, &key), 0);
    EXPECT_EQ(ch, 1);
    EXPECT_EQ(key, 1);
    // The same from the other side: the front was being read already, and clearing its flag alone
    // must make it wait for a key frame again.
    f.ctx.key_seen[0] = 0;
    ASSERT_GT(pb_read_video_frame(area.data(), 0, &ch, &key), 0);
    EXPECT_EQ(ch, 0);
    EXPECT_EQ(key, 1);
}

}  // namespace
