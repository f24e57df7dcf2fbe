/*
 * Drives the unit's start-up and turns kit events into calls on screens and controllers. The
 * constructor builds the shared objects (logger, popups, queues, reporter) and starts the micom
 * link, initialize then reads boot records, card and settings, and setRecorderSystemCfg launches
 * the recorder and queues its settings. Each stage uses what the one before it made, so their
 * order is fixed. Kit events enter through onInputEvent, which holds eventMutex_ while
 * dispatchInputEvent picks the receivers by the event's heading and by the registration flags each
 * controller has set. SysCtrl is one of those receivers, and its runRecordEvent follows the
 * recorder's state.
 */
#include "SysCtrl.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "AudioPlayCtrl.h"
#include "CamLog.h"
#include "CardCheck.h"
#include "DebugConfig.h"
#include "Display.h"
#include "Globals.h"
#include "KeyFiles.h"
#include "LoggerCtrl.h"
#include "MicomLink.h"
#include "ModeCtrl.h"
#include "NandRecords.h"
#include "PopupCtrl.h"
#include "ReportHandlers.h"
#include "ReporterCtrl.h"
#include "SensorTuning.h"
#include "Supervision.h"
#include "SysFunc.h"
#include "SysInfo.h"
#include "SystemMsgQ.h"
#include "guikit/mmscommand.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmsevent.h"
#include "guikit/mmstimer.h"
#include "screens/LiveCtrl.h"

namespace {

constexpr const char *kMainDialog = "share/script/main.xml";
constexpr const char *kInitKey = "/mnt/SD0/Init_Start_Time.cfg";
constexpr const char *kCheckKey = "/mnt/SD0/Check_Start_Time.cfg";
constexpr const char *kStartTimeReport = "/mnt/SD0/Start_Time.cfg";
constexpr const char *kPictureReset = "share/images/start_time/popup_start_reset.raw";
constexpr const char *kPictureExit = "share/images/start_time/popup_start_exit.raw";
constexpr const char *kPictureCopy = "share/images/start_time/start_time_copy.raw";
// The recorder's time-zone table has the entries 0 to 96.
constexpr int kTimeZoneLast = 96, kTimeZoneDefault = 83;

// Polls `ready` every millisecond for at most `ms`.
template <class F>
bool spinUntil(F ready, int ms) {
    // The steady clock keeps the limit right even if the wall clock is set meanwhile. ready() is
    // tested before the time, so a condition that already holds returns at once.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(1000);
    }
    return true;
}

constexpr int kBootPopupSeconds = 15;

// A touch on a popup switches the backlight on (and restarts the display
// time-out while ACC is on); a parking notice's close switches it off.
void onPopupBacklight(bool on) {
    BaseCtrl::setBacklight(on ? 1 : 0);
    if (on && accState == 1) startDisplayTimeOut();
}

void showRawPicture(const char *path) {
    char cmd[256];
    // The file goes to the framebuffer byte for byte, so it must already have the panel's size and
    // pixel format.
    snprintf(cmd, sizeof cmd, "/bin/cat %s > /dev/fb0", path);
    sysCommand(cmd);
}

}  // namespace

