/*
 * Edits the warning's switch and speed level and starts the calibration wizard. Button touches and
 * the wizard's closing both become a click code in clickIndex_, claimed through clickPending and
 * carried out by runHandleInput on the timer thread. The page listens to the recorder from the
 * loading of its dialog to its unloading and keeps the last confirmations and report meanwhile.
 * recorderReady, driveMode and menuOpening are shared with the other screens, so a change to them
 * here is felt outside the page.
 */
#include "MenuLdwsCtrl.h"

#include "PageServices.h"
#include "screens/CalibLdwsCtrl.h"
#include "screens/LiveCtrl.h"
#include "core/CamLog.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/ModeCtrl.h"
#include "core/NandRecords.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmstimer.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "screens/LiveCtrl.h"
#include "shared/system_msg.h"

namespace {

// The index of a name is its click code, so the order has to match the enum in the header: "auto"
// at index 2 is AUTO. WIZARD_CLOSED and NONE come after the six names and have no button.
const char *const kButtons[] = {"on_off", "speed", "auto", "man", "save", "home"};

void send(long to, int command, int param) {
    if (systemMsgQ) systemMsgQ->sendQ(to, command, param);
}

void liveTakesRecorderEvents(bool on) {
    if (!liveCtrl) return;
    BaseCtrl *live = liveCtrl;
    if (on)
        live->registerRecordEvent();
    else
        live->unregisterRecordEvent();
}

}  // namespace

MenuLdwsCtrl::MenuLdwsCtrl() : SettingsPage("MenuLdwsCtrl", "menu_ldws.xml", "menu_ldws.xml") {
    menuLdwsCtrl = this;
    // No recorder events while the page is closed; loadingCurrentWindows registers for them.
    unregisterRecordEvent();
    widgets = {
        {"home", 1}, {"save", 1}, {"on_off", 2, &SysInfo::ldwsOnOff}, {"speed", 3, &SysInfo::ldwsSpeed},
        {"auto", 1}, {"man", 1},
    };
    releaseFolder = "share/images/menu_ldws";
    for (const char *b : {"btn_setting_ldws_auto", "btn_setting_ldws_manual"})
        for (const char *look : {"_n.png", ".png", "_p.png"}) releaseImages.push_back(std::string(b) + look);
    releaseSettingImages("btn_setting_ldws_onoff", 2);
    // Three speed positions with three looks each give nine files, from
    // btn_setting_ldws_speed_00_n.png to btn_setting_ldws_speed_02_p.png.
    for (const char *v : {"00", "01", "02"})
        for (const char *look : {"_n.png", ".png", "_p.png"})
            releaseImages.push_back(std::string("btn_setting_ldws_speed_") + v + look);
    releaseImages.push_back("img_setting_title_ldws.png");
    tinySaveTimer_ = new MMSTimer(true);
    tinySaveTimer_->timeOut.connect(sigc::mem_fun(*this, &MenuLdwsCtrl::onTinyDefSavingThread));
    calibWizard_ = new CalibLdwsCtrl();
    // After a time-out the page only stops listening. A normal close posts WIZARD_CLOSED instead,
    // so that the buttons are refreshed on the timer thread: a calibration stored by the wizard
    // can make "man" usable.
    calibWizard_->timedOutSignal.connect(sigc::mem_fun(*this, &BaseCtrl::unregisterRecordEvent));
    calibWizard_->closedSignal.connect([this] { postInput(WIZARD_CLOSED); });
}

std::string MenuLdwsCtrl::base(const char *name) const {
    return themed(std::string("share/images/menu_ldws/") + name);
}

// menuOpening goes up before the page opens and down only after it has closed, so it covers both
// transitions. The mutex is recursive, so code called from here may lock it again on the same
// thread.
void MenuLdwsCtrl::show(bool open) {
    std::lock_guard<std::recursive_mutex> ui(uiMutex());
    if (open) {
        menuOpening = 1;
        SettingsPage::show(true);
        return;
    }
    SettingsPage::show(false);
    menuOpening = 0;
}

