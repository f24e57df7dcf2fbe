#include "PlayerCtrl.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "AviParseCtrl.h"
#include "KeepFolder.h"
#include "RecordingList.h"
#include "core/CamLog.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/SysFunc.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmserror.h"
#include "guikit/mmsinputevent.h"
#include "guikit/mmstimer.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "menus/PageServices.h"
#include "menus/SettingsPage.h"
#include "shared/system_msg.h"

namespace {

constexpr int kBarSpan = 660;   // the progress bar's width at 100 %
constexpr int kBallOffset = 68;  // the ball's x beside the bar's width
constexpr int kBallY = 364;
constexpr int kPositionMs = 250;
constexpr size_t kPathMax = 63;  // the start command's text holds 63 characters and a zero

std::string mmss(int64_t seconds) {
    char buf[32];
    snprintf(buf, sizeof buf, "%02lld:%02lld", (long long)(seconds / 60), (long long)(seconds % 60));
    return buf;
}

bool contains(MMSWidget *w, int x, int y) { return w && w->getGeometry().contains(x, y); }

}  // namespace

PlayerCtrl::PlayerCtrl() {
    ctrlName = "PlayerCtrl";
    unregisterTimeOutEvent();
    unregisterPlayerEvent();
    unregisterHandleInputEvent();
    ctrlListAppend(this);
    playing = false;
    controlsShown = true;
    skipRequested = false;
    twoChannels = false;
    positionTimer = new MMSTimer(false);
    positionTimer->timeOut.connect(sigc::mem_fun(*this, &PlayerCtrl::onPositionTimer));

    // The bottom window is loaded once and kept for the program's life.
    std::string path = silverTheme ? "share/silver_script/player_bottom.xml" : "share/script/player_bottom.xml";
    if (pageDialogManager) {
        try {
            bottom_ = pageDialogManager->loadDialog(path);
        } catch (const MMSDialogManagerError &e) {
            CAMLOG(ctrlName.c_str(), "player MMSDialogManagerError : %s", e.what());
        } catch (const MMSError &e) {
            CAMLOG(ctrlName.c_str(), "(%s) loading XML Error", path.c_str());
        }
    }
    if (!bottom_) return;
    bottomConnection_ = bottom_->onBeforeHandleInput.connect(sigc::mem_fun(*this, &PlayerCtrl::onBottomInput));
    currtime_ = dynamic_cast<MMSLabelWidget *>(bottom_->findWidget("currtime"));
    alltime_ = dynamic_cast<MMSLabelWidget *>(bottom_->findWidget("alltime"));
    btnBack_ = bottom_->findWidget("btn_back");
    btnRewind_ = bottom_->findWidget("btn_rewind");
    btnPlay_ = bottom_->findWidget("btn_play");
    btnWind_ = bottom_->findWidget("btn_wind");
    btnKeep_ = bottom_->findWidget("btn_keep");
    btnToggle_ = bottom_->findWidget("btn_toggle");
}

void PlayerCtrl::send(int command, int param) {
    if (systemMsgQ) systemMsgQ->sendQ(200, command, param);
}

void PlayerCtrl::runTimeOutEvent() { CAMLOG(ctrlName.c_str(), "Call Error Function"); }

MMSWindow *PlayerCtrl::loadWindow(const std::string &path) {
    if (!pageDialogManager) return nullptr;
    try {
        return pageDialogManager->loadDialog(path);
    } catch (const MMSError &) {
        CAMLOG(ctrlName.c_str(), "(%s) loading XML Error", path.c_str());
        return nullptr;
    }
}

bool PlayerCtrl::loadDialog() {
    {
        RefreshOff off;
        top_ = loadWindow("share/script/player_top.xml");
        pageWindow = loadWindow("share/script/player_body.xml");
        progress_ = loadWindow("share/script/player_progressbar.xml");
    }
    ball_ = loadWindow("share/script/player_ball.xml");
    if (top_ && pageWindow && progress_) return true;
    // Without its windows the screen shows nothing.
    for (MMSWindow **w : {&top_, &pageWindow, &progress_, &ball_}) {
        delete *w;
        *w = nullptr;
    }
    return false;
}

