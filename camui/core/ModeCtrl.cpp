/*
 * Carries out changes of the recording mode one at a time, on a thread of its own. pushModeEvent
 * queues an event, QueueingRecordThread emits it, and onQueuingCallback locks the touch input,
 * picks the handler and restores the screen state afterwards. A handler prepares display and rear
 * camera, then sends the recorder a command through confirm, which blocks on modeConfirmPending_
 * until runRecordEvent clears it. The recorder's answers therefore have to arrive on a different
 * thread from the one that runs the handlers.
 */
#include "ModeCtrl.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "CamLog.h"
#include "Display.h"
#include "Globals.h"
#include "LoggerCtrl.h"
#include "ScreenServices.h"
#include "SensorTuning.h"
#include "SysFunc.h"
#include "SysInfo.h"
#include "SystemMsgQ.h"
#include "guikit/mmsevent.h"

ModeCtrl *modeCtrl = nullptr;

namespace {

constexpr const char *kLog = "ModeCtrl";

// The result is dropped and a missing queue is ignored, so use this only for messages whose answer
// nobody waits for; confirm is the variant that notices a failed send.
void send(int command, int param) {
    if (systemMsgQ) systemMsgQ->sendQ(MSGQ_APP, command, param);
}

void alphaOff() {
    if (systemMsgQ) systemMsgQ->sendQOnChange(0, alphaBlendLast);
}

void cardLog(const char *tag, const char *text) {
    if (loggerCtrl) loggerCtrl->writeLog(tag, "%s", text);
}

void disarmPlugReports() {
    BaseCtrl::setRearCameraPluginCheck(0);
    BaseCtrl::setRearCameraPlugOutCheck(0);
}

// name goes unquoted into a shell command, so pass fixed attribute names only. The command is cut
// at 159 characters.
void rearChipAttribute(const char *name) {
    char cmd[160];
    snprintf(cmd, sizeof cmd, "/bin/echo 0 > %s/%s", kRearChipDir, name);
    sysCommand(cmd);
}

void initRearFromSettings() {
    const SysInfo *s = getGlobalSysInfo();
    initRearCamera(s->rBright, s->rShade, s->rSharp);
}

void hidePendingPopup() {
    if (screens::popupPending()) screens::hidePopupAndWait();
}

}  // namespace

// The padding lines the names up in the log. An unknown event gives an empty string, not null, so
// the result can go straight to "%s".
const char *modeEventName(int event) {
    switch (event) {
    case MODE_STOP: return "MODE_STOP:  ";
    case MODE_START: return "MODE_START: ";
    case MODE_RCAMIN: return "MODE_RCAMIN:";
    case MODE_RCAMOUT: return "MODE_RCAMOUT";
    case MODE_ACCHI: return "MODE_ACCHI: ";
    case MODE_ACCLO: return "MODE_ACCLO: ";
    case MODE_ACCNOTEQUAL: return "MODE_ACCNOTEQUAL:";
    default: return "";
    }
}

// ---- QueueingRecordThread -------------------------------------------------------------------

QueueingRecordThread::QueueingRecordThread(int waitSeconds, bool detach)
    : MMSThread("QueueingRecordThread", 0, detach), waitSeconds_(waitSeconds) {}

void QueueingRecordThread::push(int event) {
    {
        std::lock_guard<std::mutex> g(m_);
        fifo_.push_back(event);
    }
    cv_.notify_one();
}

// Events still queued are dropped, but a handler that is already running finishes first.
void QueueingRecordThread::requestQuit() {
    {
        std::lock_guard<std::mutex> g(m_);
        quit_ = true;
    }
    cv_.notify_one();
}

void QueueingRecordThread::threadMain() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        // The predicate is checked under the lock before sleeping, so a push made just before the
        // wait is not missed. When the time runs out with nothing queued, the loop simply waits
        // again.
        cv_.wait_for(lk, std::chrono::seconds(waitSeconds_), [this] { return quit_ || !fifo_.empty(); });
        while (!quit_ && !fifo_.empty()) {
            int event = fifo_.front();
            fifo_.pop_front();
            // Handlers can take seconds. Without the unlock every push would block that long, and
            // a push from inside a handler would deadlock on the non-recursive mutex.
            lk.unlock();
            eventSignal.emit(event);
            lk.lock();
        }
        if (quit_) return;
    }
}

// ---- ModeCtrl -----------------------------------------------------------------------------------

ModeCtrl::ModeCtrl(bool detach) : thread_(3600, detach) {
    ctrlName = "ModeCtrl";
    ctrlListAppend(this);
    modeCtrl = this;
    timeOutEvent = 0;
    handleInputEvent = 0;
    // Connected before the thread starts; an event emitted without a listener would be lost.
    thread_.eventSignal.connect(sigc::mem_fun(*this, &ModeCtrl::onQueuingCallback));
    thread_.start();
    while (!thread_.isRunning()) usleep(100);
    registerRecordEvent();
}

