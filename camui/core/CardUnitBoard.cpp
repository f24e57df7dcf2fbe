// The card checks' unit on the board: the popup controller, the sound
// player, the micom link and the recorder's queue. A piece that does not
// exist (yet, at start, or in the factory mode) is skipped.
#include <ctime>

#include "BaseCtrl.h"
#include "CardCheck.h"
#include "Globals.h"
#include "PopupCtrl.h"
#include "PowerChecks.h"
#include "SysCtrl.h"
#include "SystemMsgQ.h"

namespace {

// Reads the global pointers anew at each call, so a controller created after the first use takes
// part from then on.
class BoardCardUnit : public CardUnit {
public:
    void showPopup(CardPopup which, int seconds, int picture) override {
        // One copy of the pointer serves both the null test and the call.
        PopupCtrl *p = popupCtrl;
        if (!p) return;
        switch (which) {
        case CardPopup::CheckEmpty: p->popup_check_mmc_empty(seconds); break;
        case CardPopup::InMmc: p->popup_in_mmc(seconds); break;
        case CardPopup::Shutdown: p->popup_shutdown(seconds, picture); break;
        case CardPopup::FormatQuestion: p->show_format_Window(seconds); break;
        case CardPopup::DamageQuestion: p->popup_damage_ffat(seconds); break;
        case CardPopup::CheckMmc: p->popup_check_mmc(seconds); break;
        case CardPopup::StartFormat: p->popup_start_format(seconds); break;
        case CardPopup::MmcData: p->popup_mmc_data(seconds); break;
        case CardPopup::SetFactory: p->popup_set_factory(seconds); break;
        }
    }
    void setPopupImage(const std::string &path) override {
        if (popupCtrl) popupCtrl->setPopupImage(path);
    }
    void showLoading(int seconds) override {
        if (popupCtrl) popupCtrl->showloadingWindow(seconds);
    }
    // False without a controller, so the loops that wait for a popup to close end at once.
    bool popupPending() override { return popupCtrl && popupCtrl->isPopupPending(); }
    void hidePopup() override {
        if (popupCtrl) popupCtrl->showWindow(false);
    }
    // Without a controller the answer is no, so a card is never formatted unasked.
    bool popupYes() override { return popupCtrl && popupCtrl->getPopupYes(); }
    void playVoice(const char *name) override { BaseCtrl::playVoice(name); }
    void micomReset() override {
        // When this is skipped, the format sequences still get their restart from /sbin/reboot.
        if (sysCtrl) sysCtrl->serial_m3reset();
    }
    void micomPowerOff() override {
        if (sysCtrl) sysCtrl->serial_m3poweroff();
    }
    void sendToRecorder(int command, int param) override {
        if (systemMsgQ) systemMsgQ->sendQ(MSGQ_APP, command, param);
    }
    void sleepMs(int ms) override { powerSleepMs(ms); }
    int64_t nowMs() override {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345. Setting the wall
        // clock does not move it, so waits keep their length.
        return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    }
};

}  // namespace

CardUnit &boardCardUnit() {
    // Built at the first call and shared by every function that takes it as its default argument.
    static BoardCardUnit unit;
    return unit;
}
