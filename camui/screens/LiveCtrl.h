// LiveCtrl: the live (home) screen, a transparent layer over the camera
// pictures: the top bar (date and time, recording, GPS, voltage), the clock
// view, the four bottom buttons (record, microphone, parking, settings), the
// TV-out button and the debug line. It turns the recorder's reports into
// icons, LEDs, voice prompts and popups, sends the record key and the
// display commands, and after a parking period offers the event recordings
// made meanwhile.
//
// One object for the life of the program (liveCtrl), not in ctrlList: the
// dispatcher calls runRecordEvent and runTimeOutEvent through liveCtrl.
// Its work runs one code after the other on queueThread (onLiveEvent);
// everyone else pushes codes:
//   1 record key          2 open the settings    3 microphone
//   4 parking switch      5 TV out               6 parking events' list
//   7 back to live        8 one-second tick      9 record indication
//   10 drive confirmed    11 parking confirmed   12 next display mode
//   13 clock view         15 navigation change   16 LCD off for heat
//   17 LCD back on        18 recorder ready      20 touch with ACC off
//
// Threads: the kit's input thread runs the window hook; the dispatcher
// (kit's event thread) runs runRecordEvent, runTimeOutEvent and
// updateGpsStatus; the temperature check runs setTempLcdOff; the clock
// timer onClockTimer; the popup's timer onEventCountAnswer; the mode thread
// onRearCameraChanged. Those change flags, LEDs, sounds and popups and push
// codes; the screen itself changes on queueThread (and in setBodyClockView,
// which any of them may call). State read across threads is atomic.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/BaseCtrl.h"
#include "core/SysInfo.h"

class MMSWindow;
class MMSWidget;
class MMSLabelWidget;
class MMSImageWidget;
class MMSButtonWidget;
class MMSTimer;
class MenuMainCtrl;
class QueueingLiveThread;
struct MMSInputEvent;

class LiveCtrl : public BaseCtrl {
public:
    LiveCtrl();

    // ---- the core's entry points ----------------------------------------------
    // ModeCtrl's rear-camera signal to onRearCameraChanged (once, at start).
    void connectModeCtrl();
    // Arms the rear camera's plug report (out while it records, else in),
    // as the drive and parking screens do; also by the LDWS page, which
    // takes those confirmations while its wizard is open.
    void armRearCameraReport();
    // The display off for heat (true) or back on (false): the touch panel
    // off and the clock timer stopped around pushing code 16 or 17.
    void setTempLcdOff(bool on);
    // The navigation unit came or went (naviDetected already stored).
    void updateGpsStatus();
    // inserted: 1 (or true) the rear camera came, 0 it went.
    void onRearCameraChanged(int inserted);

    // ---- BaseCtrl operations -------------------------------------------------------
    void createHandleInputTimer() override {}
    void runHandleInput() override {}
    void startHandleInputTimer() override {}
    void runRecordEvent(const std::string &status, const std::string &value) override;
    void setSysInfo() override {}
    void getSysInfo() override;
    void runTimeOutEvent() override;  // LiveInput.cpp
    bool init() override;
    bool loadDialog() override;
    void show(bool on) override;
    bool unloadDialog() override { return true; }
    bool loadingCurrentWindows() override;

    // ---- the screen's work (queueThread) ------------------------------------------
    void onLiveEvent(int code);
    void onRecordStatus(const std::string &value);
    void onDriveConfirmed();
    void onParkingConfirmed();
    void nextDisplayMode();
    // Sends the layout for displayMode (2023), the TV output with a
    // navigation unit (2031), then the clock view or the video.
    void applyDisplayMode();
    // The clock labels with the clock's colour (true) or the video (false);
    // in parking or heat the plain picture. Safe from any thread.
    void setBodyClockView(bool show);
    // 0 video, 1 clock, 2 booting, 3 picture.
    void setBodyStyle(int style);
    void showBottomButtons(bool show);
    // The record button's and top_rec's pictures; pending: the record key
    // was sent (the second picture, "rec_on.png").
    void setRecordImages(bool pending);
    void setMicImages();
    void setParkingImages();

    // ---- state -----------------------------------------------------------------------
    std::atomic<int> displayMode{2};      // live layout 0..3, 3 the clock view
    std::atomic<int> recStatus{10};       // 0 nor, 2 mot, 3 motend, 4 evt, 5 evtend; 10 none
    std::atomic<int> recIndication{10};   // 4 blinking, 0 steady, 10 none
    std::atomic<int> buttonHideCountdown{5};  // ticks until the buttons hide; 10 stays; -1 hidden
    std::atomic<int> leavingLive{0};      // the settings menu is being opened
    std::atomic<int> eventPopupShown{0};  // the event-count question came in this parking period

