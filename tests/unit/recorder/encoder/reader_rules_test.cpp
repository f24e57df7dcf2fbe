// The data queue's reader rules, straight on the plain functions: rings
// filled with the encoder module's own push rule, reader positions built by
// hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "encoder/encoder.reader_rules.h"
#include "shared/system_msg.h"
#include "stream_encoder.h"

namespace {

using namespace dq;

// Pushes records into a zeroed heap queue through the stream encoder, so the rules under test read
// a ring laid out as the module lays it out. The queue must be declared before the encoder:
// members are built in this order, and the encoder takes the queue's pointer in its initialiser.
// now() takes a fresh snapshot of the ring's state on each call, so a state kept from before a
// push does not move with it.
struct Ring {
    std::unique_ptr<kc_queue, decltype(&free)> mem{static_cast<kc_queue *>(calloc(1, sizeof(kc_queue))), &free};
    fixture::StreamEncoder enc{mem.get()};
    kc_queue *q() { return mem.get(); }
    ring_state now() { return ring_now(q()); }
};

// Builds a table entry by hand for the step rule, which takes the entry as an argument and needs
// no ring. Fields not given stay zero.
kc_queue_unit unit(uint32_t lap, uint32_t offset, uint32_t size) {
    kc_queue_unit e{};
    e.loop_cnt = lap;
    e.data_offset = offset;
    e.data_size = size;
    return e;
}

// The next entry must begin where the last record ended. With the end at 272, an entry at offset
// 272 is taken; with the end at 544 the same entry means the reader lost its place and has to
// reposition. An entry at offset 0 after an end at KC_QUEUE_THRESHOLD is the one jump accepted
// here, as the data area starts over there. A reader whose third field is false has no end to
// compare, so its first record is taken wherever it lies.
TEST(ReaderRules, NextEntryStep) {
    const kc_queue_unit at_0 = unit(0, 0, 272), at_272 = unit(0, 272, 272);
    struct Case {
        const char *what;
        ring_state s;
        reader_pos r;
        uint32_t next;
        kc_queue_unit e;
        next_step want;
    } cases[] = {
        {"the record behind the last one", {10, 0, 0, 2720}, {0, 0, true, 272}, 1, at_272, next_step::take},
        {"a first record, no end to match", {10, 0, 0, 2720}, {9999, 0, false, 0}, 0, at_0, next_step::take},
        {"nothing pushed there yet", {1, 0, 0, 272}, {0, 0, true, 272}, 1, at_272, next_step::wait},
        {"reset under the reader", {1, 0, 0, 272}, {5, 2, true, 272}, 6, at_272, next_step::reposition},
        {"ahead of a reset queue", {3, 0, 0, 816}, {7, 0, true, 272}, 8, unit(0, 0, 0), next_step::reposition},
        {"not where the last one ended", {10, 0, 0, 2720}, {0, 0, true, 544}, 1, at_272, next_step::reposition},
        {"the data area's start after a wrap", {5, 1, 0, 1360}, {9998, 1, true, KC_QUEUE_THRESHOLD}, 9999,
         unit(0, 0, 272), next_step::take},
        {"an older lap's entry ahead of push_id", {5, 1, 0, 1360}, {99, 1, true, 272}, 100, unit(0, 272, 272),
         next_step::take},
    };
    for (const Case &c : cases) EXPECT_EQ(next_entry_step(c.s, c.r, c.next, c.e), c.want) << c.what;
}

TEST(ReaderRules, DistanceAndAvailabilityCountLaps) {
    const ring_state lap0{100, 0, 0, 0}, lap2{100, 2, 0, 0};
    // In the same lap the distance is plain subtraction, 100 - 40 = 60. A reader one lap behind
    // gets the table's length added first, or the result would be negative.
    EXPECT_EQ(distance(lap0, 40, 0), 60);
    EXPECT_EQ(distance(lap2, 9000, 1), 100 + KC_QUEUE_ENTRIES - 9000);
    EXPECT_TRUE(available(lap0, 99, 0));
    EXPECT_FALSE(available(lap0, 100, 0)) << "push_id is the next one written";
    EXPECT_FALSE(available(lap0, 9000, 0)) << "lap 0: entries ahead of push_id are from before a reset";
    EXPECT_TRUE(available(lap2, 9000, 1));
    EXPECT_FALSE(available(lap2, 50, 1)) << "already written over in this lap";
}

TEST(ReaderRules, OvertakenOnlyWhenTheEntryLiesBeyondTheIntactRecords) {
    const ring_state s{500, 0, 0, 0};
    uint32_t gap = 0;
    // The distance is push minus the reader's entry: 500 - 100 = 400 is more than the 300 intact
    // records, so the data is gone. From entry 300 it is only 200, which is still intact.
    EXPECT_TRUE(overtaken(s, 0, 300, 60, 100, 0, &gap));
    EXPECT_EQ(gap, 400u);
    EXPECT_FALSE(overtaken(s, 0, 300, 60, 300, 0, &gap));
    EXPECT_EQ(gap, 200u);
    // A value no measurement here gives, to show that both early answers leave the caller's gap
    // untouched.
    gap = 7;
    EXPECT_FALSE(overtaken(s, 5, 300, 60, 100, 0, &gap)) << "the network readers are never overtaken";
    EXPECT_FALSE(overtaken(s, 0, 60, 60, 100, 0, &gap)) << "no more intact records than the pre-event part";
    EXPECT_EQ(gap, 7u) << "not measured";
}

// The event reader goes back the elapsed seconds less one, up to the pre-event seconds plus one.
// With 70 records a second and 5 pre-event seconds, 6 s give 5 * 70 = 350; from 7 s the limit is
// reached and half the last field is added, 6 * 70 + 15 = 435. That half is rounded down, so 15
// adds 7. At 0 s the result is held at 0 and does not go negative.
TEST(ReaderRules, PreEventRecords) {
    struct Case {
        pre_event_input in;
        int want;
    } cases[] = {
        {{0, 70, 30, 5, 30}, 70},               // the normal reader: a second
        {{2, 70, 0, 5, 30}, 70},                // every other reader too, from the start
        {{1, 70, 0, 5, 30}, 0},                 // the event reader, first second of the mode
        {{1, 70, 1, 5, 30}, 0},
        {{1, 70, 4, 5, 30}, 3 * 70},            // as far as the mode lasted, less a second
        {{1, 70, 6, 5, 30}, 5 * 70},
        {{1, 70, 7, 5, 30}, 6 * 70 + 15},       // pre-event seconds, one more, half a second of front
        {{1, 70, 100, 10, 15}, 11 * 70 + 7},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pre_event_records(c.in), c.want)
            << "reader " << c.in.reader << " after " << c.in.elapsed_s << " s, pre-event " << c.in.pre_event_s;
}

TEST(ReaderRules, RepositionGoesBackAsFarAsTheIntactRecords) {
    Ring ring;
    for (int i = 0; i < 3; ++i) ring.enc.second(true, 30, 1000 + i);
    const ring_state s = ring.now();
    // Three seconds of 70 records each; the positions below are all counted back from this 210.
    ASSERT_EQ(s.push, 210u);
    reposition at = reposition_at(ring.q(), s, 70, 0);
    EXPECT_EQ(at.wanted, 70);
    EXPECT_EQ(at.span, 210);
    EXPECT_EQ(at.pre_buff, 70);
    // pop_qid names the record before the first one handed out. It is push less pre_buff, 210 - 70
    // = 140, so reading goes on at 141.
    EXPECT_EQ(at.pop_qid, 140u);
    // More than the table holds: all of it.
    at = reposition_at(ring.q(), s, 1000, 0);
    EXPECT_EQ(at.wanted, 1000);
    EXPECT_EQ(at.pre_buff, 210);
    EXPECT_EQ(at.pop_qid, 0u);
    // None: the next record pushed is the first handed out.
    at = reposition_at(ring.q(), s, 0, 0);
    EXPECT_EQ(at.pre_buff, 0);
    // Zero records is the exception to that subtraction: 210 would skip the next record pushed, so
    // the position is one lower.
    EXPECT_EQ(at.pop_qid, 209u);
    // With a resume time, back to the records captured after a second before it.
    at = reposition_at(ring.q(), s, 70, 1002 * 1000);
    EXPECT_EQ(at.wanted, 210);
    // Second 1002 is the third one pushed and starts at entry 2 * 70 = 140. The position has to be
    // 139 for that entry to come first, which makes pre_buff 210 - 139 = 71.
    EXPECT_EQ(at.pop_qid, 139u) << "the first record handed out is the first of second 1002";
    EXPECT_EQ(at.pre_buff, 71);
}

TEST(ReaderRules, RepositionStopsAtRecordsTheEncoderWroteOver) {
    Ring ring;
    // Pictures of 400 kB: the data area holds about 105 of them.
    for (int i = 0; i < 150; ++i) ring.enc.video(0, i == 0, 400000);
    const ring_state s = ring.now();
    const reposition at = reposition_at(ring.q(), s, 150, 0);
    // All 150 pictures are asked for, but the walk back has to end where the data was reused. A
    // range is checked because the exact number depends on record sizes and on where the data
    // wrapped.
    EXPECT_LE(at.pre_buff, 106);
    EXPECT_GE(at.pre_buff, 95);
    // Starts at pop_qid + 1, the first record the reader would get; one overwritten record in this
    // range would mean the position went back too far.
    for (uint32_t id = at.pop_qid + 1; id < s.push; ++id) {
        kc_fsh_t h;
        EXPECT_EQ(check_entry(ring.q(), id, entry_at(ring.q(), id), &h), entry_check::ok) << id;
    }
    kc_fsh_t h;
    // The table still has an entry for the first picture, since 150 pushes do not fill it; only
    // the data behind it was written over.
    EXPECT_EQ(check_entry(ring.q(), 0, entry_at(ring.q(), 0), &h), entry_check::overwritten);
}

TEST(ReaderRules, CheckEntry) {
    Ring ring;
    ring.enc.video(0, true);
    ring.enc.audio();
    kc_fsh_t h;
    EXPECT_EQ(check_entry(ring.q(), 0, entry_at(ring.q(), 0), &h), entry_check::ok);
    EXPECT_EQ(h.vop_type, 1u);
    EXPECT_EQ(check_entry(ring.q(), 1, entry_at(ring.q(), 1), &h), entry_check::ok);
    EXPECT_EQ(h.a_length, 4096u);
    EXPECT_EQ(check_entry(ring.q(), 2, entry_at(ring.q(), 2), &h), entry_check::no_size) << "not pushed yet";
    // A copy, so the damage done to it below leaves the ring's own entry as it was.
    kc_queue_unit e = entry_at(ring.q(), 1);
    e.data_offset += 8;
    EXPECT_EQ(check_entry(ring.q(), 1, e, &h), entry_check::bad_start);
    e = entry_at(ring.q(), 1);
    e.data_offset = KC_QUEUE_BUFFER_SIZE - 10;
    EXPECT_EQ(check_entry(ring.q(), 1, e, &h), entry_check::bad_start) << "outside the data area";
    e = entry_at(ring.q(), 0);
    // Offset and size are still right here, so the lap alone has to give the entry away.
    e.loop_cnt = 3;
    EXPECT_EQ(check_entry(ring.q(), 0, e, &h), entry_check::overwritten) << "an entry of another lap";
    // The queue reset: what lies there belongs to before it.
    ring.enc.reset();
    EXPECT_EQ(check_entry(ring.q(), 0, entry_at(ring.q(), 0), &h), entry_check::overwritten);
}

// Video is padded up to a multiple of 8, and a length that already is one gets 8 more: 232 becomes
// 240, and so does 237 with 3 bytes.
TEST(ReaderRules, LengthsAgree) {
    kc_fsh_t v{}, a{};
    v.v_length = 232;
    v.fshlength = KC_FSH_SIZE + 232;
    a.a_length = 4096;
    a.fshlength = KC_FSH_SIZE + 4096;
    EXPECT_TRUE(lengths_agree(v, KC_FSH_SIZE + 240));
    EXPECT_FALSE(lengths_agree(v, KC_FSH_SIZE + 232)) << "video is padded by 1 to 8 bytes";
    v.v_length = 237;
    v.fshlength = KC_FSH_SIZE + 237;
    EXPECT_TRUE(lengths_agree(v, KC_FSH_SIZE + 240));
    EXPECT_TRUE(lengths_agree(a, KC_FSH_SIZE + 4096));
    EXPECT_FALSE(lengths_agree(a, KC_FSH_SIZE + 4104)) << "audio is not padded";
    // The total still fits the audio length, so the refusal comes from both lengths being set.
    a.v_length = 8;
    EXPECT_FALSE(lengths_agree(a, KC_FSH_SIZE + 4096)) << "a record is video or audio";
}

// With the first flag clear the record goes out whatever the second says. With it set the record
// is skipped unless another flag is set, and the second one also marks it.
TEST(ReaderRules, KeyPictureWait) {
    EXPECT_EQ(key_picture_rule(false, false, false), key_rule::hand_out);
    EXPECT_EQ(key_picture_rule(false, true, false), key_rule::hand_out);
    EXPECT_EQ(key_picture_rule(true, false, false), key_rule::skip);
    EXPECT_EQ(key_picture_rule(true, false, true), key_rule::hand_out);
    EXPECT_EQ(key_picture_rule(true, true, false), key_rule::hand_out_marked);
}

TEST(ReaderRules, RateFilterLeavesOutPicturesAtAnotherRateAndTheAudioBehindThem) {
    kc_fsh_t v{}, a{};
    v.v_length = 200;
    a.a_length = 4096;
    const uint32_t driving = SYSTEM_MODE_NORMAL, parked = SYSTEM_MODE_PARKING;
    // Carries the last picture's verdict to the audio behind it, as audio has no rate of its own
    // set here. The calls therefore have to follow the stream's order and share this variable.
    bool mismatch = false;
    v.fps = 30;
    EXPECT_FALSE(rate_filter_skips(v, driving, 30, 5, &mismatch));
    EXPECT_FALSE(rate_filter_skips(a, driving, 30, 5, &mismatch));
    v.fps = 15;  // encoded before the change to 30 took
    EXPECT_TRUE(rate_filter_skips(v, driving, 30, 5, &mismatch));
    EXPECT_TRUE(rate_filter_skips(a, driving, 30, 5, &mismatch)) << "the audio behind it goes too";
    v.fps = 5;
    EXPECT_FALSE(rate_filter_skips(v, parked, 30, 5, &mismatch)) << "parking has its own rate";
    EXPECT_FALSE(rate_filter_skips(a, parked, 30, 5, &mismatch));
    v.fps = 15;
    EXPECT_FALSE(rate_filter_skips(v, 0, 30, 5, &mismatch)) << "not recording: nothing is left out";
    kc_fsh_t tiny = v;
    tiny.v_length = 11;
    // Cleared first, so the check at the end shows that the short picture itself does not raise
    // it, although its 15 differs from 30.
    mismatch = false;
    EXPECT_FALSE(rate_filter_skips(tiny, driving, 30, 5, &mismatch)) << "an empty picture is kept";
    EXPECT_FALSE(mismatch);
}

}  // namespace
