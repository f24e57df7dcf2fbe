/*
 * Drives the live screen: it loads the window from live.xml, chooses what the body shows and
 * answers buttons and recorder reports. Reports enter through runRecordEvent, which updates the
 * state and pushes number codes to queueThread; onLiveEvent takes them from there and does the
 * window work, including waits for popups. Commands go back to the recorder through systemMsgQ.
 * The picture follows from shared state, mainly recorderReady, bootPending, driveMode, displayMode
 * and naviDetected, so that state has to be set before a code is pushed or a mode applied.
 */
#include "screens/LiveCtrl.h"

#include <chrono>
#include <thread>

#include "core/AudioPlayCtrl.h"
#include "core/CamLog.h"
#include "core/DebugConfig.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/ModeCtrl.h"
#include "core/PopupCtrl.h"
#include "core/SysFunc.h"
#include "core/SysInfo.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmsclock.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmserror.h"
#include "guikit/mmstimer.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "menus/MenuMainCtrl.h"
#include "screens/QueueingLiveThread.h"

namespace {

// The longest the constructor waits for the queue thread; after that it logs and carries on.
constexpr int kQueueStartWaitMs = 5000;
// The live layout (MSG_UI_SET_DISP_MODE) of each display mode with the rear
// camera: front alone, rear alone, both, and front alone under the clock.
constexpr int kLayoutOfMode[4] = {2, 3, 0, 2};

const MMSFBColor kColourKey{50, 50, 60, 255};  // the recorder shows the video through it
const MMSFBColor kClockBackground{17, 17, 17, 255};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Without a queue the command is dropped silently.
void send(int command, int param) {
    if (systemMsgQ) systemMsgQ->sendQ(MSGQ_APP, command, param);
}

}  // namespace

LiveCtrl::LiveCtrl() {
    ctrlName = "LiveCtrl";
    liveCtrl = this;
    queueThread = new QueueingLiveThread(60);
    // Connected before the thread starts, so that no code can be signalled while nobody listens.
    queueThread->signal.connect(sigc::mem_fun(*this, &LiveCtrl::onLiveEvent));
    queueThread->start();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQueueStartWaitMs);
    while (!queueThread->isRunning()) {
        if (std::chrono::steady_clock::now() > until) {
            CAMLOG(ctrlName.c_str(), "QueueingLiveThread did not start");
            break;
        }
        sleepMs(1);
    }
    registerTimeOutEvent();
    registerRecordEvent();
    // 10 is none of the values onRecordStatus sets, so it stands for no report yet; show(false)
    // goes back to it.
    recStatus = 10;
    recIndication = 10;
    clockTimer = new MMSTimer(false);
    clockTimer->timeOut.connect(sigc::mem_fun(*this, &LiveCtrl::onClockTimer));
    menuMainCtrl = new MenuMainCtrl();
    loadingCurrentWindows();
    displayTimeOutStage = 1;
    if (popupCtrl) popupCtrl->eventCountSignal.connect(sigc::mem_fun(*this, &LiveCtrl::onEventCountAnswer));
    eventPopupShown = 0;
}

// ---- dialog ----------------------------------------------------------------------------

bool LiveCtrl::loadingCurrentWindows() {
    if (liveWindow) {
        CAMLOG(ctrlName.c_str(), "Already Loading");
        return false;
    }
    // A failed load does not return here: init finds liveWindow null and gives the false that is
    // returned.
    if (!loadDialog()) CAMLOG(ctrlName.c_str(), "%s loadDialog() Error", ctrlName.c_str());
    bool ok = init();
    if (!ok) CAMLOG(ctrlName.c_str(), "%s init() Error", ctrlName.c_str());
    registerTimeOutEvent();
    registerHandleInputEvent();
    registerRecordEvent();
    return ok;
}

