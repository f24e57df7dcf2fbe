/*
 * Loads the wizard's windows, turns touches into codes and carries each code out on the input
 * timer's thread. A release goes through onWindowInput, which raises inputBusy, stores the code
 * and starts the 1 ms timer; runHandleInput then changes the windows and clears the flag. The poll
 * of the lane finder enters by the same door, through postInput, so a click and a lane result
 * don't overlap. Opening and closing both go through show: loadDialog fills the window slots, init
 * binds them, and unloadDialog empties them again, a null top slot meaning closed. uiMutex covers
 * the windows, g_pollMutex the life of the poll timer.
 */
#include "CalibLdwsCtrl.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <mutex>

#include "LiveCtrl.h"
#include "core/CamLog.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmserror.h"
#include "guikit/mmsimagemanager.h"
#include "guikit/mmsinputevent.h"
#include "guikit/mmstimer.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "menus/PageServices.h"
#include "menus/SettingsPage.h"
#include "shared/ldws_shm.h"
#include "shared/system_msg.h"

namespace {

constexpr int kPollMs = 1000;
constexpr int kHitHeight = 110;  // how far down a touch of the top bar's buttons counts

// Indexed by Win, so the order here must follow that enum: a swapped pair would load, for example,
// a marker's window into a line's slot.
const char *const kDialogs[CalibLdwsCtrl::kWindows] = {
    "share/script/ldws_top.xml",    "share/script/ldws_body.xml",  "share/script/ldws_bottom.xml",
    "share/script/ldws_vanish.xml", "share/script/ldws_bonnet.xml", "share/script/ldws_ltire.xml",
    "share/script/ldws_rtire.xml",
};

// Both name tables are matched by position with the widget pointers in init. The first step,
// "bonnet", is the one show leaves visible when nothing is calibrated, so it has to stay at index
// 0.
const char *const kStepNames[5] = {"bonnet", "vanish", "tire", "ltire", "rtire"};
const char *const kBodyNames[5] = {"left", "up", "down", "right", "function"};

// The pictures of "share/images/calibration" the wizard hands back to the
// image cache when it closes.
const char *const kImages[] = {
    "bline_n.png", "bline_p.png", "bottom_sub.png", "cancle_n.png", "cancle_p.png", "down_n.png", "down_p.png",
    "horizontal.png", "left_n.png", "left_p.png", "ltire_n.png", "ltire_p.png", "narrow_n.png", "narrow_p.png",
    "position-n.png", "position-p.png", "pos_n.png", "pos_p.png", "rec_n.png", "rec_p.png", "right_n.png",
    "right_p.png", "rtire_n.png", "rtire_p.png", "tire00_n.png", "tire01_n.png", "tire02_n.png", "tire03_n.png",
    "tire04_n.png", "tire05_n.png", "tire06_n.png", "tire07_n.png", "tire08_n.png", "tire09_n.png",
    "tire10_n.png", "tire_n.png", "tire_p.png", "top_auto.png", "topbar.png", "top_bonnet.png", "top_guide.png",
    "top_horiz.png", "top_line.png", "top_l_tire.png", "top_man.png", "top_r_tire.png", "top_sens_complete.png",
    "top_sens.png", "top_tire_pos.png", "up_n.png", "up_p.png", "vline_n.png", "vline_p.png", "wide_n.png",
    "wide_p.png", "width_n.png", "width_p.png",
};
// Stops the build when a picture is added or dropped without adjusting the count, as the list must
// be kept in step with the pictures by hand.
static_assert(sizeof kImages / sizeof kImages[0] == 57, "the wizard's pictures");

constexpr const char *kImageDir = "share/images/calibration/";

std::mutex g_pollMutex;  // the poll timer between its own thread and the closing

// Expands a base path to its file pair: "left" gives left_n.png for the first two states and
// left_p.png for the last two.
void setPictures(MMSWidget *w, const std::string &base) {
    if (w) w->setBgImages(base + "_n.png", base + "_n.png", base + "_p.png", base + "_p.png");
}

// The button's own height is ignored in favour of kHitHeight. With a button at x 10, y 0 and width
// 80, x from 10 to 89 and y from 0 to 109 count. A missing or hidden button is not hit.
bool hits(MMSWidget *w, int x, int y) {
    if (!w || !w->isVisible()) return false;
    MMSFBRectangle g = w->getGeometry();
    return x >= g.x && x < g.x + g.w && y >= g.y && y < g.y + kHitHeight;
}

}  // namespace

