// MenuLdwsCtrl: the lane departure warning page (opened from the system
// page): on/off, the speed level, and the calibration wizard in its
// automatic ("auto") or manual ("man") way of working. "speed" and "auto"
// work while the warning is shown on, "man" only once a calibration is
// stored; a button that does not work shows its disabled picture and takes
// no touch. "save" sends the warning's level to the recorder (0 off, the
// speed level + 1 on).
//
// While it is open the page takes the recorder's events: opening the
// wizard takes them from the live screen, so the page acknowledges the
// mode confirmations itself and, when a time-out closes it, hands what the
// live screen missed back by posting it on the user interface's own queue
// (not during a mode change, whose own command brings fresh ones).
//
// Threads: onPageInput and buttons_getPress on the kit's input thread;
// runHandleInput (the wizard's whole opening too) on the page's input timer
// thread; runRecordEvent on the dispatcher's; runTimeOutEvent on the thread
// that closes the pages; the NAND write on tinySaveTimer's thread.
#pragma once

#include <atomic>

#include "SettingsPage.h"

class CalibLdwsCtrl;
class MMSTimer;

class MenuLdwsCtrl : public SettingsPage {
public:
    // Click codes.
    enum { ON_OFF = 0, SPEED, AUTO, MAN, SAVE, HOME, WIZARD_CLOSED, NONE };

    MenuLdwsCtrl();

    void show(bool open) override;
    bool loadingCurrentWindows() override;
    bool unloadDialog() override;
    void getSysInfo() override;
    void setSysInfo() override;
    void runHandleInput() override;
    void runRecordEvent(const std::string &status, const std::string &value) override;
    void runTimeOutEvent() override;
    void buttons_getPress(MMSWindow *window, int x, int y) override;

    // Hands a click code to the input timer, waiting (51 x 5 ms at most)
    // while one is handled; the code is lost after that.
    void postInput(int code);

    CalibLdwsCtrl *wizard() const { return calibWizard_; }
    int clickIndex() const { return clickIndex_; }
    int lastRecordReport() const { return lastRecordReport_; }

protected:
    bool onPageInput(MMSWindow *window, MMSInputEvent *ev) override;

private:
    void refreshLdwsButtons();
    void prepareCalibration(bool wait);
    void openWizard(int autoMode, bool wait);
    void leave();
    void onTinyDefSavingThread();
    std::string base(const char *name) const;

    std::atomic<int> driveConfirmSeen_{0}, parkingConfirmSeen_{0};
    std::atomic<int> lastRecordReport_{0};
    std::atomic<int> clickIndex_{NONE};
    int ldwsOnView_ = 0;
    CalibLdwsCtrl *calibWizard_;
    MMSTimer *tinySaveTimer_;
};
