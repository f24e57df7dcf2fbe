/*
 * Runs a settings page from a table of widgets: opening copies the stored settings into toggle
 * positions, a click steps one toggle, and saving copies the positions that differ back. A click
 * crosses two threads: the input hook leaves the widget in clickedWidget and raises clickPending,
 * then the timer's handler finds the widget's row by name and acts on it. Derived pages fill the
 * table and override empty hooks, which are called at fixed points of opening, stepping, saving
 * and closing.
 */
#include "SettingsPage.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "PageServices.h"
#include "core/CamLog.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "guikit/mmsimagemanager.h"
#include "guikit/mmsinputevent.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"

namespace {

std::mutex g_sleepMutex;
std::function<void(int)> g_sleep;

}  // namespace

// The function is copied under the lock and called after its release, so a long sleep does not
// hold up setPageSleep and a replacement may itself call it.
void pageSleepMs(int ms) {
    std::function<void(int)> s;
    {
        std::lock_guard<std::mutex> g(g_sleepMutex);
        s = g_sleep;
    }
    if (s)
        s(ms);
    else
        usleep(useconds_t(ms) * 1000);
}

void setPageSleep(std::function<void(int)> sleep) {
    std::lock_guard<std::mutex> g(g_sleepMutex);
    // An empty function brings usleep back.
    g_sleep = std::move(sleep);
}

SettingsPage::SettingsPage(const std::string &name, const std::string &dialog, const std::string &silverDialog)
    : dialog_(dialog), silverDialog_(silverDialog) {
    ctrlName = name;
    unregisterTimeOutEvent();
    unregisterHandleInputEvent();
    ctrlListAppend(this);
    pageWindow = nullptr;
    clickPending = false;
}

// The file is chosen anew on every load, so a changed theme takes effect the next time the page
// opens.
bool SettingsPage::loadDialog() {
    // A page without a silver dialog uses the default theme's in both.
    dialogFile = !silverTheme ? dialog_ : silverDialog_.empty() ? "../script/" + dialog_ : silverDialog_;
    return BaseCtrl::loadDialog();
}

std::string SettingsPage::themed(const std::string &base, const std::string &silverBase) const {
    if (!silverTheme) return base;
    if (!silverBase.empty()) return silverBase;
    static const std::string kDefault = "share/images/";
    // "share/images/menu_cam/x" becomes "share/silver_images/menu_cam/x"; a base outside the
    // default folder is returned unchanged.
    if (base.compare(0, kDefault.size(), kDefault) == 0) return "share/silver_images/" + base.substr(kDefault.size());
    return base;
}

std::string SettingsPage::imageBaseOf(const PageWidget &w) const { return themed(w.imageBase, w.silverBase); }

bool SettingsPage::isRegistered(const std::string &name) const {
    for (const auto &b : buttonConns)
        if (b.widget->getName() == name) return true;
    return false;
}

bool SettingsPage::init() {
    // Registration comes first because getSysInfo passes over names that are not registered.
    for (const auto &w : widgets) setButtonsConn(pageWindow, w.name, w.count);
    getSysInfo();
    clickedWidget = nullptr;
    return true;
}

void SettingsPage::getSysInfo() {
    SysInfo *sys = getGlobalSysInfo();
    for (const auto &w : widgets) {
        if (!w.field || !isRegistered(w.name)) continue;
        setButtonsConnItemPos(w.name, sys->*w.field);
        if (MMSWidget *widget = pageWindow->findWidget(w.name))
            setButtonImages(widget, getButtonsConnItemPos(w.name), imageBaseOf(w));
    }
}