bool LiveCtrl::loadDialog() {
    if (!pageDialogManager) return false;
    std::string path = std::string(scriptFolder()) + "live.xml";
    try {
        liveWindow = pageDialogManager->loadDialog(path);
    } catch (const MMSError &) {
        CAMLOG(ctrlName.c_str(), "(%s) loading XML Error", path.c_str());
        liveWindow = nullptr;
    }
    return liveWindow != nullptr;
}

bool LiveCtrl::findWidgets() {
    auto find = [this](const char *name, auto *&out) {
        using T = std::remove_pointer_t<std::remove_reference_t<decltype(out)>>;
        // A widget of the wrong type makes the cast null and so counts as missing.
        out = dynamic_cast<T *>(liveWindow->findWidget(name));
        if (!out) CAMLOG(ctrlName.c_str(), "no widget %s in live.xml", name);
        return out != nullptr;
    };
    // The chain stops at the first widget that is not found, so the log names only that one even
    // if more are missing.
    bool ok = find("top_widget", top_widget) && find("top_datetime", top_datetime) && find("top_rec", top_rec) &&
              find("top_gps", top_gps) && find("top_volt", top_volt) && find("body_ampm", body_ampm) &&
              find("body_time", body_time) && find("body_date", body_date) && find("debug", debug) &&
              find("bottom_rec", bottom_rec) && find("bottom_mic", bottom_mic) &&
              find("bottom_parking", bottom_parking) && find("bottom_system", bottom_system) &&
              find("body_cvbs", body_cvbs) && find("live_widget", live_widget);
    if (!ok) {
        // Nothing of a half-found dialog is used.
        top_widget = live_widget = nullptr;
        top_datetime = top_volt = body_ampm = body_time = body_date = debug = nullptr;
        top_rec = top_gps = nullptr;
        bottom_rec = bottom_mic = bottom_parking = bottom_system = body_cvbs = nullptr;
    }
    return ok;
}

// usable_ is true only when the window and every widget were found. Most drawing methods test it
// instead of each pointer, so it is cleared first and set only after findWidgets has succeeded.
bool LiveCtrl::init() {
    usable_ = false;
    if (!liveWindow) return false;
    // Dropping the old connection keeps a second init from handling each input twice.
    inputConnection_.disconnect();
    inputConnection_ =
        liveWindow->onBeforeHandleInput.connect(sigc::mem_fun(*this, &LiveCtrl::liveWindow_onBeforeHandleInput));
    // The window takes no focus until onReady turns it on, once the recorder has reported ready.
    liveWindow->setFocusable(false);
    if (!findWidgets()) {
        inputConnection_.disconnect();
        return false;
    }
    // Has to come before the calls below, which would otherwise return without drawing.
    usable_ = true;
    updateClockTexts();
    setBodyClockView(false);
    showBottomButtons(true);
    updateTopBar(false);
    getSysInfo();
    return true;
}

// The stored uiTheme doubles as the starting display mode; 4 starts as mode 2 and other values are
// taken as they are.
void LiveCtrl::getSysInfo() {
    int theme = getGlobalSysInfo()->uiTheme;
    displayMode = theme == 4 ? 2 : theme;
}

// ---- show ------------------------------------------------------------------------------

void LiveCtrl::show(bool on) {
    // The mutex is recursive, so a caller that already holds it on the same thread can still call
    // show.
    std::lock_guard<std::recursive_mutex> ui(uiMutex());
    if (on) {
        leavingLive = 0;
        // If the window is already up, the setup is skipped, but the flags at the end are still
        // set.
        if (usable() && !liveWindow->isShown()) {
            registerRecordEvent();
            setParkingImages();
            setMicImages();
            // Cleared before setRecordImages, which picks the button picture from it.
            recKeyPending = 0;
            setRecordImages(false);
            if (debugConfig().debugMonitor) updateDebugMonitor();
            liveWindow->show();
            liveWindow->waitUntilShown();
            // While booting only the top bar is arranged; the display mode is applied later by
            // onReady or onDriveScreen.
            if (bootPending) {
                setBodyStyle(2);
                displayTimeOutStage = 2;
            } else {
                applyDisplayMode();
            }
            startDisplayTimeOut();
        }
    } else {
        if (clockTimer) clockTimer->stop();
        recStatus = 10;
        recIndication = 10;
        if (usable() && liveWindow->isShown()) {
            liveWindow->hide();
            liveWindow->waitUntilHidden();
            displayTimeOutStage = 0;
        }
    }
    liveShown = on ? 1 : 0;
    menuOpening = 0;
    lcdRefresh();
}

