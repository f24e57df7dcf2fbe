/*
 * Shows the seven entries of the settings and creates the pages behind them. A touch passes from
 * onPageInput, which stores its code in menuItem, through the input timer to runHandleInput, which
 * opens the page or starts the way back to the live view. menuPageOpening, mainMenuClosing and
 * clickPending act as gates against further touches meanwhile; showing the menu again lowers the
 * first of them.
 */
#include "MenuMainCtrl.h"

#include <mutex>

#include "MenuCamCtrl.h"
#include "MenuSndCtrl.h"
#include "MenuSystemCtrl.h"
#include "MenuInfoCtrl.h"
#include "MenuMmcCtrl.h"
#include "SettingsPage.h"
#include "core/CamLog.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "guikit/mmsimagemanager.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "screens/BrowserCtrl.h"

namespace {

// Widget names in code order.
const char *const kButtons[7] = {"camera", "memory", "playback", "sound", "info", "live", "system"};
// The order they are let go in.
const char *const kDisconnect[7] = {"live", "camera", "memory", "playback", "system", "sound", "info"};
const char *const kImages[] = {
    "btn_setting_camera_normal.png",   "btn_setting_camera_press.png",   "btn_setting_information_normal.png",
    "btn_setting_information_press.png", "btn_setting_live_normal.png",  "btn_setting_live_press.png",
    "btn_setting_memory_normal.png",   "btn_setting_memory_press.png",   "btn_setting_playback_normal.png",
    "btn_setting_playback_press.png",  "btn_setting_sound_normal.png",   "btn_setting_sound_press.png",
    "btn_setting_system_normal.png",   "btn_setting_system_press.png",   "img_setting_title_main.png",
};
// 5000 polls of 10 ms make about 50 s, the longest time "live" holds the timer thread.
constexpr int kLivePolls = 5000;
constexpr int kLivePollMs = 10;

}  // namespace

MenuMainCtrl::MenuMainCtrl() {
    ctrlName = "MenuMainCtrl";
    dialogFile = "menu_main.xml";  // the same name in both themes
    unregisterTimeOutEvent();
    unregisterHandleInputEvent();
    ctrlListAppend(this);
    postDisplayTimeOut = [] { displayTimeOut(); };
    camera_ = new MenuCamCtrl();
    memory_ = new MenuMmcCtrl();
    browser_ = new BrowserCtrl();
    sound_ = new MenuSndCtrl();
    system_ = new MenuSystemCtrl();
    info_ = new MenuInfoCtrl();
}

BaseCtrl *MenuMainCtrl::page(Item item) const {
    switch (item) {
    case CAMERA: return camera_;
    case MEMORY: return memory_;
    case PLAYBACK: return browser_;
    case SOUND: return sound_;
    case INFO: return info_;
    case SYSTEM: return system_;
    default: return nullptr;
    }
}

bool MenuMainCtrl::init() {
    shownConnection_ = pageWindow->onAfterShow.connect(sigc::mem_fun(*this, &MenuMainCtrl::onMenuShown));
    for (const char *name : kButtons) setButtonsConn(pageWindow, name, 1);
    // All pointers are cleared before the search, so that a missing button, which ends init with
    // false, leaves no widget of an earlier dialog behind in the array.
    for (int i = 0; i < 7; ++i) buttons_[i] = nullptr;
    for (int i = 0; i < 7; ++i) {
        buttons_[i] = pageWindow->findWidget(kButtons[i]);
        if (!buttons_[i]) return false;
    }
    getSysInfo();
    return true;
}

// Releases the look a click left on its button when the menu comes back. A null entry is possible
// after an init that stopped halfway.
void MenuMainCtrl::onMenuShown(MMSWindow *) {
    for (MMSWidget *b : buttons_)
        if (b && b->isPressed()) b->setPressed(false);
}

bool MenuMainCtrl::onPageInput(MMSWindow *window, MMSInputEvent *ev) {
    if (mainMenuClosing == 1 || menuPageOpening == 1) return false;
    MMSWidget *w = window_onBeforeHandleInput(window, ev);
    if (!w) return true;
    // Tested after the common handler has seen the event, so the touch has been processed there
    // but starts no page.
    if (accChangePending == 1) return false;
    if (clickPending) return true;
    int code = NONE;
    for (int i = 0; i < 7; ++i)
        if (w == buttons_[i]) code = i;
    if (code == NONE) return true;
    // The code is stored before the timer starts, because runHandleInput reads it on another
    // thread.
    menuItem = code;
    clickPending = true;
    startHandleInputTimer();
    return true;
}