std::vector<std::pair<int, int>> recorderSettings(SysInfo &s, const TinyStorage &tiny, const DebugConfig &debug,
                                                  bool rearCameraPresent) {
    std::vector<std::pair<int, int>> out;
    // Both ends are valid: 0 and 96 pass through, while -1 or 97 becomes 83.
    int tz = tiny.utcOffset >= 0 && tiny.utcOffset <= kTimeZoneLast ? tiny.utcOffset : kTimeZoneDefault;
    out.push_back({MSG_UI_SET_TIMEZONE, tz});
    if (debug.debugGensor) out.push_back({MSG_UI_DEBUG_GSENSOR, 0});
    if (debug.debugGps) out.push_back({MSG_UI_DEBUG_GPS, 1});
    out.push_back({MSG_UI_SET_PARK_REAR_REC, s.parkRearRec});
    out.push_back({MSG_UI_SET_FRONT_FPS, s.fFrame ? 30 : 15});
    out.push_back({MSG_UI_SET_REAR_FPS, s.rFrame ? 30 : 15});
    out.push_back({MSG_UI_SET_CAMERA_COUNT, rearCameraPresent ? 2 : 1});
    // Must stay ahead of the next push, which reads accState; otherwise the recorder would be told
    // the old state.
    if (s.cutVoltage == 4) accState = 1;
    out.push_back({MSG_UI_SET_ACC, accState.load()});
    out.push_back({MSG_UI_MOTION_SENSITIVITY, s.motion});
    out.push_back({MSG_UI_PARK_GSENSOR_SENSITIVITY, s.parkSensitive});
    out.push_back({MSG_UI_GSENSOR_SENSORTIVITY, s.driveSensitive});
    out.push_back({MSG_LDWS_SET_TOP_LINE, s.TopHLineYPoint});
    out.push_back({MSG_LDWS_SET_BOTTOM_LINE, s.BottomHLineYPoint});
    out.push_back({MSG_LDWS_SET_LEFT_TIRE, s.lTireXPoint});
    out.push_back({MSG_LDWS_SET_RIGHT_TIRE, s.rTireXPoint});
    out.push_back({MSG_LDWS_SET_LEFT_OFFSET, s.ldwsOffsetX});
    out.push_back({MSG_LDWS_SET_RIGHT_OFFSET, s.ldwsOffsetY});
    out.push_back({MSG_LDWS_RESET_AXIS, 0});
    // The added 1 keeps the lowest speed step apart from off: on with ldwsSpeed 0 gives 1, on with
    // 2 gives 3, and off gives 0.
    s.ldwsOnSwitch = s.ldwsOnOff ? s.ldwsSpeed + 1 : 0;
    out.push_back({MSG_LDWS_SET_ENABLE, s.ldwsOnSwitch});
    return out;
}

namespace {

// The display time-out and a mode change reach the browser (while open) and
// the live screen.
void timeOutBrowserAndLive() {
    if (browserCtrl && browserCtrl->timeOutEvent == REG_TIMEOUT_EVENT) browserCtrl->runTimeOutEvent();
    if (liveCtrl) liveCtrl->runTimeOutEvent();
}

}  // namespace

void dispatchInputEvent(const MMSEvent &ev) {
    const std::string &h = ev.getHeading();
    if (h == "VEXAINPUTEVENT.TIMEOUT") {
        timeOutBrowserAndLive();
    } else if (h == "VEXAINPUTEVENT.MODE") {
        // Every open page closes; the panel stays off and the levels below
        // stay hidden until the last one is gone.
        TouchOff off;
        // Both guards last until the end of this branch and end in reverse order, bulk first and
        // then off.
        BulkClose bulk;
        timeOutBrowserAndLive();
        // The loop walks a snapshot, since closing a page can change the list of open controllers.
        for (BaseCtrl *c : ctrlListSnapshot())
            if (c->timeOutEvent == REG_TIMEOUT_EVENT) c->runTimeOutEvent();
    } else if (h == "VEXAINPUTEVENT.RECORDER") {
        std::string status = ev.getData("status"), value = ev.getData("value");
        for (BaseCtrl *c : ctrlListSnapshot())
            if (c->recordEvent == REG_RECORD_EVENT) c->runRecordEvent(status, value);
        // The live screen is served apart from the list, and like the others only if it registered
        // for recorder events.
        if (liveCtrl && liveCtrl->recordEvent == REG_RECORD_EVENT) liveCtrl->runRecordEvent(status, value);
    } else if (h == "VEXAINPUTEVENT.PLAYER") {
        // Player events also arrive through runRecordEvent, so a controller registered for both
        // kinds has to tell them apart by status and value.
        std::string status = ev.getData("status"), value = ev.getData("value");
        for (BaseCtrl *c : ctrlListSnapshot())
            if (c->playerEvent == REG_PLAYER_EVENT) c->runRecordEvent(status, value);
    } else if (h == "VEXAINPUTEVENT.SHUTDOWN") {
        for (BaseCtrl *c : ctrlListSnapshot())
            if (c->shutDownEvent == REG_SHUTDOWN_EVENT) c->runShutDownEvent();
    } else if (h == "VEXAINPUTEVENT.PARKSHUTDOWN") {
        if (loggerCtrl) loggerCtrl->writeLog("POWER", "NPSOF\r\n");
        if (sysCtrl) {
            // The reason has to be set first, because requestShutDown never returns.
            sysCtrl->setPowerOffReason();
            sysCtrl->requestShutDown(3);
        }
    }
}