// ---- the recorder's reports (the dispatcher) -----------------------------------------

void LiveCtrl::runRecordEvent(const std::string &status, const std::string &value) {
    if (status == "initialize") return;
    if (status == "ready") {
        CAMLOG(ctrlName.c_str(), "READY");
        // Set before code 18 is pushed, because onReady ends in applyDisplayMode, which sends a
        // layout only when the recorder is ready.
        recorderReady = 1;
        queueThread->push(18);
        setFrontLedMode(1);
        setRearLedMode(1);
    } else if (status == "startcfm" || status == "tvoutcfm") {
        if (popupCtrl && !popupCtrl->isRcamPopup()) hidePopup();
    } else if (status == "stopcfm") {
        // A rear camera popup stays up and silences the voice, but the recorder counts as not
        // ready either way.
        if (popupCtrl && !popupCtrl->isRcamPopup()) {
            playVoiceIfIdle("sound/007.pcm");
            hidePopup();
        }
        recorderReady = 0;
        setFrontLedMode(0);
        setRearLedMode(0);
    } else if (status == "drive") {
        onDriveConfirmed();
    } else if (status == "parking") {
        onParkingConfirmed();
    } else if (status == "rec") {
        onRecordStatus(value);
    }
}

void LiveCtrl::onRecordStatus(const std::string &value) {
    if (value.empty() || value == "norend") return;
    if (value == "nor") recStatus = 0;
    else if (value == "evt") recStatus = 4;
    else if (value == "evtend") recStatus = 5;
    else if (value == "mot") recStatus = 2;
    else if (value == "motend") recStatus = 3;
    // One copy is used from here on, so the tests below agree with each other even if code 1
    // changes recStatus meanwhile.
    int st = recStatus;
    if (st == 4) {
        if (getGlobalSysInfo()->alarmOnSwitch == 0) playSoundIfIdle("sound/event.pcm");
        noteParkingEvent();
    }
    if (st == 4 || st == 2) {
        setFrontLedSwing(1);
        setRearLedSwing(1);
    } else if (st == 5 || st == 3 || st == 0) {
        setFrontLedMode(1);
        setRearLedMode(1);
    }
    // The value 0 pushes no code, so "nor" alone sets the LEDs but does not redraw the record
    // pictures.
    if (st == 5 || st == 3 || st == 4 || st == 2) queueThread->push(9);
}

void LiveCtrl::onDriveConfirmed() {
    if (leavingParking == 1) {
        // Cleared at once, so this part runs one time for each departure from parking.
        leavingParking = 0;
        if (!getParkingEventFiles()) {
            gpsAnnounced = 0;
            if (isGpsDetected()) setGpsEnable(1);
        }
    }
    driveMode = 1;
    setBacklight(1);
    startDisplayTimeOut();
    // bootPending has to be read before code 10 is pushed, since onDriveScreen clears it.
    playVoiceIfIdle(bootPending ? "sound/004.pcm" : "sound/041.pcm");
    queueThread->push(10);
    send(MSG_UI_SWITCH_NOR_CFM, 0);
    if (clockTimer) clockTimer->start(1000);
}

void LiveCtrl::onParkingConfirmed() {
    if (clockTimer) clockTimer->stop();
    {
        RefreshOff refreshOff;
        if (bootPending) {
            bootPending = 0;
            recKeyPending = 0;
            hidePopup();
        }
    }
    // From here on setBodyClockView ignores what it is asked for and shows the plain background.
    // Set before code 11 is pushed, so onParkingScreen already finds it.
    driveMode = 2;
    gpsAnnounced = 1;
    if (isGpsDetected()) setGpsEnable(0);
    stopDisplayTimeOut();
    displayTimeOutStage = 2;
    send(MSG_UI_SWITCH_PARK_CFM, 0);
    resetParkingEvents();
    queueThread->push(11);
}

