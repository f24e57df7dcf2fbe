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
// - runShutDownEvent, once entered, never returns and keeps that mutex.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BaseCtrl.h"
#include "shared/shm_records.h"

class MMSEvent;
class MMSEventSignup;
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
    // The recorder has ended and no power-down runs: reboot the board
    // (after 10 s more when a shutdown runs); never returns.
    [[noreturn]] void requestDirectReboot();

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
    overlay_shm_t *overlayShm() const { return overlay_; }
    void *ldwsShm() const { return ldwsShm_; }

private:
    void startTimeBookkeeping();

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
};

// The settings the recorder gets before MSG_UI_CFG_COMPLETE, in their order
// ({command, param}, all to mtype 200). accState is forced to 1 when the
// voltage cut is off (4); ldwsOnSwitch is recomputed into `sys`.
std::vector<std::pair<int, int>> recorderSettings(SysInfo &sys, const TinyStorage &tiny, const DebugConfig &debug,
                                                  bool rearCameraPresent);
// Hands a kit event to the objects registered for it (the dispatcher's
// work without its lock).
void dispatchInputEvent(const MMSEvent &ev);
