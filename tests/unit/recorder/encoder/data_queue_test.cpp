// The data queue against a stream ring in shared memory: the test is the
// encoder (it builds records as the encoder module does and pushes them with
// the module's own ring code into a memfd that the data queue maps through
// the encoder device's mapping call).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "encoder/encoder.audio.h"
#include "encoder/encoder.data_queue.h"
#include "encoder/encoder.ring.h"
#include "record/record.manager.h"
#include "shared/rtsp_queue.h"
#include "shared/system_msg.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "stream_encoder.h"

namespace {

// What the encoder wait does in these tests: a short sleep, counting how
// many callers are inside at once.
std::atomic<int> g_in_wait{0}, g_max_in_wait{0}, g_wait_ms{1};
int test_wait() {
    int n = ++g_in_wait;
    int m = g_max_in_wait.load();
    while (n > m && !g_max_in_wait.compare_exchange_weak(m, n)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(g_wait_ms.load()));
    --g_in_wait;
    return 0;
}

std::atomic<int> g_audio_refusals{0};
std::vector<uint8_t> g_audio_written;
int test_audio_write(const void *rec) {
    if (g_audio_refusals > 0) {
        --g_audio_refusals;
        return -1;
    }
    auto *p = static_cast<const uint8_t *>(rec);
    g_audio_written.assign(p, p + kDataQueueAudioPushSize);
    return 0;
}

using Encoder = fixture::StreamEncoder;
using fixture::record_number;

struct Popped {
    kc_fsh_t h;
    uint32_t size;
    long check;
};

class DataQueue : public testing::Test {
protected:
    void SetUp() override {
        fd_ = memfd_create("enc_stream", 0);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(ftruncate(fd_, kDataQueueMapSize), 0);
        void *p = mmap(nullptr, kDataQueueMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        ASSERT_NE(p, MAP_FAILED);
        ring_ = static_cast<kc_queue *>(p);
        enc_ = std::make_unique<Encoder>(ring_);

        MAX_CAMERA_CHANNEL = 2;
        config_init();
        record_manager_set_status(0);
        audio_set_format(0, 0, 0);
        g_wait_ms = 1;
        data_queue_set_encoder_ops({test_wait, test_audio_write});
        quiet([&] { ASSERT_EQ(data_queue_init(0, fd_, 5), 1); });
        set_elapse_ms(0);
    }
    void TearDown() override {
        quiet([] { data_queue_destroy(); });
        munmap(ring_, kDataQueueMapSize);
        close(fd_);
    }

    template <class F>
    std::string quiet(F f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
    // The mode-change clock at `ms` since a change to driving.
    void set_elapse_ms(int ms) {
        quiet([&] {
            data_queue_elapse_tick(SYSTEM_MODE_PARKING);
            data_queue_elapse_tick(SYSTEM_MODE_NORMAL);
            for (int t = 0; t < ms / 800; ++t) data_queue_elapse_tick(SYSTEM_MODE_NORMAL);
        });
    }
    bool pop(int id, Popped *out, std::string *log = nullptr) {
        kc_fsh_t *rec = nullptr;
        uint32_t size = 0;
        std::string text = quiet([&] { size = data_queue_pop(id, &rec); });
        if (log) *log += text;
        if (!size) return false;
        out->h = *rec;
        out->size = size;
        out->check = record_number(rec, size);
        return true;
    }
    std::vector<Popped> drain(int id, std::string *log = nullptr) {
        std::vector<Popped> all;
        Popped p;
        while (pop(id, &p, log)) all.push_back(p);
        return all;
    }
    static int pre_buff_of(const std::string &log, int id) {
        std::smatch m;
        std::regex re("RE-INIT POP QUEUE\\[" + std::to_string(id) + "\\] :push:\\d+/loop:\\d+, pop:(\\d+), pre_buff:(\\d+)");
        if (!std::regex_search(log, m, re)) return -1;
        return std::stoi(m[2]);
    }
    static int pop_id_of(const std::string &log) {
        std::smatch m;
        if (!std::regex_search(log, m, std::regex("RE-INIT POP QUEUE\\[\\d+\\] :push:\\d+/loop:\\d+, pop:(\\d+)")))
            return -1;
        return std::stoi(m[1]);
    }

    int fd_ = -1;
    kc_queue *ring_ = nullptr;
    std::unique_ptr<Encoder> enc_;
};

// Every record a reader hands out is whole, in push order, and each channel
// starts at a key picture; a second reader has its own position.
TEST_F(DataQueue, ReadersHandOutWholeRecordsInPushOrderFromTheirOwnPositions) {
    for (int s = 0; s < 3; ++s) enc_->second(false);
    int a = -1, b = -1, c = -1;
    quiet([&] {
        a = data_queue_create_pop(0x3);
        b = data_queue_create_pop(0x3);  // id 1: the event reader, no pre-event part yet
        c = data_queue_create_pop(0x1);
    });
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    ASSERT_EQ(c, 2);

    std::string log;
    Popped first;
    ASSERT_TRUE(pop(a, &first, &log));
    EXPECT_EQ(pre_buff_of(log, 0), 60) << "one second of records: 2 cameras at 30";
    auto ra = drain(a);
    ra.insert(ra.begin(), first);
    // The event reader has no pre-event part yet (the mode just changed): it
    // starts with the next record pushed.
    EXPECT_TRUE(drain(b).empty());
    drain(c);

    // New records: all three readers see them, each from its own place.
    for (int s = 0; s < 2; ++s) enc_->second(false);
    size_t before = ra.size();
    auto more = drain(a);
    ra.insert(ra.end(), more.begin(), more.end());
    auto rb = drain(b), rc = drain(c);
    EXPECT_EQ(ra.size() - before, 120u);
    EXPECT_EQ(rb.size(), 120u);
    bool key_seen[2] = {};
    for (size_t i = 0; i < ra.size(); ++i) {
        const Popped &p = ra[i];
        EXPECT_NE(p.check, -1);
        EXPECT_EQ(p.h.fshlength, KC_FSH_SIZE + p.h.v_length);
        int ch = p.h.v_ch_id_l;
        if (!key_seen[ch]) {
            EXPECT_EQ(p.h.vop_type, 1u) << "first picture of channel " << ch;
        }
        key_seen[ch] = true;
        // Each channel's ch_seq counts up by one from record to record.
        for (size_t j = i + 1; j < ra.size(); ++j) {
            if (static_cast<int>(ra[j].h.v_ch_id_l) != ch) continue;
            EXPECT_EQ(static_cast<uint8_t>(p.h.ch_seq + 1), ra[j].h.ch_seq);
            break;
        }
    }
    EXPECT_TRUE(key_seen[0] && key_seen[1]);
    for (size_t i = 0; i < rb.size(); ++i) {
        const Popped &x = rb[rb.size() - 1 - i], &y = ra[ra.size() - 1 - i];
        EXPECT_EQ(x.h.ch_seq, y.h.ch_seq);
        EXPECT_EQ(x.check, y.check);
    }
    for (const auto &p : rc) EXPECT_EQ(p.h.v_ch_id_l, 0u) << "channel mask 0x1";
    EXPECT_EQ(rc.size(), 60u);
}

TEST_F(DataQueue, EventReaderStaysBehindByThePreEventSeconds) {
    // 2 cameras at 30 and 15 with audio: r = 30 + 15 + (22050 * 2 / 2048) / 2 = 55.
    audio_set_format(16, 22050, 2048);
    config_get()->Camera[1].Record.nFPS = 15;
    for (int s = 0; s < 12; ++s) enc_->second(true);
    struct {
        int elapse_ms, pre_buff;
    } cases[] = {{0, 0}, {1600, 0}, {2400, 55}, {6400, 275}, {7200, 345}, {60000, 345}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.elapse_ms);
        set_elapse_ms(c.elapse_ms);
        int id = -1;
        quiet([&] {
            data_queue_create_pop(0x3);  // 0
            id = data_queue_create_pop(0x3);
        });
        ASSERT_EQ(id, 1);
        std::string log;
        Popped p;
        pop(id, &p, &log);
        EXPECT_EQ(pre_buff_of(log, 1), c.pre_buff) << log;
        quiet([] {
            data_queue_close_pop(1);
            data_queue_close_pop(0);
        });
    }
}

TEST_F(DataQueue, PositionIsCutToTheValidRecordsAndWrapsBelowZero) {
    for (int i = 0; i < 20; ++i) enc_->video(0, i < 2);
    std::string log;
    int id = -1;
    quiet([&] { id = data_queue_create_pop(0x1); });
    Popped p;
    ASSERT_TRUE(pop(id, &p, &log));
    EXPECT_NE(log.find("Adjust pre_buff to gap_push_vaild :: 60 => 20"), std::string::npos) << log;
    EXPECT_EQ(p.h.vop_type, 1u);

    // push_id 5 on the second lap, one camera at 10: pre_buff 10, pop id 9995.
    MAX_CAMERA_CHANNEL = 1;
    config_get()->Camera[0].Record.nFPS = 10;
    while (ring_load(ring_->push_id) != 5 || ring_load(ring_->queue_loop_cnt) != 1) enc_->video(0, false, 8000);
    log.clear();
    quiet([&] { data_queue_pop_reset(id); });
    pop(id, &p, &log);
    EXPECT_EQ(pre_buff_of(log, 0), 10) << log;
    EXPECT_EQ(pop_id_of(log), 9995);
}

// A reader told where a file ended goes back to 1 s before that point, not
// 1 s before the newest record: the next file takes up where it ended.
TEST_F(DataQueue, ARepositionAfterAFilesEndStartsAtTheKeyPictureBeforeThatEnd) {
    for (uint32_t t = 1000; t < 1010; ++t) enc_->second(true, 30, t);
    int normal = -1, event = -1;
    quiet([&] {
        normal = data_queue_create_pop(0x3);
        event = data_queue_create_pop(0x3);
    });
    ASSERT_EQ(normal, 0);
    // Capture second of the reader's first front picture, a key picture.
    auto first_front_time = [&](int id) {
        for (auto &r : drain(id)) {
            if (r.h.a_length || r.h.v_ch_id_l != 0) continue;
            EXPECT_EQ(r.h.vop_type, 1u);
            return int64_t(r.h.time);
        }
        return int64_t(-1);
    };
    // The file ended with the last picture of second 1004.
    quiet([&] { data_queue_pop_reset_after(normal, 1004 * 1000 + 967); });
    EXPECT_EQ(first_front_time(normal), 1004);
    // Without an end: the usual second behind the newest record (60 of
    // the 70 records of a second: no key picture among them), so the next
    // key picture.
    quiet([&] { data_queue_pop_reset_after(normal, 0); });
    enc_->video(0, true, 200, 30, 1010);
    EXPECT_EQ(first_front_time(normal), 1010);
    // The event reader keeps its own pre-event rule, 6 x 60 + 15 = 375
    // records back from the newest (into second 1004 at 70 records a
    // second), not the end it is given: the key picture of second 1005.
    set_elapse_ms(60000);
    quiet([&] { data_queue_pop_reset_after(event, 1001 * 1000); });
    EXPECT_EQ(first_front_time(event), 1005);
}

TEST_F(DataQueue, AfterARepositionEachChannelStartsAtAKeyPictureAndAudioIsMarked) {
    enc_->video(0, true);
    enc_->video(1, false);
    int id = -1;
    quiet([&] { id = data_queue_create_pop(0x3); });
    Popped p;
    EXPECT_FALSE(pop(id, &p)) << "positioned behind everything pushed so far";
    // Channel 1's P pictures are dropped until its key picture; audio is
    // handed out meanwhile, marked net_skip while channel 0 waits.
    enc_->audio();
    enc_->video(1, false);
    enc_->video(0, false);
    enc_->video(1, true);
    enc_->audio();
    enc_->video(0, true);
    enc_->audio();
    enc_->video(0, false);
    auto got = drain(id);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_TRUE(got[0].h.a_length && got[0].h.net_skip);
    EXPECT_TRUE(got[1].h.v_ch_id_l == 1 && got[1].h.vop_type == 1);
    EXPECT_TRUE(got[2].h.a_length && got[2].h.net_skip);
    EXPECT_TRUE(got[3].h.v_ch_id_l == 0 && got[3].h.vop_type == 1);
    EXPECT_TRUE(got[4].h.a_length && !got[4].h.net_skip);
    EXPECT_TRUE(got[5].h.v_ch_id_l == 0 && got[5].h.vop_type == 0);
    for (const auto &r : got) EXPECT_NE(r.check, -1);
}

TEST_F(DataQueue, RecordsAtAnotherRateAreSkippedWithTheAudioBehindThem) {
    record_manager_set_status(SYSTEM_MODE_NORMAL);
    int id = -1;
    quiet([&] { id = data_queue_create_pop(0x1); });
    Popped p;
    pop(id, &p);
    enc_->video(0, true, 200, 30);
    enc_->audio();
    enc_->video(0, true, 200, 15);  // encoded before a rate change took hold
    enc_->audio();
    enc_->video(0, false, 200, 30);
    enc_->audio();
    auto got = drain(id);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].h.fps, 30u);
    EXPECT_NE(got[1].h.a_length, 0u);
    EXPECT_EQ(got[2].h.fps, 30u);
    EXPECT_NE(got[3].h.a_length, 0u);
    record_manager_set_status(0);
}