// ---- entry points of the core ------------------------------------------------------------

void LiveCtrl::connectModeCtrl() {
    if (modeCtrl) modeCtrl->modeChangeSignal.connect([this](bool inserted) { onRearCameraChanged(inserted ? 1 : 0); });
}

void LiveCtrl::onRearCameraChanged(int inserted) {
    // With the camera gone the front alone is sent at once, without waiting for the next
    // applyDisplayMode. displayMode itself stays as it was.
    if (!inserted) sendLayout(2);
    if (displayMode != 3 && usable()) {
        {
            // The inner braces end refreshOff before lcdRefresh is called.
            RefreshOff refreshOff;
            updateTopBar(false);
            setBodyStyle(3);
        }
        lcdRefresh();
    }
    send(MSG_UI_SET_COLORKEY, 0);
    sendAlphaBlend(0);
    startDisplayTimeOut();
}

void LiveCtrl::setTempLcdOff(bool on) {
    TouchOff touchOff;
    // The clock is stopped while the switch is requested, and started again in both directions;
    // the screen work itself is done by onLcdOff or onLcdBackOn.
    if (clockTimer) clockTimer->stop();
    sleepMs(250);
    queueThread->push(on ? 16 : 17);
    if (clockTimer) clockTimer->start(1000);
}

// Makes the TV output follow naviDetected: the clock view goes with an active output, and without
// one the mode falls back to 2.
void LiveCtrl::updateGpsStatus() {
    if (driveMode == 1) queueThread->push(15);
    tvOutOn = naviDetected.load();
    send(MSG_UI_SET_TVOUT, tvOutOn);
    if (tvOutOn == 0) displayMode = 2;
    setBodyClockView(tvOutOn != 0);
}

// ---- display mode, body styles, buttons --------------------------------------------------

void LiveCtrl::nextDisplayMode() {
    // With a rear camera the modes go round 0, 1, 2, 3, 0. Without one they switch between 0 and
    // 3, so a leftover 1 or 2 goes to 3. The local copy means displayMode is written once, with
    // the final value.
    int m = displayMode;
    if (rearRecording) {
        switch (m) {
        case 0: m = 1; break;
        case 1: m = 2; break;
        case 2: m = 3; break;
        case 3: m = 0; break;
        default: m = 1; break;
        }
    } else {
        m = m == 3 ? 0 : 3;
    }
    displayMode = m;
}

void LiveCtrl::sendLayout(int layout) {
    CAMLOG(ctrlName.c_str(), "LAYOUT %d MODE %d", layout, displayMode.load());
    liveLayout = layout;
    send(MSG_UI_SET_DISP_MODE, layout);
}

// Turns displayMode into a layout and a body view. With a rear camera, mode 1 sends layout 3 (rear
// alone); without one, layout 2 is sent whatever the mode. If naviDetected is 1, the TV output is
// switched on and the mode ends at 3, so the body shows the clock.
void LiveCtrl::applyDisplayMode() {
    int layout = 2;
    if (rearRecording) {
        int m = displayMode;
        // The range test keeps a mode outside 0..3 from reading past the table.
        layout = m >= 0 && m < 4 ? kLayoutOfMode[m] : 2;
        if (naviDetected == 1) {
            displayMode = 2;
            layout = 0;
        }
    }
    // Before the recorder is ready no layout goes out; onReady's call makes up for it.
    if (recorderReady) sendLayout(layout);
    if (naviDetected == 1) {
        tvOutOn = 1;
        displayMode = 3;
        send(MSG_UI_SET_TVOUT, 1);
    }
    setBodyClockView(displayMode == 3);
}

