// The decisions of the power checks, apart from what they set off: when an
// ACC change counts as real, when the supply is too low for parking, when
// the board is too hot, and which command ends a shutdown. The system
// controller feeds them one status frame at a time and carries out the
// result (SysPower.cpp).
//
// Threads: one object per decision, used by the status-check timer's thread
// only (the timer is re-armed only when it is not running).
#pragma once

#include <cstdint>
#include <functional>

struct DebugConfig;

// ---- the settings' tables, every index taken only in range ------------------------
// Samples before an ACC change is accepted: 3, or 5000 / tempCheckTimeSet
// (at least 1) with debug.xml "temperature".
int accSampleThreshold(const DebugConfig &d);
// Samples below the cut before a parking shutdown: 180, or as above.
int lowVoltageSampleThreshold(const DebugConfig &d);
// The cut voltage by cutVoltage 0..3 (12-V or 24-V system); 0 for 4 (no
// cut). Other values read as 3.
double cutVoltageThreshold(bool system24V, int cutVoltage);
int cutVoltageIndex(int cutVoltage);
// Degrees by hotTempLevel / offTempLevel 0..2; other values read as 1.
double lcdOffTemperature(int hotTempLevel);
double powerOffTemperature(int offTempLevel);
// The parking time in ms by parkingTime 0..3; 0 for 4 (no limit); other
// values read as 1.
int64_t parkingTimeMs(int parkingTime);

// ---- ACC ------------------------------------------------------------------------------
// Samples of the ACC bit at least 950 ms apart (monotonic ms) that differ
// from the accepted state; N of them in a row accept the change.
class AccDecision {
public:
    enum Result { None, AcceptOn, AcceptOff };
    // blocked: a mode change is still under way or the menu opens (the
    // count starts again).
    Result sample(int bit, int accState, bool blocked, int threshold, int64_t nowMs);
    void clear() { count_ = 0; }
    int count() const { return count_; }

private:
    int count_ = 0;
    bool counted_ = false;
    int64_t lastMs_ = 0;
};

// ---- low voltage ---------------------------------------------------------------------
// While parked (ACC bit 0) with a cut set: counts samples until the last
// three were above the threshold; more than N samples shut the unit down.
// A voltage at the threshold counts as above.
class LowVoltageCheck {
public:
    // True when the unit must shut down. *system24V gets whether the shown
    // voltage is above 19.0 V.
    bool sample(int accBit, double shownVoltage, int cutVoltage, int threshold, int *system24V);
    void clear() { count_ = 0; }
    int count() const { return count_; }

private:
    int count_ = 0;
    // Before any sample the supply counts as good: with a debug threshold
    // of 1 a history of "below" would cut a healthy supply at once.
    bool above_[2] = {true, true};
    int index_ = 0;
};

// ---- temperature ------------------------------------------------------------------------
class TemperatureCheck {
public:
    enum Result { None, DisplayOff, DisplayOn, PowerOff };
    // The display goes off from the LCD-off temperature while the recorder
    // is ready and comes back below it minus 5 degrees; at the power-off
    // temperature the unit goes off.
    Result sample(double celsius, int hotTempLevel, int offTempLevel, bool recorderReady);
    int heatState() const { return heat_; }

private:
    int heat_ = 0;
};

// ---- the shutdown's last command ------------------------------------------------------
// A reset (the unit comes back) with the debug reboot cycle, a pending rear
// camera restart, or ACC still on without a power-off reason; else a
// power-off.
bool finalCommandIsReset(bool debugChangeRec, bool rearCameraRestart, bool btnReason, int accState);

// ---- never-returning paths ------------------------------------------------------------
// The sleep of every path that only ends when the power goes. Tests replace
// it with one that throws after a budget, which ends the path.
std::function<void(int ms)> &powerSleep();
void powerSleepMs(int ms);
