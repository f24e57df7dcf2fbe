/*
 * Shows popups one at a time: a dialog is loaded into a single child slot, shown inside a common
 * base window and taken down again. The show operations describe their popup in a Row and pass it
 * to showPopup, which frees the slot, loads the dialog, connects the answers and shows base and
 * child. Hiding the base starts the close timer, and closePopup on that timer deletes the child
 * and empties the slot. The flag pending ties this together: it is set when a popup is taken and
 * cleared by an answer or the close, and waiting callers poll it. stateMutex_ guards the window
 * pointers, showMutex_ keeps two showPopup calls apart.
 */
#include "PopupCtrl.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "AudioPlayCtrl.h"
#include "CamLog.h"
#include "Display.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmserror.h"
#include "guikit/mmsimagemanager.h"
#include "guikit/mmsinputevent.h"
#include "guikit/mmstimer.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "guikit/mmswindowmanager.h"

PopupCtrl *popupCtrl = nullptr;

namespace {

constexpr const char *kBaseDialog = "share/script/popup_main.xml";
constexpr const char *kLoadingDialog = "share/script/popup_loading.xml";
constexpr const char *kPopupImages = "share/images/popup";
constexpr int kRefreshMs = 50;
constexpr int kAnimationMs = 100;
constexpr int kLoadingFrames = 8;
// How long a show waits for the popup that is up to finish closing.
constexpr auto kAcquireWait = std::chrono::seconds(2);

// The loading animation's frame, shared by every run: 0 shows no frame.
int loadingFrame = 0;

// releaseImage takes folder and file name apart, so "share/images/popup/popup_shutdown.png" is cut
// to "popup_shutdown.png"; a path without a slash comes back whole.
std::string baseName(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void showAndWait(MMSWindow *w) {
    w->show();
    w->waitUntilShown();
}

void hideAndWait(MMSWindow *w) {
    w->hide();
    w->waitUntilHidden();
}

}  // namespace

PopupCtrl::PopupCtrl(MMSDialogManager *manager, MMSWindow *parent) : dialogManager(manager), parentWindow(parent) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // An error-checking mutex reports a second lock by its own thread as an error instead of
    // hanging.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&closeMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (!loadDialog()) CAMLOG(ctrlName.c_str(), "%s loadDialog() Error", ctrlName.c_str());
    if (!init()) CAMLOG(ctrlName.c_str(), "%s init() Error", ctrlName.c_str());
    popupCtrl = this;
}

PopupCtrl::~PopupCtrl() {
    // Tests and tools only: the timers first, so no callback runs on.
    closeTimer.reset();
    refreshTimer.reset();
    animationTimer.reset();
    eventCountTimer.reset();
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        // The buttons belong to popupWindow, so their connections are cut before that window is
        // deleted.
        yesConnection.disconnect();
        noConnection.disconnect();
        delete formatWindow;
        delete popupWindow;
        formatWindow = popupWindow = nullptr;
    }
    delete popupMainWindow;  // the loading dialog with it
    pthread_mutex_destroy(&closeMutex);
    if (popupCtrl == this) popupCtrl = nullptr;
}

bool PopupCtrl::loadDialog() {
    if (!dialogManager) return false;
    try {
        popupMainWindow = dialogManager->loadDialog(kBaseDialog);
        // Child dialogs live inside the base window and share its time.
        dialogManager->setRootWindow(popupMainWindow);
        popupLoadWindow = dialogManager->loadChildDialog(kLoadingDialog);
        loadingImage = popupLoadWindow ? popupLoadWindow->findWidget("popup_loading") : nullptr;
    } catch (const MMSError &e) {
        CAMLOG(ctrlName.c_str(), "(%s) loading XML Error", e.what());
    }
    // An error in the second dialog leaves the base window set, so both pointers are tested. A
    // missing popup_loading widget is no failure; the animation then has no image to change.
    return popupMainWindow && popupLoadWindow;
}

bool PopupCtrl::init() {
    closeTimer = std::make_unique<MMSTimer>(true);
    closeTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::closeTimeOut));
    refreshTimer = std::make_unique<MMSTimer>(false);
    refreshTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::refreshTimeOut));
    animationTimer = std::make_unique<MMSTimer>(false);
    animationTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::updateTimeOut));
    eventCountTimer = std::make_unique<MMSTimer>(false);
    eventCountTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::evtCountWindow));
    // The timers are made before this test, so the later start and stop calls find them even when
    // the dialogs could not be loaded.
    if (!popupMainWindow) return false;
    popupMainWindow->onHide.connect(sigc::mem_fun(*this, &PopupCtrl::onMainHide));
    popupMainWindow->onBeforeHandleInput.connect(sigc::mem_fun(*this, &PopupCtrl::onMainInput));
    return true;
}

