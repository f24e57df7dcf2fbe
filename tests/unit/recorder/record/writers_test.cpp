// The normal and the event writer fed record by record as the pumps hand
// them over, with the finished files read back by an independent RIFF
// reader, ffprobe and ffmpeg.
#include <unistd.h>

#include <thread>

#include "event/event.gsensor.h"
#include "event/event.manager.h"
#include "event/event.motion.h"
#include "record/record.avilib.h"
#include "record/record.write_avi1.h"
#include "record/record.write_avi1_event.h"
#include "recording_env.h"

using namespace recenv;
using fixture::ffprobe;
using fixture::riff_read;

namespace {

constexpr int64_t kStart = 1394705472000LL;  // 2014-03-13 10:11:12, a key picture

template <class F>
std::string quiet(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// The type word of the text stream's format (0 normal file, 1 event file):
// behind the 64 bytes of its stream header, "strf", the size and one word.
uint32_t text_type(const fixture::RiffFile &f) {
    const std::string hdrl(f.bytes.begin() + f.hdrl, f.bytes.begin() + f.movi);
    const size_t at = hdrl.find("txts");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no text stream";
        return ~0u;
    }
    return f.u32(static_cast<size_t>(f.hdrl) + at + 64 + 8 + 4);
}

struct Writers : Card {
    void SetUp() override {
        Card::SetUp();
        // The event kinds come from the event manager; its G-sensor finds no
        // sensor here and keeps trying.
        static bool started = [] {
            gsensor_attr_dir = "/nonexistent/input0";
            return quiet([] { init_event_manager(); }), true;
        }();
        (void)started;
        event_reset();
        write_avi_init();
        write_avi_event_init();
        record_manager_set_status(SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL);
    }
    void TearDown() override {
        quiet([] {
            write_avi_close();
            write_avi_event_close();
        });
        Card::TearDown();
    }
    // Feeds pictures [from, to) of `src` to a writer's write operation.
    static void feed(Source &src, int64_t from, int64_t to, int (*write)(const kc_fsh_t *, const kc_fsh_t *),
                     int64_t shift = 0) {
        for (int64_t n = from; n < to; ++n)
            for (const Record &r : src.frame(n, shift)) {
                kc_fsh_t h = r.h();
                write(&h, r.ring());
            }
    }
    static void feed_normal(Source &src, int64_t from, int64_t to) { feed(src, from, to, write_avi_write); }
    static void feed_event(Source &src, int64_t from, int64_t to) { feed(src, from, to, write_avi_event_write); }
};

}  // namespace

// A file per minute: the split falls on the last picture of a second after
// the front pictures span more than 60 s; the next file begins with the
// very next picture, a key picture, so consecutive files neither overlap
// nor leave a gap. With 30 pictures a second the first picture beyond 60 s
// is itself the last of its second: it only sets the split mark, and the
// split comes one second later.
TEST_F(Writers, NormalFilesSplitAfterAMinuteWithoutGapOrOverlap) {
    Source src(kStart);
    std::string log = quiet([&] {
        ASSERT_EQ(write_avi_open(), 1);
        for (int64_t n = 0; n < 3900; ++n) {
            // File names carry the wall-clock second of their opening.
            if (n % 1830 == 1829) std::this_thread::sleep_for(std::chrono::milliseconds(1050));
            feed_normal(src, n, n + 1);
        }
        ASSERT_EQ(write_avi_close(), 1);
    });
    auto files = settled(root, "NORMAL");
    ASSERT_EQ(files.size(), 3u) << log;
    EXPECT_TRUE(unfinished(root, "NORMAL").empty());

    int64_t expect_first = kStart;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        auto f = riff_read(files[i]);
        EXPECT_EQ(text_type(f), 0u) << "a normal file";
        auto front = frame_headers(f, 0), rear = frame_headers(f, 1);
        ASSERT_FALSE(front.empty());
        EXPECT_EQ(ms_of(front.front()), expect_first);
        EXPECT_EQ(front.front().vop_type, 1u);
        EXPECT_EQ(picture_ids(f).front(), "00dc") << "a file starts with a front picture";
        for (size_t k = 1; k < front.size(); ++k) ASSERT_EQ(front[k].ch_seq, static_cast<uint8_t>(front[k - 1].ch_seq + 1));
        if (i + 1 < files.size()) {
            EXPECT_EQ(front.size(), 1830u);
            EXPECT_EQ(front.back().fld_cnt, 29u);
            EXPECT_EQ(rear.front().vop_type, 1u);
            auto p = ffprobe(files[i]);
            EXPECT_NEAR(p.duration, 61.07, 0.1) << p.raw;
            ASSERT_GE(p.streams.size(), 4u);
            EXPECT_EQ(p.streams[0].packets, 1830);
            EXPECT_EQ(p.streams[2].type, "audio");
        }
        expect_first = src.time_of(((ms_of(front.back()) - kStart) * 30 + 999) / 1000 + 1);
    }
    EXPECT_EQ(fixture::ffmpeg_decode_errors(files[0]), "");
    // 2057 at each open, 2058 at each close.
    auto r = reports();
    EXPECT_EQ(std::count(r.begin(), r.end(), MSG_UI_REC_NOR), 3);
    EXPECT_EQ(std::count(r.begin(), r.end(), MSG_UI_REC_NOR_END), 3);
}