SysCtrl::SysCtrl() {
    ctrlName = "SysCtrl";
    // Set before the rest is built, since code reached through the global, such as the
    // fatalResetSend function below, looks the controller up here.
    sysCtrl = this;
    // Before the card is read: the backup holds the built-in defaults.
    backupSysInfo();
    recordEvent = REG_RECORD_EVENT;
    shutDownEvent = REG_SHUTDOWN_EVENT;

    // GPS power only with a receiver; the rear camera powered, its lamp off.
    setGpsEnable(isGpsDetected());
    setRearCameraEnable(1);
    setRearLedMode(0);
    loggerCtrl = new LoggerCtrl();

    // The flag says whether the timer fires once: the parking timer repeats, while the DC-loss and
    // status timers are single-shot and must be started again for each use.
    parkingTimer_ = std::make_unique<MMSTimer>(false);
    parkingTimer_->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::batteryCutTimeTimeOut));
    dcLossTimer_ = std::make_unique<MMSTimer>(true);
    dcLossTimer_->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::jackTimeOut));

    overlay_ = static_cast<overlay_shm_t *>(get_shm(OVERLAY_SHM_KEY, sizeof(overlay_shm_t)));
    AudioPlayCtrl *player = AudioPlayCtrl::getInstance();
    // start() only launches the thread, so the wait below gives it up to five seconds to report
    // itself running. A miss is logged and start-up goes on; the micom, log, report and message
    // threads are treated the same way.
    player->start();
    if (!spinUntil([player] { return player->isRunning(); }, 5000))
        CAMLOG(ctrlName.c_str(), "the sound player did not start");
    initScreenFramework();  // the touch guard's timer
    popupDialogManager = new MMSDialogManager();
    // The pointer isn't kept here: the next line already works through popupCtrl, so the
    // constructor has to set that global itself.
    new PopupCtrl(popupDialogManager, mainWindow);
    popupCtrl->backlightSignal.connect(sigc::ptr_fun(&onPopupBacklight));

    dateFloor();
    if (!loadDialog()) CAMLOG(ctrlName.c_str(), "%s loadDialog() Error", ctrlName.c_str());
    if (!init()) CAMLOG(ctrlName.c_str(), "%s init() Error", ctrlName.c_str());

    shutdownStarted_ = false;
    // Created before micom_->start(), because the frame parser on the micom thread arms this
    // timer.
    statusTimer_ = std::make_unique<MMSTimer>(true);
    statusTimer_->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::runStatusChecks));
    micom_ = std::make_unique<MicomLink>([this](const uint8_t *f) { return m3PackParsing(f); });
    // A lambda without captures converts to the plain function pointer, which is why it goes
    // through the global sysCtrl. It is set once micom_ exists, so a signal from here on can send
    // the reset.
    fatalResetSend = [] {
        if (sysCtrl && sysCtrl->micom()) sysCtrl->micom()->resetFromSignal();
    };
    micom_->start();
    if (!spinUntil([this] { return micom_->isRunning(); }, 5000))
        CAMLOG(ctrlName.c_str(), "the micom thread did not start");

    loadTinyStorage();
    tinyStorageToLanguage();
    // The dialog folder follows the stored theme, chosen once.
    if (getTinyStorage()->uiTheme == 4) {
        silverTheme = 1;
        popupCtrl->setSilverTheme(1);
    }
}