// The encoder runs a whole lap of the data area past a reader: the reader
// never gets the overwritten records, it starts again behind the newest.
TEST_F(DataQueue, OvertakenReaderRepositionsInsteadOfHandingOutOverwrittenData) {
    for (int i = 0; i < 60; ++i) enc_->video(i % 2, i < 2, 20000);
    // Reader 0 has the overtaking check of the first five readers; reader 5
    // has none and relies on the test of what the encoder wrote over.
    std::vector<int> ids;
    quiet([&] {
        for (int i = 0; i < 6; ++i) ids.push_back(data_queue_create_pop(0x3));
    });
    for (int id : {0, 5}) {
        Popped p;
        ASSERT_TRUE(pop(id, &p));
    }
    // 44 MB of data area: 2,400 records of 20 kB overwrite everything.
    for (int i = 0; i < 2400; ++i) enc_->video(i % 2, i % 60 < 2, 20000);
    for (int id : {0, 5}) {
        SCOPED_TRACE(id);
        std::string log;
        auto got = drain(id, &log);
        EXPECT_NE(log.find("RE-INIT POP QUEUE[" + std::to_string(id) + "]"), std::string::npos);
        ASSERT_FALSE(got.empty());
        EXPECT_LE(got.size(), 62u) << "starts about one second behind the newest";
        EXPECT_EQ(got[0].h.vop_type, 1u);
        for (const auto &r : got) EXPECT_NE(r.check, -1);
    }
}