// With the silver theme on, a popup comes from share/silver_script/ unless its row is marked
// scriptOnly, as popup_general.xml is; that one is read from share/script/ under both themes.
std::string PopupCtrl::folder(bool scriptOnly) const {
    return !scriptOnly && silverTheme ? "share/silver_script/" : "share/script/";
}

// The lock covers the reading of the pointer alone; the window lives until the close deletes it.
MMSWindow *PopupCtrl::childWindow() const {
    std::lock_guard<std::mutex> g(stateMutex_);
    return popupWindow;
}

MMSWindow *PopupCtrl::formatChildWindow() const {
    std::lock_guard<std::mutex> g(stateMutex_);
    return formatWindow;
}

bool PopupCtrl::isPopupPending() const {
    // This is the one pause in waitWhilePending's loop, whose body is empty; without it the wait
    // would spin at full speed.
    usleep(10);
    return pending;
}

bool PopupCtrl::isPopupWindowShown() const { return popupMainWindow && popupMainWindow->isShown(); }

// The wait ends when an answer or closePopup clears pending. The thread that runs the close timer
// must not wait here for a popup that ends by its close, as it would block the close it waits for.
void PopupCtrl::waitWhilePending() const {
    while (isPopupPending()) {
    }
}

// ---- taking the popup and loading its dialog ----------------------------------------