bool MenuLdwsCtrl::loadingCurrentWindows() {
    bool ok = SettingsPage::loadingCurrentWindows();
    if (!pageWindow) return ok;
    clickIndex_ = NONE;
    registerRecordEvent();
    // Confirmations and reports of an earlier opening must not survive, or runTimeOutEvent would
    // post them to the live screen as if they were new.
    driveConfirmSeen_ = 0;
    parkingConfirmSeen_ = 0;
    lastRecordReport_ = 0;
    return ok;
}

bool MenuLdwsCtrl::unloadDialog() {
    unregisterRecordEvent();
    // A calibration stored during this opening goes to NAND off this thread.
    if (pageWindow && calibWizard_->calibSaved) tinySaveTimer_->start(1);
    return SettingsPage::unloadDialog();
}

void MenuLdwsCtrl::onTinyDefSavingThread() {
    CAMLOG(ctrlName.c_str(), "TinySaving ...");
    sysInfoToTinyStorage();
}

// Shows the stored values: positions first, then the pictures that depend on them. "man" needs
// both a stored calibration and the switch on, "auto" and "speed" only the switch.
void MenuLdwsCtrl::getSysInfo() {
    const SysInfo *sys = getGlobalSysInfo();
    ldwsOnView_ = sys->ldwsOnOff;
    setButtonsConnItemPos("on_off", sys->ldwsOnOff);
    setButtonsConnItemPos("speed", sys->ldwsSpeed);
    bool on = ldwsOnView_ == 1;
    if (MMSWidget *w = pageWindow->findWidget("on_off")) setButtonImages(w, ldwsOnView_, base("btn_setting_ldws_onoff"));
    if (MMSWidget *w = pageWindow->findWidget("man"))
        setButtonImageEnable(w, base("btn_setting_ldws_manual"), sys->ldwsCalibrated == 1 && on);
    if (MMSWidget *w = pageWindow->findWidget("auto")) setButtonImageEnable(w, base("btn_setting_ldws_auto"), on);
    if (MMSWidget *w = pageWindow->findWidget("speed"))
        setButtonsConnImageEnable(w, base("btn_setting_ldws_speed"), on);
}

// Sets the pictures from the switch position on the page, which may not be saved yet, where
// getSysInfo uses the stored one. Without a stored calibration "man" is left alone and keeps the
// disabled picture it got there.
void MenuLdwsCtrl::refreshLdwsButtons() {
    if (!pageWindow) return;
    ldwsOnView_ = getButtonsConnItemPos("on_off");
    bool on = ldwsOnView_ == 1;
    if (getGlobalSysInfo()->ldwsCalibrated == 1)
        if (MMSWidget *w = pageWindow->findWidget("man")) setButtonImageEnable(w, base("btn_setting_ldws_manual"), on);
    if (MMSWidget *w = pageWindow->findWidget("auto")) setButtonImageEnable(w, base("btn_setting_ldws_auto"), on);
    if (MMSWidget *w = pageWindow->findWidget("speed"))
        setButtonsConnImageEnable(w, base("btn_setting_ldws_speed"), on);
}

void MenuLdwsCtrl::setSysInfo() {
    SysInfo *sys = getGlobalSysInfo();
    int on = getButtonsConnItemPos("on_off"), speed = getButtonsConnItemPos("speed");
    // Nothing changed: no message, no write and no popup.
    if (on == sys->ldwsOnOff && speed == sys->ldwsSpeed) return;
    sys->ldwsOnOff = on;
    sys->ldwsSpeed = speed;
    // The + 1 keeps the lowest speed level apart from "off". With the switch on, position 0 gives
    // 1 and position 2 gives 3; with it off the result is 0, while ldwsSpeed keeps the chosen
    // level for the next time.
    sys->ldwsOnSwitch = sys->ldwsOnOff == 1 ? sys->ldwsSpeed + 1 : 0;
    send(MSGQ_APP, MSG_LDWS_SET_ENABLE, sys->ldwsOnSwitch);
    if (writeSysInfo(sysEnvPath.c_str(), sys) == 1)
        pagePopups().popup_save_check(1, true);
    else
        CAMLOG(ctrlName.c_str(), "%s not written: no saved popup", sysEnvPath.c_str());
}

