// What the settings pages, the browser and the player use of the popup
// manager and the mode controller, reached through one place so the pages
// do not depend on how those are built.
//
// Popups: one object; the default hands everything to the popup manager
// (`popupCtrl`) and, while there is none, answers as one whose dialogs
// cannot be loaded: "Popup Error" logged, nothing shown, nothing pending,
// no "yes".
//
// Every show function takes the display time in seconds first.
//
// Threads: called from the pages' input timer threads and the kit's input
// thread; an implementation must allow that.
#pragma once

#include <functional>
#include <string>

class PagePopups {
public:
    virtual ~PagePopups() = default;
    // The saved popup; with wait, returns once it has closed. 0 when its
    // dialog could not be loaded, else 1.
    virtual int popup_save_check(int seconds, bool wait);
    // The general popup with a picture of its own; does not wait.
    virtual void popup_use_general(int seconds, const std::string &imagePath);
    // The loading animation; does not wait.
    virtual void showloadingWindow(int seconds);
    // Hides the current popup and waits until none is pending.
    virtual void hidePopup();
    // 1 while the current popup is neither answered nor closed.
    virtual int isPopupPending();
    // 1 when the last popup was answered "popup_yes".
    virtual int getPopupYes();
    // The settings pages' questions (yes/no) and the LDWS notice; none waits.
    virtual void popup_mmc_ratio(int seconds);
    virtual void popup_mmc_data(int seconds);
    virtual void popup_factory_reset(int seconds);
    virtual void popup_set_ldws(int seconds);
    // The keep popups: the full-folder question (yes/no), the notices, and
    // the "kept" popup, which waits until it has closed.
    virtual void popup_keep_full(int seconds);
    virtual void popup_keep_replace(int seconds);
    virtual void popup_keep_empty(int seconds);
    virtual void popup_keep(int seconds);
    // The LDWS calibration's guide notice; does not wait.
    virtual void popup_mycar_guide(int seconds);
};

// The popups in use; never null.
PagePopups &pagePopups();
// Puts `p` in place (null: the default); the caller keeps it alive.
void setPagePopups(PagePopups *p);

// Shows a question, waits until it is answered or closed (at most its
// display time and 5 s more, logged), hides it; true for "yes".
bool askQuestion(void (PagePopups::*question)(int), int seconds);

// What the card format sequences of the pages use (the unit's own by
// default); the caller keeps `u` alive, null puts the unit's own back.
class CardUnit;
CardUnit &pageCardUnit();
void setPageCardUnit(CardUnit *u);

// A mode event for the mode controller (none while there is none);
// tests see the events instead while a hook is set.
void pagePushModeEvent(int event);
void setPageModeEventHook(std::function<void(int)> hook);

// Waits, bounded, until no popup is pending (a poll every 10 ms, at most
// `maxMs`); true when none is.
bool waitPopupClosed(int maxMs = 20000);

// The mode controller's player flag (mode changes wait while it is set)
// and whether it handles a mode event now. Until hooks are set, a flag of
// its own and "no mode change".
void setPlayerRunning(bool on);
bool isPlayerRunning();
bool isModeChanging();
void setModeHooks(std::function<void(bool)> setRunning, std::function<bool()> running,
                  std::function<bool()> changing);