bool SysCtrl::loadDialog() {
    pageDialogManager = new MMSDialogManager();
    // Loading can fail in two ways, by an exception or by a null window, and both end in false.
    // The constructor logs that and carries on.
    try {
        mainWindow = pageDialogManager->loadDialog(kMainDialog);
    } catch (const MMSDialogManagerError &e) {
        CAMLOG(ctrlName.c_str(), "(%s) loading XML Error", kMainDialog);
        return false;
    }
    if (!mainWindow) return false;
    mainWindow->show();
    return true;
}

bool SysCtrl::init() {
    systemMsgQ = new SystemMsgQ();
    systemMsgQ->openQueues();
    reporterCtrl = new ReporterCtrl();
    reports::connectReportHandlers(*reporterCtrl);
    ctrlListAppend(this);
    // The sign-up comes last: once it is done, the kit's thread may call onInputEvent, and by then
    // the queues, the reporter and the list entry exist.
    signup_ = std::make_unique<MMSEventSignup>("VEXAINPUTEVENT");
    signup_->onEvent.connect(sigc::mem_fun(*this, &SysCtrl::onInputEvent));
    if (!signup_->executeSignup()) CAMLOG(ctrlName.c_str(), "event signup failed");
    return true;
}

void SysCtrl::startTimeBookkeeping() {
    unlink(nandFiles().bootTmp);  // a stale copy of an earlier run
    const DebugConfig &d = debugConfig();
    // Monitor mode ignores the key files. Otherwise the reset key is looked at first, and since an
    // accepted key ends in runShutDownEvent, which never returns, the dump key is then not
    // reached.
    if (!d.debugMonitor) {
        if (access(kInitKey, F_OK) == 0) resetBootStorage();
        if (access(kCheckKey, F_OK) == 0) dumpBootStorage();
    }
    // A NAND that could not be read keeps its record: nothing is counted.
    if (!loadBootStorage(false)) return;
    if (d.debugMonitor) getBootStorage()->bootCounter++;
    recordBootTime(d.debugMonitor);
}

void SysCtrl::resetBootStorage() {
    // A key file that fails the check has no effect, and start-up continues as if it were absent.
    if (!verifyKeyFile(kInitKey)) return;
    CAMLOG(ctrlName.c_str(), "Key Success And Reset Saved BootStorage");
    saveBootStorageShown();
    if (!debugConfig().debugMonitor) runShutDownEvent();
}

void saveBootStorageShown() {
    showRawPicture(kPictureReset);
    powerSleepMs(1000);
    loadBootStorage(true);
    powerSleepMs(1000);
    showRawPicture(kPictureExit);
    powerSleepMs(1000);
}

void SysCtrl::dumpBootStorage() {
    if (!verifyKeyFile(kCheckKey)) return;
    CAMLOG(ctrlName.c_str(), "\n\nKey Success And Dump BootStorage");
    showRawPicture(kPictureCopy);
    sleep(1);
    loadBootStorage(false);
    if (FILE *f = fopen(kStartTimeReport, "w")) {
        const BootStorage *b = getBootStorage();
        fprintf(f, "ROADLENS BOOT-TIME: (%3d)\r\n", b->count);
        // count can be larger than the table, so the report's heading shows the full count while
        // the lines stop after kBootTimes entries.
        for (int i = 0; i < b->count && i < kBootTimes; ++i) {
            char line[64];
            formatBootTime(i, b->times[i], line, sizeof line);
            fputs(line, f);
        }
        // Closing writes the buffered text out, which has to happen before runShutDownEvent, as
        // that never comes back. If the report can't be opened, the unit still stops.
        fclose(f);
    }
    showRawPicture(kPictureExit);
    sleep(1);
    runShutDownEvent();
}

