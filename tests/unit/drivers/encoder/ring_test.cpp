// The stream ring's push rule, straight on the plain functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "enc_ring.h"

namespace {

struct Ring {
    std::unique_ptr<kc_queue, decltype(&free)> mem{static_cast<kc_queue *>(calloc(1, sizeof(kc_queue))), &free};
    enc_ring r{};
    Ring() { enc_ring_create(&r, mem.get()); }
    kc_queue *q() { return mem.get(); }
};

TEST(EncRing, FirstRecordAtZeroThenBackToBack) {
    Ring ring;
    ASSERT_EQ(enc_ring_fsh_address(&ring.r), ring.q()->buffer);
    ASSERT_NE(enc_ring_push(&ring.r, 104, 72), nullptr);
    const kc_queue_unit &u = ring.q()->queue_table[0];
    EXPECT_EQ(u.data_offset, 0u);
    EXPECT_EQ(u.data_size, 176u);
    EXPECT_EQ(u.loop_cnt, 0u);
    EXPECT_EQ(ring.q()->push_id, 1u);
    EXPECT_EQ(ring.q()->buffer_wr_idx, 176u);
    // audio: no padding, so the next record may start off a multiple of 8
    enc_ring_push(&ring.r, 2050, 72);
    EXPECT_EQ(ring.q()->queue_table[1].data_offset, 176u);
    EXPECT_EQ(ring.q()->buffer_wr_idx, 176u + 2122u);
    EXPECT_EQ(ring.q()->threshold, KC_QUEUE_THRESHOLD);
    EXPECT_EQ(ring.q()->pop_id, 0u);
}

TEST(EncRing, NothingToPushOrNoRingChangesNothing) {
    Ring ring;
    EXPECT_EQ(enc_ring_push(&ring.r, 0, 0), nullptr);
    EXPECT_EQ(ring.q()->push_id, 0u);
    enc_ring none{};
    enc_ring_create(&none, nullptr);
    EXPECT_EQ(enc_ring_push(&none, 100, 72), nullptr);
    EXPECT_EQ(enc_ring_fsh_address(&none), nullptr);
}

TEST(EncRing, RecordEndingExactlyAtThresholdWraps) {
    Ring ring;
    ring.q()->buffer_wr_idx = KC_QUEUE_THRESHOLD - 1000;
    enc_ring_push(&ring.r, 1000 - 72, 72);
    EXPECT_EQ(ring.q()->buffer_wr_idx, 0u);
    EXPECT_EQ(ring.r.buff_loop_cnt, 1u);
    EXPECT_EQ(ring.q()->vaild_end, 1u);  // one more at the wrap
    // one byte short of the threshold does not wrap
    Ring other;
    other.q()->buffer_wr_idx = KC_QUEUE_THRESHOLD - 1001;
    enc_ring_push(&other.r, 1000 - 72, 72);
    EXPECT_EQ(other.q()->buffer_wr_idx, KC_QUEUE_THRESHOLD - 1u);
}

TEST(EncRing, TableLapsRunZeroOneTwoOneTwo) {
    Ring ring;
    const unsigned expect[] = {1, 2, 1, 2};
    for (unsigned lap = 0; lap < 4; ++lap) {
        for (unsigned i = 0; i < KC_QUEUE_ENTRIES; ++i) {
            // laps of the table carry the loop count that was current
            enc_ring_push(&ring.r, 8, 72);
            ASSERT_EQ(ring.q()->queue_table[i].loop_cnt, lap == 0 ? 0u : expect[lap - 1]);
        }
        EXPECT_EQ(ring.q()->push_id, 0u);
        EXPECT_EQ(ring.q()->queue_loop_cnt, expect[lap]);
    }
}

TEST(EncRing, EvictionIsBoundedPerPushAndKeepsIndexWordsIntact) {
    Ring ring;
    // fill the data area with small records until it wraps, then push one
    // large record over many old ones
    unsigned pushes = 0;
    while (ring.r.buff_loop_cnt == 0) {
        enc_ring_push(&ring.r, 8192 - 72, 72);
        ++pushes;
    }
    const uint32_t v0 = ring.q()->vaild_end;
    enc_ring_push(&ring.r, 2000 * 1024, 72);  // covers about 250 old records
    uint32_t moved = (ring.q()->vaild_end + KC_QUEUE_ENTRIES - v0) % KC_QUEUE_ENTRIES;
    // 250 old records lie under it, but one push moves at most 102 entries
    EXPECT_EQ(moved, unsigned(ENC_RING_EVICT_MAX));
    EXPECT_EQ(ring.q()->threshold, KC_QUEUE_THRESHOLD);
    EXPECT_EQ(pushes, KC_QUEUE_THRESHOLD / 8192);
}

TEST(EncRing, ResetChangesTheIndicesOnly) {
    Ring ring;
    uint8_t *h = enc_ring_fsh_address(&ring.r);
    h[0] = 0xAB;
    enc_ring_push(&ring.r, 1000, 72);
    enc_ring_reset(&ring.r);
    EXPECT_EQ(ring.q()->push_id, 0u);
    EXPECT_EQ(ring.q()->buffer_wr_idx, 0u);
    EXPECT_EQ(ring.q()->queue_loop_cnt, 0u);
    EXPECT_EQ(ring.q()->queue_table[0].data_size, 1072u);  // old entry stays
    EXPECT_EQ(ring.q()->buffer[0], 0xAB);
}

}  // namespace
