// The bench program's polling data queue over a ring in shared memory that
// the encoder module's own push rule fills, record by record.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data_queue.h"
#include "enc_ring.h"

namespace {

constexpr size_t kMap = 0x2D00000;

class PollingQueue : public ::testing::Test {
protected:
    void SetUp() override {
        fd_ = memfd_create("enc_stream", 0);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(ftruncate(fd_, kMap), 0);
        map_ = mmap(nullptr, kMap, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        ASSERT_NE(map_, MAP_FAILED);
        enc_ring_create(&ring_, map_);
        ASSERT_EQ(data_queue_init(fd_), 1);
    }
    void TearDown() override {
        data_queue_destroy();
        munmap(map_, kMap);
        close(fd_);
    }

    // A record as the encoder module pushes it: header, payload (its first
    // byte the record's number), video padded by 1 to 8 bytes.
    void push(int channel, int key, uint32_t v_length, uint32_t a_length = 0, uint32_t start = KC_FSH_STARTCODE) {
        kc_fsh_t h{};
        h.startcode = start;
        h.v_ch_id_l = uint32_t(channel);
        h.v_length = v_length;
        h.a_length = a_length;
        h.fshlength = KC_FSH_SIZE + v_length + a_length;
        h.vop_type = uint32_t(key);
        uint8_t *at = enc_ring_fsh_address(&ring_);
        memcpy(at, &h, sizeof h);
        const uint32_t n = a_length ? a_length : v_length + 8 - v_length % 8;
        memset(at + KC_FSH_SIZE, 0, n);
        at[KC_FSH_SIZE] = uint8_t(++pushed_);
        ASSERT_NE(enc_ring_push(&ring_, n, KC_FSH_SIZE), nullptr);
    }
    void video(int channel, int key) { push(channel, key, 100); }
    void audio() { push(0, 0, 0, 4096); }

    // What a pop hands out: "v<channel><K|P>#n", "a#n" or "" for nothing.
    std::string pop(int id) {
        kc_fsh_t *r = nullptr;
        uint32_t size = data_queue_pop(id, &r, 0);
        if (!size) return "";
        kc_fsh_t h;
        memcpy(&h, r, sizeof h);
        const int n = reinterpret_cast<const uint8_t *>(r)[KC_FSH_SIZE];
        if (h.a_length) {
            EXPECT_EQ(size, KC_FSH_SIZE + h.a_length);
            return "a#" + std::to_string(n);
        }
        EXPECT_EQ(size, KC_FSH_SIZE + 104u);
        return "v" + std::to_string(h.v_ch_id_l) + (h.vop_type == 1 ? "K" : "P") + "#" + std::to_string(n);
    }
    std::vector<std::string> pop_all(int id, size_t n) {
        std::vector<std::string> out;
        for (size_t i = 0; i < n; ++i) out.push_back(pop(id));
        return out;
    }

    int fd_ = -1;
    void *map_ = nullptr;
    enc_ring ring_{};
    int pushed_ = 0;
};

TEST_F(PollingQueue, ReadersStartAtTheNextRecordAndEachChannelAtAKeyPicture) {
    video(0, 1);  // before the reader: not its
    const int front = data_queue_create_pop(0x1), both = data_queue_create_pop(0x3);
    ASSERT_EQ(front, 0);
    ASSERT_EQ(both, 1);
    video(0, 0);                                  // #2 before any key picture
    audio();                                      // #3 audio: every reader
    video(1, 1);                                  // #4 rear
    video(0, 1);                                  // #5
    push(0, 0, 100, 0, 0x12345678);               // #6 not a record's start code
    video(1, 0);                                  // #7
    video(0, 0);                                  // #8
    EXPECT_EQ(pop_all(front, 3), (std::vector<std::string>{"a#3", "v0K#5", "v0P#8"}));
    EXPECT_EQ(pop_all(both, 5), (std::vector<std::string>{"a#3", "v1K#4", "v0K#5", "v1P#7", "v0P#8"}));
    // caught up: about 100 waits of 20 ms, then nothing
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pop(front), "");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(s, 1.5);
    EXPECT_LT(s, 10.0);
}

TEST_F(PollingQueue, ALaggingReaderWaitsForKeyPicturesAndAFarBehindOneStartsAgain) {
    const int id = data_queue_create_pop(0x1);
    video(0, 1);  // #1
    EXPECT_EQ(pop(id), "v0K#1");
    // 14 more: the reader's next record has 13 newer ones of 15 intact
    // (more than 80 %): its P pictures wait for the next key picture
    for (int i = 2; i <= 15; ++i) video(0, i == 6);
    std::vector<std::string> want = {"v0K#6"};
    for (int i = 7; i <= 15; ++i) want.push_back("v0P#" + std::to_string(i));
    EXPECT_EQ(pop_all(id, want.size()), want);

    // 185 more: 184 newer of 200 intact (more than 90 %): the reader starts
    // again behind the writer, from the next key picture
    for (int i = 16; i <= 200; ++i) video(0, 1);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        video(0, 0);  // #201
        video(0, 1);  // #202
    });
    const std::string got = pop(id);
    writer.join();
    EXPECT_EQ(got, "v0K#202");
}

TEST_F(PollingQueue, TenReadersAtMost) {
    for (int i = 0; i < kPopQueues; ++i) EXPECT_EQ(data_queue_create_pop(0x1), i);
    EXPECT_EQ(data_queue_create_pop(0x1), -1);
    EXPECT_EQ(data_queue_init(fd_), 1) << "a second start keeps the queue";
    EXPECT_EQ(data_queue_create_pop(0x1), -1);
}

}  // namespace
