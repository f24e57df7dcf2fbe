#include "screens/LiveCtrl.h"

#include <unistd.h>

#include "core/CamLog.h"
#include "core/Globals.h"
#include "core/ModeCtrl.h"
#include "core/ScreenServices.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmswindow.h"

namespace {

constexpr const char *kLiveDialog = "share/script/live.xml";

}  // namespace

LiveCtrl::LiveCtrl() {
    ctrlName = "LiveCtrl";
    liveCtrl = this;
    loadingCurrentWindows();
}

bool LiveCtrl::loadingCurrentWindows() {
    if (liveWindow_) {
        CAMLOG(ctrlName.c_str(), "Already Loading");
        return false;
    }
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
    try {
        liveWindow_ = pageDialogManager->loadDialog(kLiveDialog);
    } catch (const MMSDialogManagerError &e) {
        CAMLOG(ctrlName.c_str(), "(%s) loading XML Error", kLiveDialog);
        return false;
    }
    return liveWindow_ != nullptr;
}

bool LiveCtrl::init() {
    if (!liveWindow_) return false;
    liveWindow_->setFocusable(false);
    return true;
}

void LiveCtrl::show(bool on) {
    if (on) {
        if (liveWindow_ && !liveWindow_->isShown()) {
            registerRecordEvent();
            liveWindow_->show();
            liveWindow_->waitUntilShown();
            if (bootPending) displayTimeOutStage = 2;
        }
    } else if (liveWindow_ && liveWindow_->isShown()) {
        liveWindow_->hide();
        liveWindow_->waitUntilHidden();
        displayTimeOutStage = 0;
    }
    liveShown = on ? 1 : 0;
    menuOpening = 0;
}

void LiveCtrl::runRecordEvent(const std::string &status, const std::string &) {
    if (status == "ready") {
        CAMLOG(ctrlName.c_str(), "READY");
        recorderReady = 1;
        // The video shows through the window's key colour.
        systemMsgQ->sendQ(MSGQ_APP, MSG_UI_SET_COLORKEY, 0);
        systemMsgQ->sendQOnChange(1, alphaBlendLast);
    } else if (status == "stopcfm") {
        recorderReady = 0;
    } else if (status == "drive") {
        bootPending = 0;
        driveMode = 1;
        // Clears the recorder's mode-change flag.
        systemMsgQ->sendQ(MSGQ_APP, MSG_UI_SWITCH_NOR_CFM, 0);
    } else if (status == "parking") {
        bootPending = 0;
        driveMode = 2;
        displayTimeOutStage = 2;
        systemMsgQ->sendQ(MSGQ_APP, MSG_UI_SWITCH_PARK_CFM, 0);
    }
}

void LiveCtrl::runTimeOutEvent() {
    if (displayTimeOutStage != 1) return;
    CAMLOG(ctrlName.c_str(), "TIMEOUT_STAGE_ONE");
    displayTimeOutStage = 2;
    if (!liveShown) show(true);
}

void LiveCtrl::connectModeCtrl() {
    if (modeCtrl) modeCtrl->modeChangeSignal.connect(sigc::mem_fun(*this, &LiveCtrl::onRearCameraChange));
}

void LiveCtrl::onRearCameraChange(bool present) {
    CAMLOG(ctrlName.c_str(), "rear camera %s", present ? "in" : "out");
}

void LiveCtrl::setTempLcdOff(int flag) {
    TouchOff off;
    usleep(250 * 1000);
    if (flag == 1) {
        screens::playVoice("sound/014.pcm");
        screens::showLcdOffPopup();
        setBacklight(0);
    } else {
        setBacklight(1);
    }
}

void LiveCtrl::updateGpsStatus() {
    tvOutOn = naviDetected.load();
    if (systemMsgQ) systemMsgQ->sendQ(MSGQ_APP, MSG_UI_SET_TVOUT, tvOutOn);
}
