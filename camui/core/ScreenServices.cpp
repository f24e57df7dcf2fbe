// The core's requests to the popup controller and the sound player. Before
// either exists (early start-up, tests of the core alone) a request is
// logged and nothing is pending.
#include "ScreenServices.h"

#include "AudioPlayCtrl.h"
#include "BaseCtrl.h"
#include "CamLog.h"
#include "PopupCtrl.h"

namespace screens {

namespace {
constexpr const char *kLog = "Screens";
}

void showShutdownPopup(int image, int seconds) {
    if (popupCtrl)
        popupCtrl->popup_shutdown(seconds, image);
    else
        CAMLOG(kLog, "popup_shutdown (%d s, picture %d): no popups", seconds, image);
}

void showProtectShutdownPopupAndWait(int seconds) {
    if (popupCtrl)
        popupCtrl->popup_protect_shutdown(seconds);
    else
        CAMLOG(kLog, "popup_protect_shutdown (%d s): no popups", seconds);
}

void showParkingModePopup(bool cutVoltagePicture, int seconds) {
    if (popupCtrl)
        popupCtrl->popup_parking_mode(seconds, cutVoltagePicture ? 1 : 0);
    else
        CAMLOG(kLog, "popup_parking_mode (%d s): no popups", seconds);
}

void showRearCameraOutPopup(int seconds) {
    if (popupCtrl)
        popupCtrl->popup_rcam_out(seconds);
    else
        CAMLOG(kLog, "popup_rcam_out (%d s): no popups", seconds);
}

bool popupPending() { return popupCtrl && popupCtrl->isPopupPending(); }

void hidePopupAndWait() {
    if (popupCtrl) popupCtrl->showWindow(false);
}

bool popupWindowShown() { return popupCtrl && popupCtrl->isPopupWindowShown(); }

void playVoice(const char *name) { BaseCtrl::playVoice(name); }

void muteSound() { AudioPlayCtrl::getInstance()->mute(); }

bool soundBusy() { return AudioPlayCtrl::getInstance()->isBusy(); }

}  // namespace screens
