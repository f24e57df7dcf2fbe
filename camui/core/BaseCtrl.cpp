/*
 * Opens and closes pages on one shared stack of window levels and turns touches into page actions.
 * show(true) loads the dialog, connects the input hook and pushes the window; show(false) pops the
 * level first and frees the window after. A touch goes from onPageInput to the toggles, and a
 * released toggle starts inputTimer, whose handleClick calls runHandleInput off the input thread.
 * The stack, the object list and the touch guard have separate plain mutexes, held for short steps
 * and not while windows are shown or hidden; uiMutex serialises show as a whole.
 */
#include "BaseCtrl.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "AudioPlayCtrl.h"
#include "CamLog.h"
#include "DebugConfig.h"
#include "Display.h"
#include "Globals.h"
#include "SysFunc.h"
#include "SysInfo.h"
#include "SystemMsgQ.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmserror.h"
#include "guikit/mmsinputevent.h"
#include "guikit/mmstimer.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "guikit/mmswindowmanager.h"

namespace {

std::mutex g_listMutex;
std::vector<BaseCtrl *> g_ctrlList;

// The window stack and the open pages, under one lock of their own (show
// holds uiMutex; the lock keeps readers on other threads consistent).
std::mutex g_stackMutex;
std::vector<std::vector<MMSWindow *>> g_windows;
std::vector<BaseCtrl *> g_openCtrls;

std::atomic<int> g_bulkDepth{0};

// Guards the pointer below, which is null before initScreenFramework and after
// releaseScreenFramework; setTouchEnable then still sends its command but arms nothing.
std::mutex g_touchMutex;
std::unique_ptr<MMSTimer> g_touchGuard;

constexpr int kTouchGuardMs = 5000;
constexpr size_t kImagePathMax = 127;

// fmt must take a number exactly when n is 0 or more: "%s_%02d.png" with base "key" and n 3 gives
// "key_03.png". snprintf cuts a longer path at kImagePathMax characters.
std::string imagePath(const char *fmt, const std::string &base, int n = -1) {
    char buf[kImagePathMax + 1];
    if (n < 0)
        snprintf(buf, sizeof buf, fmt, base.c_str());
    else
        snprintf(buf, sizeof buf, fmt, base.c_str(), n);
    return buf;
}

void setFour(MMSWidget *w, const std::string &normal, const std::string &pressed) {
    w->setBgImages(normal, normal, pressed, pressed);
}

void setWindowsShown(const std::vector<MMSWindow *> &level, bool on) {
    for (MMSWindow *w : level) setWindowShown(w, on);
}
void showAll(const std::vector<MMSWindow *> &level) { setWindowsShown(level, true); }
void hideAll(const std::vector<MMSWindow *> &level) { setWindowsShown(level, false); }

}  // namespace

// ---- process-wide state ----------------------------------------------------------------

std::vector<std::vector<MMSWindow *>> windowLevels() {
    std::lock_guard<std::mutex> g(g_stackMutex);
    return g_windows;
}

std::vector<BaseCtrl *> openCtrlsSnapshot() {
    std::lock_guard<std::mutex> g(g_stackMutex);
    return g_openCtrls;
}

void windowStackPush(const std::vector<MMSWindow *> &level) {
    std::lock_guard<std::mutex> g(g_stackMutex);
    g_windows.push_back(level);
}

void windowStackRemove(MMSWindow *window) {
    std::lock_guard<std::mutex> g(g_stackMutex);
    for (auto &level : g_windows) level.erase(std::remove(level.begin(), level.end(), window), level.end());
    // An emptied level has to go, or pushWindows and popWindows would take it for a real level and
    // hide or show nothing.
    g_windows.erase(std::remove_if(g_windows.begin(), g_windows.end(), [](const auto &l) { return l.empty(); }),
                    g_windows.end());
}

void setWindowShown(MMSWindow *w, bool on) {
    if (!w) return;
    if (on) {
        w->show();
        w->waitUntilShown();
    } else {
        w->hide();
        w->waitUntilHidden();
    }
}

int bulkCloseState() { return g_bulkDepth > 0 ? 5 : 0; }
BulkClose::BulkClose() { ++g_bulkDepth; }
BulkClose::~BulkClose() { --g_bulkDepth; }