bool PlayerCtrl::init() {
    filename_ = dynamic_cast<MMSLabelWidget *>(top_->findWidget("filename"));
    clickedWidget = nullptr;
    return true;
}

bool PlayerCtrl::loadingCurrentWindows() {
    controlsShown = true;
    if (top_) {
        CAMLOG(ctrlName.c_str(), "Already Allocated");
        return false;
    }
    bool ok = BaseCtrl::loadingCurrentWindows();
    // The player closes only by its own buttons and the browser.
    unregisterTimeOutEvent();
    if (pageWindow) registerPlayerEvent();
    return ok;
}

bool PlayerCtrl::unloadDialog() {
    unregisterPlayerEvent();
    controlsShown = true;
    for (MMSWindow **w : {&top_, &progress_, &ball_}) {
        if (!*w) continue;
        if ((*w)->isShown()) {
            (*w)->hide();
            (*w)->waitUntilHidden();
        }
        windowStackRemove(*w);
        delete *w;
        *w = nullptr;
    }
    filename_ = nullptr;
    if (bottom_) windowStackRemove(bottom_);
    return BaseCtrl::unloadDialog();  // the body window
}

void PlayerCtrl::show(bool open) {
    std::lock_guard<std::recursive_mutex> ui(uiMutex());
    if (open) {
        std::lock_guard<std::mutex> g(mutex_);
        totalSeconds = 0;
        currentSeconds = 0;
        stopDisplayTimeOut();
        if (!top_) {
            loadingCurrentWindows();
            if (!pageWindow) {
                unregisterHandleInputEvent();
                unregisterPlayerEvent();
                deleteHandleInputTimer();
                return;
            }
            RefreshOff off;
            pushWindows(pageWindow, top_, bottom_, progress_, ball_, true, true, true, true, true);
            for (MMSWindow *w : {top_, bottom_, progress_, ball_})
                if (w) w->raiseToTop();
        }
        setPlayerRunning(true);
        keepFile = false;
        return;
    }
    if (pageWindow) {
        positionTimer->stop();
        pageSleepMs(50);
        popWindows(true);
        {
            TouchOff off(bulkCloseState() == 0);
            unloadDialog();
        }
        startDisplayTimeOut();
    }
    keepFile = false;
}

void PlayerCtrl::setPlayImages() {
    if (!btnPlay_) return;
    std::string base = std::string(silverTheme ? "share/silver_images/player/" : "share/images/player/") +
                       (playing ? "btn_player_pause" : "btn_player_play");
    btnPlay_->setBgImages(base + "_n.png", base + "_n.png", base + "_p.png", base + "_p.png");
}

void PlayerCtrl::play(const std::string &path) {
    keepFile = path.find("_M") != std::string::npos;
    alreadyKept = false;
    if (currtime_) currtime_->setText("");
    if (alltime_) alltime_->setText("");
    if (!top_) return;
    frontChannel = true;
    currentPath = path;
    if (filename_) filename_->setText(baseName(path));
    twoChannels = isTwoChannels(path);

    AviParseCtrl *avi = new AviParseCtrl(path);
    avi->Open();
    avi->getMoviChunk();
    usPerFrame = avi->getMicroSecPerFrame();
    avi->close();
    delete avi;

    if (path.size() > kPathMax) {
        // The command's text would cut it: a cut path names another file.
        CAMLOG(ctrlName.c_str(), "%s: path longer than %zu characters, not played", path.c_str(), kPathMax);
        playing = false;
        setPlayImages();
        pagePopups().hidePopup();
        lcdRefresh();
        return;
    }
    if (systemMsgQ) systemMsgQ->sendQ(200, MSG_UI_PLAYER_START, path.c_str());
    playing = true;
    setPlayImages();
    skipRequested = false;
    lcdRefresh();
}

