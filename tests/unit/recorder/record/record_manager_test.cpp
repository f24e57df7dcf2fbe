// The record manager with its pumps and writers, the event manager and the
// data queue, over a stream ring that the encoder module's push code fills
// in real time: the commands on mtype 600 and the record key as the
// command loop sends them, the reports the user interface gets, and the
// files on the card.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "encoder/encoder.data_queue.h"
#include "event/event.gsensor.h"
#include "event/event.manager.h"
#include "record/record.avilib.h"
#include "shared/rtsp_queue.h"
#include "recording_env.h"
#include "ring_feeder.h"
#include "system/system.exit.h"

using namespace recenv;
using fixture::ffprobe;
using fixture::riff_read;
using fixture::wall_ms;

namespace {

using clk = std::chrono::steady_clock;

struct RecordManager : Card {
    std::unique_ptr<fixture::RingFeeder> feeder;
    std::vector<int> seen;  // every report so far, in order
    int64_t fed_from_s = 0;  // capture second of the feeder's first record (or earlier)

    void SetUp() override {
        Card::SetUp();
        config_t *cfg = config_get();
        cfg->Sensor.nPostEventRecTime = 2;
        cfg->Camera[0].Motion.nPostEventRecTime = 2;
        gsensor_attr_dir = "/nonexistent/input0";
        // One pre-event second keeps the scenarios short: the event reader
        // then starts 2 s and a bit before the trigger.
        feeder = std::make_unique<fixture::RingFeeder>(2, true, 1);
        fed_from_s = (wall_ms() - 8000) / 1000;
        feeder->start(8000);
        // The mode has been the same for long: the full pre-event part.
        for (int i = 0; i < 70; ++i) data_queue_elapse_tick(SYSTEM_MODE_NORMAL);
        ASSERT_EQ(init_recoding(), 1);
        ASSERT_EQ(init_event_manager(), 1);
        ASSERT_EQ(record_manager_status(), 0u);
    }
    void TearDown() override {
        event_manager_stop();
        gsensor_stop();
        record_manager_stop();
        feeder.reset();
        system_running = 1;
        Card::TearDown();
    }