std::recursive_mutex &uiMutex() {
    // Built on first use, so it is ready even for a caller that runs during static initialisation.
    static std::recursive_mutex m;
    return m;
}

std::string &touchControlPath() {
    static std::string path = "/proc/tcc_ts";
    return path;
}

// Calls are not counted: one call with true switches the panel on and stops the guard, however
// many calls with false came before.
void setTouchEnable(bool on) {
    char cmd[160];
    snprintf(cmd, sizeof cmd, "/bin/echo %s > %s", on ? "i" : "d", touchControlPath().c_str());
    sysCommand(cmd);
    std::lock_guard<std::mutex> g(g_touchMutex);
    if (!g_touchGuard) return;
    // Stopping first does two jobs: switching on cancels the pending guard, and switching off
    // again gives the guard its full 5000 ms from now.
    g_touchGuard->stop();
    if (!on) {
        g_touchGuard->start(kTouchGuardMs);
        usleep(5);
    }
}

// Runs when the panel stayed off for the whole guard time. It takes no g_touchMutex, so it cannot
// block against a thread that holds the lock while stopping or deleting the timer.
void touchTimeOut() {
    char cmd[160];
    snprintf(cmd, sizeof cmd, "/bin/echo i > %s", touchControlPath().c_str());
    sysCommand(cmd);
    CAMLOG("BaseCtrl", "Touch Defence TimeOut");
}

int displayTimeOutSeconds(int lcdOffTime, bool debugIntegrate) {
    static const int kSeconds[] = {60, 180, 60, 60};
    // Tested first, so debugIntegrate gives 5 s even for an lcdOffTime outside the table.
    // Otherwise 1 gives 180, 2 gives 60 and 7 gives 180.
    if (debugIntegrate) return 5;
    return lcdOffTime >= 0 && lcdOffTime <= 3 ? kSeconds[lcdOffTime] : 180;
}

void startDisplayTimeOut() {
    startDisplayTimer(displayTimeOutSeconds(getGlobalSysInfo()->lcdOffTime, debugConfig().debugIntegrate));
}

void stopDisplayTimeOut() { stopDisplayTimer(); }

const char *scriptFolder() { return silverTheme ? "share/silver_script/" : "share/script/"; }

void initScreenFramework() {
    std::lock_guard<std::mutex> g(g_touchMutex);
    // A second call keeps the existing timer, so a running guard is not lost.
    if (g_touchGuard) return;
    g_touchGuard = std::make_unique<MMSTimer>(true);
    g_touchGuard->timeOut.connect(sigc::ptr_fun(&touchTimeOut));
}

void releaseScreenFramework() {
    {
        std::lock_guard<std::mutex> g(g_touchMutex);
        g_touchGuard.reset();
    }
    releaseDisplayTimer();
}

// ---- BaseCtrl --------------------------------------------------------------------------

BaseCtrl::BaseCtrl() = default;

// Both connections are cut before the timer is deleted, so no signal can reach a half-destroyed
// object. The page window is not freed here; that is the work of unloadDialog.
BaseCtrl::~BaseCtrl() {
    inputHook_.disconnect();
    inputTimerConnection.disconnect();
    delete inputTimer;
}

void BaseCtrl::runRecordEvent(const std::string &, const std::string &) {}

void BaseCtrl::createHandleInputTimer() {
    if (inputTimer) return;
    inputTimer = new MMSTimer(true);
    inputTimerConnection = inputTimer->timeOut.connect(sigc::mem_fun(*this, &BaseCtrl::handleClick));
}

void BaseCtrl::deleteHandleInputTimer() {
    if (!inputTimer) return;
    inputTimerConnection.disconnect();
    delete inputTimer;
    // The null pointer makes a late startHandleInputTimer drop its click, and lets
    // createHandleInputTimer build a new timer at the next opening.
    inputTimer = nullptr;
}

void BaseCtrl::startHandleInputTimer() {
    if (!inputTimer || inputTimer->isRunning()) {
        // The previous click is still handled: this one is dropped.
        clickedWidget = nullptr;
        // Without this reset onPageInput would turn away every later event, because it returns
        // early while clickPending is set.
        clickPending = false;
        return;
    }
    inputTimer->start(1);
}