void SettingsPage::setSysInfo() {
    SysInfo *sys = getGlobalSysInfo();
    // Runs before the comparison, and its true alone is enough to cause the write below, even if
    // no field differs.
    bool changed = applyFirst();
    std::vector<const PageWidget *> order;
    for (const auto &w : widgets) order.push_back(&w);
    // A setting missing from a non-empty applyOrder is neither compared nor stored, so the list
    // must name every setting of the page.
    if (!applyOrder.empty()) {
        order.clear();
        for (const auto &name : applyOrder)
            for (const auto &w : widgets)
                if (w.name == name) order.push_back(&w);
    }
    for (const PageWidget *wp : order) {
        const PageWidget &w = *wp;
        // A setting the page never showed is not stored.
        if (!w.field || !isRegistered(w.name)) continue;
        int value = getButtonsConnItemPos(w.name);
        if (value == sys->*w.field) continue;
        sys->*w.field = value;
        applySetting(w, value);
        changed = true;
    }
    // Without a change there is no common effect, no write and no popup.
    if (!changed) return;
    applyCommon();
    if (writeSysInfo(sysEnvPath.c_str(), sys) == 1)
        pagePopups().popup_save_check(1, true);
    else
        CAMLOG(ctrlName.c_str(), "%s not written: no saved popup", sysEnvPath.c_str());
}

bool SettingsPage::onPageInput(MMSWindow *window, MMSInputEvent *ev) {
    // Every event is swallowed while a click is handled, and the kit never
    // handles one on a page window itself.
    if (clickPending) return true;
    if (MMSWidget *w = window_onBeforeHandleInput(window, ev)) {
        // Both fields are set before the timer starts, since its thread reads clickedWidget.
        clickPending = true;
        clickedWidget = w;
        startHandleInputTimer();
    }
    return true;
}

void SettingsPage::runHandleInput() {
    MMSWidget *clicked = clickedWidget.load();
    if (!clicked) return;
    const std::string name = clicked->getName();
    for (const auto &w : widgets) {
        if (w.name != name) continue;
        // The two fixed names are tested before link and count, and work only if the page lists
        // them in widgets.
        if (name == "home") {
            onHome();
            show(false);
        } else if (name == "save") {
            setSysInfo();
            show(false);
        } else if (w.link) {
            w.link->show(true);
        } else if (w.count > 1 && !w.imageBase.empty()) {
            // The toggle already moved on when it was released; here its picture catches up before
            // the hook sees the new position.
            setButtonsConnImage(clicked, imageBaseOf(w));
            onStepped(w, getButtonsConnItemPos(name));
        }
        break;
    }
}

void SettingsPage::show(bool open) {
    std::lock_guard<std::recursive_mutex> ui(uiMutex());
    if (open) {
        BaseCtrl::show(true);
        if (isOpen()) onPushed();
        // The menu waits for its page: it is cleared also when the page
        // could not open, so the menu reacts again.
        if (opensFromMainMenu) menuPageOpening = 0;
        if (isOpen()) onOpened();
        return;
    }
    // Remembered before the base class unloads the window, so closing a page that was not open
    // does not call onClosed.
    bool wasLoaded = pageWindow != nullptr;
    BaseCtrl::show(false);
    if (wasLoaded) onClosed();
}

void SettingsPage::releasePageImages() {
    if (!mainWindow || releaseFolder.empty()) return;
    MMSImageManager *images = mainWindow->getImageManager();
    if (!images) return;
    for (const auto &file : releaseImages) {
        images->releaseImage(releaseFolder, file);
        images->releaseImage(releaseFolder, file);
    }
}

void SettingsPage::releaseSettingImages(const std::string &base, int count) {
    // Count 2 adds _00_n, _00_p, _01_n and _01_p; a second call with the same base would add them
    // again.
    for (int i = 0; i < count; ++i)
        for (const char *look : {"n", "p"}) {
            char suffix[32];
            snprintf(suffix, sizeof suffix, "_%02d_%s.png", i, look);
            releaseImages.push_back(base + suffix);
        }
}

bool SettingsPage::unloadDialog() {
    if (pageWindow) {
        // The window must be off the screen before its toggles are disconnected and its pictures
        // released, because it may still be drawing them.
        if (pageWindow->isShown()) {
            pageWindow->hide();
            pageWindow->waitUntilHidden();
        }
        for (const auto &w : widgets) setButtonsDisConn(w.name);
        releasePageImages();
    }
    return BaseCtrl::unloadDialog();
}
