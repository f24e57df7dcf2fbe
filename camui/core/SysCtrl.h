// SysCtrl: camui's system controller. It starts the recorder and hands it
// the stored settings, turns the kit's "VEXAINPUTEVENT.*" events into calls
// on the screens and controllers (the dispatcher), keeps the stored
// settings and NAND records and runs the card's system log.
//
// Threads:
// - the constructor, initialize, setRecorderSystemCfg and
//   requestDirectReboot run on main's thread, in that order;
// - onInputEvent (the dispatcher) and the handlers it calls run on the
//   kit's event thread, one event at a time under the event mutex;
// - runShutDownEvent, once entered, never returns and keeps that mutex;
// - the micom thread (MicomLink) runs the frame parser m3PackParsing, the
//   DC and power-key callbacks and, on DC loss, jackTimeOut;
// - the status checks run on the status-check timer's thread, one at a
//   time (the parser arms the single-shot timer only when it is idle);
// - the parking timer's and the debug timers' expiries on their threads.
// Every shutdown path (requestShutDown, jackTimeOut, requestDirectReboot,
// runShutDownEvent) ends in a loop that sends the micom's last command
// once a second until the power goes; they sleep through powerSleepMs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BaseCtrl.h"
#include "PowerChecks.h"
#include "shared/shm_records.h"

class MMSEvent;
class MMSEventSignup;
class MMSTimer;
class MicomLink;
struct SysInfo;
struct TinyStorage;
struct DebugConfig;

class SysCtrl : public BaseCtrl {
public:
    SysCtrl();

    // Start-up, after the constructor (frontCameraOk: the front sensor
    // answered).
    void initialize(bool frontCameraOk);
    // Starts the recorder and hands it the settings; 0.
    int setRecorderSystemCfg();
    // The recorder has ended and no power-down runs, or the card changed:
    // the micom resets the board and /sbin/reboot runs (after 10 s more when
    // a shutdown runs); never returns.
    [[noreturn]] void requestDirectReboot();
    // The orderly power-off: popup, recorder stopped, then runShutDownEvent.
    // reason: 0 ACC off without parking, 1 rear camera plugged in, 3 the
    // others (its popup picture). Never returns.
    [[noreturn]] void requestShutDown(int reason);
    // DC lost: everything off at once, then runShutDownEvent.
    [[noreturn]] void jackTimeOut();

    // ---- the micom link ------------------------------------------------------
    // One status frame (7 bytes): 1 when the micom thread paces and polls
    // as usual, 0 when it must not.
    int m3PackParsing(const uint8_t *frame);
    void m3JackCallback(int dcPresent);
    void m3PowerKeyCallback();
    // The status checks of one frame: temperature, ACC, low voltage.
    void runStatusChecks();
    bool sendM3(int cmd, int arg);
    void serial_m3poweroff();
    void serial_m3reset();
    MicomLink *micom() const { return micom_.get(); }

    // ---- parking --------------------------------------------------------------
    void chkBatteryTimerStart();
    void stopParkingTimer();
    void batteryCutTimeTimeOut();
    // The power-off reason of the next shutdown is the user's or the car's
    // (its last command is a power-off).
    void setPowerOffReason() { btnPowerOff_ = true; }

    // The dispatcher (the kit's event thread).
    void onInputEvent(MMSEvent *ev);

    void runRecordEvent(const std::string &status, const std::string &value) override;
    void runShutDownEvent() override;
    bool loadDialog() override;
    bool init() override;
    bool unloadDialog() override { return true; }
    bool loadingCurrentWindows() override { return true; }

    // The maintenance key files (start-up): an accepted key resets or dumps
    // BootStorage and then stops the unit.
    void resetBootStorage();
    void dumpBootStorage();

    bool isShutdownStarted() const { return shutdownStarted_; }
    // The rear camera was plugged in or out: the last micom command of any
    // later shutdown is a reset.
    void setRearCameraRestart() { rearCameraRestart_ = true; }
    overlay_shm_t *overlayShm() const { return overlay_; }
    void *ldwsShm() const { return ldwsShm_; }

private:
    void startTimeBookkeeping();
    void temperatureCheck();
    void accDecision(int bit);
    void lowVoltageCheck(int bit);
    void unregisterScreens();
    void closeReportDevice();
    void dateFloor();
    void waitPopupMinimum();
    void waitSoundIdle();
    void changeModeTimeOut();

    std::mutex eventMutex_;
    std::atomic<bool> shutdownStarted_{false};
    std::atomic<bool> btnPowerOff_{false};    // the shutdown's final command is a power-off
    std::atomic<bool> rearCameraRestart_{false};
    std::atomic<bool> loggerRunning_{false};
    int minShutdownPopupMs_ = 3000;
    bool rearCameraPresent_ = false;
    overlay_shm_t *overlay_ = nullptr;
    void *ldwsShm_ = nullptr;
    std::unique_ptr<MMSEventSignup> signup_;

    std::unique_ptr<MicomLink> micom_;
    std::unique_ptr<MMSTimer> statusTimer_, parkingTimer_, dcLossTimer_, changeModeTimer_, changeRecTimer_;
    std::atomic<int> frameAcc_{1};      // the ACC bit of the frame the status checks look at
    std::atomic<int> simulatedAcc_{1};  // debug.xml debugChangeMode
    std::atomic<int64_t> popupShownMs_{0};  // monotonic ms of the shutdown popup
    std::mutex accMutex_;
    AccDecision acc_;  // under accMutex_ (the micom thread clears it on DC loss)
    LowVoltageCheck lowVoltage_;
    TemperatureCheck temperature_;
};

// The in-memory boot record written to NAND between the two full-screen
// pictures of the maintenance keys (about 3 s, through powerSleepMs).
void saveBootStorageShown();

// The start-up's clock floor: a board clock before 1 July 2013.
bool dateBeforeFloor(int year, int month);

// The settings the recorder gets before MSG_UI_CFG_COMPLETE, in their order
// ({command, param}, all to mtype 200). accState is forced to 1 when the
// voltage cut is off (4); ldwsOnSwitch is recomputed into `sys`.
std::vector<std::pair<int, int>> recorderSettings(SysInfo &sys, const TinyStorage &tiny, const DebugConfig &debug,
                                                  bool rearCameraPresent);
// Hands a kit event to the objects registered for it (the dispatcher's
// work without its lock).
void dispatchInputEvent(const MMSEvent &ev);