// Uses the labels unchecked, so callers test usable() first. The window is refreshed once, after
// all three have changed.
void LiveCtrl::showClockLabels(bool on) {
    body_ampm->setVisible(on, false);
    body_time->setVisible(on, false);
    body_date->setVisible(on, false);
    if (liveWindow->isShown()) liveWindow->refresh();
}

void LiveCtrl::setBodyClockView(bool show) {
    if (!usable()) return;
    // Parking and high temperature win over the argument: background picture, no clock labels,
    // blend 0.
    if (driveMode == 2 || highTempState == 1) {
        setBodyStyle(3);
        send(MSG_UI_SET_COLORKEY, 0);
        sendAlphaBlend(0);
        showClockLabels(false);
        return;
    }
    int alpha;
    if (show) {
        // With the recorder not ready and no boot in progress, the screen is left as it is.
        if (!recorderReady && !bootPending) {
            CAMLOG(ctrlName.c_str(), "UI_BLACK");
            return;
        }
        updateClockTexts();
        setBodyStyle(1);
        showClockLabels(true);
        alpha = 0;
    } else {
        // During boot with the recorder not yet ready, the clock labels go but style 0 is not set,
        // as there is no video to show through the colour key.
        if (recorderReady) {
            setBodyStyle(0);
        } else if (!bootPending) {
            CAMLOG(ctrlName.c_str(), "UI_BLACK");
            return;
        }
        showClockLabels(false);
        alpha = 1;
    }
    lcdRefresh();
    // Sent after the refresh, so the new body is drawn before the blend changes: 1 for the video,
    // 0 for the clock.
    if (recorderReady) {
        send(MSG_UI_SET_COLORKEY, 0);
        sendAlphaBlend(alpha);
    }
}

// Style 0 is the video with top bar and buttons, 1 the clock without the top bar, 2 only brings up
// the top bar, and 3 is the background picture. Styles 0 and 1 also bring the bottom buttons back
// and restart their countdown, so a caller that wants them hidden has to hide them afterwards.
void LiveCtrl::setBodyStyle(int style) {
    if (!usable()) return;
    switch (style) {
    case 0:
        showBottomButtons(true);
        live_widget->setBgImage(MMSWIDGETIMAGE_NORMAL, "", false);
        live_widget->setBgColor(kColourKey, false);
        top_widget->setVisible(true, false);
        top_gps->setVisible(false, false);
        break;
    case 1:
        showBottomButtons(true);
        live_widget->setBgImage(MMSWIDGETIMAGE_NORMAL, "", false);
        live_widget->setBgColor(kClockBackground, false);
        top_gps->setVisible(false, false);
        top_widget->setVisible(false, false);
        break;
    case 2:
        top_widget->setVisible(true, false);
        top_rec->setVisible(false, false);
        top_gps->setVisible(false, false);
        break;
    case 3:
        live_widget->setBgImage(MMSWIDGETIMAGE_NORMAL, std::string(imageFolder()) + "common/background.png", false);
        top_gps->setVisible(false, false);
        top_widget->setVisible(false, false);
        break;
    default: return;
    }
    if (liveWindow->isShown()) liveWindow->refresh();
}

void LiveCtrl::showBottomButtons(bool show) {
    // The countdown is set even without a usable window: 10 or 5 when shown, -1 when hidden.
    buttonHideCountdown = show ? (getGlobalSysInfo()->menuHide ? 10 : 5) : -1;
    if (!usable()) return;
    for (MMSButtonWidget *b : {bottom_rec, bottom_mic, bottom_parking, bottom_system}) b->setVisible(show, false);
    body_cvbs->setVisible(show && naviDetected == 1, false);
    if (liveWindow->isShown()) liveWindow->refresh();
}

// ---- button pictures ---------------------------------------------------------------------

const char *LiveCtrl::imageFolder() const { return silverTheme ? "share/silver_images/" : "share/images/"; }