void PlayerCtrl::onPositionTimer() { send(MSG_UI_PLAYER_POS, 0); }

void PlayerCtrl::showControls(bool on) {
    for (MMSWindow *w : {top_, bottom_, progress_, ball_}) setWindowShown(w, on);
    controlsShown = on;
}

void PlayerCtrl::runRecordEvent(const std::string &status, const std::string &value) {
    if (status == "frames") {
        totalFrames = atoi(value.c_str());
    } else if (status == "fps") {
        totalSeconds = int64_t(usPerFrame) * totalFrames / 1000000;
        if (currtime_) currtime_->setText("00:00");
        if (alltime_) alltime_->setText(mmss(totalSeconds));
        positionTimer->start(kPositionMs);
        playing = true;
        if (pageWindow) {
            pageWindow->setBgImage("");
            pageWindow->setBgColor(MMSFBColor{50, 50, 60, 255});
        }
        if (systemMsgQ) systemMsgQ->sendQOnChange(1, alphaBlendLast);
        lcdRefresh();
    } else if (status == "pos") {
        std::unique_lock<std::mutex> g(mutex_, std::try_to_lock);
        if (!g.owns_lock()) return;
        int percent = atoi(value.c_str());
        if (percent < 100) {
            int width = std::max(4, percent * kBarSpan / 100);
            if (progress_) progress_->setAttribute("width", std::to_string(width) + "px");
            if (ball_) ball_->moveTo(width + kBallOffset, kBallY);
            currentSeconds = int64_t(percent) * totalSeconds / 100;
            if (currtime_) currtime_->setText(mmss(currentSeconds));
        } else {
            positionTimer->stop();
        }
        lcdRefresh();
    } else if (status == "switch") {
        CAMLOG(ctrlName.c_str(), "current play chnnel = %s", value.c_str());
        pagePopups().hidePopup();
    } else if (status == "stop") {
        if (systemMsgQ) systemMsgQ->sendQOnChange(0, alphaBlendLast);
        positionTimer->stop();
        CAMLOG(ctrlName.c_str(), "MSG-STOP");
        if (!controlsShown) showControls(true);
        if (!skipRequested) {
            // Touch comes back once the browser has taken the next file.
            TouchOff off;
            CAMLOG(ctrlName.c_str(), "emit");
            nextFileSignal.emit(true);
        }
    }
}

bool PlayerCtrl::pressGuard() const {
    return playing && (totalSeconds - currentSeconds < 2 || currentSeconds < 1);
}

bool PlayerCtrl::takesPart(MMSWidget *b) const {
    if (!b) return false;
    if (b == btnKeep_) return !alreadyKept && !keepFile;
    if (b == btnToggle_) return twoChannels && playing;
    return true;
}

bool PlayerCtrl::onPageInput(MMSWindow *, MMSInputEvent *ev) {
    // The body: a release shows or hides the controls.
    if (ev->type != MMSINPUTEVENTTYPE_BUTTONRELEASE) return true;
    if (totalSeconds - currentSeconds < 2 || currentSeconds <= 0) {
        CAMLOG(ctrlName.c_str(), "skip");
        return true;
    }
    showControls(!controlsShown);
    lcdRefresh();
    return true;
}

bool PlayerCtrl::onBottomInput(MMSWindow *, MMSInputEvent *ev) {
    if (clickPending || pagePopups().isPopupPending()) return true;
    MMSWidget *buttons[] = {btnBack_, btnRewind_, btnPlay_, btnWind_, btnKeep_, btnToggle_};
    if (ev->type == MMSINPUTEVENTTYPE_BUTTONPRESS) {
        if (pressGuard()) return true;
        for (MMSWidget *b : buttons)
            if (b) b->setSelected(takesPart(b) && contains(b, ev->posx, ev->posy));
        lcdRefresh();
    } else if (ev->type == MMSINPUTEVENTTYPE_BUTTONRELEASE) {
        MMSWidget *taken = nullptr;
        for (MMSWidget *b : buttons)
            if (!taken && b && b->isSelected() && takesPart(b) && contains(b, ev->posx, ev->posy)) taken = b;
        if (taken) playClick(false);
        for (MMSWidget *b : buttons)
            if (b) b->setSelected(false);
        if (taken) {
            clickPending = true;
            if (taken == btnPlay_) {
                togglePause();
            } else {
                clickedWidget = taken;
                startHandleInputTimer();
            }
        }
        lcdRefresh();
    }
    return true;
}