// The values base gets this object as its view before the view base and the members here are
// constructed, so its constructor may keep the reference but must not call through it.
CalibLdwsCtrl::CalibLdwsCtrl() : CalibLdwsValues(static_cast<CalibLdwsView &>(*this)) {
    ctrlName = "CalibLdwsCtrl";
    ctrlListAppend(this);
    unregisterTimeOutEvent();
    unregisterHandleInputEvent();
    code_ = kNone;
    inputBusy = 0;
    autoMode = 0;
}

// title_ is written by setTitleImage, whose callers hold uiMutex; the lock lets another thread
// copy the string without meeting a half-written one.
std::string CalibLdwsCtrl::title() const {
    std::lock_guard<std::recursive_mutex> ui(uiMutex());
    return title_;
}

bool CalibLdwsCtrl::isShownNow() const { return windows_[WTop] && windows_[WTop]->isShown(); }

// ---- the values' view of the windows -----------------------------------------------------

MMSWindow *CalibLdwsCtrl::partWindow(Part p) const {
    switch (p) {
    case TopLine: return windows_[WTopLine];
    case BottomLine: return windows_[WBottomLine];
    case LeftMarker: return windows_[WLeftMarker];
    case RightMarker: return windows_[WRightMarker];
    }
    // Reached only with a value outside the four parts. The helpers below take null as a part that
    // isn't loaded: not shown, at x 0, and moves or pictures for it are dropped.
    return nullptr;
}

bool CalibLdwsCtrl::partShown(Part p) const {
    MMSWindow *w = partWindow(p);
    return w && w->isShown();
}

// A result of 0 can mean a window at the left edge or no window at all; partShown tells the two
// apart for a part on screen.
int CalibLdwsCtrl::partX(Part p) const {
    MMSWindow *w = partWindow(p);
    return w ? w->getGeometry().x : 0;
}

void CalibLdwsCtrl::movePart(Part p, int x, int y) {
    if (MMSWindow *w = partWindow(p)) w->moveTo(x, y);
}

void CalibLdwsCtrl::setMarkerPicture(Part p, const std::string &path) {
    if (MMSWindow *w = partWindow(p)) w->setBgImage(path);
}

void CalibLdwsCtrl::redrawBody() {
    if (windows_[WBody]) windows_[WBody]->refresh();
}

// ---- loading and binding -------------------------------------------------------------------

bool CalibLdwsCtrl::loadDialog() {
    // A dialog that fails to load leaves null in its slot and the loop goes on, so one broken file
    // doesn't keep the others from loading.
    for (int i = 0; i < kWindows; ++i) {
        windows_[i] = nullptr;
        if (!pageDialogManager) continue;
        try {
            windows_[i] = pageDialogManager->loadDialog(kDialogs[i]);
        } catch (const MMSError &) {
            CAMLOG(ctrlName.c_str(), "(%s) loading XML Error", kDialogs[i]);
        }
    }
    pageWindow = windows_[WBody];
    // The result speaks for the last window alone. init checks the top bar, body and step menu
    // itself, and show looks at the top and body slots again before going on.
    return windows_[WRightMarker] != nullptr;
}

// Binding stops at the first missing window or widget and returns false, with the earlier hooks
// still connected; unloadDialog disconnects them along with the windows.
bool CalibLdwsCtrl::init() {
    MMSWindow *top = windows_[WTop], *body = windows_[WBody], *steps = windows_[WSteps];
    if (!top || !(home_ = top->findWidget("common_home")) || !(back_ = top->findWidget("common_back"))) return false;
    hooks_[0] = top->onBeforeHandleInput.connect(sigc::mem_fun(*this, &CalibLdwsCtrl::onWindowInput));
    if (!body) return false;
    hooks_[1] = body->onBeforeHandleInput.connect(sigc::mem_fun(*this, &CalibLdwsCtrl::onWindowInput));
    // "function" is registered with 2 where the other buttons get 1: it is the toggle behind
    // markerMode, and backToStepMenu sets its position back to 0.
    for (const char *n : kBodyNames)
        if (!setButtonsConn(body, n, std::strcmp(n, "function") == 0 ? 2 : 1)) return false;
    MMSWidget **found[5] = {&left_, &up_, &down_, &right_, &function_};
    for (int i = 0; i < 5; ++i)
        if (!(*found[i] = body->findWidget(kBodyNames[i]))) return false;
    setBodyButtons(false, false, false, false, false);
    const SysInfo *sys = getGlobalSysInfo();
    // Despite their names, the two stored offsets are not a coordinate pair: ldwsOffsetX picks the
    // left marker's picture and ldwsOffsetY the right one's.
    setMarkerPicture(LeftMarker, markerPicture(sys->ldwsOffsetX));
    setMarkerPicture(RightMarker, markerPicture(sys->ldwsOffsetY));
    if (!steps) return false;
    hooks_[2] = steps->onBeforeHandleInput.connect(sigc::mem_fun(*this, &CalibLdwsCtrl::onWindowInput));
    for (const char *n : kStepNames)
        if (!setButtonsConn(steps, n, 1)) return false;
    for (int i = 0; i < 5; ++i)
        if (!(steps_[i] = steps->findWidget(kStepNames[i]))) return false;
    markerMode = 0;
    return true;
}