// runHandleInput still finds the clicked widget in clickedWidget. The widget is cleared before
// clickPending: the other way round, the input thread could store a new click in between and have
// its widget wiped here.
void BaseCtrl::handleClick() {
    runHandleInput();
    lcdRefresh();
    clickedWidget = nullptr;
    clickPending = false;
}

bool BaseCtrl::onPageInput(MMSWindow *window, MMSInputEvent *ev) {
    // One click at a time: until handleClick ends, presses and releases alike are passed over and
    // the toggles keep their state.
    if (clickPending) return false;
    MMSWidget *w = window_onBeforeHandleInput(window, ev);
    if (!w) return false;
    clickPending = true;
    clickedWidget = w;
    // Started last, since handleClick runs on another thread and needs clickedWidget already in
    // place.
    startHandleInputTimer();
    return false;
}

// A press only changes how the toggles look. Null is returned for it and for other event types, so
// just a release on a pressed toggle can become a click.
MMSWidget *BaseCtrl::window_onBeforeHandleInput(MMSWindow *window, MMSInputEvent *ev) {
    releasedWidget = nullptr;
    if (ev->type == MMSINPUTEVENTTYPE_BUTTONPRESS) {
        buttons_getPress(window, ev->posx, ev->posy);
        lcdRefresh();
    } else if (ev->type == MMSINPUTEVENTTYPE_BUTTONRELEASE) {
        releasedWidget = buttons_getRelese(window, ev->posx, ev->posy);
        lcdRefresh();
    }
    return releasedWidget;
}

// With dialogFile "menu_sound.xml" and silverTheme off the path is "share/script/menu_sound.xml".
// After a kit error pageWindow is null, which show takes as the sign that the page cannot open.
bool BaseCtrl::loadDialog() {
    if (dialogFile.empty() || !pageDialogManager) return false;
    std::string path = std::string(scriptFolder()) + dialogFile;
    try {
        pageWindow = pageDialogManager->loadDialog(path);
    } catch (const MMSError &e) {
        CAMLOG(ctrlName.c_str(), "(%s) loading XML Error", path.c_str());
        pageWindow = nullptr;
        return false;
    }
    return pageWindow != nullptr;
}

bool BaseCtrl::loadingCurrentWindows() {
    if (pageWindow) {
        CAMLOG(ctrlName.c_str(), "Already Allocated");
        return false;
    }
    if (!loadDialog()) {
        CAMLOG(ctrlName.c_str(), "%s loadDialog() Error", ctrlName.c_str());
        return false;
    }
    // A false from init is logged and returned, but the page is still registered and hooked up;
    // show goes by pageWindow and not by this result.
    bool ok = init();
    if (!ok) CAMLOG(ctrlName.c_str(), "%s init() Error", ctrlName.c_str());
    // Clears what a click cut short by the last closing may have left, as a stale clickPending
    // would block the new page's input.
    clickPending = false;
    clickedWidget = nullptr;
    createHandleInputTimer();
    registerTimeOutEvent();
    registerHandleInputEvent();
    inputHook_ = pageWindow->onBeforeHandleInput.connect(sigc::mem_fun(*this, &BaseCtrl::onPageInput));
    return ok;
}

// The order matters. The registrations go first so the dispatcher stops choosing this page, then
// the timer, whose handler may use the page's widgets. The registrations and timer are released
// even when there is no window.
bool BaseCtrl::unloadDialog() {
    unregisterTimeOutEvent();
    unregisterHandleInputEvent();
    deleteHandleInputTimer();
    if (!pageWindow) return false;
    if (pageWindow->isShown()) {
        pageWindow->hide();
        pageWindow->waitUntilHidden();
    }
    // The toggles point at widgets inside the window, and the stack at the window itself, so both
    // must let go before the delete below.
    buttonConns.clear();
    inputHook_.disconnect();
    windowStackRemove(pageWindow);
    delete pageWindow;
    pageWindow = nullptr;
    return true;
}