    // Collects reports until `id` arrives; false after `seconds`.
    bool wait_report(int id, double seconds) {
        auto end = clk::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        size_t from = seen.size();
        while (clk::now() < end) {
            for (int r : reports()) seen.push_back(r);
            if (std::find(seen.begin() + static_cast<long>(from), seen.end(), id) != seen.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool wait_status(uint32_t want, double seconds) {
        auto end = clk::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (clk::now() < end) {
            if (record_manager_status() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void start_driving() {
        config_get()->nAcc = 1;
        reset_system_mode();
        record_manager_ready();
        ASSERT_TRUE(wait_report(MSG_UI_SWITCH_NOR_CFM, 5));
    }
    // Driving for a second, then a second of an event file without event
    // kind (a parking file).
    void driving_with_a_parking_file() {
        ASSERT_NO_FATAL_FAILURE(start_driving());
        sleep_s(1);
        record_manager_event_start();
        ASSERT_TRUE(wait_report(MSG_UI_REC_MOT, 5));
        sleep_s(1);
    }
    void close_all() {
        record_manager_close();
        ASSERT_TRUE(wait_status(0, 10)) << std::hex << record_manager_status();
        for (int r : reports()) seen.push_back(r);
    }
    static void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(s * 1000))); }
    // Reports from the first `first` on.
    std::vector<int> since(int first) const {
        auto it = std::find(seen.begin(), seen.end(), first);
        return std::vector<int>(it, seen.end());
    }
};

}  // namespace

// 600 with ACC on opens a normal file and reports ready and driving; the
// pumps fill it from the ring, every rear key picture twice in a row; 605
// settles it.
TEST_F(RecordManager, DrivingStartRecordsANormalFile) {
    start_driving();
    EXPECT_EQ(seen, (std::vector<int>{MSG_UI_REC_NOR, MSG_UI_REC_READY, MSG_UI_SWITCH_NOR_CFM}));
    EXPECT_EQ(record_manager_status(), SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL);
    EXPECT_EQ(record_manager_normal_reader(), 0);
    EXPECT_EQ(record_manager_event_reader(), 1);
    sleep_s(2.5);
    close_all();
    EXPECT_EQ(seen.back(), MSG_UI_REC_NOR_END);

    auto files = settled(root, "NORMAL");
    ASSERT_EQ(files.size(), 1u);
    auto f = riff_read(files[0]);
    auto front = frame_headers(f, 0), rear = frame_headers(f, 1);
    // About 2 s of pictures; a loaded machine may start the file later.
    ASSERT_GE(front.size(), 30u);
    EXPECT_EQ(front.front().vop_type, 1u);
    for (size_t i = 1; i < front.size(); ++i) ASSERT_EQ(front[i].ch_seq, static_cast<uint8_t>(front[i - 1].ch_seq + 1));
    int doubled = 0;
    for (size_t i = 0; i + 1 < rear.size(); ++i) {
        if (rear[i].vop_type != 1) continue;
        ASSERT_EQ(rear[i + 1].ch_seq, rear[i].ch_seq) << "rear key pictures come twice";
        ++doubled, ++i;
    }
    EXPECT_GE(doubled, 2);
    auto p = ffprobe(files[0]);
    EXPECT_EQ(p.streams[1].packets, static_cast<long>(rear.size()));
    EXPECT_GT(p.streams[2].packets, 0) << "audio";
    EXPECT_EQ(fixture::ffmpeg_decode_errors(files[0]), "");
}

// 600 in parking mode opens no file; the reports follow the mode reached
// and whether ACC agrees with it.
TEST_F(RecordManager, ReadyReportsTheModeReached) {
    struct {
        int acc;
        bool reset;  // recording_start sets the mode first; a bare 600 does not
        std::vector<int> reports;
        uint32_t status;
    } cases[] = {
        {0, true, {MSG_UI_REC_READY, MSG_UI_SWITCH_PARK_CFM}, SYSTEM_MODE_PARKING},
        {0, false, {MSG_UI_REC_READY, MSG_UI_ACC_NOTEQUAL}, SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reset);
        seen.clear();
        config_get()->nAcc = c.acc;
        if (c.reset) reset_system_mode();
        record_manager_ready();
        ASSERT_TRUE(wait_report(c.reports.back(), 5));
        EXPECT_EQ(seen, c.reports);
        EXPECT_EQ(record_manager_status(), c.status);
        EXPECT_EQ(record_manager_event_reader(), 1);
        close_all();
        EXPECT_TRUE(settled(root, "NORMAL").empty());
    }
}

// The record key: a MANUAL file from a key picture before the key to the
// post-event end, the normal file cut back to where it begins and a new
// normal file behind it, with the reports in the user interface's order.
TEST_F(RecordManager, ARecordKeyGivesAManualFileAndNormalRecordingGoesOn) {
    start_driving();
    sleep_s(4);
    const int64_t key_ms = wall_ms();
    event_manual_key();
    ASSERT_TRUE(wait_report(MSG_UI_REC_EVT_END, 10));
    sleep_s(1);
    close_all();
    EXPECT_EQ(since(MSG_UI_REC_EVT),
              (std::vector<int>{MSG_UI_REC_EVT, MSG_UI_REC_NOR_END, MSG_UI_REC_NOR, MSG_UI_REC_EVT_END,
                                MSG_UI_REC_NOR_END}));

    auto manual = settled(root, "MANUAL"), normal = settled(root, "NORMAL");
    ASSERT_EQ(manual.size(), 1u);
    ASSERT_EQ(normal.size(), 2u);
    std::string name = fs::path(manual[0]).filename().string();
    EXPECT_TRUE(disk_name_matches(name.c_str(), '_', 'A')) << name;
    EXPECT_NE(name.find("_A2.avi"), std::string::npos) << name;

    auto ev = riff_read(manual[0]);
    auto ef = frame_headers(ev, 0);
    ASSERT_FALSE(ef.empty());
    EXPECT_EQ(ef.front().vop_type, 1u);
    // One pre-event second here: the reader starts 2.25 s back and the file
    // at the next key picture.
    EXPECT_LE(ms_of(ef.front()), key_ms - 1000);
    EXPECT_GE(ms_of(ef.front()), key_ms - 2500);
    const int64_t end_sec = key_ms / 1000 + 2;
    // The manager takes the key within the same second or at the next.
    EXPECT_TRUE(ef.back().time == end_sec || ef.back().time == end_sec + 1)
        << ef.back().time << " " << end_sec << ": to the last picture of the post-event end's second";
    EXPECT_EQ(ef.back().fld_cnt, 29u);
    EXPECT_EQ(fixture::ffmpeg_decode_errors(manual[0]), "");

    // No gap and no overlap before the event file; the next normal file
    // starts no later than the event file ends.
    auto before = riff_read(normal[0]), after = riff_read(normal[1]);
    const int64_t before_end = ms_of(frame_headers(before, 0).back());
    EXPECT_LT(before_end, ms_of(ef.front()));
    EXPECT_GE(before_end, ms_of(ef.front()) - 70) << "the last picture's header is the one cut";
    EXPECT_LE(ms_of(frame_headers(after, 0).front()), ms_of(ef.back()) + 34);
}

// Stop-now ends the event file at the next record the event pump reads.
TEST_F(RecordManager, StopNowEndsTheEventAtOnce) {
    ASSERT_NO_FATAL_FAILURE(driving_with_a_parking_file());
    auto t0 = clk::now();
    record_manager_event_stop(1);
    ASSERT_TRUE(wait_report(MSG_UI_REC_MOT_END, 5));
    EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_TRUE(wait_status(SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL, 2));
    close_all();
    EXPECT_EQ(settled(root, "PARK").size(), 1u) << "no event kind: a parking file";
}

// While the process exits the event ends now: with the encoder stopped (no
// record comes) 605 still closes and settles everything within a second or
// two, inside the exit's wait.
TEST_F(RecordManager, AnExitClosesTheEventEvenWhenNoRecordComes) {
    ASSERT_NO_FATAL_FAILURE(driving_with_a_parking_file());
    feeder->pause(true);
    system_running = 0;
    auto t0 = clk::now();
    record_manager_close();
    ASSERT_TRUE(wait_status(0, 5)) << std::hex << record_manager_status();
    EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(3000));
    for (int r : reports()) seen.push_back(r);
    EXPECT_NE(std::find(seen.begin(), seen.end(), MSG_UI_REC_MOT_END), seen.end());
    EXPECT_EQ(settled(root, "PARK").size(), 1u);
    EXPECT_TRUE(unfinished(root, "PARK").empty());
    EXPECT_TRUE(unfinished(root, "NORMAL").empty());
}

// A clock set back during the post-event part: the records stay earlier
// than the end time, yet the flush ends at the first record earlier than
// the event's start.
TEST_F(RecordManager, AFlushEndsWhenTheClockGoesBack) {
    config_get()->Camera[0].Motion.nPostEventRecTime = 30;
    start_driving();
    sleep_s(1);
    event_manual_key();
    ASSERT_TRUE(wait_report(MSG_UI_REC_EVT, 5));
    sleep_s(1);
    record_manager_event_stop(0);  // the end time is the event's: 30 s on
    ASSERT_TRUE(wait_status(SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL | RECORD_STATUS_FLUSHING, 2));
    sleep_s(0.5);
    feeder->shift_clock(-20000);
    auto t0 = clk::now();
    ASSERT_TRUE(wait_report(MSG_UI_REC_EVT_END, 5));
    EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(3000));
    close_all();
    EXPECT_EQ(settled(root, "MANUAL").size(), 1u);
}

// A second 600 without a close (a restart): the open file is settled before
// the new one opens, with the new camera count; the readers keep their ids.
TEST_F(RecordManager, ARepeatedStartClosesTheOpenFileAndKeepsTheReaders) {
    MAX_CAMERA_CHANNEL = 1;
    start_driving();
    sleep_s(2);
    MAX_CAMERA_CHANNEL = 2;
    seen.clear();
    start_driving();
    EXPECT_EQ(seen, (std::vector<int>{MSG_UI_REC_NOR_END, MSG_UI_REC_NOR, MSG_UI_REC_READY, MSG_UI_SWITCH_NOR_CFM}));
    EXPECT_EQ(record_manager_normal_reader(), 0);
    EXPECT_EQ(record_manager_event_reader(), 1);
    sleep_s(2);
    close_all();
    auto files = settled(root, "NORMAL");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(ffprobe(files[0]).streams.size(), 3u) << "one camera";
    EXPECT_EQ(ffprobe(files[1]).streams.size(), 4u) << "two cameras";
    EXPECT_EQ(fixture::ffmpeg_decode_errors(files[1]), "");
}

// 603 to parking closes the normal file and reports 2039; back to driving
// a new one opens and 2040 follows.
TEST_F(RecordManager, ModeChangesCloseAndReopenTheNormalFile) {
    start_driving();
    sleep_s(2);
    seen.clear();
    record_manager_change_mode(SYSTEM_MODE_PARKING);
    ASSERT_TRUE(wait_report(MSG_UI_SWITCH_PARK_CFM, 5));
    EXPECT_EQ(seen, (std::vector<int>{MSG_UI_REC_NOR_END, MSG_UI_SWITCH_PARK_CFM}));
    EXPECT_EQ(record_manager_status(), SYSTEM_MODE_PARKING);
    const auto first = settled(root, "NORMAL");
    ASSERT_EQ(first.size(), 1u);
    const auto first_size = static_cast<int64_t>(fs::file_size(first[0]));
    seen.clear();
    record_manager_change_mode(SYSTEM_MODE_NORMAL);
    ASSERT_TRUE(wait_report(MSG_UI_SWITCH_NOR_CFM, 5));
    EXPECT_EQ(seen, (std::vector<int>{MSG_UI_REC_NOR, MSG_UI_SWITCH_NOR_CFM}));
    EXPECT_EQ(record_manager_status(), SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL);
    // Until the new file holds about 1.5 s of pictures, three quarters of
    // the first file's 2 s (one of less than a second is removed at the
    // close): a loaded machine delivers them later, never faster.
    auto kept_size = [&] {
        auto open = unfinished(root, "NORMAL");
        std::error_code ec;
        const auto size = open.size() == 1 ? static_cast<int64_t>(fs::file_size(open[0], ec)) : 0;
        return !ec && size >= std::max<int64_t>(DISK_MIN_RECORDING, first_size * 3 / 4);
    };
    for (int i = 0; i < 150 && !kept_size(); ++i) sleep_s(0.1);
    EXPECT_TRUE(kept_size());
    close_all();
    EXPECT_EQ(settled(root, "NORMAL").size(), 2u);
}

namespace {

// A board whose description enables the network: the streaming server's
// copy is attached in memory here.
struct NetworkRecording : RecordManager {
    std::vector<uint8_t> copy_mem = std::vector<uint8_t>(sizeof(rtsp_queue));
    rtsp_queue *copy = reinterpret_cast<rtsp_queue *>(copy_mem.data());