bool MenuLdwsCtrl::onPageInput(MMSWindow *window, MMSInputEvent *ev) {
    MMSWidget *w = window_onBeforeHandleInput(window, ev);
    if (!w || clickPending) return true;
    // A widget outside the table keeps the code NONE, for which runHandleInput only refreshes the
    // page.
    int code = NONE;
    for (int i = 0; i < 6; ++i)
        if (w->getName() == kButtons[i]) code = i;
    // Claimed before the timer starts, so that a second touch or postInput cannot replace the code
    // while this one waits to be handled.
    clickPending = true;
    clickIndex_ = code;
    clickedWidget = w;
    startHandleInputTimer();
    // The click is no longer pending, so its code must not stay behind for a later run.
    if (!clickPending) clickIndex_ = NONE;
    return true;
}

void MenuLdwsCtrl::postInput(int code) {
    for (int i = 0; clickPending; ++i) {
        // Reached after 51 sleeps, about 255 ms, during which the calling thread is blocked.
        if (i == 51) return;
        pageSleepMs(5);
    }
    clickPending = true;
    clickIndex_ = code;
    startHandleInputTimer();
}

// The pressed look follows the finger: each usable button is pressed when the point lies inside it
// and released otherwise, so sliding to a neighbour moves the look along. Usability goes by
// ldwsOnView_, the state on the page. While that is off, only "on_off", "save" and "home" react.
void MenuLdwsCtrl::buttons_getPress(MMSWindow *window, int x, int y) {
    if (clickPending || window != pageWindow) return;
    bool calibrated = getGlobalSysInfo()->ldwsCalibrated == 1;
    for (const char *name : kButtons) {
        std::string n = name;
        bool usable = ldwsOnView_ == 1 ? (n != "man" || calibrated) : (n == "on_off" || n == "save" || n == "home");
        if (!usable) continue;
        if (MMSWidget *w = pageWindow->findWidget(n)) w->setPressed(w->getGeometry().contains(x, y));
    }
    lcdRefresh();
}

// Gets the recorder running for the wizard. The live screen lets go before MODE_START is pushed,
// so that the confirmations this brings are answered by runRecordEvent here and not by both
// screens.
void MenuLdwsCtrl::prepareCalibration(bool wait) {
    // The page takes the recorder's events alone from now on.
    liveTakesRecorderEvents(false);
    pagePopups().popup_set_ldws(10);
    send(MSGQ_APP, MSG_UI_SET_DISP_MODE, 2);
    if (recorderReady == 0) pagePushModeEvent(MODE_START);
    // At most 151 x 100 ms, about 15 s. runRecordEvent raises recorderReady from the dispatcher's
    // thread; if it stays down, the wizard opens all the same.
    if (wait)
        for (int i = 0; i < 151 && recorderReady != 1; ++i) pageSleepMs(100);
    startDisplayTimeOut();
}

void MenuLdwsCtrl::openWizard(int autoMode, bool wait) {
    prepareCalibration(wait);
    // A power-down may have begun during the wait, and then no wizard is opened over it.
    if (powerDownStarted) return;
    calibWizard_->setAutoMode(autoMode);
    calibWizard_->show(true);
    pagePopups().hidePopup();
}

// With the recorder running, the live screen is registered again before the stop is pushed, so
// that it is already listening when the recorder answers. The page closes after the popup has gone
// or 15 s have passed, whichever comes first.
void MenuLdwsCtrl::leave() {
    if (recorderReady == 1) {
        pagePopups().showloadingWindow(10);
        liveTakesRecorderEvents(true);
        // Recording stops again, as while the settings are open.
        pagePushModeEvent(MODE_STOP);
        if (!waitPopupClosed(15000)) CAMLOG(ctrlName.c_str(), "popup still pending after 15 s");
    }
    show(false);
}