void BaseCtrl::show(bool open) {
    std::lock_guard<std::recursive_mutex> ui(uiMutex());
    if (open) {
        if (isOpen()) return;
        loadingCurrentWindows();
        if (!pageWindow) {
            // Nothing to show: the page stays closed.
            unregisterTimeOutEvent();
            unregisterHandleInputEvent();
            unregisterRecordEvent();
            deleteHandleInputTimer();
            return;
        }
        // Must come before g_stackMutex is taken: pushWindows locks that mutex itself, and a
        // std::mutex locked twice by one thread would hang.
        pushWindows(pageWindow, nullptr, nullptr, nullptr, nullptr, true, true, true, true, true);
        std::lock_guard<std::mutex> g(g_stackMutex);
        g_openCtrls.push_back(this);
        return;
    }
    if (!pageWindow) return;
    // Has to run while pageWindow is still set, because popWindows finds the page's level by it.
    popWindows(true);
    {
        // The TouchOff inside popWindows has already switched the panel on again, so the unloading
        // needs its own. In a bulk close neither is active.
        TouchOff off(bulkCloseState() == 0);
        unloadDialog();
    }
    std::lock_guard<std::mutex> g(g_stackMutex);
    g_openCtrls.erase(std::remove(g_openCtrls.begin(), g_openCtrls.end(), this), g_openCtrls.end());
}

void BaseCtrl::pushWindows(MMSWindow *w1, MMSWindow *w2, MMSWindow *w3, MMSWindow *w4, MMSWindow *w5, bool s1,
                           bool s2, bool s3, bool s4, bool s5) {
    TouchOff off;
    std::vector<MMSWindow *> level;
    MMSWindow *windows[] = {w1, w2, w3, w4, w5};
    bool shows[] = {s1, s2, s3, s4, s5};
    // Null slots are skipped. A window whose flag is false joins the level without being shown,
    // but popWindows shows it with the others when the level comes back to the top.
    for (int i = 0; i < 5; ++i) {
        if (!windows[i]) continue;
        level.push_back(windows[i]);
        if (shows[i]) {
            windows[i]->show();
            windows[i]->waitUntilShown();
        }
    }
    // Copied out so that the lock is free during hideAll, which waits for each window to
    // disappear.
    std::vector<MMSWindow *> top;
    {
        std::lock_guard<std::mutex> g(g_stackMutex);
        if (!g_windows.empty()) top = g_windows.back();
    }
    // The new level is on screen before the old one leaves it.
    hideAll(top);
    {
        std::lock_guard<std::mutex> g(g_stackMutex);
        g_windows.push_back(level);
    }
    lcdRefresh();
}

// With pop false the level is hidden but stays on the stack.
void BaseCtrl::popWindows(bool pop) {
    TouchOff off(bulkCloseState() == 0);
    std::vector<MMSWindow *> level, below;
    bool isTop = false;
    size_t at = 0;
    {
        std::lock_guard<std::mutex> g(g_stackMutex);
        if (!g_windows.empty()) {
            // The level holding this page's window (a page under another
            // one is closed where it is); the top one for a page without.
            at = g_windows.size() - 1;
            if (pageWindow) {
                for (size_t i = 0; i < g_windows.size(); ++i)
                    if (std::find(g_windows[i].begin(), g_windows[i].end(), pageWindow) != g_windows[i].end()) at = i;
            }
            isTop = at == g_windows.size() - 1;
            level = g_windows[at];
            if (isTop && at > 0) below = g_windows[at - 1];
        }
    }
    // An empty level on top still goes on, so a level pushed with five null windows can be popped.
    if (level.empty() && !isTop) {
        lcdRefresh();
        return;
    }
    // The level below appears before this one leaves, so the screen does not go blank between
    // them. In a bulk close it stays hidden, as it may be closed next.
    if (isTop && bulkCloseState() == 0) showAll(below);
    hideAll(level);
    if (pop) {
        std::lock_guard<std::mutex> g(g_stackMutex);
        // The lock was free while windows were shown and hidden, so the stack may have changed;
        // the level is erased only if the same windows are still at that index.
        if (at < g_windows.size() && g_windows[at] == level) g_windows.erase(g_windows.begin() + static_cast<long>(at));
    }
    lcdRefresh();
}

void BaseCtrl::closeAllWindows() {
    BulkClose bulk;
    if (browserCtrl && browserCtrl->timeOutEvent == REG_TIMEOUT_EVENT && systemMsgQ) {
        // Playback stops and the live view comes back in its layout.
        systemMsgQ->sendQ(MSGQ_APP, MSG_UI_PLAYER_QUIT, 0);
        systemMsgQ->sendQ(MSGQ_APP, MSG_UI_SET_DISP_MODE, liveLayout.load());
    }
    // The walk uses a copy, so no list lock is held while pages close. timeOutEvent is read at
    // each turn, which skips a page that an earlier one has closed.
    for (BaseCtrl *c : ctrlListSnapshot())
        if (c->timeOutEvent == REG_TIMEOUT_EVENT) c->runTimeOutEvent();
}

