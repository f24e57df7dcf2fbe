/*
 * Turns status samples into ACC, voltage and temperature decisions and leaves acting on them to
 * the caller. Setting indexes are forced into range before a table is read. The three check
 * classes carry a count or heat state from one sample to the next, so each needs one lasting
 * object fed in time order. The sleep hook at the end is a single process-wide function.
 */
#include "PowerChecks.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "DebugConfig.h"

namespace {

// The cut voltages are single-precision constants (11.6 is 11.600000381...).
constexpr float kCut12[4] = {11.6f, 11.8f, 12.0f, 12.2f};
constexpr float kCut24[4] = {23.2f, 23.6f, 24.0f, 24.4f};
constexpr double kLcdOff[3] = {75, 80, 85};
constexpr double kPowerOff[3] = {95, 100, 1000};
constexpr int64_t kParkingHours[4] = {6, 12, 48, 60};
constexpr int kNoCut = 4, kNoLimit = 4;

// Both lower bounds matter: with temperature set, a tempCheckTimeSet of 1000 gives 5 samples, 0
// gives 5000 instead of a division by zero, and 10000 gives 1 instead of 0.
int debugThreshold(const DebugConfig &d, int normal) {
    if (!d.temperature) return normal;
    return std::max(1, 5000 / std::max(1, d.tempCheckTimeSet));
}

int levelIndex(int level) { return level >= 0 && level <= 2 ? level : 1; }

}  // namespace

int accSampleThreshold(const DebugConfig &d) { return debugThreshold(d, 3); }

int lowVoltageSampleThreshold(const DebugConfig &d) { return debugThreshold(d, 180); }

int cutVoltageIndex(int cutVoltage) { return cutVoltage >= 0 && cutVoltage <= kNoCut ? cutVoltage : 3; }

double cutVoltageThreshold(bool system24V, int cutVoltage) {
    int i = cutVoltageIndex(cutVoltage);
    if (i == kNoCut) return 0;
    return static_cast<double>(system24V ? kCut24[i] : kCut12[i]);
}

double lcdOffTemperature(int hotTempLevel) { return kLcdOff[levelIndex(hotTempLevel)]; }

double powerOffTemperature(int offTempLevel) { return kPowerOff[levelIndex(offTempLevel)]; }

int64_t parkingTimeMs(int parkingTime) {
    if (parkingTime == kNoLimit) return 0;
    int i = parkingTime >= 0 && parkingTime < kNoLimit ? parkingTime : 1;
    return kParkingHours[i] * 3600000;
}

AccDecision::Result AccDecision::sample(int bit, int accState, bool blocked, int threshold, int64_t nowMs) {
    if (blocked) {
        count_ = 0;
        return None;
    }
    // Calls within 950 ms of the last counted one leave the count alone, so a faster frame rate
    // cannot hasten acceptance.
    if (!counted_ || nowMs - lastMs_ > 950) {
        count_ = bit == accState ? 0 : count_ + 1;
        lastMs_ = nowMs;
        counted_ = true;
    }
    if (count_ < threshold) return None;
    count_ = 0;
    return bit ? AcceptOn : AcceptOff;
}

bool LowVoltageCheck::sample(int accBit, double shown, int cutVoltage, int threshold, int *system24V) {
    bool is24 = shown > 19.0;
    if (system24V) *system24V = is24 ? 1 : 0;
    if (accBit != 0 || cutVoltageIndex(cutVoltage) == kNoCut) {
        count_ = 0;
        return false;
    }
    double cut = cutVoltageThreshold(is24, cutVoltage);
    bool above = shown >= cut;
    // After good samples, one low sample counts 1, the next two good ones 2 and 3, and the third
    // good one resets to 0. A threshold of 180 trips at count 181.
    if (above && above_[0] && above_[1])
        count_ = 0;
    else
        ++count_;
    above_[index_] = above;
    index_ ^= 1;
    return count_ > threshold;
}

TemperatureCheck::Result TemperatureCheck::sample(double c, int hotTempLevel, int offTempLevel, bool recorderReady) {
    double hot = lcdOffTemperature(hotTempLevel), off = powerOffTemperature(offTempLevel);
    if (c < hot) {
        if (heat_ == 1 && c < hot - 5) {
            heat_ = 0;
            return DisplayOn;
        }
        return None;
    }
    if (c < off) {
        // While the recorder is not ready heat_ stays 0, so the switch-off is tried again at the
        // next sample. At level 1 the display goes off from 80 and returns below 75; between them
        // nothing changes.
        if (heat_ == 0 && recorderReady) {
            heat_ = 1;
            return DisplayOff;
        }
        return None;
    }
    return PowerOff;
}

bool finalCommandIsReset(bool debugChangeRec, bool rearCameraRestart, bool btnReason, int accState) {
    return debugChangeRec || rearCameraRestart || (!btnReason && accState == 1);
}

std::function<void(int ms)> &powerSleep() {
    static std::function<void(int)> sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    return sleep;
}

void powerSleepMs(int ms) { powerSleep()(ms); }