// A record is kept only through a copy: one the encoder reached after it
// was handed out (a writer that stalled) is refused, and the reader starts
// again behind the newest; one copied in time is whole.
TEST_F(DataQueue, ARecordIsKeptOnlyWhenItsCopyWasNotWrittenOver) {
    for (int i = 0; i < 60; ++i) enc_->video(i % 2, i < 2, 20000);
    int id = -1;
    quiet([&] { id = data_queue_create_pop(0x3); });
    std::vector<uint8_t> copy(600000);
    Popped p;
    ASSERT_TRUE(pop(id, &p));
    ASSERT_EQ(data_queue_copy_taken(id, copy.data(), uint32_t(copy.size())), p.size);
    EXPECT_EQ(record_number(reinterpret_cast<kc_fsh_t *>(copy.data()), p.size), p.check);
    EXPECT_EQ(data_queue_copy_taken(id, copy.data(), p.size - 1), 0u) << "no room for it";

    ASSERT_TRUE(pop(id, &p));
    // The encoder writes the data area's whole length before the copy.
    for (int i = 0; i < 2400; ++i) enc_->video(i % 2, i % 60 < 2, 20000);
    std::string log = quiet([&] { EXPECT_EQ(data_queue_copy_taken(id, copy.data(), uint32_t(copy.size())), 0u); });
    EXPECT_NE(log.find("written over while it was copied"), std::string::npos) << log;
    log.clear();
    ASSERT_TRUE(pop(id, &p, &log));
    EXPECT_NE(log.find("RE-INIT POP QUEUE[" + std::to_string(id) + "]"), std::string::npos) << log;
    EXPECT_EQ(p.h.vop_type, 1u);
    EXPECT_NE(p.check, -1);
}