void MenuLdwsCtrl::runHandleInput() {
    switch (clickIndex_.load()) {
    case ON_OFF:
        if (MMSWidget *w = pageWindow ? pageWindow->findWidget("on_off") : nullptr)
            setButtonsConnImage(w, base("btn_setting_ldws_onoff"));
        // The pictures of "auto", "man" and "speed" depend on the switch, so they change together
        // with it.
        refreshLdwsButtons();
        if (pageWindow) pageWindow->refresh();
        pageSleepMs(250);
        break;
    case SPEED:
        if (MMSWidget *w = pageWindow ? pageWindow->findWidget("speed") : nullptr)
            setButtonsConnImage(w, base("btn_setting_ldws_speed"));
        break;
    case AUTO:
        openWizard(1, false);
        break;
    case MAN:
        // The manual way waits for the recorder before the wizard appears, the automatic one does
        // not.
        if (getGlobalSysInfo()->ldwsCalibrated == 1) openWizard(0, true);
        break;
    case SAVE:
        setSysInfo();
        leave();
        break;
    case HOME:
        leave();
        break;
    case WIZARD_CLOSED:
        refreshLdwsButtons();
        break;
    default:
        break;
    }
    // "save" and "home" have closed the page by now, so there may be no window left.
    if (pageWindow) refreshWindows(pageWindow);
    clickIndex_ = NONE;
    setTouchEnable(true);
}

// Keeps what the recorder reports, so that runTimeOutEvent can pass it on, and answers "drive" and
// "parking" at once on the recorder's queue. driveMode becomes 1 for the first and 2 for the
// second. A "stopcfm" makes both earlier confirmations stale.
void MenuLdwsCtrl::runRecordEvent(const std::string &status, const std::string &value) {
    if (status == "stopcfm") {
        driveConfirmSeen_ = 0;
        parkingConfirmSeen_ = 0;
        displayTimeOutStage = 0;
    } else if (status == "ready") {
        recorderReady = 1;
    } else if (status == "drive") {
        driveConfirmSeen_ = 1;
        send(MSGQ_APP, MSG_UI_SWITCH_NOR_CFM, 0);
        recorderReady = 1;
        driveMode = 1;
        // The plug report the live screen would arm: an unplugged rear
        // camera still reaches the mode controller while the wizard is up.
        if (liveCtrl) liveCtrl->armRearCameraReport();
    } else if (status == "parking") {
        parkingConfirmSeen_ = 1;
        send(MSGQ_APP, MSG_UI_SWITCH_PARK_CFM, 0);
        recorderReady = 1;
        driveMode = 2;
        if (liveCtrl) liveCtrl->armRearCameraReport();
    } else if (status == "rec") {
        static const std::pair<const char *, int> kReports[] = {
            {"nor", MSG_UI_REC_NOR}, {"evt", MSG_UI_REC_EVT}, {"evtend", MSG_UI_REC_EVT_END},
            {"mot", MSG_UI_REC_MOT}, {"motend", MSG_UI_REC_MOT_END}};
        // Only the latest report is kept: "evt" followed by "evtend" leaves MSG_UI_REC_EVT_END. An
        // unknown value leaves the previous one in place.
        for (const auto &r : kReports)
            if (value == r.first) lastRecordReport_ = r.second;
    }
}

void MenuLdwsCtrl::runTimeOutEvent() {
    // The live screen is registered before the page lets go, so that there is no gap in which an
    // event would reach neither.
    liveTakesRecorderEvents(true);
    unregisterRecordEvent();
    // During a mode change its own command brings fresh confirmations: a
    // stale one would end its wait early.
    if (recorderReady != 0 && !isModeChanging()) {
        if (driveConfirmSeen_) {
            driveMode = 1;
            send(MSGQ_UI, MSG_UI_SWITCH_NOR_CFM, 0);
        } else if (parkingConfirmSeen_) {
            driveMode = 2;
            send(MSGQ_UI, MSG_UI_SWITCH_PARK_CFM, 0);
        }
        // 0 means that no report came since the dialog was loaded.
        if (int report = lastRecordReport_) send(MSGQ_UI, report, 0);
    }
    show(false);
}