void MenuMainCtrl::startHandleInputTimer() {
    BaseCtrl::startHandleInputTimer();
    // Otherwise item() would go on reporting a click that nobody handles.
    if (!clickPending) menuItem = NONE;  // dropped
}

void MenuMainCtrl::runHandleInput() {
    int item = menuItem;
    if (mainMenuClosing == 1 || recorderReady == 1) {
        menuItem = NONE;
        return;
    }
    // Stays up after the page has opened; the next show(true) of the menu lowers it.
    menuPageOpening = 1;
    if (item == LIVE) {
        mainMenuClosing = 1;
        menuOpening = 1;
        // Has to come before the post: the wait below ends at the first value other than 0, and a
        // reset after the post could wipe out the answer.
        displayTimeOutStage = 0;
        if (postDisplayTimeOut) postDisplayTimeOut();
        for (int i = 0; i < kLivePolls && displayTimeOutStage == 0; ++i) pageSleepMs(kLivePollMs);
        lcdRefresh();
    } else if (BaseCtrl *p = page(Item(item))) {
        p->show(true);
        lcdRefresh();
    }
    menuItem = NONE;
}

// false can also mean that the dialog was loaded already, so the callers here test pageWindow and
// not the result.
bool MenuMainCtrl::loadingCurrentWindows() {
    if (pageWindow) {
        CAMLOG(ctrlName.c_str(), "exist windows");
        return false;
    }
    return BaseCtrl::loadingCurrentWindows();
}

// Only the first window counts; the other four and the flags are ignored. It goes on the stack
// once it is really on the screen.
void MenuMainCtrl::pushWindows(MMSWindow *w1, MMSWindow *, MMSWindow *, MMSWindow *, MMSWindow *, bool, bool, bool,
                               bool, bool) {
    if (!w1) return;
    w1->show();
    w1->waitUntilShown();
    windowStackPush({w1});
}

void MenuMainCtrl::popWindows(bool pop) {
    if (!pageWindow) return;
    pageWindow->hide();
    pageWindow->waitUntilHidden();
    if (pop) windowStackRemove(pageWindow);
}

void MenuMainCtrl::show(bool open) {
    std::lock_guard<std::recursive_mutex> ui(uiMutex());
    if (open) {
        // Taken before loading: a window that was there already is on the stack, and pushing it
        // again would enter it twice.
        bool wasLoaded = pageWindow != nullptr;
        loadingCurrentWindows();
        if (!pageWindow) {
            // No dialog: nothing to push, nothing registered.
            unregisterTimeOutEvent();
            unregisterHandleInputEvent();
            deleteHandleInputTimer();
        } else if (!wasLoaded) {
            pushWindows(pageWindow, nullptr, nullptr, nullptr, nullptr, true, true, true, true, true);
        }
        // Lowered even when no dialog could be loaded, since onPageInput turns touches away as
        // long as this is 1.
        menuPageOpening = 0;
        return;
    }
    if (!pageWindow) return;
    popWindows(true);
    // Lives to the end of the function and so covers the unloading too. Its argument is false
    // while a bulk close is under way.
    TouchOff off(bulkCloseState() == 0);
    unloadDialog();
}

// Loads the menu and pushes it first, so that it lies below the browser on the stack. The browser
// is opened even when the menu's dialog could not be loaded.
void MenuMainCtrl::openEventFileList(time_t from, time_t to) {
    bool wasLoaded = pageWindow != nullptr;
    loadingCurrentWindows();
    if (pageWindow && !wasLoaded)
        pushWindows(pageWindow, nullptr, nullptr, nullptr, nullptr, true, true, true, true, true);
    browser_->openEventFileList(from, to);
}

void MenuMainCtrl::releasePageImages() {
    if (!mainWindow) return;
    MMSImageManager *images = mainWindow->getImageManager();
    if (!images) return;
    for (const char *file : kImages) {
        images->releaseImage("share/images/menu_main", file);
        images->releaseImage("share/images/menu_main", file);
    }
}

// A window still on the screen is hidden and waited for before its pictures are released. The
// button pointers are cleared while the dialog still exists, so none outlives its widget.
bool MenuMainCtrl::unloadDialog() {
    if (pageWindow) {
        if (pageWindow->isShown()) {
            pageWindow->hide();
            pageWindow->waitUntilHidden();
        }
        for (const char *name : kDisconnect) setButtonsDisConn(name);
        releasePageImages();
        shownConnection_.disconnect();
        for (auto &b : buttons_) b = nullptr;
    }
    return BaseCtrl::unloadDialog();
}