void SysCtrl::initialize(bool frontCameraOk) {
    // Comes first because an accepted key file stops the unit here, before the card check and the
    // log start.
    startTimeBookkeeping();
    checkMemoryCardBootSys();
    ffatStartNotice();

    loggerCtrl->start();
    // A log thread that has already quit also ends the wait, so a failed log doesn't cost the full
    // five seconds.
    if (!spinUntil([] { return loggerCtrl->isLogging() || loggerCtrl->isQuit(); }, 5000))
        CAMLOG(ctrlName.c_str(), "the card log did not start");
    loggerRunning_ = true;

    // Without readable settings the tiny storage is reset too, so the two records don't come from
    // different states.
    if (!loadSysInfo()) resetTinyStorage();

    SysInfo *s = getGlobalSysInfo();
    setTouchEnable(true);
    setSpeakerVolume(s->speakerVolume);
    AudioPlayCtrl::getInstance()->setVolumeLevel(s->speakerVolume);
    playVoice("sound/000.pcm");
    naviDetected = isNaviDetected() ? 1 : 0;
    setMicMute(s->micMute);

    // Logs the version stored in the settings before it is overwritten, so the first start after
    // an update still shows the previous one. Version 1 and 5 prints as 1.05.
    CAMLOG(ctrlName.c_str(), "version: %d.%02d", s->versionMajor, s->versionMinor);
    s->versionMajor = kVersionMajor;
    s->versionMinor = kVersionMinor;
    writeSysInfo(kSysEnvFile, s);

    // startTimeBookkeeping ran before this load and used the debug settings in force until then;
    // the switches below use the loaded ones.
    loadDebugConfig();
    const DebugConfig &d = debugConfig();
    if (s->lcdOffTime == 3) lcdOffFlag = 1;

    restoreTouchCalibration();

    ldwsShm_ = get_shm(LDWS_SHM_KEY, LDWS_SHM_SIZE);

    if (d.debugChangeMode) {
        changeModeTimer_ = std::make_unique<MMSTimer>(false);
        changeModeTimer_->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::changeModeTimeOut));
        // The setting is in seconds and the timer takes milliseconds, so 5 becomes 5000. The lower
        // limit of 1 keeps zero or a negative value from turning into an instant or, after the
        // cast, a huge delay.
        changeModeTimer_->start(static_cast<unsigned>(std::max(1, d.debugChangeModeTime)) * 1000u);
    }
    if (d.debugChangeRec && frontCameraOk) {
        // A reboot cycle for tests: the shutdown ends in a reset.
        changeRecTimer_ = std::make_unique<MMSTimer>(false);
        changeRecTimer_->timeOut.connect([this] { requestShutDown(3); });
        changeRecTimer_->start(static_cast<unsigned>(std::max(1, d.debugChangeRecTime)) * 1000u);
    }
    if (!d.debugWatchDog) sysCommand("/bin/echo 1 > /sys/devices/platform/vexa-gpio/m3watchdog");
    if (mmc_mounted_and_check_readonly()) checkMemoryCardBootSys();
    // The report handlers were connected in init(), and starting the reader last means the
    // settings and the log are ready before a report comes in.
    reporterCtrl->start();
    if (!spinUntil([] { return reporterCtrl->isRunning(); }, 5000))
        CAMLOG(ctrlName.c_str(), "the report reader did not start");
}