bool PopupCtrl::acquirePopup() {
    // The popup that is up is hidden; its close (1 ms later on the close
    // timer) must have finished before the child slot is used again.
    auto until = std::chrono::steady_clock::now() + kAcquireWait;
    bool hidden = false;
    for (;;) {
        bool up;
        {
            std::lock_guard<std::mutex> g(stateMutex_);
            // Test and claim happen under one lock, so two callers cannot both find the slot free.
            // An answered popup still blocks it: pending is already false, but popupWindow stays
            // set until the close.
            if (!popupWindow && !formatWindow && !pending) {
                pending = true;
                return true;
            }
            up = popupWindow || formatWindow || isPopupWindowShown();
        }
        // The base is hidden once; the later rounds only wait for the close timer to empty the
        // slot. When pending is set but no window is up, there is nothing to hide and the loop
        // just waits.
        if (up && !hidden && popupMainWindow) {
            hideAndWait(popupMainWindow);
            lcdRefresh();
            hidden = true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        usleep(10);
    }
}

// A null result has two meanings, told apart by kitError: false when the kit returned no window,
// true when it threw. loadChild fails on the first, but stores the null and reports success on the
// second, and showPopup then logs it.
MMSWindow *PopupCtrl::loadFile(const std::string &path, bool &kitError) {
    kitError = false;
    MMSWindow *w = nullptr;
    try {
        w = dialogManager ? dialogManager->loadChildDialog(path) : nullptr;
        if (!w) CAMLOG(ctrlName.c_str(), "popupWindow NULL");
    } catch (const MMSError &e) {
        CAMLOG(ctrlName.c_str(), "(%s) loading XML Error", path.c_str());
        kitError = true;
    }
    return w;
}

bool PopupCtrl::loadChild(const std::string &path) {
    bool kitError;
    MMSWindow *w = loadFile(path, kitError);
    // After a kit error the show goes on without a child ("Popup Error").
    if (!w && !kitError) return false;
    std::lock_guard<std::mutex> g(stateMutex_);
    popupWindow = w;
    return true;
}

bool PopupCtrl::loadChildPopupDialog(const std::string &file) {
    if (!acquirePopup()) {
        CAMLOG(ctrlName.c_str(), "the popup that is up did not close");
        return false;
    }
    if (!loadChild(file)) {
        // Gives back the claim made by acquirePopup; left set, it would make the next show wait
        // its two seconds and fail.
        pending = false;
        return false;
    }
    // The answers of the popup before are dropped here, so what a caller reads after the wait
    // belongs to this one.
    popupYes = false;
    popupNo = false;
    rcamPopup = false;
    pending = true;
    return true;
}

// The format notice has a slot of its own beside the popup's, so it is loaded without acquirePopup
// and leaves pending and the answers as they are.
bool PopupCtrl::formatNotiloadChildPopupDialog(const std::string &file) {
    bool kitError;
    MMSWindow *w = loadFile(folder(false) + file, kitError);
    if (!w) return false;
    MMSWindow *old;
    {
        // The pointers are swapped under the lock and the old window is deleted outside it, so
        // formatChildWindow returns the new one by then.
        std::lock_guard<std::mutex> g(stateMutex_);
        old = formatWindow;
        formatWindow = w;
    }
    delete old;  // a notice shown twice without a close in between
    return true;
}

// ---- showing and hiding ---------------------------------------------------------------

void PopupCtrl::showWindow(bool show) {
    if (!show) {
        if (popupMainWindow) hideAndWait(popupMainWindow);
        // Hiding the base starts the close timer through onMainHide, and closePopup clears pending
        // at its end, so this returns after the teardown.
        waitWhilePending();
        lcdRefresh();
        return;
    }
    if (popupMainWindow) {
        auto *base = static_cast<MMSPopupWindow *>(popupMainWindow);
        base->setDisplayTime(0);
        // displaySeconds has to be set before the call; showPopup and showloadingWindow both do
        // so.
        base->setDisplayTime(displaySeconds);
        // The base goes up first because the child dialogs live inside it.
        showAndWait(base);
        if (mmsWindowManager) mmsWindowManager->setToplevelWindow(base);
        // With an empty slot the loading dialog takes the child's place; showloadingWindow relies
        // on this, and it also happens for a format notice shown without a popup.
        MMSWindow *child = childWindow();
        if (child)
            showAndWait(child);
        else if (popupLoadWindow)
            showAndWait(popupLoadWindow);
        // Redraws the panel while the popup is up; closePopup stops it.
        refreshTimer->start(kRefreshMs);
    }
    lcdRefresh();
}

bool PopupCtrl::showPopup(int seconds, const Row &row, const std::function<void()> &further) {
    // Held from the loading to the end of the show, so a second show cannot put its child in
    // between. It is released before the wait below, or other shows would be blocked for as long
    // as this caller waits.
    std::unique_lock<std::mutex> one(showMutex_);
    if (!loadChildPopupDialog(folder(row.scriptOnly) + row.file)) return false;
    displaySeconds = seconds;
    MMSWindow *child = childWindow();
    // Reached after a kit error, when loadChild stored a null child. Clearing pending frees the
    // slot for the next show.
    if (!child) {
        CAMLOG(ctrlName.c_str(), "Popup Error");
        pending = false;
        if (row.rcam) rcamPopup = true;
        return false;
    }
    if (row.kind == QUESTION) {
        MMSWidget *yes = child->findWidget("popup_yes");
        MMSWidget *no = child->findWidget("popup_no");
        if (!yes || !no) {
            // Nothing would ever answer or close it: the popup is dropped.
            CAMLOG(ctrlName.c_str(), "%s: no popup_yes or popup_no", row.file);
            {
                // The slot is emptied before the delete, so childWindow() stops handing out the
                // window first.
                std::lock_guard<std::mutex> g(stateMutex_);
                popupWindow = nullptr;
            }
            delete child;
            rcamPopup = false;
            pending = false;
            return false;
        }
        // The buttons are connected before the popup is shown, so an early click is not lost. Both
        // connections are kept for closePopup, which cuts them while the widgets still exist.
        std::lock_guard<std::mutex> g(stateMutex_);
        yesButton = yes;
        noButton = no;
        yesConnection = yes->onClick.connect(sigc::mem_fun(*this, &PopupCtrl::onPopupYes));
        noConnection = no->onClick.connect(sigc::mem_fun(*this, &PopupCtrl::onPopupNo));
    }
    // Runs with the child loaded but not yet shown, so its image or label is in place in the first
    // picture.
    if (further) further();
    showWindow(true);
    // Set after the load, because loadChildPopupDialog clears the flag for each popup it loads.
    if (row.rcam) rcamPopup = true;
    one.unlock();
    if (row.waits) waitWhilePending();
    return true;
}

void PopupCtrl::setPopupImage(const std::string &path) {
    MMSWindow *child = childWindow();
    if (child) child->setBgImage(path);
}

void PopupCtrl::showloadingWindow(int seconds) {
    displaySeconds = seconds;
    if (!popupLoadWindow) {
        CAMLOG(ctrlName.c_str(), "Popup Error");
        return;
    }
    // The loading dialog is loaded once at start-up and needs no child slot, so this path skips
    // acquirePopup and sets pending itself. closePopup clears it and stops the animation.
    pending = true;
    showWindow(true);
    animationTimer->start(kAnimationMs);
}

// ---- the show operations ----------------------------------------------------------------

bool PopupCtrl::popup_start_format(int) {
    // Keeps the display time of the popup before; pending is left alone.
    formatNotiloadChildPopupDialog("popup_start_format.xml");
    showWindow(true);
    MMSWindow *w = formatChildWindow();
    // The base is already up at this point. A notice that failed to load makes the result false,
    // unless an earlier one is still in its slot.
    if (!w) return false;
    showAndWait(w);
    lcdRefresh();
    return true;
}

// The values that can follow the kind in a row are scriptOnly, waits and rcam, in that order.
bool PopupCtrl::popup_mmc_data(int s) { return showPopup(s, {"popup_mmc_data.xml", QUESTION}); }
bool PopupCtrl::popup_mmc_ratio(int s) { return showPopup(s, {"popup_mmc_ratio.xml", QUESTION}); }
bool PopupCtrl::popup_factory_reset(int s) { return showPopup(s, {"popup_factory_reset.xml", QUESTION}); }
bool PopupCtrl::popup_c1_booting(int s) { return showPopup(s, {"popup_c1_booting.xml", NOTICE}); }
bool PopupCtrl::popup_set_factory(int s) { return showPopup(s, {"popup_set_factory.xml", NOTICE}); }
bool PopupCtrl::popup_in_mmc(int s) { return showPopup(s, {"popup_in_mmc.xml", NOTICE}); }
bool PopupCtrl::popup_use_general(int s, const std::string &image) {
    // Capturing by reference is enough, as showPopup runs the function before it returns.
    return showPopup(s, {"popup_general.xml", NOTICE, true}, [&] { setPopupImage(image); });
}
bool PopupCtrl::popup_set_ldws(int s) { return showPopup(s, {"popup_set_ldws.xml", NOTICE}); }
bool PopupCtrl::popup_stop_drive(int s) { return showPopup(s, {"popup_stop_drive.xml", NOTICE}); }
bool PopupCtrl::popup_start_drive(int s) { return showPopup(s, {"popup_start_drive.xml", NOTICE}); }
bool PopupCtrl::popup_booting(int s) { return showPopup(s, {"popup_booting.xml", NOTICE}); }
bool PopupCtrl::popup_keep_empty(int s) { return showPopup(s, {"popup_keep_empty.xml", NOTICE}); }
bool PopupCtrl::popup_shutdown(int s, int type) {
    // Types 2 and 3 share the rear camera picture and 1 has the parking one; other values, such as
    // 0 or 7, get the plain shutdown picture.
    const char *image = type == 2 || type == 3 ? "share/images/popup/popup_rcam_in_restart.png"
                        : type == 1            ? "share/images/popup/popup_parking_shutdown.png"
                                               : "share/images/popup/popup_shutdown.png";
    return showPopup(s, {"popup_shutdown.xml", NOTICE}, [&] { setPopupImage(image); });
}
bool PopupCtrl::popup_damage_ffat(int s) { return showPopup(s, {"popup_damage_ffat.xml", QUESTION}); }
bool PopupCtrl::popup_keep_full(int s) { return showPopup(s, {"popup_keep_full.xml", QUESTION}); }
bool PopupCtrl::popup_keep_replace(int s) { return showPopup(s, {"popup_keep_replace.xml", NOTICE}); }
// The fourth value makes the call return only once pending is cleared, so the caller goes on after
// the popup; popup_lcd_off and popup_protect_shutdown do the same.
bool PopupCtrl::popup_keep(int s) { return showPopup(s, {"popup_keep.xml", NOTICE, false, true}); }
bool PopupCtrl::popup_gps_conn(int s) { return showPopup(s, {"popup_gps_conn.xml", NOTICE}); }
bool PopupCtrl::popup_save_check(int s, bool wait) { return showPopup(s, {"popup_save_set.xml", NOTICE, false, wait}); }
bool PopupCtrl::popup_check_mmc_empty(int s) { return showPopup(s, {"popup_check_mmc_empty.xml", NOTICE, true}); }
bool PopupCtrl::popup_check_mmc(int s) { return showPopup(s, {"popup_check_mmc.xml", NOTICE}); }
bool PopupCtrl::popup_rcam_out(int s) { return showPopup(s, {"popup_rcam_out.xml", NOTICE, false, false, true}); }
bool PopupCtrl::popup_rcam_in(int s) { return showPopup(s, {"popup_rcam_in.xml", NOTICE, false, false, true}); }
bool PopupCtrl::popup_lcd_off(int s) { return showPopup(s, {"popup_lcd_off.xml", NOTICE, false, true}); }
bool PopupCtrl::popup_protect_shutdown(int s) {
    return showPopup(s, {"popup_protect_shutdown.xml", NOTICE, false, true});
}
bool PopupCtrl::show_format_Window(int s) { return showPopup(s, {"popup_mmc_format.xml", QUESTION}); }
bool PopupCtrl::popup_mycar_guide(int s) { return showPopup(s, {"popup_mycar_guide.xml", NOTICE}); }
bool PopupCtrl::show_event_Window(int s, int eventFiles) {
    return showPopup(s, {"popup_event_file.xml", QUESTION}, [&] {
        MMSWindow *child = childWindow();
        // A missing evt_cnt widget, or one that is not a label, gives null here; the question is
        // then shown without its count.
        auto *label = child ? dynamic_cast<MMSLabelWidget *>(child->findWidget("evt_cnt")) : nullptr;
        {
            std::lock_guard<std::mutex> g(stateMutex_);
            // The label belongs to the child window, so closePopup sets this pointer back to null
            // before it deletes the child.
            countLabel = label;
        }
        if (!label) return;
        label->setColor(MMSFBColor(255, 255, 255));
        label->setText(std::to_string(eventFiles));
    });
}
bool PopupCtrl::popup_parking(int s) {
    bool shown = showPopup(s, {"popup_parking.xml", NOTICE});
    // The counterpart is in closePopup, which emits false when it takes down a window with one of
    // the two parking names.
    if (shown) backlightSignal.emit(true);
    return shown;
}
bool PopupCtrl::popup_parking_mode(int s, int cutVoltageOff) {
    const char *image = cutVoltageOff == 1 ? "share/images/popup/popup_parking_cutvoltoff.png"
                                           : "share/images/popup/popup_parking_mode.png";
    bool shown = showPopup(s, {"popup_parking_mode.xml", NOTICE}, [&] { setPopupImage(image); });
    if (shown) backlightSignal.emit(true);
    return shown;
}

// ---- answers, touches and the close -------------------------------------------------------

void PopupCtrl::answer(std::atomic<bool> &which) {
    AudioPlayCtrl::getInstance()->playFile(kClickSound);
    // The flag was set by onMainInput when the press fell on the event-count window.
    if (eventCountActive) {
        // The event-file question: the base goes on the event-count timer.
        eventCountActive = false;
        pending = false;
        which = true;
        // evtCountWindow reads the answer, so it has to be stored before the timer starts. The
        // base is hidden there and not inside the click.
        eventCountTimer->start(1);
        return;
    }
    // The answer is stored before pending falls, because a caller leaving waitWhilePending may
    // read it at once.
    which = true;
    pending = false;
    MMSWindow *child = childWindow();
    if (child) child->hide();
}

void PopupCtrl::onPopupYes(MMSWidget *) { answer(popupYes); }
void PopupCtrl::onPopupNo(MMSWidget *) { answer(popupNo); }

bool PopupCtrl::onMainInput(MMSWindow *, MMSInputEvent *ev) {
    if (ev->type != MMSINPUTEVENTTYPE_BUTTONPRESS) return false;
    // The name is copied so that the lock is free again before showWindow(false) runs: that call
    // waits for closePopup, which needs the same lock, and holding it here would block both.
    std::string child;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        if (!popupWindow) return false;
        child = popupWindow->getName();
    }
    backlightSignal.emit(true);
    // The event-count window is only marked here, for the click that follows. The guide is a
    // notice without connected buttons, so a touch closes it. For other windows the mark is
    // cleared, which sends their answers down the ordinary path.
    if (child == "popup_event_count_window")
        eventCountActive = true;
    else if (child == "popup_mycar_guide_window")
        showWindow(false);
    else
        eventCountActive = false;
    return false;
}

