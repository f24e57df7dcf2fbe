// The rate control on its own.
#include <gtest/gtest.h>

#include "enc_rate.h"

namespace {

// A fresh rate control for each test, starting at quantiser 24. The rate is passed in units of
// 1024 bits, and the maximum quantiser comes before the minimum, here as in the init call.
H264RateControl make(uint32_t kbps = 4096, int max_q = 50, int min_q = 10) {
    H264RateControl rc;
    H264RateControlInit(&rc, kbps * 1024, 16, 100, 10, 30, max_q, min_q, 24);
    return rc;
}

TEST(EncRate, FirstPictureUsesTheInitialQuantiser) {
    H264RateControl rc = make();
    EXPECT_EQ(rc.rtn_quant, 24);
    // 4194304 bits a second are 524288 bytes, over 30 pictures 17476 bytes each, rounded down.
    EXPECT_EQ(rc.target_framesize, 4096 * 1024 / 8 / 30);
    EXPECT_EQ(rc.sequence_quality, 2048 / 24);
    H264RateControl zero;
    H264RateControlInit(&zero, 1 << 20, 0, 0, 0, 0, 50, 10, 0);  // zeros take the defaults
    EXPECT_EQ(zero.rtn_quant, 24);
    EXPECT_EQ(zero.framerate, 30);
    EXPECT_EQ(zero.buffer, 10);
    H264RateControl narrow;
    H264RateControlInit(&narrow, 1 << 20, 16, 100, 10, 30, 40, 30, 24);
    EXPECT_EQ(narrow.rtn_quant, 30);  // within the channel's bounds from the first picture
}

TEST(EncRate, QuantiserMovesOneStepPerPictureDownToTheMinimum) {
    H264RateControl rc = make();
    int last = rc.rtn_quant;
    // From 24 down to 10 takes 14 steps, so the last updates check that it stays at the minimum.
    for (int i = 0; i < 20; ++i) {
        H264RateControlUpdate(&rc, 100, 0, 0);  // far below target
        EXPECT_GE(rc.rtn_quant, last - 1);
        EXPECT_GE(rc.rtn_quant, 10);
        last = rc.rtn_quant;
    }
    EXPECT_EQ(rc.rtn_quant, 10);
}

TEST(EncRate, QuantiserRisesOnPicturesFarAboveTarget) {
    H264RateControl rc = make();
    for (int i = 0; i < 10; ++i) H264RateControlUpdate(&rc, 400000, 0, 0);
    // 400000 bytes are about 23 times the target, yet ten pictures raise it by ten only, 24 to 34.
    // Sixteen more reach the maximum of 50, where it stays.
    EXPECT_EQ(rc.rtn_quant, 34);
    for (int i = 0; i < 30; ++i) H264RateControlUpdate(&rc, 400000, 0, 0);
    EXPECT_EQ(rc.rtn_quant, 50);
}

TEST(EncRate, KeyPicturesCountInTheAccountButNotTheAverage) {
    H264RateControl rc = make();
    int32_t avg = rc.avg_framesize;
    // The third argument marks a key picture.
    H264RateControlUpdate(&rc, 300000, 1, 0);
    EXPECT_EQ(rc.avg_framesize, avg);
    EXPECT_EQ(rc.total_size, 300000);
    H264RateControlUpdate(&rc, 300000, 0, 0);
    EXPECT_NE(rc.avg_framesize, avg);
}

TEST(EncRate, ThirtiethPictureStartsAFreshWindow) {
    H264RateControl rc = make();
    for (int i = 0; i < 29; ++i) H264RateControlUpdate(&rc, 20000, 0, 0);
    EXPECT_EQ(rc.frames, 29);
    H264RateControlUpdate(&rc, 20000, 0, 0);
    // The thirtieth picture's own bytes are not carried into the new window.
    EXPECT_EQ(rc.frames, 0);
    EXPECT_EQ(rc.total_size, 0);
}

TEST(EncRate, BoundsOutOfOrderFavourTheMaximum) {
    H264RateControl rc = make(4096, 20, 30);  // max below min
    for (int i = 0; i < 10; ++i) H264RateControlUpdate(&rc, 400000, 0, 0);
    // The order of the two limits decides: raising to 30 and then cutting to 20 gives 20, the
    // other way round 30.
    EXPECT_EQ(rc.rtn_quant, 20);
}

}  // namespace
