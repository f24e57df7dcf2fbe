#include "PopupCtrl.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "core/CamLog.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmsfb.h"
#include "guikit/mmstimer.h"
#include "guikit/mmswindow.h"
#include "guikit/mmswindowmanager.h"

namespace updui {

namespace {

// The bar: 580 px for the computation, drawn between 2 and 583 px; full
// means wider than 582.
constexpr double kBarSpan = 580.0;
constexpr int kBarMin = 2, kBarMax = 583, kBarFull = 582;

[[noreturn]] void raiseCatch(const char *operation, int line) {
    char text[96];
    snprintf(text, sizeof text, "Catch %s:%d", operation, line);
    throw std::runtime_error(text);
}

// The width after `count` of `ticks` ticks; no ticks (a bar of 0 seconds)
// is full at once.
int barWidth(int ticks, int count) {
    if (ticks <= 0) return kBarMax;
    double w = kBarSpan / ticks * count;
    if (w >= kBarMax) return kBarMax;
    int width = static_cast<int>(w);
    return width <= 1 ? kBarMin : width;
}

}  // namespace

void refreshPanel() {
    if (mmsfb && mmsfb->getFBDev()) mmsfb->getFBDev()->refreshDisplay();
}

const char *upgradePicture(int language) {
    switch (language) {
    case 1: return "share/images/popup/upgrade/English/sysup.png";
    case 2: return "share/images/popup/upgrade/Japan/sysup.png";
    default: return "share/images/popup/upgrade/Korea/sysup.png";
    }
}

const char *sysOffPicture(int language) {
    switch (language) {
    case 1: return "share/images/popup/upgrade/English/sysdown.png";
    case 2: return "share/images/popup/upgrade/Japan/sysdown.png";
    default: return "share/images/popup/upgrade/Korea/sysdown.png";
    }
}

PopupCtrl::PopupCtrl(MMSDialogManager *dm) : dialogManager(dm) {
    if (!loadDialog()) CAMLOG(name.c_str(), "%s loadDialog() Error", name.c_str());
    if (!init()) CAMLOG(name.c_str(), "%s init() Error", name.c_str());
}

PopupCtrl::~PopupCtrl() {
    onHide();
    delete popupMainWindow;
}

// true when a window came, or when the kit's error was logged; false when
// the kit gave no window and no error.
bool PopupCtrl::loadDialog() {
    MMSWindow *w = nullptr;
    try {
        w = dialogManager->loadDialog(kPopupMainXml);
    } catch (const MMSDialogManagerError &e) {
        CAMLOG(name.c_str(), "(%s) loading XML Error", kPopupMainXml);
        CAMLOG(name.c_str(), "%s", e.what());
        return true;
    }
    if (!w) return false;
    popupMainWindow = dynamic_cast<MMSPopupWindow *>(w);
    if (!popupMainWindow) {
        // The base must be a popup window: its display time closes the popups.
        CAMLOG(name.c_str(), "(%s) loading XML Error", kPopupMainXml);
        CAMLOG(name.c_str(), "%s: not a popup window", kPopupMainXml);
        delete w;
        return true;
    }
    // The base is camui's, sized for its notices; the updater's popups and
    // their bar take the whole screen, so the dialogs' places are the
    // screen's.
    if (mmsWindowManager)
        popupMainWindow->setGeometry({0, 0, mmsWindowManager->getScreenWidth(), mmsWindowManager->getScreenHeight()});
    return true;
}

int PopupCtrl::init() {
    if (popupMainWindow) popupMainWindow->onHide.connect(sigc::hide(sigc::mem_fun(*this, &PopupCtrl::onHide)));
    displaySeconds = 0;
    return 1;
}

MMSChildWindow *PopupCtrl::loadChild(const char *file) {
    try {
        return dialogManager->loadChildDialog(file);
    } catch (const MMSDialogManagerError &e) {
        CAMLOG(name.c_str(), "(%s) loading XML Error", file);
        CAMLOG(name.c_str(), "%s", e.what());
        return nullptr;
    }
}

void PopupCtrl::loadChildPopupDialog(const char *file) {
    MMSChildWindow *w = loadChild(file);
    if (!w) return;
    std::lock_guard<std::mutex> g(windowsMutex);
    popupWindow = w;
    popupPending = 1;
}

int PopupCtrl::popup_firmware_upgrade(int seconds, int language) {
    loadChildPopupDialog(kPopupUpgradeXml);
    const char *picture = upgradePicture(language);
    MMSChildWindow *bar = loadChild(kProgressBarXml);
    {
        std::lock_guard<std::mutex> g(windowsMutex);
        if (!popupWindow) {
            // A bar left behind would come up with the next popup.
            delete bar;
            return 0;
        }
        progressWindow = bar;
        progressCount = 0;
        progressTicks = seconds * 10;
        progressTimer = new MMSTimer(false);
        progressTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::show_progress_bar));
        progressTimer->start(100);
        popupWindow->setBgImage(picture);
    }
    displaySeconds = seconds * 2;
    showWindow(true);
    return 1;
}

