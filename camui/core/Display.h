// The LCD refresh, the display timer and the touch calibration of camui.
//
// The panel of this board is refreshed on request: after every change of
// the picture lcdRefresh asks for one, through the display-mux driver's
// refresh device when the LCD driver says it needs it ("0" in its refresh
// attribute), else not at all. Calls from many threads collapse into one
// (a try-lock).
//
// Threads: every function may be called from any thread. displayTimeOut
// runs on the display timer's thread.
#pragma once

#include <string>

// Where the display's board files are; tests point them at a scratch folder.
struct DisplayPaths {
    std::string refreshAttr = "/sys/devices/platform/tccxxx-lcd/refresh";
    std::string refreshDevice = "/dev/fbrefresh";
};
DisplayPaths &displayPaths();

// One refresh of the panel; true when one was asked for (false: another
// call is under way, refreshes are off, or the LCD refreshes itself).
bool lcdRefresh();
void setLcdRefreshEnable(bool on);
bool lcdRefreshEnabled();
// Refreshes off for a block of window changes; however it ends, the state
// it found comes back (so a block inside another leaves them off).
struct RefreshOff {
    RefreshOff() : was_(lcdRefreshEnabled()) { setLcdRefreshEnable(false); }
    ~RefreshOff() { setLcdRefreshEnable(was_); }
    RefreshOff(const RefreshOff &) = delete;
    RefreshOff &operator=(const RefreshOff &) = delete;

private:
    bool was_;
};
// Automatic refresh of the display-mux driver (0xA02 on, 0xA01 off).
bool lcdAutoRefresh(bool on);
// Closes the refresh device (tests; the next refresh opens it again).
void closeLcdRefresh();

// The display timer: a repeating timer whose expiry posts
// "VEXAINPUTEVENT.TIMEOUT" ("TIMEOUT" = "DISPLAY"), never while the event
// dispatcher handles an event (it waits in 50 ms steps).
void startDisplayTimer(int seconds);
void stopDisplayTimer();
void displayTimeOut();
void setEventDispatching(bool busy);
// Ends the display timer (tests: before the kit stops).
void releaseDisplayTimer();

// The touch calibration, the kit's input manager's correction
// (mmsCalibratePoint: x' and y' from the raw point, kept on the screen).
// Coefficients that are not all finite are refused and leave it off until
// finite ones come. Both need the kit running.
void setTouchCalibration(const double c[6]);
void setTouchCalibrationEnable(bool on);
// The stored calibration (SysInfo touchCoef) in force again, with the touch
// panel off around the change, when SysInfo touchCalibrated is 1 and the
// debug switch "resetTouch" is off; true when it was put in force.
bool restoreTouchCalibration();
