#include "PageServices.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/CamLog.h"

namespace {

PagePopups g_default;
std::atomic<PagePopups *> g_popups{nullptr};

std::mutex g_modeMutex;
std::atomic<bool> g_playerRunning{false};
std::function<void(bool)> g_setRunning;
std::function<bool()> g_running, g_changing;

}  // namespace

int PagePopups::popup_save_check(int, bool) {
    CAMLOG("PopupCtrl", "Popup Error");
    return 0;
}
void PagePopups::showloadingWindow(int) { CAMLOG("PopupCtrl", "Popup Error"); }
void PagePopups::hidePopup() {}
int PagePopups::isPopupPending() {
    usleep(10 * 1000);
    return 0;
}
int PagePopups::getPopupYes() { return 0; }
void PagePopups::popup_keep_full(int) { CAMLOG("PopupCtrl", "Popup Error"); }
void PagePopups::popup_keep_replace(int) { CAMLOG("PopupCtrl", "Popup Error"); }
void PagePopups::popup_keep_empty(int) { CAMLOG("PopupCtrl", "Popup Error"); }
void PagePopups::popup_keep(int) { CAMLOG("PopupCtrl", "Popup Error"); }

PagePopups &pagePopups() {
    PagePopups *p = g_popups.load();
    return p ? *p : g_default;
}

void setPagePopups(PagePopups *p) { g_popups = p; }

bool waitPopupClosed(int polls) {
    for (int i = 0; i < polls; ++i)
        if (!pagePopups().isPopupPending()) return true;
    return false;
}

void setPlayerRunning(bool on) {
    std::function<void(bool)> f;
    {
        std::lock_guard<std::mutex> g(g_modeMutex);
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

void setModeHooks(std::function<void(bool)> setRunning, std::function<bool()> running,
                  std::function<bool()> changing) {
    std::lock_guard<std::mutex> g(g_modeMutex);
    g_setRunning = std::move(setRunning);
    g_running = std::move(running);
    g_changing = std::move(changing);
}
