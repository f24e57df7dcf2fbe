/*
 * Routes page requests for popups, card access and mode state either to a replacement set at run
 * time or to the default object. Pointers to replacements are atomics and hooks are functions
 * guarded by a mutex, so both can be swapped while other threads call. askQuestion combines the
 * popup calls into one blocking yes/no: show, wait, hide, read the answer.
 */
#include "PageServices.h"

#include <atomic>
#include <mutex>

#include "SettingsPage.h"
#include "core/CamLog.h"
#include "core/CardCheck.h"
#include "core/ModeCtrl.h"
#include "core/PopupCtrl.h"

namespace {

PagePopups g_default;
std::atomic<PagePopups *> g_popups{nullptr};

std::atomic<CardUnit *> g_cardUnit{nullptr};
std::function<void(int)> g_modeEventHook;

// Guards the hook functions, which cannot be copied while another thread assigns them. The player
// flag is atomic and needs no lock.
std::mutex g_modeMutex;
std::atomic<bool> g_playerRunning{false};
std::function<void(bool)> g_setRunning;
std::function<bool()> g_running, g_changing;

}  // namespace

int PagePopups::popup_save_check(int seconds, bool wait) {
    if (popupCtrl) return popupCtrl->popup_save_check(seconds, wait) ? 1 : 0;
    CAMLOG("PopupCtrl", "Popup Error");
    return 0;
}
void PagePopups::popup_use_general(int seconds, const std::string &imagePath) {
    if (!popupCtrl || !popupCtrl->popup_use_general(seconds, imagePath)) CAMLOG("PopupCtrl", "Popup Error");
}
void PagePopups::showloadingWindow(int seconds) {
    if (popupCtrl)
        popupCtrl->showloadingWindow(seconds);
    else
        CAMLOG("PopupCtrl", "Popup Error");
}
void PagePopups::hidePopup() {
    if (popupCtrl) popupCtrl->showWindow(false);
}
int PagePopups::isPopupPending() { return popupCtrl && popupCtrl->isPopupPending() ? 1 : 0; }
int PagePopups::getPopupYes() { return popupCtrl && popupCtrl->getPopupYes() ? 1 : 0; }
void PagePopups::popup_mmc_ratio(int seconds) {
    if (!popupCtrl || !popupCtrl->popup_mmc_ratio(seconds)) CAMLOG("PopupCtrl", "Popup Error");
}
void PagePopups::popup_mmc_data(int seconds) {
    if (!popupCtrl || !popupCtrl->popup_mmc_data(seconds)) CAMLOG("PopupCtrl", "Popup Error");
}
void PagePopups::popup_factory_reset(int seconds) {
    if (!popupCtrl || !popupCtrl->popup_factory_reset(seconds)) CAMLOG("PopupCtrl", "Popup Error");
}
void PagePopups::popup_set_ldws(int seconds) {
    if (!popupCtrl || !popupCtrl->popup_set_ldws(seconds)) CAMLOG("PopupCtrl", "Popup Error");
}
void PagePopups::popup_keep_full(int seconds) {
    if (!popupCtrl || !popupCtrl->popup_keep_full(seconds)) CAMLOG("PopupCtrl", "Popup Error");
}
void PagePopups::popup_keep_replace(int seconds) {
    if (!popupCtrl || !popupCtrl->popup_keep_replace(seconds)) CAMLOG("PopupCtrl", "Popup Error");
}
void PagePopups::popup_keep_empty(int seconds) {
    if (!popupCtrl || !popupCtrl->popup_keep_empty(seconds)) CAMLOG("PopupCtrl", "Popup Error");
}
void PagePopups::popup_keep(int seconds) {
    if (!popupCtrl || !popupCtrl->popup_keep(seconds)) CAMLOG("PopupCtrl", "Popup Error");
}
void PagePopups::popup_mycar_guide(int seconds) {
    if (!popupCtrl || !popupCtrl->popup_mycar_guide(seconds)) CAMLOG("PopupCtrl", "Popup Error");
}

PagePopups &pagePopups() {
    // The pointer is loaded once, so a swap between the test and the use cannot yield null.
    PagePopups *p = g_popups.load();
    return p ? *p : g_default;
}

void setPagePopups(PagePopups *p) { g_popups = p; }

// Blocks the calling thread. With a display time of 10 s, it gives up waiting after 15000 ms, then
// still hides the popup and reads the answer.
bool askQuestion(void (PagePopups::*question)(int), int seconds) {
    PagePopups &p = pagePopups();
    (p.*question)(seconds);
    // The question closes itself after its display time; a popup that
    // does not is given up 5 s later.
    if (!waitPopupClosed((seconds + 5) * 1000)) CAMLOG("PopupCtrl", "popup still pending after %d s", seconds + 5);
    p.hidePopup();
    // The answer is read after hidePopup, so an implementation must keep it when the popup is
    // hidden.
    return p.getPopupYes() == 1;
}

CardUnit &pageCardUnit() {
    CardUnit *u = g_cardUnit.load();
    return u ? *u : boardCardUnit();
}

void setPageCardUnit(CardUnit *u) { g_cardUnit = u; }

void pagePushModeEvent(int event) {
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> g(g_modeMutex);
        // The hook is copied under the lock and called outside it, so it may itself set a hook
        // without deadlocking on this non-recursive mutex.
        hook = g_modeEventHook;
    }
    if (hook)
        hook(event);
    else if (modeCtrl)
        modeCtrl->pushModeEvent(event);
}

void setPageModeEventHook(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> g(g_modeMutex);
    g_modeEventHook = std::move(hook);
}

// Counts the sleeps, not the time spent in the calls, so the real wait can be somewhat longer.
// With maxMs 25 it sleeps at 0, 10 and 20 and gives up at 30; with 0 it checks once without
// sleeping.
bool waitPopupClosed(int maxMs) {
    for (int waited = 0; pagePopups().isPopupPending(); waited += 10) {
        if (waited >= maxMs) return false;
        pageSleepMs(10);
    }
    return true;
}

void setPlayerRunning(bool on) {
    std::function<void(bool)> f;
    {
        std::lock_guard<std::mutex> g(g_modeMutex);
        // While a hook is set, the own flag is left as it was, and that old value counts again
        // once the hook is removed.
        f = g_setRunning;
    }
    if (f)
        f(on);
    else
        g_playerRunning = on;
}

bool isPlayerRunning() {
    std::function<bool()> f;
    {
        std::lock_guard<std::mutex> g(g_modeMutex);
        f = g_running;
    }
    // Each hook falls back separately, so setting just one of the three leaves the others at their
    // defaults.
    return f ? f() : g_playerRunning.load();
}

bool isModeChanging() {
    std::function<bool()> f;
    {
        std::lock_guard<std::mutex> g(g_modeMutex);
        f = g_changing;
    }
    return f ? f() : false;
}

// An empty function restores the fallback for its part. A call that has already copied the old
// hook still finishes with it, so what that hook uses must outlive the swap.
void setModeHooks(std::function<void(bool)> setRunning, std::function<bool()> running,
                  std::function<bool()> changing) {
    std::lock_guard<std::mutex> g(g_modeMutex);
    g_setRunning = std::move(setRunning);
    g_running = std::move(running);
    g_changing = std::move(changing);
}