void PopupCtrl::show_progress_bar() {
    std::lock_guard<std::mutex> g(windowsMutex);
    if (!progressWindow) return;
    int width = barWidth(progressTicks, progressCount);
    progressWindow->setAttribute("width", std::to_string(width) + "px");
    CAMLOG(name.c_str(), "WIDTH = %4d (TIMES: %4d)", width, progressCount);
    progressCount++;
    refreshPanel();
}

int PopupCtrl::progressBarTimeOut() {
    std::lock_guard<std::mutex> g(windowsMutex);
    if (!progressWindow) return 0;
    std::string text = progressWindow->getAttribute("width");
    if (text.empty()) return 0;
    int width = atoi(text.c_str());
    CAMLOG(name.c_str(), "WIDTH = %s %d", text.c_str(), width);
    return width > kBarFull ? 1 : 0;
}

int PopupCtrl::popup_sys_off(int seconds, int language) {
    loadChildPopupDialog(kPopupSysOffXml);
    const char *picture = sysOffPicture(language);
    displaySeconds = seconds;
    {
        std::lock_guard<std::mutex> g(windowsMutex);
        if (!popupWindow) raiseCatch(__func__, __LINE__);
        popupWindow->setBgImage(picture);
    }
    showWindow(true);
    return 1;
}

void PopupCtrl::showWindow(bool show) {
    if (show) {
        if (popupMainWindow) {
            popupMainWindow->setDisplayTime(0);
            popupMainWindow->setDisplayTime(displaySeconds);
            popupMainWindow->show();
            popupMainWindow->waitUntilShown();
            popupMainWindow->setModal(true);
            if (mmsWindowManager) mmsWindowManager->setToplevelWindow(popupMainWindow);
        }
        std::lock_guard<std::mutex> g(windowsMutex);
        if (popupWindow) {
            popupWindow->show();
            popupWindow->waitUntilShown();
            if (progressWindow) {
                progressWindow->show();
                progressWindow->waitUntilShown();
                progressWindow->raiseToTop();
            }
        }
    } else {
        {
            std::lock_guard<std::mutex> g(windowsMutex);
            if (popupWindow) {
                if (progressWindow) progressWindow->hide();
                popupWindow->hide();
                popupWindow->waitUntilHidden();
            }
        }
        // onHide runs in here, and takes the lock itself.
        if (popupMainWindow) {
            popupMainWindow->hide();
            popupMainWindow->waitUntilHidden();
        }
    }
    refreshPanel();
}

int PopupCtrl::isShown() {
    if (!popupMainWindow) raiseCatch(__func__, __LINE__);
    return popupMainWindow->isShown() ? 1 : 0;
}

int PopupCtrl::isPopupPending() {
    usleep(100 * 1000);
    return popupPending.load();
}

// The timer goes first (a tick under way has finished with the bar once the
// lock is ours), then the windows; the pending flag last, so whoever sees it
// clear finds them gone.
void PopupCtrl::onHide() {
    if (popupMainWindow) popupMainWindow->setDisplayTime(0);
    MMSTimer *timer;
    MMSChildWindow *bar, *popup;
    {
        std::lock_guard<std::mutex> g(windowsMutex);
        timer = progressTimer;
        bar = progressWindow;
        popup = popupWindow;
        progressTimer = nullptr;
        progressWindow = nullptr;
        popupWindow = nullptr;
    }
    if (timer) {
        timer->stop();
        delete timer;  // drops the tick's slot
    }
    if (bar) {
        bar->hide();
        bar->waitUntilHidden();
        delete bar;
    }
    if (popup) {
        popup->hide();
        popup->waitUntilHidden();
        delete popup;
    }
    popupPending = 0;
}

}  // namespace updui
