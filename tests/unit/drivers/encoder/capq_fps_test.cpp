// Capture queue, decimation tables and the motion decision.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "enc_capq.h"
#include "enc_fps.h"
#include "enc_motion.h"

namespace {

queue_unit unit(int ch, uint32_t idx) {
    queue_unit u;
    memset(&u, 0, sizeof u);
    u.ch = ch;
    u.idx = idx;
    return u;
}

TEST(CapQueue, NewestStaysQueuedAndFullQueueRefusesTheNewPicture) {
    cap_queue q;
    cap_queue_init(&q);
    queue_unit out;
    queue_unit a = unit(0, 1);
    EXPECT_EQ(cap_queue_push(&q, &a), 1);
    EXPECT_EQ(cap_queue_peek(&q, &out), -1);  // only one queued
    for (uint32_t i = 2; i <= CAP_QUEUE_SLOTS; ++i) {
        queue_unit u = unit(0, i);
        EXPECT_GE(cap_queue_push(&q, &u), 0);
    }
    queue_unit extra = unit(1, 99);
    EXPECT_EQ(cap_queue_push(&q, &extra), -1);
    EXPECT_EQ(q.dropped, 1u);
    EXPECT_EQ(cap_queue_peek(&q, &out), 0);
    EXPECT_EQ(out.idx, 1u);  // the oldest, not overwritten
    EXPECT_EQ(cap_queue_free(&q, 0), 1);
    EXPECT_EQ(cap_queue_valid(&q), CAP_QUEUE_SLOTS - 1);
    cap_queue_reset(&q);
    EXPECT_EQ(cap_queue_valid(&q), 0);
}

TEST(CapQueue, ValidStaysRightWithPushAndFreeOnTwoThreads) {
    cap_queue q;
    cap_queue_init(&q);
    std::atomic<bool> done{false};
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (int i = 0; i < 20000; ++i) {
            queue_unit u = unit(0, uint32_t(i));
            if (cap_queue_push(&q, &u) >= 0) pushed++;
        }
        done = true;
    });
    int freed = 0;
    queue_unit out;
    while (!done || cap_queue_valid(&q) > 1) {
        int slot = cap_queue_peek(&q, &out);
        if (slot >= 0) {
            cap_queue_free(&q, slot);
            ++freed;
        }
    }
    producer.join();
    EXPECT_EQ(cap_queue_valid(&q), pushed.load() - freed);
    EXPECT_EQ(int(q.dropped) + pushed.load(), 20000);
}

TEST(EncFps, EveryRowEncodesAsManyPicturesAsItsRate) {
    for (int pal = 0; pal <= 1; ++pal) {
        int cycle = pal ? ENC_PAL_CYCLE : ENC_NTSC_CYCLE;
        for (int fps = 0; fps <= enc_fps_max(pal); ++fps) {
            int n = 0;
            for (int p = 0; p < cycle; ++p) n += enc_fps_bit(pal, fps, p);
            EXPECT_EQ(n, fps) << (pal ? "PAL " : "NTSC ") << fps;
        }
    }
    // 15 under NTSC: the even positions; 12 under PAL: 0, 2, ..., 22
    for (int p = 0; p < 30; ++p) EXPECT_EQ(enc_fps_bit(0, 15, p), p % 2 == 0);
    for (int p = 0; p < 25; ++p) EXPECT_EQ(enc_fps_bit(1, 12, p), p % 2 == 0 && p <= 22);
    // a rate above the table counts as the highest row
    for (int p = 0; p < 30; ++p) EXPECT_EQ(enc_fps_bit(0, 60, p), 1);
}

// The second build's NTSC cycle runs over as many positions as the rate.
TEST(EncFps, TheShortNtscCycleUsesTheFirstPositionsOfItsRow) {
    auto encoded = [](int pal, int fps, int short_ntsc, int pictures) {
        int pos = 0, n = 0;
        for (int i = 0; i < pictures; ++i) {
            n += enc_fps_bit(pal, fps, pos);
            if (++pos >= enc_fps_cycle(pal, fps, short_ntsc)) pos = 0;
        }
        return n;
    };
    EXPECT_EQ(encoded(0, 15, 0, 30), 15);
    EXPECT_EQ(encoded(0, 15, 1, 15), 8);   // positions 0, 2, ..., 14
    EXPECT_EQ(encoded(0, 15, 1, 30), 16);
    EXPECT_EQ(encoded(0, 30, 1, 30), 30);
    EXPECT_EQ(encoded(0, 1, 1, 30), 30);   // as the table gives it: position 0 of row 1 each time
    EXPECT_EQ(encoded(1, 12, 1, 25), 12);  // PAL keeps its 25 positions
    // rate 0: the position stays at 0, where the row encodes nothing
    EXPECT_EQ(enc_fps_cycle(0, 0, 1), 1);
    EXPECT_EQ(encoded(0, 0, 1, 300), 0);
    EXPECT_EQ(enc_fps_cycle(0, 60, 1), 30);
}