// The argument affects only the indicator at the top; the button follows recKeyPending, so callers
// set that first. With recStatus 2 the indicator lights although no key was pressed.
void LiveCtrl::setRecordImages(bool pending) {
    if (!usable()) return;
    setButtonImages(bottom_rec, recKeyPending, std::string(imageFolder()) + "live/btn_bbx_ready_rec");
    // The indicator's pictures are the same in both themes.
    top_rec->setImage(pending ? "share/images/live/rec_on.png" : "share/images/live/rec.png");
}

void LiveCtrl::setMicImages() {
    int mute = getGlobalSysInfo()->micMute;
    if (usable()) setButtonImages(bottom_mic, mute, std::string(imageFolder()) + "live/btn_bbx_mic");
    // The LED follows the setting even when there is no window to draw on.
    setAudioLed(mute);
}

void LiveCtrl::setParkingImages() {
    if (!usable()) return;
    setButtonImages(bottom_parking, getGlobalSysInfo()->noParking, std::string(imageFolder()) + "live/btn_bbx_parking");
}

// ---- helpers -------------------------------------------------------------------------------

void LiveCtrl::sendAlphaBlend(int value) {
    if (systemMsgQ) systemMsgQ->sendQOnChange(value, alphaBlendLast);
}

void LiveCtrl::hidePopup() {
    if (popupCtrl) popupCtrl->showWindow(false);
}

bool LiveCtrl::isPopupUp() const { return popupCtrl && popupCtrl->isPopupPending(); }

// Blocks its caller, so when a code handler waits here, the codes behind it wait too. The limit
// ends the wait if the popup never closes: for 5 seconds it is 5000 ms plus kPopupWaitSlackMs.
void LiveCtrl::waitPopupClosed(int displaySeconds) {
    if (!popupCtrl) return;
    // The popup closes itself after its display time on the kit's clock.
    auto clock = MMSClock::current();
    int64_t start = clock->nowMs();
    int64_t limit = int64_t(displaySeconds) * 1000 + kPopupWaitSlackMs;
    while (popupCtrl->isPopupPending()) {
        if (clock->nowMs() - start > limit) {
            CAMLOG(ctrlName.c_str(), "popup still up after %lld ms: not waited for",
                   static_cast<long long>(limit));
            return;
        }
        sleepMs(10);
    }
}

// Arms the report for the change that can come next: unplugging when the rear camera records,
// plugging in when it does not.
void LiveCtrl::armRearCameraReport() {
    if (rearRecording) setRearCameraPlugOutCheck(1);
    else setRearCameraPluginCheck(1);
}

// ---- the codes (queueThread) ---------------------------------------------------------------

void LiveCtrl::onLiveEvent(int code) {
    // Codes that arrive without a usable window are dropped, not kept for later.
    if (!usable()) {
        CAMLOG(ctrlName.c_str(), "no live window: code %d left", code);
        return;
    }
    // These three are handled ahead of the temperature test, so switching the LCD and the ready
    // report still work while highTempState is 1; the codes below are then ignored.
    switch (code) {
    case 16: onLcdOff(); lcdRefresh(); return;
    case 17: onLcdBackOn(); lcdRefresh(); return;
    case 18: onReady(); lcdRefresh(); return;
    default: break;
    }
    if (highTempState == 1) return;
    switch (code) {
    case 1:
        // Further presses are ignored until code 9 with an ended recording, or a screen change,
        // clears recKeyPending.
        if (recKeyPending) break;
        CAMLOG(ctrlName.c_str(), "REC KEY");
        recStatus = 4;
        send(MSG_UI_EVENT_KEY, 0);
        recKeyPending = 1;
        setRecordImages(true);
        break;
    case 2: openSettings(); break;
    case 3: toggleMic(); break;
    case 4: toggleParking(); break;
    case 5: toggleTvOut(); break;
    case 6: openParkingEvents(); break;
    case 7: show(true); break;
    case 8: onSecondTick(); break;
    case 9:
        // recStatus is read when the code is handled, not when it was pushed, so the pictures show
        // the latest report.
        if (recStatus == 4 || recStatus == 2) {
            recIndication = 4;
            setFrontLedSwing(1);
            setRearLedSwing(1);
            setRecordImages(true);
        } else {
            recIndication = 0;
            // While settings are being opened leavingLive is 1, so the LEDs go off instead of
            // steady.
            int on = leavingLive ? 0 : 1;
            setFrontLedMode(on);
            setRearLedMode(on);
            recKeyPending = 0;
            setRecordImages(false);
        }
        break;
    case 10: onDriveScreen(); break;
    case 11: onParkingScreen(); break;
    case 12:
        nextDisplayMode();
        applyDisplayMode();
        break;
    case 13:
        displayMode = 3;
        applyDisplayMode();
        break;
    case 15:
        showBottomButtons(true);
        if (naviDetected == 0) applyDisplayMode();
        break;
    case 20:
        if (!isPopupUp() && popupCtrl) {
            CAMLOG(ctrlName.c_str(), "PARKING POPUP");
            popupCtrl->popup_parking(5);
            lcdRefresh();
            waitPopupClosed(5);
        }
        break;
    default: break;
    }
    lcdRefresh();
}