// Goes on after a failed load or init and only logs it, so events and timers are registered either
// way. show then closes the wizard through unloadDialog if the top or body is missing.
bool CalibLdwsCtrl::loadingCurrentWindows() {
    if (!loadDialog()) CAMLOG(ctrlName.c_str(), "%s loadDialog() Error", ctrlName.c_str());
    bool ok = init();
    if (!ok) CAMLOG(ctrlName.c_str(), "%s init() Error", ctrlName.c_str());
    // Needed on each opening, not just the first: the home code leaves runHandleInput with
    // inputBusy still 1, and without this reset the reopened wizard would ignore its buttons.
    inputBusy = 0;
    code_ = kNone;
    createHandleInputTimer();
    registerTimeOutEvent();
    registerRecordEvent();
    registerHandleInputEvent();
    {
        std::lock_guard<std::mutex> g(g_pollMutex);
        // The timer is created and connected but not started here. show and the back code start it
        // once an automatic run has begun; in manual work it stays idle.
        if (!pollTimer) {
            pollTimer = new MMSTimer(false);
            pollConnection_ = pollTimer->timeOut.connect(sigc::mem_fun(*this, &CalibLdwsCtrl::pollLaneFinder));
        }
    }
    calibRunning = 0;
    calibSaved = false;
    return ok;
}

// Events and the input timer go before the windows, so that no new code is started for windows
// about to be deleted.
bool CalibLdwsCtrl::unloadDialog() {
    unregisterTimeOutEvent();
    unregisterRecordEvent();
    unregisterHandleInputEvent();
    deleteHandleInputTimer();
    // The way of working lasts for one opening: after a close it is manual again, so a caller
    // wanting an automatic run must call setAutoMode(1) before the next show(true).
    setAutoMode(0);
    if (mainWindow)
        if (MMSImageManager *images = mainWindow->getImageManager())
            for (const char *file : kImages) {
                images->releaseImage("share/images/calibration", file);
                images->releaseImage("share/images/calibration", file);
            }
    {
        // The other users of pollTimer test it for null under this same mutex, so they find either
        // a live timer or none.
        std::lock_guard<std::mutex> g(g_pollMutex);
        pollConnection_.disconnect();
        delete pollTimer;
        pollTimer = nullptr;
    }
    for (int i = 0; i < kWindows; ++i) {
        MMSWindow *w = windows_[i];
        if (!w) continue;
        // A window still on screen is hidden, and the hiding waited for, before the delete below.
        if (w->isShown()) {
            w->hide();
            w->waitUntilHidden();
        }
        if (i == WBody)
            for (const char *n : kBodyNames) setButtonsDisConn(n);
        if (i == WSteps)
            for (const char *n : kStepNames) setButtonsDisConn(n);
        // Only the first three slots have an input hook: top 0, body 1, step menu 2. The lines and
        // markers take no input of their own.
        if (i <= WSteps) hooks_[i == WTop ? 0 : i == WBody ? 1 : 2].disconnect();
        delete w;
        // The emptied slot is what show, pollLaneFinder and runHandleInput read as closed, so it
        // must not keep the deleted window's address.
        windows_[i] = nullptr;
    }
    pageWindow = nullptr;
    // These widgets belonged to the windows just deleted. The code using them tests for null, so a
    // late call does nothing.
    home_ = back_ = left_ = right_ = up_ = down_ = function_ = nullptr;
    for (auto &s : steps_) s = nullptr;
    return true;
}

// ---- opening and closing ----------------------------------------------------------------

void CalibLdwsCtrl::pushWindows(MMSWindow *top, MMSWindow *steps, MMSWindow *body, MMSWindow *, MMSWindow *,
                                bool showTop, bool showSteps, bool showBody, bool, bool) {
    // The wizard's windows come up before the page below is hidden. Since they are not on the
    // stack themselves, levels.back() is that page and not the wizard.
    for (auto [w, on] : {std::pair{top, showTop}, std::pair{steps, showSteps}, std::pair{body, showBody}})
        if (on) setWindowShown(w, true);
    // The page under the wizard leaves the screen (it stays on the stack).
    auto levels = windowLevels();
    if (levels.empty()) return;
    for (MMSWindow *w : levels.back()) setWindowShown(w, false);
}