// Two whole laps of the table bring the reader's next entry back to the
// same lap number: a reader that stood still that long has lost records
// even though the entry looks available and intact.
TEST_F(DataQueue, AReaderTwoTableLapsBehindRepositionsAtAKeyPicture) {
    MAX_CAMERA_CHANNEL = 1;
    int id = -1;
    quiet([&] { id = data_queue_create_pop(0x1); });
    for (int i = 0; i < 70; ++i) enc_->video(0, i % 30 == 0, 64);
    auto first = drain(id);
    ASSERT_FALSE(first.empty());
    for (int i = 0; i < 2 * KC_QUEUE_ENTRIES + 7; ++i) enc_->video(0, i % 30 == 0, 64);
    ASSERT_EQ(ring_load(ring_->queue_loop_cnt), 2u);
    std::string log;
    auto got = drain(id, &log);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].h.vop_type, 1u) << "goes on at a key picture";
    EXPECT_NE(log.find("RE-INIT POP QUEUE[0]"), std::string::npos);
    EXPECT_LE(got.size(), 31u) << "from about a second behind the newest";
}

TEST_F(DataQueue, RecordsWhoseHeaderDisagreesWithTheTableAreNotHandedOut) {
    int id = -1;
    quiet([&] { id = data_queue_create_pop(0x1); });
    Popped p;
    pop(id, &p);
    enc_->video(0, true);
    uint32_t bad = enc_->video(0, false);
    enc_->video(0, false);
    (void)bad;
    // The second record's header names a longer payload than its entry.
    uint32_t prev = ring_load(ring_->push_id) - 2;
    auto *h = reinterpret_cast<kc_fsh_t *>(ring_->buffer + ring_->queue_table[prev].data_offset);
    h->v_length = h->v_length + 64;
    h->fshlength = KC_FSH_SIZE + h->v_length;
    auto got = drain(id);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].h.vop_type, 1u);
    for (const auto &r : got) EXPECT_NE(r.h.v_length, h->v_length);
}