// A step of the capture clock outside -1000 .. +2000 ms between two pictures
// of a camera ends the file and starts a new one; the picture that showed
// the jump is not written, and the new file begins at the next key picture.
TEST_F(Writers, ClockJumpsBeyondTheWindowStartANewFile) {
    struct {
        int64_t jump;
        size_t files;
    } cases[] = {{2000, 1}, {2001, 2}, {-1000, 1}, {-1001, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.jump);
        for (const auto &f : settled(root, "NORMAL")) fs::remove(f);
        Source src(kStart);
        const int64_t shift = c.jump - (src.time_of(60) - src.time_of(59));
        std::string log = quiet([&] {
            ASSERT_EQ(write_avi_open(), 1);
            feed_normal(src, 0, 60);
            std::this_thread::sleep_for(std::chrono::milliseconds(1050));
            // Picture 60 comes `jump` ms after picture 59.
            feed(src, 60, 120, write_avi_write, shift);
            ASSERT_EQ(write_avi_close(), 1);
        });
        auto files = settled(root, "NORMAL");
        ASSERT_EQ(files.size(), c.files) << log;
        size_t pictures = 0;
        for (const auto &f : files) pictures += frame_headers(riff_read(f), 0).size();
        if (c.files == 2) {
            EXPECT_NE(log.find("System time has been changed!"), std::string::npos);
            EXPECT_EQ(pictures, 90u) << "pictures 0..59, then 90..119";
            EXPECT_EQ(frame_headers(riff_read(files[1]), 0).front().vop_type, 1u);
        } else {
            EXPECT_EQ(pictures, 120u);
        }
    }
}

// Nothing before the first front key picture: audio, rear pictures and P
// pictures that come earlier are left out.
TEST_F(Writers, AFileStartsWithAFrontKeyPicture) {
    Source src(kStart);
    quiet([&] {
        ASSERT_EQ(write_avi_open(), 1);
        // Pictures 20..29 are P pictures of both cameras, with audio.
        feed_normal(src, 20, 75);
        ASSERT_EQ(write_avi_close(), 1);
    });
    auto files = settled(root, "NORMAL");
    ASSERT_EQ(files.size(), 1u);
    auto f = riff_read(files[0]);
    ASSERT_FALSE(f.index.empty());
    EXPECT_EQ(f.index[0].id, "00dc");
    EXPECT_EQ(f.index[0].flags, AVI_KEYFRAME);
    EXPECT_EQ(frame_headers(f, 0).size(), 45u);
    EXPECT_EQ(frame_headers(f, 1).size(), 45u);
    EXPECT_EQ(ms_of(frame_headers(f, 1).front()), src.time_of(30));
}

// Closed while an event records, the normal file ends where the event file
// begins: at the newest picture older than the event file's first front
// picture. A file that lies wholly inside the pre-event part is deleted.
TEST_F(Writers, ANormalFileClosedForAnEventEndsWhereTheEventFileBegins) {
    Source src(kStart);
    quiet([&] {
        ASSERT_EQ(write_avi_open(), 1);
        feed_normal(src, 0, 150);
    });
    // The event file begins at picture 120 (the key picture 4 s in).
    record_manager_set_status(SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT);
    write_avi_mark_event_start(src.time_of(120));
    quiet([] { ASSERT_EQ(write_avi_close(), 1); });
    auto files = settled(root, "NORMAL");
    ASSERT_EQ(files.size(), 1u);
    auto f = riff_read(files[0]);
    // The file is as it was right after picture 119's chunk: its frame
    // header came after that.
    auto front = frame_headers(f, 0);
    ASSERT_EQ(front.size(), 119u);
    EXPECT_EQ(ms_of(front.back()), src.time_of(118));
    EXPECT_LE(ms_of(frame_headers(f, 1).back()), src.time_of(119));
    auto p = ffprobe(files[0]);
    EXPECT_EQ(p.streams[0].packets, 120);
    EXPECT_NEAR(p.duration, 4.0, 0.1);
    EXPECT_EQ(fixture::ffmpeg_decode_errors(files[0]), "");

    // The next file: the event begins before its first picture.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    quiet([&] {
        ASSERT_EQ(write_avi_open(), 1);
        feed_normal(src, 150, 300);
    });
    write_avi_mark_event_start(src.time_of(140));
    std::string log = quiet([] { ASSERT_EQ(write_avi_close(), 1); });
    EXPECT_EQ(settled(root, "NORMAL").size(), 1u) << log;
    EXPECT_TRUE(unfinished(root, "NORMAL").empty());
}