// ---- sounds ------------------------------------------------------------------------------

const char *BaseCtrl::getRegionDir(int languageCode) {
    switch (languageCode) {
    case 1: return "Korea/";
    case 3: return "Japan/";
    case 12: return "China/";
    case 16: return "Russia/";
    default: return "default/";
    }
}

namespace {

std::string voicePath(const std::string &name) {
    // Without a window manager code 2 is used, which getRegionDir maps to "default/". Code 1 and a
    // file "a.pcm" give "share/themes/Korea/a.pcm".
    int code = mmsWindowManager ? mmsWindowManager->getTranslator()->getTargetLang() : 2;
    return std::string("share/themes/") + BaseCtrl::getRegionDir(code) + name;
}

bool speakerOn() { return getGlobalSysInfo()->speakerVolume != 0; }

}  // namespace

void BaseCtrl::playVoice(const std::string &name) {
    if (speakerOn() || highTempState) AudioPlayCtrl::getInstance()->queueFile(voicePath(name).c_str());
}

void BaseCtrl::playVoiceIfIdle(const std::string &name) {
    if (speakerOn() || highTempState) AudioPlayCtrl::getInstance()->playFile(voicePath(name).c_str());
}

void BaseCtrl::playSoundIfIdle(const std::string &name) {
    if (speakerOn()) AudioPlayCtrl::getInstance()->playFile(("share/" + name).c_str());
}

void BaseCtrl::playClick(bool restartTimeOut) {
    if (speakerOn())
        AudioPlayCtrl::getInstance()->playFile(kClickSound);
    else
        CAMLOG(ctrlName.c_str(), "Off");
    if (restartTimeOut) startDisplayTimeOut();
}

// ---- toggle buttons --------------------------------------------------------------------

bool BaseCtrl::setButtonsConn(MMSWindow *window, const std::string &name, int count,
                              const std::vector<std::pair<std::string, std::string>> &values) {
    MMSWidget *w = window ? window->findWidget(name) : nullptr;
    if (!w) {
        CAMLOG(ctrlName.c_str(), "Not Exist Current Widget");
        return false;
    }
    // At least one value keeps index 0 valid, which the wrap in buttons_getRelese and the fallback
    // in setButtonsConnItemPos rely on.
    if (count < 1) {
        CAMLOG(ctrlName.c_str(), "%s: a toggle needs a value", name.c_str());
        return false;
    }
    ButtonConn b;
    b.widget = w;
    b.count = count;
    // Empty entries are left out, so texts and images can be shorter than count; showValue checks
    // their sizes for that reason. label and image stay null here, and showValue skips whichever
    // is null.
    for (const auto &v : values) {
        if (!v.first.empty()) b.texts.push_back(v.first);
        if (!v.second.empty()) b.images.push_back(v.second);
    }
    buttonConns.push_back(std::move(b));
    return true;
}

void BaseCtrl::showValue(ButtonConn &b) {
    if (b.label && b.index < static_cast<int>(b.texts.size())) b.label->setText(b.texts[b.index]);
    if (b.image && b.index < static_cast<int>(b.images.size())) b.image->setImage(b.images[b.index]);
}

int BaseCtrl::setButtonsConnItemPos(const std::string &name, int value) {
    int set = 0;
    for (auto &b : buttonConns) {
        if (b.widget->getName() != name) continue;
        // With count 3, value 2 is kept while 3 or -1 gives 0.
        if (value < 0 || value > b.count - 1) {
            CAMLOG(ctrlName.c_str(), "Over the Max Item Pos");
            b.index = 0;
        } else {
            b.index = value;
        }
        showValue(b);
        ++set;
    }
    return set;
}

int BaseCtrl::getButtonsConnItemPos(const std::string &name) const {
    for (const auto &b : buttonConns)
        if (b.widget->getName() == name) return b.index;
    // An unknown name gives the same 0 as a toggle at its first value, so the caller cannot tell
    // them apart.
    return 0;
}

