// The power checks' decisions as tables of samples on a test clock: ACC,
// low voltage, temperature, the settings' tables and the shutdown's last
// command.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/DebugConfig.h"
#include "core/PowerChecks.h"

namespace {

// One reading of the ACC input on the test clock: the time in ms and the level, 1 for on. The
// clock is passed in with the sample, so no test has to wait.
struct AccSample {
    int64_t ms;
    int bit;
};

// The sample (1-based) at which the change is accepted, 0 when none is.
int acceptedAt(const std::vector<AccSample> &samples, int accState, AccDecision::Result *how = nullptr) {
    // The decision keeps its count and the time of the last counted sample between calls, so a
    // fresh one per list keeps the table's rows independent.
    AccDecision d;
    for (size_t i = 0; i < samples.size(); ++i) {
        // The false says that no mode change is pending, and 3 is the number of counted samples
        // needed.
        auto r = d.sample(samples[i].bit, accState, false, 3, samples[i].ms);
        if (r != AccDecision::None) {
            // Written only on acceptance; a caller that wants to see "none" has to set None
            // beforehand.
            if (how) *how = r;
            return static_cast<int>(i + 1);
        }
    }
    return 0;
}

// Spreads levels evenly over time: every(5000, 500, {0, 0, 0}) gives samples at 5000, 5500 and
// 6000 ms.
std::vector<AccSample> every(int64_t start, int64_t step, std::vector<int> bits) {
    std::vector<AccSample> v;
    for (size_t i = 0; i < bits.size(); ++i) v.push_back({start + static_cast<int64_t>(i) * step, bits[i]});
    return v;
}

TEST(AccDecision, ThreeSamplesASecondApartAcceptAChange) {
    struct Case {
        const char *name;
        std::vector<AccSample> samples;
        int accState;
        // Expected 1-based sample. At 500 ms steps the samples at 5000, 6000 and 7000 ms count,
        // which are numbers 1, 3 and 5. At 950 ms steps the second comes too early, so 5000, 6900
        // and 8800 ms count, again numbers 1, 3 and 5.
        int at;
    } cases[] = {
        {"off 1 s apart after a drive", every(5000, 1000, {0, 0, 0}), 1, 3},
        {"on 1 s apart while parked", every(5000, 1000, {1, 1, 1}), 0, 3},
        {"0.5 s apart: every other one counts", every(5000, 500, {0, 0, 0, 0, 0, 0}), 1, 5},
        {"a flicker starts the count again", every(5000, 1000, {0, 0, 1, 0, 0, 0}), 1, 6},
        {"the same state never counts", every(5000, 1000, {1, 1, 1, 1}), 1, 0},
        // 998.5 s to 1001.5 s: a clock taken modulo 1000 s would go back here
        {"across the 1000 s mark", every(998500, 1000, {0, 0, 0}), 1, 3},
        {"951 ms apart count", every(5000, 951, {0, 0, 0}), 1, 3},
        {"950 ms apart do not", every(5000, 950, {0, 0, 0, 0, 0}), 1, 5},
    };
    for (const Case &c : cases) EXPECT_EQ(c.at, acceptedAt(c.samples, c.accState)) << c.name;

    // These lists start at 0 ms and hold just three samples, so the sample at time 0 has to count
    // as well.
    AccDecision::Result how = AccDecision::None;
    acceptedAt(every(0, 1000, {0, 0, 0}), 1, &how);
    EXPECT_EQ(AccDecision::AcceptOff, how);
    acceptedAt(every(0, 1000, {1, 1, 1}), 0, &how);
    EXPECT_EQ(AccDecision::AcceptOn, how);
}

TEST(AccDecision, APendingModeChangeStartsTheCountAgainAndAnAcceptanceClearsIt) {
    AccDecision d;
    EXPECT_EQ(AccDecision::None, d.sample(0, 1, false, 3, 1000));
    EXPECT_EQ(AccDecision::None, d.sample(0, 1, false, 3, 2000));
    // This would have been the third counted sample. The pending change drops the two before it,
    // so three new ones, at 4000, 5000 and 6000 ms, are needed.
    EXPECT_EQ(AccDecision::None, d.sample(0, 1, true, 3, 3000));
    EXPECT_EQ(0, d.count());
    EXPECT_EQ(AccDecision::None, d.sample(0, 1, false, 3, 4000));
    EXPECT_EQ(AccDecision::None, d.sample(0, 1, false, 3, 5000));
    EXPECT_EQ(AccDecision::AcceptOff, d.sample(0, 1, false, 3, 6000));
    EXPECT_EQ(0, d.count());
}

TEST(PowerTables, ThresholdsByTheSettingsWithOutOfRangeIndexesAtTheirDefaults) {
    // The table holds float values widened to double. 11.6f widened is not the double 11.6, so an
    // exact comparison needs the same cast.
    EXPECT_EQ(static_cast<double>(11.6f), cutVoltageThreshold(false, 0));
    EXPECT_EQ(static_cast<double>(12.2f), cutVoltageThreshold(false, 3));
    EXPECT_EQ(static_cast<double>(23.6f), cutVoltageThreshold(true, 1));
    // Setting 4 means no cut: no voltage lies below 0.
    EXPECT_EQ(0.0, cutVoltageThreshold(false, 4));
    EXPECT_EQ(static_cast<double>(12.2f), cutVoltageThreshold(false, 9));
    EXPECT_EQ(static_cast<double>(12.2f), cutVoltageThreshold(false, -1));
    // Pairs of setting index and degrees. Indexes outside 0 to 2 give 80, the value of index 1.
    const std::pair<int, double> hot[] = {{0, 75}, {1, 80}, {2, 85}, {3, 80}, {9, 80}, {-1, 80}};
    for (auto h : hot) EXPECT_EQ(h.second, lcdOffTemperature(h.first)) << h.first;
    const std::pair<int, double> off[] = {{0, 95}, {1, 100}, {2, 1000}, {3, 100}, {9, 100}, {-2, 100}};
    for (auto o : off) EXPECT_EQ(o.second, powerOffTemperature(o.first)) << o.first;
    // In hours these are 6, 12, 48 and 60, then 0 for index 4; an index outside the table gives
    // the 12 hours of index 1.
    const std::pair<int, int64_t> park[] = {{0, 21600000}, {1, 43200000}, {2, 172800000}, {3, 216000000},
                                            {4, 0},        {5, 43200000}, {-1, 43200000}};
    for (auto p : park) EXPECT_EQ(p.second, parkingTimeMs(p.first)) << p.first;

    DebugConfig d;
    EXPECT_EQ(3, accSampleThreshold(d));
    EXPECT_EQ(180, lowVoltageSampleThreshold(d));
    // With this flag set, the thresholds come from 5000 / tempCheckTimeSet instead of the fixed 3
    // and 180, so 5000 gives 1.
    d.temperature = true;
    d.tempCheckTimeSet = 5000;
    EXPECT_EQ(1, accSampleThreshold(d));
    EXPECT_EQ(1, lowVoltageSampleThreshold(d));
    d.tempCheckTimeSet = 9000;  // 5000 / 9000 would be 0: every sample would act
    EXPECT_EQ(1, accSampleThreshold(d));
    // 5000 / 250 = 20.
    d.tempCheckTimeSet = 250;
    EXPECT_EQ(20, lowVoltageSampleThreshold(d));
}

// The sample (1-based) that shuts the unit down, 0 when none does.
int cutAt(const std::vector<double> &volts, int cutVoltage, int acc = 0, int *system24V = nullptr) {
    // The count of low samples lives in the check, so each list starts with a new one.
    LowVoltageCheck c;
    for (size_t i = 0; i < volts.size(); ++i)
        if (c.sample(acc, volts[i], cutVoltage, 180, system24V)) return static_cast<int>(i + 1);
    return 0;
}

TEST(LowVoltageCheck, MoreThan180SamplesBelowTheCutWhileParked) {
    std::vector<double> low(200, 11.5);
    EXPECT_EQ(181, cutAt(low, 0));
    std::vector<double> between = low;
    between[100] = 12.5;  // the two before were below: it counts on
    EXPECT_EQ(181, cutAt(between, 0));
    // Long enough for a full second count: 297 samples remain after the clearing one.
    std::vector<double> recovered(400, 11.5);
    for (int i = 100; i < 103; ++i) recovered[i] = 12.5;  // the third above in a row clears the count
    // Indexes 100 to 102 are samples 101 to 103. The count is cleared at sample 103 and needs 181
    // more low ones, which ends at 284.
    EXPECT_EQ(103 + 181, cutAt(recovered, 0));
    EXPECT_EQ(0, cutAt(low, 4)) << "no cut";
    EXPECT_EQ(0, cutAt(low, 0, 1)) << "ACC on";
    EXPECT_EQ(0, cutAt(std::vector<double>(200, 12.0), 0));
    EXPECT_EQ(0, cutAt(std::vector<double>(200, static_cast<double>(11.6f)), 0)) << "at the cut is above";
    // Neither 0 nor 1, so the 1 expected below proves that the check wrote the value.
    int is24 = -1;
    EXPECT_EQ(181, cutAt(std::vector<double>(200, 23.0), 1, 0, &is24)) << "24-V system, cut 23.6 V";
    EXPECT_EQ(1, is24);
    EXPECT_EQ(0, cutAt(std::vector<double>(200, 23.7), 1));
    EXPECT_EQ(181, cutAt(std::vector<double>(200, 11.5), 9)) << "a foreign cut setting reads 3 (12.2 V)";
}

TEST(TemperatureCheck, DisplayOffWithHeatAndBackBelowFiveDegreesLess) {
    using R = TemperatureCheck::Result;
    // One reading and what it must answer. While ready is false, the 82 degrees bring no
    // DisplayOff; the same reading with ready true does, so the request is held back and not lost.
    struct Step {
        double c;
        bool ready;
        R result;
    };
    struct Case {
        const char *name;
        // Setting indexes, not degrees: level 1 means display off at 80 and power off at 100.
        // After DisplayOff, 76 changes nothing because it is not below 80 - 5 = 75; 74.9 is, and
        // gives DisplayOn once.
        int hot, off;
        std::vector<Step> steps;
    } cases[] = {
        {"82 degrees, level 1",
         1, 1,
         {{82, false, R::None}, {82, true, R::DisplayOff}, {82, true, R::None}, {76, true, R::None},
          {74.9, true, R::DisplayOn}, {74.9, true, R::None}}},
        {"the power-off temperature", 1, 1, {{99.9, true, R::DisplayOff}, {100, true, R::PowerOff}}},
        {"level 2 never powers off", 2, 2, {{999, true, R::DisplayOff}, {1000, true, R::PowerOff}}},
        {"level 9 reads as 1", 9, 9, {{79, true, R::None}, {80, true, R::DisplayOff}, {100, true, R::PowerOff}}},
    };
    for (const Case &c : cases) {
        // The check remembers whether it has switched the display off, so the steps of a case
        // share one object and their order matters.
        TemperatureCheck t;
        for (size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(c.steps[i].result, t.sample(c.steps[i].c, c.hot, c.off, c.steps[i].ready)) << c.name << " " << i;
    }
}

TEST(FinalCommand, AResetOnlyWhenTheUnitMustComeBack) {
    // The rows expect a reset when changeRec or rearRestart is set, or when ACC is 1 and btn is
    // false. With btn true and neither of the first two set, ACC makes no difference.
    struct Case {
        bool changeRec, rearRestart, btn;
        int acc;
        bool reset;
    } cases[] = {
        {false, false, true, 1, false},  {false, false, true, 0, false}, {false, false, false, 0, false},
        {false, false, false, 1, true},  {true, false, true, 0, true},   {false, true, true, 0, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.reset, finalCommandIsReset(c.changeRec, c.rearRestart, c.btn, c.acc))
            << c.changeRec << c.rearRestart << c.btn << c.acc;
}

}  // namespace