    MenuMainCtrl *menuMainCtrl = nullptr;
    // Where the microphone and parking switches are stored (tests move it).
    std::string sysEnvPath = kSysEnvFile;
    QueueingLiveThread *queueThread = nullptr;
    MMSTimer *clockTimer = nullptr;  // repeating, 1000 ms, onClockTimer

    // The window of "live.xml" and its fifteen widgets (dialog names); none
    // is null once init succeeded.
    MMSWindow *liveWindow = nullptr;
    MMSWidget *top_widget = nullptr;
    MMSLabelWidget *top_datetime = nullptr;
    MMSImageWidget *top_rec = nullptr;
    MMSImageWidget *top_gps = nullptr;
    MMSLabelWidget *top_volt = nullptr;
    MMSLabelWidget *body_ampm = nullptr;
    MMSLabelWidget *body_time = nullptr;
    MMSLabelWidget *body_date = nullptr;
    MMSLabelWidget *debug = nullptr;
    MMSButtonWidget *bottom_rec = nullptr;
    MMSButtonWidget *bottom_mic = nullptr;
    MMSButtonWidget *bottom_parking = nullptr;
    MMSButtonWidget *bottom_system = nullptr;
    MMSButtonWidget *body_cvbs = nullptr;
    MMSWidget *live_widget = nullptr;

    // The dialog and its fifteen widgets are there (init succeeded): nothing
    // of the screen is touched otherwise.
    bool usable() const { return usable_; }

    // What the popup waits allow beyond the popup's own display time (ms).
    static constexpr int kPopupWaitSlackMs = 5000;


    // ---- input, tick, display time-out, parking events (LiveInput.cpp) ----
    // The live window's input hook (the kit's input thread): filters every
    // touch and hands the work to the worker as a code; true for every event.
    bool liveWindow_onBeforeHandleInput(MMSWindow *window, MMSInputEvent *ev);
    // Hit areas are the visible buttons' rectangles reaching 20 px above.
    bool hitTestPress(int x, int y);
    bool hitTestRelease(int x, int y);
    bool isOnButton(int x, int y);
    // The 1 s clock timer (its thread) and the tick it leads to (code 8).
    void onClockTimer();
    void onSecondTick();
    void updateTopBar(bool on);
    void updateClockTexts();
    void updateDebugMonitor();
    // The lane finder's lines over the picture, from its shared record.
    void drawLdwsDebug();
    void applyLcdOffSetting();
    // Event recordings made while parked (dispatcher and popup threads).
    void resetParkingEvents();
    void noteParkingEvent();
    bool getParkingEventFiles();
    void onEventCountAnswer(bool yes);
    std::pair<time_t, time_t> selectedRange();
    std::pair<time_t, time_t> eventRange();
    size_t parkingEventCount();
    // The wall clock of the parking periods and the clock texts; tests set it.
    std::function<time_t()> wallClock = [] { return time(nullptr); };
    const int parkingEventGuard = 120;  // seconds
    // The lane finder's record; SysCtrl's segment unless set.
    const void *ldwsSegment = nullptr;

private:
    std::mutex parkingMutex_;  // the times and ranges below
    time_t parkingStartTime_ = 0;
    std::vector<time_t> parkingEventTimes_;
    time_t eventRangeStart_ = 0, eventRangeEnd_ = 0;
    time_t selectedRangeStart_ = 0, selectedRangeEnd_ = 0;
    // ---- end of input, tick, display time-out, parking events ----

private:
    // Waits until no popup is pending, at most the popup's display time
    // plus kPopupWaitSlackMs (a longer wait is logged).
    void waitPopupClosed(int displaySeconds);
    void openSettings();
    void openParkingEvents();
    void toggleMic();
    void toggleParking();
    void toggleTvOut();
    void onReady();
    void onLcdOff();
    void onLcdBackOn();
    void onDriveScreen();
    void onParkingScreen();
    void sendAlphaBlend(int value);
    // MSG_UI_SET_DISP_MODE, remembered in liveLayout for closeAllWindows.
    void sendLayout(int layout);
    void showClockLabels(bool on);
    void hidePopup();
    bool isPopupUp() const;
    const char *imageFolder() const;  // the theme's picture folder
    bool findWidgets();

    std::atomic<bool> usable_{false};
    sigc::connection inputConnection_;
};