void CalibLdwsCtrl::popWindows(bool) {
    auto levels = windowLevels();
    // The page below returns only when at least two levels are on the stack and no bulk close is
    // running; in a bulk close showing it again would bring back a page that is itself being
    // closed.
    if (levels.size() < 2 || bulkCloseState()) return;
    for (MMSWindow *w : levels.back()) setWindowShown(w, true);
}

// The name is kept even when there is no top window. The silver theme swaps the folder for titles
// only; the arrows' pictures come from kImageDir in both themes.
void CalibLdwsCtrl::setTitleImage(const std::string &file) {
    title_ = file;
    if (windows_[WTop])
        windows_[WTop]->setBgImage((silverTheme ? "share/silver_images/calibration/" : kImageDir) + file);
}

// Gives up after 1501 sleeps of 10 ms, about 15 seconds, and the caller goes on without being
// told. show calls it with uiMutex held, so other users of the windows wait as long.
void CalibLdwsCtrl::waitRecorderReady() {
    for (int i = 0; i < 1501 && recorderReady != 1; ++i) pageSleepMs(10);
}

void CalibLdwsCtrl::hidePopups() {
    pagePopups().hidePopup();
    waitPopupClosed();
}

// Callers pass 1 after opening and 0 after closing; the colour key message is the same both times.
// Without a message queue nothing is sent.
void CalibLdwsCtrl::sendColourKeyAndAlpha(int alpha) {
    if (!systemMsgQ) return;
    systemMsgQ->sendQ(MSGQ_APP, MSG_UI_SET_COLORKEY, 0);
    systemMsgQ->sendQOnChange(alpha, alphaBlendLast);
}

// uiMutex is held for the whole call, waits included. It must be recursive, because runHandleInput
// holds it already when it closes the wizard with show(false).
void CalibLdwsCtrl::show(bool open) {
    std::lock_guard<std::recursive_mutex> ui(uiMutex());
    if (!open) {
        // The page below is shown first, while the wizard's windows still exist, and only then are
        // these deleted.
        popWindows(true);
        unloadDialog();
        return;
    }
    if (windows_[WTop] || windows_[WBody]) return;  // already open
    getSysInfo();
    loadingCurrentWindows();
    if (!windows_[WTop] || !windows_[WBody]) {
        // Nothing to work with: the wizard closes at once.
        CAMLOG(ctrlName.c_str(), "no top or body window: closed");
        unloadDialog();
        return;
    }
    const bool calibrated = getGlobalSysInfo()->ldwsCalibrated == 1;
    const bool automatic = autoMode == 1;
    {
        // Three openings come out of the two flags. Calibrated and automatic shows no step menu;
        // calibrated and manual shows it whole; uncalibrated shows it with one step whatever
        // autoMode says, since the first run begins by hand.
        if (calibrated && automatic) {
            pushWindows(windows_[WTop], windows_[WSteps], windows_[WBody], nullptr, nullptr, true, false, true, false,
                        false);
            setTitleImage("top_auto.png");
        } else {
            pushWindows(windows_[WTop], windows_[WSteps], windows_[WBody], nullptr, nullptr, true, true, true, false,
                        false);
            if (!calibrated)
                for (int i = 1; i < 5; ++i)
                    if (steps_[i]) steps_[i]->setVisible(false);
            setTitleImage(calibrated ? "top_man.png" : "top_bonnet.png");
        }
        // The lines and markers lie under the body, so touches over them
        // reach the arrows; the step menu and the top bar above it.
        windows_[WBody]->raiseToTop();
        if (!(calibrated && automatic) && windows_[WSteps]) windows_[WSteps]->raiseToTop();
        windows_[WTop]->raiseToTop();
    }
    if (!calibrated) {
        {
            // The guard's scope ends before the long wait for the popup, so touch is off while the
            // guide is being put up but not while the user reads it.
            TouchOff off;
            waitRecorderReady();
            hidePopups();
            pageSleepMs(150);
            pagePopups().popup_mycar_guide(10);
            setLcdRefreshEnable(true);
            lcdRefresh();
            sendColourKeyAndAlpha(1);
        }
        // The limit of 11 seconds lies above the 10 given to the guide, so it normally closes by
        // itself; hidePopup then takes down one that is still there.
        waitPopupClosed(11000);
        pagePopups().hidePopup();
        pageSleepMs(150);
    } else if (automatic) {
        waitRecorderReady();
        // The run is started before its timer. A first tick that comes early waits at uiMutex in
        // pollLaneFinder until this opening is over.
        startAutoCalibration();
        std::lock_guard<std::mutex> g(g_pollMutex);
        if (pollTimer) pollTimer->start(kPollMs);
    }
    setLcdRefreshEnable(true);
    lcdRefresh();
    // On a first run the same message already went out together with the guide, so it is sent here
    // only for the other two openings.
    if (calibrated) sendColourKeyAndAlpha(1);
}