// After V_ENC_QUEUE_RESET the table still holds the old entries of earlier
// laps; only what was pushed since the reset is handed out.
TEST_F(DataQueue, AfterAQueueResetOnlyNewRecordsAreHandedOut) {
    MAX_CAMERA_CHANNEL = 1;
    while (ring_load(ring_->queue_loop_cnt) != 1 || ring_load(ring_->push_id) < 100)
        enc_->video(0, ring_load(ring_->push_id) % 30 == 0, 16);
    int old = -1;
    quiet([&] { old = data_queue_create_pop(0x1); });
    drain(old);
    enc_->reset();
    for (int i = 0; i < 5; ++i) enc_->video(0, i < 2, 16, 30, 2000);
    int fresh = -1;
    set_elapse_ms(10000);  // the new reader is the event reader: give it a pre-event part
    quiet([&] { fresh = data_queue_create_pop(0x1); });
    for (int id : {old, fresh}) {
        SCOPED_TRACE(id);
        std::string log;
        auto got = drain(id, &log);
        ASSERT_FALSE(got.empty()) << log.substr(0, 3000);
        EXPECT_LE(got.size(), 5u);
        for (const auto &r : got) EXPECT_EQ(r.h.time, 2000u) << "a record from before the reset";
    }
}

TEST_F(DataQueue, TenReadersAtMostAndClosedIdsAreReused) {
    std::vector<int> ids;
    quiet([&] {
        for (int i = 0; i < 11; ++i) ids.push_back(data_queue_create_pop(0x1));
    });
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ids[i], i);
    EXPECT_EQ(ids[10], -1);
    quiet([] {
        data_queue_close_pop(3);
        data_queue_close_pop(1);
    });
    int again = -1;
    quiet([&] { again = data_queue_create_pop(0x1); });
    EXPECT_EQ(again, 1);
    EXPECT_EQ(data_queue_pop_reset(3), 0) << "closed";
}