void PopupCtrl::evtCountWindow() {
    CAMLOG(ctrlName.c_str(), "release yes:%d, no:%d", popupYes.load(), popupNo.load());
    // Stopped first, so one answer leads to one run.
    eventCountTimer->stop();
    // Only the question's own base: a popup shown since stays.
    MMSWindow *child = childWindow();
    if (popupMainWindow && child && child->getName() == "popup_event_count_window") hideAndWait(popupMainWindow);
    // A yes is reported here with true. The false for the same window comes from closePopup and is
    // sent whatever the answer was, so a listener can receive both.
    if (popupYes) eventCountSignal.emit(true);
}

void PopupCtrl::refreshTimeOut() { lcdRefresh(); }

void PopupCtrl::updateTimeOut() {
    // The tick has an effect only while the loading dialog is on screen.
    if (!popupLoadWindow || !popupLoadWindow->isShown()) return;
    if (loadingFrame > 0 && loadingImage) {
        char path[128];
        snprintf(path, sizeof path, "%s/loading/loading%02d.png", kPopupImages, loadingFrame);
        loadingImage->setBgImage(MMSWIDGETIMAGE_NORMAL, path);
    }
    lcdRefresh();
    // The frame runs 0, 1, 2 up to 8 and then back to 1, so 0 occurs once, at the very first tick.
    // It is not reset between runs: one that stopped before frame 5 goes on with 5.
    loadingFrame = loadingFrame >= kLoadingFrames ? 1 : loadingFrame + 1;
}