// Closes from outside the input path. The record event is handed to the live screen and the poll
// and calibration mode are ended before the windows go; closedSignal is not emitted here, only
// timedOutSignal, and that while the wizard is still open.
void CalibLdwsCtrl::runTimeOutEvent() {
    unregisterRecordEvent();
    timedOutSignal.emit();
    if (liveCtrl) liveCtrl->registerRecordEvent();
    {
        std::lock_guard<std::mutex> g(g_pollMutex);
        if (pollTimer) pollTimer->stop();
    }
    // The lane finder is not left calibrating behind a closed wizard.
    if (calibRunning) {
        sendLdws(MSG_LDWS_SET_CALIB_MODE, 0);
        calibRunning = 0;
    }
    pageSleepMs(250);
    show(false);
    if (recorderReady == 1 && isModeChanging()) displayTimeOutStage = 1;
}

// ---- input ----------------------------------------------------------------------------------

bool CalibLdwsCtrl::onWindowInput(MMSWindow *window, MMSInputEvent *ev) {
    MMSWidget *widget = nullptr;
    if (window != windows_[WSteps]) {
        // The top bar's buttons, hit-tested in the top bar's coordinates.
        MMSFBRectangle at = window->getScreenGeometry();
        MMSFBRectangle top = windows_[WTop] ? windows_[WTop]->getScreenGeometry() : at;
        // A touch on the body is shifted into the top bar's coordinates, so the enlarged hit area
        // works where the body receives it. With the body at screen y 60 and the top bar at 0, a
        // touch at body y 20 becomes 80, inside a button that starts at y 0. Without a top bar the
        // shift is zero.
        int x = ev->posx + at.x - top.x, y = ev->posy + at.y - top.y;
        if (ev->type == MMSINPUTEVENTTYPE_BUTTONPRESS) {
            for (MMSWidget *b : {home_, back_})
                if (b && b->isVisible()) b->setPressed(hits(b, x, y));
            window_onBeforeHandleInput(window, ev);
        } else if (ev->type == MMSINPUTEVENTTYPE_BUTTONRELEASE) {
            // A release counts only over the button the press marked, so sliding off cancels it.
            // Both buttons are then cleared, hit or not, so neither stays drawn as pressed.
            for (MMSWidget *b : {home_, back_})
                if (hits(b, x, y) && b->isPressed()) {
                    widget = b;
                    break;
                }
            for (MMSWidget *b : {home_, back_})
                if (b) b->setPressed(false);
            // Home and back win over a body button under the same point: the base class is asked
            // only when neither was hit, so one touch can't yield two widgets.
            if (widget)
                playClick(true);
            else
                widget = window_onBeforeHandleInput(window, ev);
        }
    } else {
        widget = window_onBeforeHandleInput(window, ev);
    }
    if (!widget || inputBusy) return true;
    int code = kNone;
    const std::string &name = widget->getName();
    static const std::pair<const char *, int> kCodes[] = {
        {"common_home", kHome}, {"common_back", kBack}, {"bonnet", kBonnet}, {"vanish", kVanish},
        {"tire", kTire},        {"ltire", kLTire},      {"rtire", kRTire},   {"left", kLeft},
        {"right", kRight},      {"up", kUp},            {"down", kDown},     {"function", kFunction},
    };
    for (const auto &[n, c] : kCodes)
        if (name == n) code = c;
    // A widget without a code leaves before inputBusy is raised; raising it with no timer started
    // would block input until the wizard is opened again.
    if (code == kNone) return true;
    inputBusy = 1;
    code_ = code;
    startHandleInputTimer();
    return true;
}

void CalibLdwsCtrl::buttons_getPress(MMSWindow *window, int x, int y) {
    // While a code is being handled a new press isn't even drawn, matching the release, which
    // would be dropped as well.
    if (inputBusy) return;
    BaseCtrl::buttons_getPress(window, x, y);
    lcdRefresh();
}

void CalibLdwsCtrl::startHandleInputTimer() { startInput(); }

bool CalibLdwsCtrl::startInput() {
    if (!inputTimer || inputTimer->isRunning()) {
        // The previous code is still being handled: this one is dropped.
        inputBusy = 0;
        code_ = kNone;
        return false;
    }
    // Touch stays off until runHandleInput has finished. On the dropped path above it was not
    // switched off, so nothing has to restore it there.
    setTouchEnable(false);
    inputTimer->start(1);
    return true;
}