void PlayerCtrl::startHandleInputTimer() {
    if (handleInputEvent != REG_HANDLE_INPUT) {
        clickedWidget = nullptr;
        clickPending = false;
        return;
    }
    BaseCtrl::startHandleInputTimer();
}

void PlayerCtrl::togglePause() {
    send(MSG_UI_PLAYER_PAUSE, 0);
    playing = !playing;
    clickedWidget = btnPlay_;
    for (int i = 0; i < 50 && clickPending; ++i) pageSleepMs(1);
    clickPending = true;
    startHandleInputTimer();
}

void PlayerCtrl::setPlaying(bool on) {
    if (playing == on) return;
    send(MSG_UI_PLAYER_PAUSE, 0);
    playing = on;
    setPlayImages();
}

void PlayerCtrl::quitPlayer() {
    unregisterPlayerEvent();
    // The recorder is left paused.
    if (!playing) {
        send(MSG_UI_PLAYER_PAUSE, 0);
        playing = true;
        pageSleepMs(50);
    }
    if (systemMsgQ) systemMsgQ->sendQOnChange(0, alphaBlendLast);
    pageSleepMs(30);
    send(MSG_UI_SET_ALPHABLEND, 0);
    pageSleepMs(50);
    send(MSG_UI_SET_ALPHABLEND, 0);
    if (playing) {
        send(MSG_UI_PLAYER_PAUSE, 0);
        playing = false;
    }
    playing = true;
    setPlayImages();
    show(false);
}

void PlayerCtrl::runHandleInput() {
    if (pagePopups().isPopupPending()) return;
    positionTimer->stop();
    MMSWidget *w = clickedWidget.load();
    if (!w) return;
    if (w == btnBack_) {
        if (isModeChanging()) {
            TouchOff off;
            CAMLOG(ctrlName.c_str(), "emit");
            nextFileSignal.emit(true);
        } else {
            quitPlayer();
        }
    } else if (w == btnRewind_ || w == btnWind_) {
        TouchOff off;
        playing = true;
        skipRequested = true;
        setPlayImages();
        CAMLOG(ctrlName.c_str(), "emit");
        nextFileSignal.emit(w == btnWind_);
    } else if (w == btnPlay_) {
        setPlayImages();
        pageSleepMs(100);
        positionTimer->start(kPositionMs);
    } else if (w == btnToggle_) {
        if (playing) {
            positionTimer->stop();
            pagePopups().showloadingWindow(10);
            stopDisplayTimeOut();
            frontChannel = !frontChannel;
            send(MSG_UI_PLAYER_SWITCH, 0);
        }
        positionTimer->start(kPositionMs);
    } else if (w == btnKeep_) {
        pagePopups().showloadingWindow(30);
        bool wasPlaying = playing;
        if (wasPlaying) setPlaying(false);
        switch (KeepRunning()) {
        case 1:
            pagePopups().hidePopup();
            pagePopups().popup_keep(2);
            stopDisplayTimeOut();
            break;
        case 2:
            pagePopups().popup_keep_empty(2);
            stopDisplayTimeOut();
            break;
        case 3: break;
        default:
            pagePopups().hidePopup();
            stopDisplayTimeOut();
            break;
        }
        if (wasPlaying) {
            setPlaying(true);
            positionTimer->start(kPositionMs);
        }
    }
}