void PopupCtrl::onMainHide(MMSWindow *) {
    // The teardown is left to the timer, outside the window's own hide callback. A hide that comes
    // while the timer is running starts no second close.
    if (!closeTimer->isRunning()) closeTimer->start(1);
}

void PopupCtrl::closeTimeOut() {
    // A tick that meets a running close is dropped and not queued, so two closes cannot delete the
    // same child.
    if (pthread_mutex_trylock(&closeMutex) != 0) return;  // a close runs
    closePopup();
    pthread_mutex_unlock(&closeMutex);
}

void PopupCtrl::closePopup() {
    refreshTimer->stop();
    if (popupMainWindow) static_cast<MMSPopupWindow *>(popupMainWindow)->setDisplayTime(0);
    animationTimer->stop();
    MMSWindow *child, *format;
    {
        // Buttons are cut off and pointers into the child cleared before it is taken down. The
        // window pointers are copied so that the hides and waits below run without the lock.
        std::lock_guard<std::mutex> g(stateMutex_);
        yesConnection.disconnect();
        noConnection.disconnect();
        yesButton = noButton = nullptr;
        countLabel = nullptr;
        child = popupWindow;
        format = formatWindow;
    }
    if (child) {
        // These are the names of the windows, not of their XML files: the question loaded from
        // popup_event_file.xml is recognised as popup_event_count_window. The reference points
        // into the child and must not be used after the delete.
        const std::string &name = child->getName();
        if (name == "popup_parking_window" || name == "popup_parking_mode_window") backlightSignal.emit(false);
        if (name == "popup_event_count_window") eventCountSignal.emit(false);
        if (child->isShown()) hideAndWait(child);
        std::string image = child->getBgImage();
        // The image manager is reached through the child, so the background is released before the
        // child is deleted. An empty path means there is none to release.
        if (!image.empty()) child->getImageManager()->releaseImage(kPopupImages, baseName(image));
        {
            std::lock_guard<std::mutex> g(stateMutex_);
            popupWindow = nullptr;
        }
        delete child;
    }
    // The notice follows the child's order: hidden, taken out of its slot, then deleted.
    if (format) {
        if (format->isShown()) hideAndWait(format);
        {
            std::lock_guard<std::mutex> g(stateMutex_);
            formatWindow = nullptr;
        }
        delete format;
    }
    // The loading dialog leaves with the popup, or it would show under
    // the next one.
    if (popupLoadWindow && popupLoadWindow->isShown()) hideAndWait(popupLoadWindow);
    // pending falls after both slots are empty and the loading dialog is hidden. acquirePopup
    // requires all of it, so no new child is loaded while this close is still hiding windows.
    pending = false;
    rcamPopup = false;
    // A popup closed by its display time is still on the panel until the
    // next refresh.
    lcdRefresh();
}