// Must be called without uiMutex: the pending code needs that lock to finish and clear inputBusy,
// so a caller holding it would wait out the full half second for nothing.
bool CalibLdwsCtrl::postInput(int code) {
    for (int i = 0; i < 51 && inputBusy; ++i) pageSleepMs(10);
    if (inputBusy) return false;
    inputBusy = 1;
    code_ = code;
    return startInput();
}

// ---- the lane finder's segment --------------------------------------------------------------

bool CalibLdwsCtrl::readSegment(void *record, size_t size) {
    // Attached once and kept, also across closings of the wizard; later polls only copy. The
    // members are set after the last check, so a failed attempt is repeated on the next tick.
    if (!segment_) {
        // Size 0 without flags opens an existing segment and never creates one, so this fails
        // until the segment has been made elsewhere.
        int id = shmget(LDWS_SHM_KEY, 0, 0);
        if (id < 0) return false;
        struct shmid_ds ds {};
        // A segment shorter than the record is refused before attaching, as the copy below would
        // read past its end.
        if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < size) return false;
        void *at = shmat(id, nullptr, SHM_RDONLY);
        // shmat reports failure with the address -1, not with null.
        if (at == reinterpret_cast<void *>(-1)) return false;
        shmId_ = id;
        segment_ = at;
    }
    std::memcpy(record, segment_, size);
    return true;
}

void CalibLdwsCtrl::pollLaneFinder() {
    {
        // Held for the check only. Keeping it through postInput would block the very handler that
        // postInput waits for.
        std::lock_guard<std::recursive_mutex> ui(uiMutex());
        if (!windows_[WTop] || !windows_[WLeftMarker] || !windows_[WRightMarker] || !windows_[WBottomLine]) return;
    }
    if (pagePopups().isPopupPending()) return;
    // The recorder copies its state in without a lock: a copy is used only
    // when a second one agrees with it.
    ldws_shm_t first, second;
    if (!readSegment(&first, sizeof first)) return;
    if (betweenCopies) betweenCopies();
    if (!readSegment(&second, sizeof second) || std::memcmp(&first, &second, sizeof first) != 0) return;
    if (first.calib_stage == 176) {
        // At stage 176 lanes are followed only in mode 4. The result of postInput is not needed: a
        // dropped position is replaced on a later tick.
        if (first.ldws_mode != 4) return;
        markersFromLanePoints(first.calib_left_line.x_bottom, first.calib_right_line.x_bottom);
        postInput(kLanes);
    } else if (first.calib_stage == 240) {
        // The points are turned into marker values before the code is posted, because the handler
        // of kComplete places and stores what it finds there.
        markersFromLanePoints(first.lpoint, first.rpoint);
        // Switches the display time-out on again, which startAutoCalibration had stopped for the
        // length of the run.
        startDisplayTimeOut();
        // The calibration mode goes off only once the completion was taken;
        // else the next tick tries again (the stage stays 240).
        if (!postInput(kComplete)) return;
        {
            std::lock_guard<std::mutex> g(g_pollMutex);
            // By now the completion code may already have closed the wizard on the input timer's
            // thread and deleted the timer, hence the null test under the mutex.
            if (pollTimer) pollTimer->stop();
        }
        sendLdws(MSG_LDWS_SET_CALIB_MODE, 0);
        calibRunning = 0;
    }
}

// ---- the steps ------------------------------------------------------------------------------

void CalibLdwsCtrl::showWindow(Win which, bool on) { setWindowShown(windows_[which], on); }

void CalibLdwsCtrl::showStepMenu(bool on) {
    MMSWindow *w = windows_[WSteps];
    // Leaving when nothing changes also keeps lcdAutoRefresh untouched. Otherwise automatic
    // refresh is off while the menu is up and on while it is hidden.
    if (!w || w->isShown() == on) return;
    showWindow(WSteps, on);
    if (on) w->raiseToTop();
    lcdAutoRefresh(!on);
}

void CalibLdwsCtrl::hideLinesAndMarkers() {
    for (Win w : {WLeftMarker, WRightMarker, WTopLine, WBottomLine}) showWindow(w, false);
}

// The order is left, right, up, down, unlike kBodyNames, which has right after down; mixing them
// up compiles without complaint.
void CalibLdwsCtrl::setBodyButtons(bool left, bool right, bool up, bool down, bool function) {
    for (auto [w, on] : {std::pair{left_, left}, std::pair{right_, right}, std::pair{up_, up}, std::pair{down_, down},
                         std::pair{function_, function}})
        if (w) w->setVisible(on);
}