void BaseCtrl::setButtonsDisConn(const std::string &name) {
    // Removes only the first toggle of that name, while setButtonsConnItemPos sets all that share
    // it.
    auto it = std::find_if(buttonConns.begin(), buttonConns.end(),
                           [&](const ButtonConn &b) { return b.widget->getName() == name; });
    if (it != buttonConns.end()) buttonConns.erase(it);
}

void BaseCtrl::buttons_getPress(MMSWindow *window, int x, int y) {
    for (auto &b : buttonConns) {
        if (!b.widget->isVisible() || b.widget->getWindow() != window) continue;
        // Toggles outside the point are set to not pressed, so a new press also clears a mark left
        // by an earlier one.
        b.widget->setPressed(b.widget->getGeometry().contains(x, y));
    }
}

MMSWidget *BaseCtrl::buttons_getRelese(MMSWindow *window, int x, int y) {
    ButtonConn *hit = nullptr;
    for (auto &b : buttonConns) {
        // The toggle must lie under the finger and still be marked from the press, so sliding onto
        // another toggle or off the first one counts as no click.
        if (b.widget->isVisible() && b.widget->getWindow() == window && b.widget->getGeometry().contains(x, y) &&
            b.widget->isPressed()) {
            hit = &b;
            break;
        }
    }
    MMSWidget *released = nullptr;
    if (hit) {
        released = hit->widget;
        released->setSelected(true);
        released->setPressed(false);
        playClick(true);
        // Steps to the next value and wraps: with count 3 it goes 0, 1, 2, 0; with count 1 it
        // stays 0.
        hit->index = hit->index + 1 > hit->count - 1 ? 0 : hit->index + 1;
        showValue(*hit);
    }
    // Hidden toggles are reset too, and so is the hit one: its selected state lasts only for this
    // call.
    for (auto &b : buttonConns) {
        if (b.widget->getWindow() != window) continue;
        b.widget->setSelected(false);
        b.widget->setPressed(false);
    }
    return released;
}

void BaseCtrl::setWidgetImage(MMSWidget *w, const std::string &base, int n) {
    w->setBgImage(MMSWIDGETIMAGE_NORMAL, imagePath("%s_%02d.png", base, n));
}

void BaseCtrl::setButtonImages(MMSWidget *w, int n, const std::string &base) {
    setFour(w, imagePath("%s_%02d_n.png", base, n), imagePath("%s_%02d_p.png", base, n));
}

void BaseCtrl::setButtonImageEnable(MMSWidget *w, const std::string &base, bool enabled) {
    // A disabled button gets one picture for all four states, so a press does not change its look.
    if (enabled)
        setFour(w, imagePath("%s_n.png", base), imagePath("%s_p.png", base));
    else
        setFour(w, imagePath("%s.png", base), imagePath("%s.png", base));
}

void BaseCtrl::setButtonsConnImage(MMSWidget *w, const std::string &base) {
    setButtonImages(w, getButtonsConnItemPos(w->getName()), base);
}

void BaseCtrl::setButtonsConnImageEnable(MMSWidget *w, const std::string &base, bool enabled) {
    // Looked up by widget name; a widget that is no toggle gets picture 00. At value 2 the enabled
    // pictures end in "_02_n.png" and "_02_p.png", the disabled one in "_02.png".
    int n = getButtonsConnItemPos(w->getName());
    if (enabled)
        setButtonImages(w, n, base);
    else
        setFour(w, imagePath("%s_%02d.png", base, n), imagePath("%s_%02d.png", base, n));
}

void BaseCtrl::refreshWindows(MMSWindow *a, MMSWindow *b, MMSWindow *c) {
    usleep(5);
    for (MMSWindow *w : {a, b, c})
        if (w) w->refresh();
    usleep(5);
    lcdRefresh();
}

// ---- the dispatcher's list -------------------------------------------------------------

void ctrlListAppend(BaseCtrl *c) {
    std::lock_guard<std::mutex> g(g_listMutex);
    g_ctrlList.push_back(c);
}

// The copy lets a caller run the objects' operations without the lock, even ones that append to
// the list.
std::vector<BaseCtrl *> ctrlListSnapshot() {
    std::lock_guard<std::mutex> g(g_listMutex);
    return g_ctrlList;
}