void ModeCtrl::pushModeEvent(int event) { thread_.push(event); }

// The first four words end the current wait whichever command it belongs to. "rrestartcfm" does
// not: it is a halfway answer, after which the rear camera is set up and the recorder is told to
// go on, with the flag still raised.
void ModeCtrl::runRecordEvent(const std::string &status, const std::string &) {
    if (status == "startcfm" || status == "stopcfm" || status == "drive" || status == "parking") {
        modeConfirmPending_ = false;
    } else if (status == "rrestartcfm") {
        initRearFromSettings();
        send(MSG_UI_SWITCH_RECMODE_RRESTART, 0);
    }
}

// There is no time limit: the loop ends only when the flag is cleared. Calling this on the thread
// that delivers runRecordEvent would block for good.
void ModeCtrl::waitConfirmation() {
    while (modeConfirmPending_) usleep(5);
}

// The flag goes up before the send because the answer can arrive before sendQ returns; raised
// afterwards, it would overwrite that answer and the wait would not end.
bool ModeCtrl::confirm(int command, int param) {
    modeConfirmPending_ = true;
    if (!systemMsgQ || !systemMsgQ->sendQ(MSGQ_APP, command, param)) {
        // Nothing was queued: no confirmation will come.
        CAMLOG(ctrlName.c_str(), "command %d not sent: not waiting for its confirmation", command);
        modeConfirmPending_ = false;
        return false;
    }
    waitConfirmation();
    return true;
}

// Asks the screen for the live view and polls liveShown for at most kLiveShownWaitMs. After that
// it logs and carries on, so a stuck screen delays a mode change but does not prevent it.
void ModeCtrl::returnToLive() {
    displayTimeOutStage = 1;
    stopDisplayTimeOut();
    MMSEvent ev("VEXAINPUTEVENT.MODE");
    ev.setData("MODE", "CHANGE");
    ev.send();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLiveShownWaitMs);
    while (!liveShown) {
        if (std::chrono::steady_clock::now() > until) {
            CAMLOG(ctrlName.c_str(), "the live view did not show");
            break;
        }
        usleep(10);
    }
    displayTimeOutStage = 1;
}

void ModeCtrl::onQueuingCallback(int event) {
    // Normally passes at once, since each handler waits for its own confirmation; a flag still
    // raised holds the new event back.
    waitConfirmation();
    stopDisplayTimeOut();
    setTouchEnable(false);
    CAMLOG(ctrlName.c_str(), "========> START");
    currentEvent_ = event;
    CAMLOG(ctrlName.c_str(), "%s", modeEventName(event));
    while (playerRunning_) {
        sleep(1);
        CAMLOG(ctrlName.c_str(), "Waiting Player Ending..");
    }
    // Taken once, before the handler can change what is on the screen. Only the rear-camera-out
    // and parking handlers use it, to bring back the live view first.
    bool postMode = !liveShown && (event == MODE_RCAMIN || event == MODE_RCAMOUT || event == MODE_ACCHI ||
                                   event == MODE_ACCLO || event == MODE_ACCNOTEQUAL);
    switch (event) {
    case MODE_STOP: stopForMenu(); break;
    case MODE_START: restartAfterMenu(); break;
    case MODE_RCAMOUT: rearCameraOut(postMode); break;
    case MODE_ACCHI: toDrive(); break;
    case MODE_ACCLO: toParking(postMode); break;
    case MODE_ACCNOTEQUAL: accNotEqual(); break;
    default: break;
    }
    // Cleared only now because restartAfterMenu reads it, and cleared after every event, not just
    // MODE_START. The steps from here undo the locking above, so a handler must come back here by
    // a normal return.
    frameRateChanged = 0;
    currentEvent_ = 0;
    setTouchEnable(true);
    startDisplayTimeOut();
    accChangePending = 0;
    mainMenuClosing = 0;
    CAMLOG(ctrlName.c_str(), "========> END");
    ++done_;
}

void ModeCtrl::stopForMenu() {
    if (recorderReady != 1) return;
    disarmPlugReports();
    // confirm raises the flag again right before the stop command, so an answer that comes in
    // during the preparation does not end the wait for the stop.
    modeConfirmPending_ = true;
    send(MSG_UI_SET_COLORKEY, 0);
    alphaOff();
    confirm(MSG_UI_REC_STOP, 0);
    cardLog("MODE", "MENU\r\n");
}

void ModeCtrl::restartAfterMenu() {
    // Ready with the same frame rate: nothing to do. Ready with a changed rate: restart with 1.
    // Not ready and unchanged: restart with 0.
    if (recorderReady == 1 && !frameRateChanged) return;
    confirm(MSG_UI_REC_RESTART, frameRateChanged ? 1 : 0);
}