void LiveCtrl::onReady() {
    liveWindow->setFocusable(true);
    if (liveWindow->isShown()) {
        RefreshOff refreshOff;
        // During boot, or with no popup window up, the live picture is rebuilt. Otherwise only the
        // popup is closed, and it is left alone while a mode change is still running.
        if (bootPending || !(popupCtrl && popupCtrl->isPopupWindowShown())) {
            setParkingImages();
            setMicImages();
            recKeyPending = 0;
            setRecordImages(false);
            applyDisplayMode();
        } else if (!(modeCtrl && modeCtrl->isModeChanging())) {
            hidePopup();
        }
    } else {
        stopDisplayTimeOut();
        {
            RefreshOff refreshOff;
            // The live window comes up before the others are closed, and both happen under one
            // refreshOff.
            show(true);
            closeAllWindows();
        }
        displayTimeOut();
        sleepMs(5);
    }
}

void LiveCtrl::onLcdOff() {
    playVoice("sound/014.pcm");
    showBottomButtons(false);
    setBodyClockView(false);
    lcdRefresh();
    if (popupCtrl) popupCtrl->popup_lcd_off(3);  // returns once it has closed
    // The backlight goes off only at the end, after the notice has been up for its 3 seconds.
    setBacklight(1);
    hidePopup();
    AudioPlayCtrl::getInstance()->setVolumeLevel(getGlobalSysInfo()->speakerVolume);
    setBacklight(0);
    stopDisplayTimeOut();
}

void LiveCtrl::onLcdBackOn() {
    applyDisplayMode();
    // Outside driving the backlight goes off again and the buttons stay hidden.
    if (driveMode == 1) {
        showBottomButtons(true);
        applyLcdOffSetting();
    } else {
        showBottomButtons(false);
        setBacklight(0);
    }
}

void LiveCtrl::openSettings() {
    CAMLOG(ctrlName.c_str(), "OPEN SETTINGS");
    // Set before anything else, so that a code 9 handled later turns the LEDs off; show(true)
    // clears it.
    leavingLive = 1;
    if (popupCtrl) popupCtrl->popup_stop_drive(15);
    sleepMs(100);
    {
        RefreshOff refreshOff;
        // The menu opens before the live window hides, both under refreshOff, so the refresh comes
        // when the change is complete.
        if (menuMainCtrl) menuMainCtrl->show(true);
        show(false);
        if (modeCtrl) modeCtrl->pushModeEvent(MODE_STOP);
    }
    lcdRefresh();
    // The popup normally goes when the recorder's "stopcfm" makes runRecordEvent hide it;
    // otherwise the wait ends on its own limit.
    waitPopupClosed(15);
    lcdRefresh();
}