TEST(EncMotion, SetUpOutsideTheGridIsRefused) {
    static mv_state s;
    memset(&s, 0, sizeof s);
    mv_param_t p{1, 4, 3, 2, 1280, 720, 0};
    EXPECT_EQ(motion_init(&s, &p), 0);
    EXPECT_EQ(s.w[0], 80);
    EXPECT_EQ(s.h[0], 45);
    mv_param_t bad_ch{1, 4, 3, 2, 1280, 720, 2};
    EXPECT_LT(motion_init(&s, &bad_ch), 0);
    mv_param_t too_big{1, 4, 3, 2, 2048, 720, 1};
    EXPECT_LT(motion_init(&s, &too_big), 0);
    EXPECT_EQ(s.w[1], 0);
}

TEST(EncMotion, OneInSevenPicturesIsAnalysed) {
    static mv_state s;
    memset(&s, 0, sizeof s);
    mv_param_t p{1, 4, 8, 10, 1280, 720, 0};
    ASSERT_EQ(motion_init(&s, &p), 0);
    // every entry moving by (8, 8): squared length 128 above threshold 4
    std::vector<unsigned char> report(80 * 45 * 4);
    for (size_t i = 0; i < report.size(); i += 4) {
        uint16_t h = uint16_t(8 << 1), v = 8;
        memcpy(&report[i], &h, 2);
        memcpy(&report[i + 2], &v, 2);
    }
    EXPECT_EQ(calc_mv_scalar(&s, 0, nullptr, 0), -1);
    int results[7];
    for (int &r : results) r = calc_mv_scalar(&s, unsigned(report.size()), report.data(), 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i], 0);  // six calls without a look
    EXPECT_EQ(results[6], 255);
}

// A report of still entries with some moving ones; `moving` are entry
// indexes in the order the analysis consumes them.
std::vector<unsigned char> mv_report(size_t entries, std::initializer_list<size_t> moving) {
    std::vector<unsigned char> report(entries * 4, 0);
    for (size_t i = 0; i < entries; ++i) report[i * 4] = 1;  // bit 0: still
    for (size_t i : moving) {
        uint16_t h = uint16_t(8 << 1), v = 8;
        memcpy(&report[i * 4], &h, 2);
        memcpy(&report[i * 4 + 2], &v, 2);
    }
    return report;
}

int analysed(mv_state &s, const std::vector<unsigned char> &report) {
    int r = 0;
    for (int i = 0; i < 7; ++i) r = calc_mv_scalar(&s, unsigned(report.size()), report.data(), 0);
    return r;
}

TEST(EncMotion, A720pPictureConsumesRows5To39AndColumns5To74) {
    static mv_state s;
    memset(&s, 0, sizeof s);
    mv_param_t p{1, 4, 8, 0, 1280, 720, 0};
    ASSERT_EQ(motion_init(&s, &p), 0);
    const size_t examined = 35 * 70;
    // The last examined entry moves: it lands on row 39, column 74.
    EXPECT_EQ(analysed(s, mv_report(examined + 10, {examined - 1})), 255);
    EXPECT_EQ(s.cell[0][39][74].result, 1);
    EXPECT_EQ(s.cell[0][39][75].result, 0);
    // An entry behind the examined ones is never read.
    EXPECT_EQ(analysed(s, mv_report(examined + 10, {examined})), 0);
    // The first entry is row 5, column 5.
    EXPECT_EQ(analysed(s, mv_report(examined, {0})), 255);
    EXPECT_EQ(s.cell[0][5][5].result, 1);
}

TEST(EncMotion, ALoneMovingBlockIsNoiseBelowCount8) {
    static mv_state s;
    for (unsigned noise = 0; noise <= 8; ++noise) {
        memset(&s, 0, sizeof s);
        mv_param_t p{1, 4, noise, 0, 1280, 720, 0};
        ASSERT_EQ(motion_init(&s, &p), 0);
        // Entry 70 * 10 + 20: row 15, column 25, eight still neighbours.
        EXPECT_EQ(analysed(s, mv_report(35 * 70, {70 * 10 + 20})), noise < 8 ? 0 : 255) << noise;
    }
    // Two side by side: each has seven still neighbours.
    memset(&s, 0, sizeof s);
    mv_param_t p{1, 4, 7, 1, 1280, 720, 0};
    ASSERT_EQ(motion_init(&s, &p), 0);
    EXPECT_EQ(analysed(s, mv_report(35 * 70, {720, 721})), 255) << "7 is not above 7";
    mv_param_t q{1, 4, 6, 1, 1280, 720, 0};
    ASSERT_EQ(motion_init(&s, &q), 0);
    EXPECT_EQ(analysed(s, mv_report(35 * 70, {720, 721})), 0) << "both noise at 6";
}

}  // namespace