// Does nothing when drive mode, ACC and recorder already agree. Otherwise a running recorder is
// switched in place if the rear camera kept recording while parked, or taken through the two-step
// rear restart if not; a recorder that is not ready gets a full restart.
void ModeCtrl::toDrive() {
    if (driveMode == 1 && accState == 1 && recorderReady == 1) return;
    const SysInfo *s = getGlobalSysInfo();
    if (recorderReady == 1 && s->parkRearRec) {
        confirm(MSG_UI_SWITCH_RECMODE, 1);
    } else if (recorderReady == 1) {
        // The rear camera was off while parked: the recorder answers
        // "rrestartcfm", runRecordEvent sets the chip up and continues, and
        // the recorder's "drive" ends the wait.
        modeConfirmPending_ = true;
        // The camera is enabled before the command goes out, because the answer makes
        // runRecordEvent initialise it from another thread.
        setRearCameraEnable(1);
        alphaOff();
        confirm(MSG_UI_SWITCH_RECMODE_RRESTART_PRE, 0);
    } else {
        confirm(MSG_UI_REC_RESTART_ACC_HI, 1);
    }
}

void ModeCtrl::toParking(bool postMode) {
    if (driveMode == 2 && accState == 0 && recorderReady == 1) return;
    const SysInfo *s = getGlobalSysInfo();
    CAMLOG(ctrlName.c_str(), "MODE : ENTER PARK REAR-%s", s->parkRearRec ? "ON" : "OFF");
    hidePendingPopup();
    // Refresh is off while the popup is built, so the screen changes once, with the lcdRefresh
    // below, instead of in visible pieces.
    setLcdRefreshEnable(false);
    screens::showParkingModePopup(s->cutVoltage == 4, 15);
    setLcdRefreshEnable(true);
    lcdRefresh();
    if (postMode) returnToLive();
    modeConfirmPending_ = true;
    // Both parts are needed: with parkRearRec 0 and rearRecording 1 the rear camera has to be shut
    // down, but with rearRecording 0 there is nothing to shut down and the plain switch is enough.
    bool frontOnly = !s->parkRearRec && rearRecording == 1;
    if (recorderReady == 1) {
        if (frontOnly) {
            CAMLOG(ctrlName.c_str(), "Parking Mode Front Only...");
            send(MSG_UI_SET_DISP_MODE, 2);
            usleep(150);
            disarmPlugReports();
            setRearLedSwing(0);
            setRearCameraEnable(0);
            initRearFromSettings();
            // The parameter tells the two front-only cases apart: 1 when the recorder was ready, 0
            // when it was not. In both the camera is disabled and the settings are applied before
            // the command.
            confirm(MSG_UI_SWITCH_PARK_RRESTART, 1);
        } else {
            CAMLOG(ctrlName.c_str(), "Parking Mode Change ...");
            confirm(MSG_UI_SWITCH_RECMODE, 0);
        }
    } else if (frontOnly) {
        setRearLedSwing(0);
        setRearCameraEnable(0);
        initRearFromSettings();
        confirm(MSG_UI_SWITCH_PARK_RRESTART, 0);
    } else {
        confirm(MSG_UI_REC_RESTART_ACC_LO, 1);
    }
}

void ModeCtrl::accNotEqual() {
    if (accState == 1) return;
    cardLog("ACC", "ENTER PARK\r\n");
    // Asked before anything is switched off. Without a rear camera, or with one that records while
    // parked, the plain switch does; otherwise the camera is shut down first and the recorder is
    // stopped and restarted.
    bool rear = isRearCameraPresent();
    modeConfirmPending_ = true;
    if (getGlobalSysInfo()->parkRearRec || !rear) {
        confirm(MSG_UI_SWITCH_RECMODE, 0);
        return;
    }
    send(MSG_UI_SET_DISP_MODE, 2);
    alphaOff();
    disarmPlugReports();
    setRearLedSwing(0);
    setRearCameraEnable(0);
    initRearFromSettings();
    confirm(MSG_UI_REC_STOP_RESTART, 0);
}

// The order matters: the plug checks go off before the camera is disabled, the recorder stops
// before "alive" is written to the chip, and the camera is enabled again only after the restart
// has been confirmed or could not be queued.
void ModeCtrl::rearCameraOut(bool postMode) {
    stopDisplayTimeOut();
    hidePendingPopup();
    screens::showRearCameraOutPopup(20);
    disarmPlugReports();
    setRearCameraEnable(0);
    rearChipAttribute("disable");
    if (postMode) returnToLive();
    modeChangeSignal.emit(false);
    // Only a ready recorder is stopped, while the restart below is sent in either case, so
    // recording is also requested when none was running.
    if (recorderReady == 1) confirm(MSG_UI_REC_STOP, 0);
    rearChipAttribute("alive");
    confirm(MSG_UI_REC_RESTART, 1);
    setRearCameraEnable(1);
}