// With markerMode 1 the side arrows show "wide" and "narrow", with 0 "left" and "right". Up and
// down look the same in both modes and are not touched.
void CalibLdwsCtrl::setArrowPictures() {
    const std::string dir = kImageDir;
    setPictures(function_, dir + (markerMode ? "width" : "pos"));
    setPictures(left_, dir + (markerMode ? "wide" : "left"));
    setPictures(right_, dir + (markerMode ? "narrow" : "right"));
}

// Brings up the bottom line and both markers, then switches the finder into calibration. It
// doesn't start the poll timer; both callers do that afterwards.
void CalibLdwsCtrl::startAutoCalibration() {
    stopDisplayTimeOut();
    showWindow(WBottomLine, true);
    moveLines(true, true, false, false);
    leftOffset = rightOffset = 5;
    if (MMSWindow *line = windows_[WTopLine]) {
        MMSFBRectangle g = line->getGeometry();
        // The markers start at the ends of the top line, even though that line is not shown. A
        // line at x 100 with width 600 puts the left one at 100 and the right one at 670.
        leftMarkerX = g.x;
        rightMarkerX = g.x + g.w - 30;
    }
    showWindow(WLeftMarker, true);
    showWindow(WRightMarker, true);
    moveTireMarkers(true, true, false, false);
    // Records that the finder is in its calibration mode, so that home and a time-out know they
    // have to switch it off.
    calibRunning = 1;
    sendLdws(MSG_LDWS_SET_CALIB_MODE, 1);
}

void CalibLdwsCtrl::goLive() {
    stopDisplayTimeOut();
    unregisterRecordEvent();
    if (liveCtrl) liveCtrl->registerRecordEvent();
    displayTimeOut();
}

void CalibLdwsCtrl::closeWizard() {
    // Read before anything is hidden, because it decides what leaving means: from the step menu
    // the values are stored, otherwise an automatic run is broken off and nothing is stored here.
    const bool fromSteps = windows_[WSteps] && windows_[WSteps]->isShown();
    unregisterRecordEvent();
    {
        std::lock_guard<std::mutex> g(g_pollMutex);
        if (pollTimer) pollTimer->stop();
    }
    startDisplayTimeOut();
    {
        RefreshOff off;
        hideLinesAndMarkers();
    }
    lcdRefresh();
    if (fromSteps) {
        setSysInfoT(true);
    } else {
        sendLdws(MSG_LDWS_SET_CALIB_MODE, 0);
        calibRunning = 0;
    }
    {
        RefreshOff off;
        if (pagePopups().isPopupPending()) {
            hidePopups();
            pageSleepMs(50);
        }
        show(false);
        // Emitted after show(false), so a listener finds the wizard already closed and may open it
        // again.
        closedSignal.emit();
    }
    lcdRefresh();
    sendColourKeyAndAlpha(0);
}

// Undoes a manual step without closing or storing. The mode, the arrow pictures and the position
// of "function" are reset together, or the button would show one mode while the arrows worked in
// the other.
void CalibLdwsCtrl::backToStepMenu() {
    markerMode = 0;
    setArrowPictures();
    setButtonsConnItemPos("function", 0);
    RefreshOff off;
    setTitleImage("top_man.png");
    setBodyButtons(false, false, false, false, false);
    hideLinesAndMarkers();
    showStepMenu(true);
}

void CalibLdwsCtrl::enterStep(int code) {
    if (code == kBonnet || code == kVanish) hideLinesAndMarkers();
    if (code == kBonnet && getGlobalSysInfo()->ldwsCalibrated == 0) calibratedFlag = 1;
    // Entering the step for both markers puts the two offsets back to 5, with pictures to match.
    // The single tyre steps keep the offsets they find.
    if (code == kTire) {
        leftOffset = rightOffset = 5;
        setMarkerPicture(LeftMarker, markerPicture(5));
        setMarkerPicture(RightMarker, markerPicture(5));
    }
    showStepMenu(false);
    switch (code) {
    case kBonnet:
        setBodyButtons(false, false, true, true, false);
        setTitleImage("top_bonnet.png");
        showWindow(WBottomLine, true);
        moveLines(false, true, false, false);
        break;
    case kVanish:
        setBodyButtons(false, false, true, true, false);
        setTitleImage("top_line.png");
        showWindow(WTopLine, true);
        moveLines(true, false, false, false);
        break;
    case kTire:
        setBodyButtons(true, true, false, false, true);
        setTitleImage("top_tire_pos.png");
        showWindow(WBottomLine, true);
        showWindow(WLeftMarker, true);
        showWindow(WRightMarker, true);
        moveLines(false, true, false, false);
        moveTireMarkers(true, true, false, false);
        break;
    case kLTire:
    case kRTire: {
        const bool left = code == kLTire;
        setBodyButtons(true, true, false, false, false);
        setTitleImage(left ? "top_l_tire.png" : "top_r_tire.png");
        showWindow(WBottomLine, true);
        // Only the chosen side's marker is shown, and that is also what limits the arrows: their
        // handler moves the markers it finds shown.
        showWindow(left ? WLeftMarker : WRightMarker, true);
        moveLines(false, true, false, false);
        moveTireMarkers(left, !left, false, false);
        break;
    }
    }
}