void LiveCtrl::openParkingEvents() {
    if (popupCtrl) popupCtrl->popup_stop_drive(8);
    TouchOff touchOff;
    {
        RefreshOff refreshOff;
        std::pair<time_t, time_t> range = selectedRange();
        if (menuMainCtrl) menuMainCtrl->openEventFileList(range.first, range.second);
        show(false);
        send(MSG_UI_SET_COLORKEY, 0);
        sendAlphaBlend(0);
    }
    lcdRefresh();
    if (modeCtrl) modeCtrl->pushModeEvent(MODE_STOP);
    waitPopupClosed(8);
}

void LiveCtrl::toggleMic() {
    SysInfo *s = getGlobalSysInfo();
    // Flips between 0 and 1, so the stored value has to be one of these. The change holds in
    // memory even if the file cannot be written; that is only logged.
    s->micMute = 1 - s->micMute;
    CAMLOG(ctrlName.c_str(), "MIC MUTE %d", s->micMute);
    setMicImages();
    setMicMute(s->micMute);
    if (popupCtrl)
        popupCtrl->popup_use_general(2, s->micMute == 1 ? "share/images/popup/no_voice.png"
                                                         : "share/images/popup/yes_voice.png");
    if (!writeSysInfo(sysEnvPath.c_str(), s)) CAMLOG(ctrlName.c_str(), "the microphone setting was not stored");
}

void LiveCtrl::toggleParking() {
    SysInfo *s = getGlobalSysInfo();
    s->noParking = 1 - s->noParking;
    CAMLOG(ctrlName.c_str(), "NO PARKING %d", s->noParking);
    // The picture is chosen from noParking, so it has to be redrawn after the flip.
    setParkingImages();
    if (popupCtrl)
        popupCtrl->popup_use_general(2, s->noParking == 1 ? "share/images/popup/no_park.png"
                                                           : "share/images/popup/yes_park.png");
    if (!writeSysInfo(sysEnvPath.c_str(), s)) CAMLOG(ctrlName.c_str(), "the parking setting was not stored");
}

void LiveCtrl::toggleTvOut() {
    // Ignored until the recorder is ready. Afterwards the body shows the clock while the output is
    // on and the video while it is off.
    if (!recorderReady) return;
    tvOutOn = 1 - tvOutOn;
    send(MSG_UI_SET_TVOUT, tvOutOn);
    setBodyClockView(tvOutOn != 0);
    if (popupCtrl) popupCtrl->showloadingWindow(5);
}

void LiveCtrl::onDriveScreen() {
    // With the event popup already shown, the booting popup and its wait are skipped.
    if (!eventPopupShown) {
        if (isPopupUp()) {
            hidePopup();
            setBacklight(1);
        }
        if (popupCtrl) popupCtrl->popup_booting(2);
        waitPopupClosed(2);
    }
    if (bootPending) hidePopup();
    // Cleared before the display mode is applied, so the screen is built as a running one and not
    // as a booting one.
    bootPending = 0;
    recKeyPending = 0;
    {
        RefreshOff refreshOff;
        setRecordImages(false);
        applyDisplayMode();
        showBottomButtons(true);
    }
    lcdRefresh();
    armRearCameraReport();
    sleepMs(500);
    setFrontLedMode(1);
    setRearLedMode(1);
    menuOpening = 0;
}

void LiveCtrl::onParkingScreen() {
    {
        RefreshOff refreshOff;
        recKeyPending = 0;
        setRecordImages(false);
        updateTopBar(false);
        applyDisplayMode();
        // Comes after applyDisplayMode, because body styles 0 and 1 show the buttons again.
        showBottomButtons(false);
        // The voice and the dark screen come only with accState 0; otherwise the parking screen
        // stays lit.
        if (accState == 0) {
            bootPending = 0;
            playVoiceIfIdle("sound/005.pcm");
            setBacklight(0);
        }
    }
    armRearCameraReport();
    setFrontLedMode(1);
    setRearLedMode(1);
    lcdRefresh();
    sleepMs(50);
    // Clears the selection, so no button still looks chosen when the buttons are shown again.
    for (MMSButtonWidget *b : {bottom_rec, bottom_mic, bottom_parking, bottom_system, body_cvbs}) b->setSelected(false);
    menuOpening = 0;
}