// A reader closed while its writer waits inside a read: the read ends, and
// the reader is freed only after it (AddressSanitizer watches the rest).
TEST_F(DataQueue, CloseWaitsForAReadInProgress) {
    g_wait_ms = 20;  // an empty ring makes a read wait 101 times
    int id = -1;
    quiet([&] { id = data_queue_create_pop(0x1); });
    std::atomic<bool> done{false};
    uint32_t got = 1;
    testing::internal::CaptureStdout();
    std::thread reader([&] {
        kc_fsh_t *rec;
        got = data_queue_pop(id, &rec);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    auto t0 = std::chrono::steady_clock::now();
    data_queue_close_pop(id);
    auto took = std::chrono::steady_clock::now() - t0;
    reader.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, 0u);
    EXPECT_LT(took, std::chrono::milliseconds(1000));
}

TEST_F(DataQueue, OneReaderAtATimeWaitsInTheEncoder) {
    g_wait_ms = 5;
    g_max_in_wait = 0;
    std::vector<int> ids;
    quiet([&] {
        for (int i = 0; i < 4; ++i) ids.push_back(data_queue_create_pop(0x1));
    });
    testing::internal::CaptureStdout();
    std::vector<std::thread> readers;
    for (int id : ids)
        readers.emplace_back([id] {
            kc_fsh_t *rec;
            data_queue_pop(id, &rec);
        });
    for (auto &t : readers) t.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_max_in_wait.load(), 1);
}

TEST_F(DataQueue, NextKeyTimeLooksAheadWithoutMovingTheReader) {
    int id = -1;
    quiet([&] { id = data_queue_create_pop(0x1); });
    EXPECT_EQ(data_queue_next_key_time(id), 0u);
    enc_->video(0, false, 100, 30, 10);
    enc_->video(1, true, 100, 30, 11);  // not admitted
    enc_->video(0, true, 100, 30, 12);
    enc_->video(0, true, 100, 30, 13);
    EXPECT_EQ(data_queue_next_key_time(id), 12u);
    Popped p;
    ASSERT_TRUE(pop(id, &p));
    EXPECT_EQ(p.h.time, 12u);
}

TEST_F(DataQueue, AudioBlocksGoToTheEncoderInPairs) {
    std::vector<uint8_t> a(2048, 0xA1), b(2048, 0xB2);
    g_audio_written.clear();
    EXPECT_EQ(data_queue_push_audio(a.data(), a.size()), 1);
    EXPECT_TRUE(g_audio_written.empty()) << "an odd block waits for its partner";
    EXPECT_EQ(data_queue_push_audio(b.data(), b.size()), 1);
    ASSERT_EQ(g_audio_written.size(), kDataQueueAudioPushSize);
    EXPECT_EQ(g_audio_written[0], 0xA1);
    EXPECT_EQ(g_audio_written[2048], 0xB2);

    g_audio_refusals = 100;  // the encoder still holds the previous pair
    std::string out = quiet([&] {
        EXPECT_EQ(data_queue_push_audio(a.data(), a.size()), 1);
        EXPECT_EQ(data_queue_push_audio(b.data(), b.size()), -1);
    });
    g_audio_refusals = 0;
    std::vector<uint8_t> big(2049);
    out = quiet([&] { EXPECT_EQ(data_queue_push_audio(big.data(), big.size()), -1); });
    EXPECT_NE(out.find("refused"), std::string::npos);
}

