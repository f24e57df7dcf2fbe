// Process-wide values of camui that the core and the screens share. Several
// threads read and write them without a lock (the kit's event thread, the
// micom thread, timers, the screens' queueing threads), so each is an
// atomic; the hand-offs stay the polled flags the programs rely on.
// Initial values are those the screens expect at start.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <ctime>

class SysCtrl;
class LiveCtrl;
class SystemMsgQ;
class LoggerCtrl;
class BaseCtrl;
class MMSWindow;
class MMSDialogManager;

// The program's version (1.144): the settings record, the card log, the
// information page and the factory screen show it, each in its own format.
constexpr int kVersionMajor = 1, kVersionMinor = 144;

// ---- single instances (created once by the start-up, never destroyed) ----
extern SysCtrl *sysCtrl;
extern LiveCtrl *liveCtrl;
extern SystemMsgQ *systemMsgQ;
extern LoggerCtrl *loggerCtrl;
extern BaseCtrl *browserCtrl;   // the browser page, once built
extern BaseCtrl *menuLdwsCtrl;  // the LDWS settings page, once built
// The root window ("share/script/main.xml") and the dialog manager whose
// root it is: pages load their dialogs as its child windows.
extern MMSWindow *mainWindow;
extern MMSDialogManager *pageDialogManager;
// The popups' dialog manager (PopupCtrl loads its base window and every
// popup's dialog through it).
extern MMSDialogManager *popupDialogManager;

// ---- the recorder --------------------------------------------------------------
// Pid of the running recorder, 0 while none runs. Written by the start-up
// (and cleared by main once the recorder has ended).
extern std::atomic<pid_t> recorderPID;
// 1 once a power-down has begun that stops the recorder itself (DC loss,
// card format, factory reset): main then does not reboot when it ends.
extern std::atomic<int> powerDownStarted;
// 1 after the recorder's "ready", 0 after its "stopcfm" (the live screen).
extern std::atomic<int> recorderReady;
// 1 driving, 2 parking (the live screen, from the recorder's confirmations).
extern std::atomic<int> driveMode;
// 1 when the rear camera records (set at the recorder's "ready").
extern std::atomic<int> rearRecording;

// ---- power and ignition ----------------------------------------------------------
extern std::atomic<int> accState;          // 1 while ACC is on (micom status)
extern std::atomic<int> accChangePending;  // an accepted ACC change not yet handled
extern std::atomic<int> jackLost;          // the DC supply went away
extern std::atomic<int> battery24V;        // last supply above 19.0 V
extern std::atomic<int> leavingParking;    // the driving flag: 1 after ACC on was accepted, 0 after ACC off
extern std::atomic<int> highTempState;     // display off for heat
extern std::atomic<double> supplyVoltage;
extern std::atomic<double> rawSupplyVoltage;
extern std::atomic<int> voltageOutOfRange;  // the reading was outside 10.1..30.0 V
extern std::atomic<double> temperature;
extern std::atomic<double> micomTemperature;

// ---- the screens ---------------------------------------------------------------------
extern std::atomic<int> bootPending;          // start-up not finished (live screen clears it)
extern std::atomic<int> recKeyPending;        // the record key was sent
extern std::atomic<int> gpsAnnounced;
extern std::atomic<int> gpsConnected;         // hardware report GPS in / out
extern std::atomic<int> naviDetected;         // a navigation unit is present
extern std::atomic<int> tvOutOn;
extern std::atomic<int> liveShown;            // the live screen is shown
extern std::atomic<int> displayTimeOutStage;  // the live screen's display time-out stage
extern std::atomic<int> menuOpening;          // the settings menu takes the screen
extern std::atomic<int> menuPageOpening;
extern std::atomic<int> mainMenuClosing;      // the main menu hands the screen back (its taps are ignored)
extern std::atomic<int> frameRateChanged;     // a frame rate changed on the camera page
extern std::atomic<int> backlightOn;
extern std::atomic<int> silverTheme;          // TinyStorage theme 4, set once at start
extern std::atomic<int> lcdOffFlag;           // the live screen's LCD-off setting (lcdOffTime 3)
extern std::atomic<int> liveLayout;           // the live view's layout 0..3 (MSG_UI_SET_DISP_MODE)

// Clusters (64 KiB) of the card's keep area (MYFOLDER): end minus start of
// its entry in the card's area table, read once at start-up; 0 when the
// table could not be read.
extern std::atomic<long> keepAreaClusters;

// The last value sent as MSG_UI_SET_ALPHABLEND (SystemMsgQ::sendQOnChange),
// shared by every sender.
extern unsigned char alphaBlendLast;

// Wall-clock time of the program's start.
extern std::atomic<time_t> bootTime;