// Less than a second of front pictures is deleted at the close; the end
// notice still goes out.
TEST_F(Writers, AShortNormalFileIsDeleted) {
    Source src(kStart);
    reports();
    quiet([&] {
        ASSERT_EQ(write_avi_open(), 1);
        feed_normal(src, 0, 20);
        ASSERT_EQ(write_avi_close(), 1);
    });
    EXPECT_TRUE(settled(root, "NORMAL").empty());
    EXPECT_TRUE(unfinished(root, "NORMAL").empty());
    EXPECT_EQ(reports(), (std::vector<int>{MSG_UI_REC_NOR, MSG_UI_REC_NOR_END}));
}

// The streams of a file are those of the cameras at its opening: a rear
// camera that appears while it is open waits for the next file.
TEST_F(Writers, TheCameraCountOfAFileIsFixedAtItsOpening) {
    Source src(kStart);
    MAX_CAMERA_CHANNEL = 1;
    quiet([&] { ASSERT_EQ(write_avi_open(), 1); });
    MAX_CAMERA_CHANNEL = 2;
    quiet([&] {
        feed_normal(src, 0, 90);
        ASSERT_EQ(write_avi_close(), 1);
    });
    auto files = settled(root, "NORMAL");
    ASSERT_EQ(files.size(), 1u);
    auto p = ffprobe(files[0]);
    ASSERT_EQ(p.streams.size(), 3u) << p.raw;  // front, audio, text
    EXPECT_EQ(p.streams[0].packets, 90);
    EXPECT_EQ(picture_ids(riff_read(files[0])), std::vector<std::string>(90, "00dc"));
    EXPECT_EQ(fixture::ffmpeg_decode_errors(files[0]), "");
}

// The file's folder, letter and end notice follow the event's kinds.
TEST_F(Writers, EventFilesGoToTheFolderOfTheirKind) {
    // The sources' own objects: the manager watches their end times.
    event_obj_t &g = *gsensor_object(), &m = *motion_object();
    const int32_t later = static_cast<int32_t>(time(nullptr)) + 600;
    struct {
        std::vector<event_obj_t *> objects;
        const char *folder;
        char letter;
        int end_notice;
    } cases[] = {
        {{&g}, "EVENT", 'E', MSG_UI_REC_EVT_END},
        {{&m}, "PARK", 'P', MSG_UI_REC_MOT_END},
        {{event_manual_object()}, "MANUAL", 'A', MSG_UI_REC_EVT_END},
        {{&m, &g}, "EVENT", 'E', MSG_UI_REC_EVT_END},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        event_reset();
        for (event_obj_t *o : c.objects) {
            o->end_t = later;
            if (o == event_manual_object()) o->kind = EVENT_KIND_MANUAL;
            event_start(o);
        }
        reports();
        Source src(kStart);
        std::string log = quiet([&] {
            ASSERT_EQ(write_avi_event_open(), 1);
            feed_event(src, 0, 90);
            ASSERT_EQ(write_avi_event_close(), 1);
        });
        auto files = settled(root, c.folder);
        ASSERT_EQ(files.size(), 1u) << log;
        std::string name = fs::path(files[0]).filename().string();
        EXPECT_TRUE(disk_name_matches(name.c_str(), '_', c.letter)) << name;
        auto r = reports();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1], c.end_notice);
        // Event files carry the text stream's type word 1.
        auto f = riff_read(files[0]);
        EXPECT_EQ(text_type(f), 1u);
        EXPECT_EQ(frame_headers(f, 0).size(), 90u);
        fs::remove(files[0]);
    }
    event_reset();
}

// After 35.5 s of front pictures the event file ends at the last picture of
// a second; what follows is dropped, and the end notice waits for the
// close.
TEST_F(Writers, AnEventFileEndsAfter35AndAHalfSeconds) {
    Source src(kStart);
    quiet([&] {
        ASSERT_EQ(write_avi_event_open(), 1);
        feed_event(src, 0, 40 * 30);
    });
    auto files = settled(root, "PARK");
    ASSERT_EQ(files.size(), 1u) << "settled at the cut";
    auto front = frame_headers(riff_read(files[0]), 0);
    EXPECT_EQ(front.back().fld_cnt, 29u);
    EXPECT_EQ(ms_of(front.back()), src.time_of(36 * 30 - 1));
    auto r = reports();
    EXPECT_EQ(std::count(r.begin(), r.end(), MSG_UI_REC_MOT_END), 0);
    quiet([] { ASSERT_EQ(write_avi_event_close(), 1); });
    EXPECT_EQ(reports(), std::vector<int>{MSG_UI_REC_MOT_END});
}

