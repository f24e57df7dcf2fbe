/*
 * Gives the shared values their single definition and their state before start-up has run. These
 * initial values are constants, so they are in place before constructors of other global objects
 * run. The pointers start null, and code that may run early has to allow for that.
 */
#include "Globals.h"

SysCtrl *sysCtrl = nullptr;
LiveCtrl *liveCtrl = nullptr;
SystemMsgQ *systemMsgQ = nullptr;
LoggerCtrl *loggerCtrl = nullptr;
BaseCtrl *browserCtrl = nullptr;
BaseCtrl *menuLdwsCtrl = nullptr;
MMSWindow *mainWindow = nullptr;
MMSDialogManager *pageDialogManager = nullptr;
MMSDialogManager *popupDialogManager = nullptr;

std::atomic<pid_t> recorderPID{0};
std::atomic<int> powerDownStarted{0};
std::atomic<int> recorderReady{1};
std::atomic<int> driveMode{1};
std::atomic<int> rearRecording{1};

std::atomic<int> accState{1};
std::atomic<int> accChangePending{0};
std::atomic<int> jackLost{0};
std::atomic<int> battery24V{0};
// Agrees with accState 1 and driveMode 1 above: the program starts out as driving with the
// ignition on.
std::atomic<int> leavingParking{1};
std::atomic<int> highTempState{0};
// 0.0 stands until a reading is stored. It lies outside 10.1..30.0, yet voltageOutOfRange starts
// at 0.
std::atomic<double> supplyVoltage{0.0};
std::atomic<double> rawSupplyVoltage{0.0};
std::atomic<int> voltageOutOfRange{0};
std::atomic<double> temperature{0.0};
std::atomic<double> micomTemperature{0.0};

std::atomic<int> bootPending{1};
std::atomic<int> recKeyPending{1};
std::atomic<int> gpsAnnounced{0};
std::atomic<int> gpsConnected{0};
std::atomic<int> naviDetected{0};
std::atomic<int> tvOutOn{0};
std::atomic<int> liveShown{0};
std::atomic<int> displayTimeOutStage{1};
std::atomic<int> menuOpening{0};
std::atomic<int> menuPageOpening{0};
std::atomic<int> mainMenuClosing{0};
std::atomic<int> frameRateChanged{0};
std::atomic<int> backlightOn{1};
std::atomic<int> silverTheme{0};
std::atomic<int> lcdOffFlag{0};
std::atomic<int> liveLayout{0};
std::atomic<long> keepAreaClusters{0};

unsigned char alphaBlendLast = 0;

std::atomic<time_t> bootTime{0};