    static void load_board(const std::string &dir, int network) {
        fs::create_directories(dir + "/etc");
        auto text = fixture::read_file(std::string(DVR_SOURCE_DIR) + "/etc/DEV_QMR7720_HD1HD1.cfg");
        std::string s(text.begin(), text.end());
        auto at = s.find("[NETWORK]\nenable = 0");
        ASSERT_NE(at, std::string::npos);
        s[at + strlen("[NETWORK]\nenable = ")] = static_cast<char>('0' + network);
        fixture::write_file(dir + "/etc/DEV_QMR7720_HD1HD1.cfg", std::vector<uint8_t>(s.begin(), s.end()));
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        device_config_load();
        ASSERT_EQ(chdir(cwd), 0);
        MAX_CAMERA_CHANNEL = 2;
    }
    void SetUp() override {
        load_board(dir / "board", 1);
        data_queue_rtsp_attach(copy);
        RecordManager::SetUp();
    }
    void TearDown() override {
        RecordManager::TearDown();
        data_queue_rtsp_attach(nullptr);
        load_board(dir / "board", 0);
    }
};

}  // namespace

// Network value 1: the normal pump forwards the driving stream into the
// network copy instead of writing normal files; events are still
// recorded into files.
TEST_F(NetworkRecording, TheDrivingStreamGoesIntoTheNetworkCopy) {
    ASSERT_EQ(record_manager_network(), 1);
    start_driving();
    // About two seconds of pictures (a loaded machine may take longer).
    auto video_records = [&] {
        uint32_t n = 0;
        for (uint32_t i = 0; i < copy->push_id; ++i) n += copy->queue_table[i].data_size > KC_FSH_SIZE;
        return n;
    };
    for (int i = 0; i < 100 && video_records() < 2 * 46 + 30; ++i) sleep_s(0.1);
    const uint32_t pushed = copy->push_id;
    EXPECT_GT(pushed, 100u);
    bool key_seen[2] = {};
    int pictures[2] = {};
    for (uint32_t i = 0; i < pushed; ++i) {
        const kc_queue_unit &u = copy->queue_table[i];
        kc_fsh_t h;
        memcpy(&h, copy->buffer + u.data_offset, sizeof h);
        ASSERT_EQ(h.startcode, KC_FSH_STARTCODE);
        ASSERT_EQ(u.data_size, KC_FSH_SIZE + h.v_length);
        if (h.v_length == 0) continue;  // an audio record goes as an empty picture
        ASSERT_LT(h.v_ch_id_l, 2u);
        if (!key_seen[h.v_ch_id_l]) {
            EXPECT_EQ(h.vop_type, 1u) << "each channel starts at a key picture";
        }
        key_seen[h.v_ch_id_l] = true;
        ++pictures[h.v_ch_id_l];
        // A capture time the feeder gave: its first record lies 8 s and a
        // bit before the set-up, and the copy may begin with it.
        EXPECT_GE(static_cast<int64_t>(h.time), fed_from_s);
        EXPECT_LE(static_cast<int64_t>(h.time), wall_ms() / 1000 + 1);
    }
    // Two seconds, from the first key picture on.
    EXPECT_GT(pictures[0], 45);
    EXPECT_GT(pictures[1], 45);

    record_manager_event_start();
    ASSERT_TRUE(wait_report(MSG_UI_REC_MOT, 5));
    sleep_s(1.5);
    record_manager_event_stop(1);
    ASSERT_TRUE(wait_report(MSG_UI_REC_MOT_END, 5));
    sleep_s(1);
    EXPECT_GT(copy->push_id, pushed) << "forwarding goes on after the event";
    close_all();
    EXPECT_TRUE(settled(root, "NORMAL").empty());
    EXPECT_EQ(settled(root, "PARK").size(), 1u);
}