// A clock jump ends the event file and asks the record manager to stop the
// event; the close at the end of that stop still sends the end notice.
TEST_F(Writers, AClockJumpEndsTheEventFileAndTheEndNoticeStillComes) {
    event_obj_t *manual = event_manual_object();
    manual->kind = EVENT_KIND_MANUAL;
    manual->end_t = static_cast<int32_t>(time(nullptr)) + 600;
    event_start(manual);
    Source src(kStart);
    std::string log = quiet([&] {
        ASSERT_EQ(write_avi_event_open(), 1);
        feed_event(src, 0, 60);
        feed(src, 60, 90, write_avi_event_write, 5000);
    });
    EXPECT_NE(log.find("GPS Or TimeOver Create New File"), std::string::npos);
    EXPECT_EQ(reports(MSGQ_RECORD_MANAGER), std::vector<int>{MSG_RECORD_EVENT_STOP});
    auto files = settled(root, "MANUAL");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(frame_headers(riff_read(files[0]), 0).size(), 60u);
    EXPECT_EQ(write_avi_event_kind(), EVENT_FILE_MANUAL) << "the writer stays open until the close";
    reports();
    quiet([] { ASSERT_EQ(write_avi_event_close(), 1); });
    EXPECT_EQ(reports(), std::vector<int>{MSG_UI_REC_EVT_END});
    event_reset();
}

// While parked the event file declares the parking frame rate; a single
// picture keeps the declared rate instead of dividing by a zero span.
TEST_F(Writers, AParkingEventDeclaresTheParkingRate) {
    for (int parking = 0; parking < 2; ++parking) {
        SCOPED_TRACE(parking);
        record_manager_set_status(parking ? SYSTEM_MODE_PARKING : SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL);
        config_get()->Camera[0].Park.nFPS = 15;
        Source src(kStart, 1, false);
        std::string log = quiet([&] {
            ASSERT_EQ(write_avi_event_open(), 1);
            feed_event(src, 0, 1);
        });
        EXPECT_NE(log.find(parking ? "Parking mode: FPS:15" : "Normal  mode: FPS:30"), std::string::npos) << log;
        auto open = unfinished(root, "PARK");  // no event kind: a parking file
        ASSERT_EQ(open.size(), 1u);
        auto f = riff_read(open[0]);
        // strh of the first stream: scale at +20, rate at +24 of its data.
        size_t strh = f.hdrl + 12 + 8 + 56 + 12 + 8;
        ASSERT_EQ(f.fourcc(strh - 8), "strh");
        double fps = static_cast<double>(f.u32(strh + 24)) / f.u32(strh + 20);
        EXPECT_NEAR(fps, parking ? 15 - 0.05 : 30 - 0.05, 0.01);
        quiet([] { write_avi_event_close(); });
    }
}

// The first front picture of an event file gives the normal writer its cut
// time, once: the normal file closed for the event ends right before it.
TEST_F(Writers, TheEventFilesFirstFrontPictureIsTheNormalFilesEnd) {
    event_obj_t *manual = event_manual_object();
    manual->kind = EVENT_KIND_MANUAL;
    manual->end_t = static_cast<int32_t>(time(nullptr)) + 600;
    event_start(manual);
    Source normal(kStart), event(kStart);
    quiet([&] {
        ASSERT_EQ(write_avi_open(), 1);
        feed_normal(normal, 0, 200);
        ASSERT_EQ(write_avi_event_open(), 1);
        // The event reader starts 3 s back, at a rear picture and audio
        // first, then goes on past the point the normal writer reached.
        feed_event(event, 89, 210);
    });
    record_manager_set_status(SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT);
    quiet([] {
        ASSERT_EQ(write_avi_close(), 1);
        ASSERT_EQ(write_avi_event_close(), 1);
    });
    auto nor = settled(root, "NORMAL"), man = settled(root, "MANUAL");
    ASSERT_EQ(nor.size(), 1u);
    ASSERT_EQ(man.size(), 1u);
    auto ef = frame_headers(riff_read(man[0]), 0);
    ASSERT_FALSE(ef.empty());
    EXPECT_EQ(ms_of(ef.front()), normal.time_of(90));
    // Pictures 0..89 (the last one's frame header came after its cut).
    EXPECT_EQ(ffprobe(nor[0]).streams[0].packets, 90);
    EXPECT_EQ(ms_of(frame_headers(riff_read(nor[0]), 0).back()), normal.time_of(88));
    event_reset();
}