// ---- keep ------------------------------------------------------------------------------

bool PlayerCtrl::diskUsage(int64_t *fileKB, int64_t *freeKB) {
    if (currentPath.find("_M") != std::string::npos) {
        CAMLOG(ctrlName.c_str(), "KEEPED File");
        return false;
    }
    KeepListing k = keepDirLoading(keepFolder, currentPath);
    firstKeepFile = k.firstFile;
    if (k.sameTime) alreadyKept = keepFile = true;
    if (alreadyKept) {
        alreadyKept = false;
        CAMLOG(ctrlName.c_str(), "%s is Keeped file", currentPath.c_str());
        return false;
    }
    *fileKB = int64_t(getFileSize(currentPath.c_str())) / 1024;
    int64_t all = int64_t(keepAreaClusters) * 64;
    *freeKB = std::max<int64_t>(0, all - k.usedBytes / 1024);
    CAMLOG(ctrlName.c_str(), "NAME: %s (%8lld MByte) ", currentPath.c_str(), (long long)(*fileKB / 1024));
    CAMLOG(ctrlName.c_str(), "KALL(%8lld MByte) KUSE(%8lld MByte) KFREE(%8lld MByte)", (long long)(all / 1024),
           (long long)(k.usedBytes / 1024 / 1024), (long long)(*freeKB / 1024));
    return true;
}

bool PlayerCtrl::keepCopy(const std::string &name) {
    if (!copyIntoKeep(currentPath, keepFolder, name)) {
        CAMLOG(ctrlName.c_str(), "keep of %s failed", currentPath.c_str());
        return false;
    }
    alreadyKept = keepFile = true;
    CAMLOG(ctrlName.c_str(), "Complete MYFOLDER : %s ==> %s", currentPath.c_str(),
           (keepFolder + "/" + name).c_str());
    lcdRefresh();
    return true;
}

int PlayerCtrl::KeepRunning() {
    if (keepAreaClusters <= 0) {
        // Without the area's size nothing can be measured: nothing is
        // removed to make room.
        CAMLOG(ctrlName.c_str(), "keep area unknown: keep refused");
        return 0;
    }
    removeStaleKeepCopies(keepFolder);
    int64_t fileKB = 0, freeKB = 0;
    if (!diskUsage(&fileKB, &freeKB)) return 0;
    std::string name = keepName(currentPath);
    if (fileKB < freeKB) return keepCopy(name) ? 1 : 0;

    pagePopups().hidePopup();
    pagePopups().popup_keep_full(10);
    waitPopupClosed();
    if (pagePopups().getPopupYes()) {
        pagePopups().showloadingWindow(30);
        CAMLOG(ctrlName.c_str(), "Delete MYFOLDER File starting ...");
        removeKeepRecordings(keepFolder);
        bool ok = keepCopy(name);
        pagePopups().hidePopup();
        stopDisplayTimeOut();
        return ok ? 2 : 0;
    }
    pagePopups().popup_keep_replace(2);
    waitPopupClosed();
    pagePopups().showloadingWindow(30);
    for (;;) {
        // Ends when no entry is left, a removal fails or frees nothing, or
        // the file fits.
        if (firstKeepFile.empty()) break;
        std::string first = firstKeepFile;
        int64_t size = int64_t(getFileSize((keepFolder + "/" + first).c_str()));
        CAMLOG(ctrlName.c_str(), "Remove %s ...(%8lld MByte)", first.c_str(), (long long)(size / 1024 / 1024));
        int64_t before = freeKB;
        if (!removeKeepFile(keepFolder, first)) break;
        if (!diskUsage(&fileKB, &freeKB)) break;
        if (firstKeepFile == first || (freeKB <= before && before > 0)) break;
        if (freeKB >= fileKB) break;
    }
    bool ok = keepCopy(name);
    pagePopups().hidePopup();
    stopDisplayTimeOut();
    return ok ? 3 : 0;
}
