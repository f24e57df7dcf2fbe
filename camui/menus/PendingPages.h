// The pages whose own screens are not part of this program yet. Each is
// an object of its page's class, in ctrlList like every page; opening one logs "<class> is not built yet", opens nothing,
// and, for a page of the main menu, clears menuPageOpening (so the menu
// reacts again).
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <string>

#include "core/BaseCtrl.h"

class PendingPage : public BaseCtrl {
public:
    void show(bool open) override;

protected:
    explicit PendingPage(const std::string &name, bool fromMainMenu = true);

private:
    bool fromMainMenu_;
};

// Pages opened from other pages.
class MenuCalCtrl : public PendingPage {
public:
    MenuCalCtrl() : PendingPage("MenuCalCtrl", false) {}
};

// The LDWS calibration wizard the LDWS page owns and opens: the way of
// working (1 automatic, 0 manual), what it stored, and its two ends. Until
// its screens are built, opening it closes it again at once.
class CalibLdwsCtrl : public PendingPage {
public:
    CalibLdwsCtrl() : PendingPage("CalibLdwsCtrl", false) {}
    void setAutoMode(int value) { autoMode_ = value ? 1 : 0; }
    int getAutoMode() const { return autoMode_; }
    void show(bool open) override {
        PendingPage::show(open);
        if (open) closedSignal.emit();
    }
    // Closed by its own "back" or at its end; closed by a time-out.
    sigc::signal<void> closedSignal;
    sigc::signal<void> timedOutSignal;
    std::atomic<bool> calibSaved{false};

private:
    int autoMode_ = 0;
};
