// LiveCtrl: the live (home) screen over the camera pictures. What the core
// relies on: the window (drawn in the recorder's colour key, so the video
// shows through), show, the recorder's events and the display time-out.
//
// Threads: built on main's thread after SysCtrl::initialize; runRecordEvent
// and runTimeOutEvent run on the kit's event thread (the dispatcher); show
// on any thread.
#pragma once

#include <atomic>

#include "core/BaseCtrl.h"

class MMSWindow;

class LiveCtrl : public BaseCtrl {
public:
    LiveCtrl();

    void show(bool on) override;
    void runRecordEvent(const std::string &status, const std::string &value) override;
    void runTimeOutEvent() override;
    bool loadDialog() override;
    bool init() override;
    bool loadingCurrentWindows() override;
    bool unloadDialog() override { return true; }

    // The mode controller's rear-camera changes reach onRearCameraChange.
    void connectModeCtrl();
    // The display off for heat (1: prompt 014, the notice, backlight off) or
    // back on (0), with the touch panel off meanwhile.
    void setTempLcdOff(int flag);
    // The navigation unit's flag to the recorder's TV output (2031).
    void updateGpsStatus();

private:
    void onRearCameraChange(bool present);

    MMSWindow *liveWindow_ = nullptr;
};