int SysCtrl::setRecorderSystemCfg() {
    const DebugConfig &d = debugConfig();
    if (d.debugChangeRec) {
        time_t t = time(nullptr);
        struct tm tm;
        localtime_r(&t, &tm);
        char when[64], cmd[160];
        strftime(when, sizeof when, "%Y_%m_%d_%P_%I_%M", &tm);
        snprintf(cmd, sizeof cmd, "/bin/touch /mnt/SD0/kdump_%s.SYSLOG", when);
        CAMLOG(ctrlName.c_str(), "%s", cmd);
        sysCommand(cmd);
    }
    const SysInfo *sys = getGlobalSysInfo();
    setRearCameraMirror(sys->rLocation);
    // The front values take this way only when the sensor's attribute file doesn't exist.
    if (access(sensorPaths().frontFile.c_str(), F_OK) != 0) set_hm1375(sys->fSharp, sys->fShade, sys->fBright);
    initRearCamera(sys->rBright, sys->rShade, sys->rSharp);
    // Read after the rear camera's set-up and kept, because the camera count, the boot popup and
    // the later "ready" status all depend on it.
    rearCameraPresent_ = isRearCameraPresent();

    pid_t pid = MMSCommand::execute("./bin/tracor");
    // A failed start is stored as 0, meaning no recorder. A kept -1 would be dangerous for waitpid
    // and kill, which take it to mean more than one process.
    recorderPID = pid > 0 ? pid : 0;

    // Reports of an earlier recorder run must not reach this one's screens.
    system_msg_t m;
    // Reads until the queue reports nothing left, and does so before the message thread is
    // started.
    while (systemMsgQ->recvQ(&m, MSGQ_UI, true) >= 0) {
    }
    for (const auto &kv : recorderSettings(*getGlobalSysInfo(), *getTinyStorage(), d, rearCameraPresent_))
        systemMsgQ->sendQ(MSGQ_APP, kv.first, kv.second);

    systemMsgQ->start();
    if (!spinUntil([] { return systemMsgQ->isRunning(); }, 5000))
        CAMLOG(ctrlName.c_str(), "the message thread did not start");
    // Ends the batch of settings, so a new start-up setting has to be queued above this line.
    systemMsgQ->sendQ(MSGQ_APP, MSG_UI_CFG_COMPLETE, 0);

    if (d.debugFocus) {
        // Focus adjustment on the composite output: nothing else runs.
        systemMsgQ->sendQ(MSGQ_APP, MSG_UI_SET_TVOUT, 1);
        // Keeps main's thread here for good, so in focus mode this method doesn't return and no
        // boot popup appears.
        for (;;) pause();
    }
    if (rearCameraPresent_)
        popupCtrl->popup_booting(kBootPopupSeconds);
    else
        popupCtrl->popup_c1_booting(kBootPopupSeconds);
    return 0;
}

void SysCtrl::onInputEvent(MMSEvent *ev) {
    while (!eventMutex_.try_lock()) usleep(1000);
    // The flag is changed only while eventMutex_ is held, so it covers exactly one event. A
    // handler that enters runShutDownEvent keeps the mutex, and later events then stay in the
    // polling loop above.
    setEventDispatching(true);
    dispatchInputEvent(*ev);
    setEventDispatching(false);
    eventMutex_.unlock();
}

void SysCtrl::runRecordEvent(const std::string &status, const std::string &) {
    if (status == "initialize") {
        loggerCtrl->writeLog("MODE", "SS\r\n");
        char cmd[128];
        snprintf(cmd, sizeof cmd, "/bin/echo 1 > %s/up", kRearChipDir);
        sysCommand(cmd);  // wake the rear camera chip
    } else if (status == "crash") {
        loggerCtrl->writeLog("EVENT", "CRASH\r\n");
    } else if (status == "readonly") {
        cardDataQuestion();
    } else if (status == "accnotequal") {
        const SysInfo *s = getGlobalSysInfo();
        // The order of the tests matters: with cutVoltage 4 ACC is simply taken as on, even if
        // noParking is set. Next, noParking 1 powers the unit off with reason 0. Only the
        // remaining case enters parking and starts the battery timer.
        if (s->cutVoltage == 4) {
            accState = 1;
        } else if (s->noParking == 1) {
            loggerCtrl->writeLog("POWER", "NPSOF\r\n");
            btnPowerOff_ = true;
            requestShutDown(0);
        } else {
            if (modeCtrl) modeCtrl->pushModeEvent(MODE_ACCNOTEQUAL);
            chkBatteryTimerStart();
        }
    } else if (status == "ready") {
        const SysInfo *s = getGlobalSysInfo();
        // The whole condition is worked out before the ?: applies. With a rear camera, parkRearRec
        // 0 and ACC off the result is 0, and the lamp keeps its state.
        rearRecording = rearCameraPresent_ && (s->parkRearRec || accState == 1) ? 1 : 0;
        if (rearRecording) setRearLedMode(1);
    } else if (status == "drive") {
        loggerCtrl->writeLog("MODE", "ENTER-DRIVE\r\n");
    } else if (status == "parking") {
        loggerCtrl->writeLog("MODE", "ENTER-PARK\r\n");
        // With parkingTime 4 parking runs without the timer, which the "accnotequal" branch may
        // have started before.
        if (getGlobalSysInfo()->parkingTime == 4) stopParkingTimer();
    }
}