TEST(DataQueueClock, ModeChangeClockRestartsOnAChangeAndStopsAt50Seconds) {
    testing::internal::CaptureStdout();
    data_queue_elapse_tick(SYSTEM_MODE_PARKING);
    data_queue_elapse_tick(0);  // no mode set counts as driving
    for (int i = 0; i < 3; ++i) data_queue_elapse_tick(SYSTEM_MODE_NORMAL);
    EXPECT_EQ(__after_changemode_get_elapse_time(), 2);
    for (int i = 0; i < 100; ++i) data_queue_elapse_tick(SYSTEM_MODE_NORMAL);
    EXPECT_EQ(__after_changemode_get_elapse_time(), 50);
    data_queue_elapse_tick(SYSTEM_MODE_PARKING);
    EXPECT_EQ(__after_changemode_get_elapse_time(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("NOW, SYSTEM_MODE_PARKING"), std::string::npos);
}

TEST(DataQueueStreamCopy, AppendsFreshHeadersAndWrapsToItsBase) {
    auto copy = std::make_unique<rtsp_queue>();
    ASSERT_EQ(data_queue_rtsp_attach(copy.get()), 1);
    EXPECT_EQ(copy->buffer_wr_idx, RTSP_QUEUE_BASE);
    EXPECT_EQ(copy->queue_loop_cnt, 1u);
    EXPECT_EQ(copy->threshold, RTSP_QUEUE_THRESHOLD);

    std::vector<uint8_t> pic(100001, 0x5A);
    EXPECT_EQ(data_queue_rtsp_push(nullptr, 10, 0, 1, 1, 1, 30, 5, 6), 0);
    ASSERT_EQ(data_queue_rtsp_push(pic.data(), 100001, 0, 1, 1, 1, 30, 1700000000, 250), 1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(data_queue_rtsp_push(pic.data(), 1000, 0, 1, 0, 1, 30, 1700000000, 0), 1);
    // Records of the copy are not padded: headers may sit at any offset.
    auto header = [&](int id) {
        kc_fsh_t h;
        memcpy(&h, copy->buffer + copy->queue_table[id].data_offset, sizeof h);
        return h;
    };
    kc_fsh_t h0v = header(0), *h0 = &h0v;
    EXPECT_EQ(copy->queue_table[0].data_offset, RTSP_QUEUE_BASE);
    EXPECT_EQ(copy->queue_table[0].data_size, KC_FSH_SIZE + 100001u) << "no padding";
    EXPECT_EQ(copy->queue_table[1].data_offset, RTSP_QUEUE_BASE + KC_FSH_SIZE + 100001u);
    EXPECT_EQ(h0->startcode, KC_FSH_STARTCODE);
    EXPECT_EQ(h0->version, KC_FSH_VERSION);
    EXPECT_EQ(h0->fshlength, KC_FSH_SIZE + 100001u);
    EXPECT_EQ(h0->v_length, 100001u);
    EXPECT_EQ(h0->vop_type, 1u);
    EXPECT_EQ(h0->fps, 30u);
    EXPECT_EQ(h0->time, 1700000000u);
    EXPECT_EQ(h0->msec, 250u);
    EXPECT_EQ(h0->fld_split, 1u);
    kc_fsh_t h3v = header(3), *h3 = &h3v;
    EXPECT_EQ(h3->fld_cnt, 3u);
    EXPECT_EQ(h3->ch_seq, 3u);
    EXPECT_EQ(h3->gps_utc_time, 0u);

    // 14 MB of area between base and threshold: 150 records of 100 kB wrap.
    for (int i = 0; i < 150; ++i) data_queue_rtsp_push(pic.data(), 100000, 1, 1, i == 0, 1, 30, 1, 0);
    EXPECT_LT(copy->buffer_wr_idx, RTSP_QUEUE_BASE + 20 * 100072u);
    EXPECT_GE(copy->buffer_wr_idx, RTSP_QUEUE_BASE);
    uint32_t newest = copy->push_id - 1;
    EXPECT_GE(copy->queue_table[newest].data_offset, RTSP_QUEUE_BASE);
    EXPECT_LT(copy->queue_table[newest].data_offset + copy->queue_table[newest].data_size, RTSP_QUEUE_BUFFER_SIZE);
    EXPECT_GT(copy->vaild_end, 0u) << "the records overwritten by the wrap are evicted";

    std::vector<uint8_t> huge(RTSP_QUEUE_BUFFER_SIZE - RTSP_QUEUE_THRESHOLD);
    testing::internal::CaptureStdout();
    EXPECT_EQ(data_queue_rtsp_push(huge.data(), static_cast<uint32_t>(huge.size()), 0, 1, 1, 1, 30, 1, 0), 0);
    testing::internal::GetCapturedStdout();
    data_queue_rtsp_attach(nullptr);
}

}  // namespace