void CalibLdwsCtrl::runHandleInput() {
    // Window changes hold uiMutex: a close from another thread (a time-out)
    // waits until this code is through with the windows.
    std::unique_lock<std::recursive_mutex> ui(uiMutex());
    MMSWindow *top = windows_[WTop];
    // The wizard was closed, or is still appearing, when the timer fired. The code is dropped, but
    // flag and touch are restored just as after a handled one.
    if (!top || !windows_[WBody] || !top->isShown() || top->isShowing()) {
        code_ = kNone;
        inputBusy = 0;
        setTouchEnable(true);
        return;
    }
    const int code = code_;
    switch (code) {
    case kHome:
        unregisterHandleInputEvent();
        {
            std::lock_guard<std::mutex> g(g_pollMutex);
            if (pollTimer) pollTimer->stop();
        }
        // Only an interrupted automatic run calls getSysInfo before setSysInfoT; a manual one goes
        // straight on with the values the user has set.
        if (calibRunning) {
            sendLdws(MSG_LDWS_SET_CALIB_MODE, 0);
            getSysInfo();
            calibRunning = 0;
        }
        setSysInfoT(true);
        // The live screen's handling of the time-out closes the wizard on
        // the dispatcher's thread.
        ui.unlock();
        goLive();
        // The wizard takes no more input until it opens again; the touch
        // guard or the next window change switches the panel on.
        setTouchEnable(false);
        return;
    case kBack:
        // Back has three outcomes. On an uncalibrated first run with autoMode 1 it stores and
        // starts the automatic run; in automatic work or at the step menu it closes; inside a
        // manual step it returns to the menu. From "tire", for example, the first back shows the
        // menu and the second closes.
        if (getGlobalSysInfo()->ldwsCalibrated == 0 && autoMode == 1) {
            calibratedFlag = 1;
            setSysInfoT(false);
            {
                RefreshOff off;
                setTitleImage("top_sens.png");
                setBodyButtons(false, false, false, false, false);
                showStepMenu(false);
                hideLinesAndMarkers();
                setAutoMode(1);
                startAutoCalibration();
            }
            lcdRefresh();
            hidePopups();
            pageSleepMs(150);
            std::lock_guard<std::mutex> g(g_pollMutex);
            if (pollTimer) pollTimer->start(kPollMs);
        } else if (autoMode == 1 || (windows_[WSteps] && windows_[WSteps]->isShown())) {
            closeWizard();
        } else {
            backToStepMenu();
        }
        break;
    case kBonnet:
    case kVanish:
    case kTire:
    case kLTire:
    case kRTire:
        enterStep(code);
        break;
    case kLeft:
    case kRight: {
        MMSWidget *b = code == kLeft ? left_ : right_;
        // An arrow the current step hides does nothing. The last argument is true for arrow
        // presses only; the calls that place lines and markers on entering a step pass false.
        if (b && b->isVisible()) moveTireMarkers(partShown(LeftMarker), partShown(RightMarker), code == kLeft, true);
        break;
    }
    case kUp:
    case kDown: {
        MMSWidget *b = code == kUp ? up_ : down_;
        if (b && b->isVisible()) moveLines(partShown(TopLine), partShown(BottomLine), code == kUp, true);
        break;
    }
    case kFunction:
        markerMode = 1 - markerMode;
        setArrowPictures();
        break;
    case kComplete:
        // Places the markers from the final points before storing, then shows the completed title
        // for about 0.2 seconds before the windows go.
        placeTireMarkers();
        setTitleImage("top_sens_complete.png");
        for (int i = 0; i < 6; ++i) pageSleepMs(10);
        lcdRefresh();
        pageSleepMs(150);
        setSysInfoT(true);
        {
            RefreshOff off;
            show(false);
            pageSleepMs(50);
        }
        sendColourKeyAndAlpha(0);
        closedSignal.emit();
        break;
    case kLanes:
        placeTireMarkers();
        break;
    default:
        break;
    }
    lcdRefresh();
    // code_ is cleared before inputBusy. The other way round, a new code could be stored in
    // between and then be wiped by this line.
    code_ = kNone;
    inputBusy = 0;
    setTouchEnable(true);
}
