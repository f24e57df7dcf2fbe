// The live screen's own triggers: the touch filter of its window, the 1 s
// tick, the three-stage display time-out and the offer of the event
// recordings made while parked. They run on the kit's input thread, the
// clock timer's thread, the dispatcher and the popup's thread; each only
// changes flags and pushes codes, and the worker does the work.
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/CamLog.h"
#include "core/DebugConfig.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/LoggerCtrl.h"
#include "core/ModeCtrl.h"
#include "core/NandRecords.h"
#include "core/PopupCtrl.h"
#include "core/ScreenServices.h"
#include "core/SysCtrl.h"
#include "core/SysFunc.h"
#include "core/SysInfo.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmsinputevent.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "screens/LiveCtrl.h"
#include "screens/QueueingLiveThread.h"
#include "shared/ldws_shm.h"

namespace {

constexpr int kHitReachUp = 20;  // a touch this far above a button still hits it

// The rectangle is half-open at its right and lower edges and stretched only upwards: a button at
// y 400 with height 60 takes y 380 to 459.
bool inHitArea(const MMSWidget *w, int x, int y) {
    MMSFBRectangle r = w->getGeometry();
    return x >= r.x && x < r.x + r.w && y >= r.y - kHitReachUp && y < r.y + r.h;
}

// The cast to unsigned char is needed because toupper has no defined result for negative values,
// which a plain char above 127 can be.
std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// localtime_r fills the caller's own struct, so threads formatting at the same time don't
// overwrite each other. A text that doesn't fit in 64 bytes makes strftime return 0, and the
// result is then an empty string.
std::string timeText(const char *format, time_t t) {
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, format, &tmv);
    return std::string(buf, n);
}

void setText(MMSLabelWidget *w, const std::string &text) {
    if (w) w->setText(text);
}

bool popupPending() { return screens::popupPending(); }

// Lane-finder values are not trusted: doubled in 64 bits and held to a
// range the kit's clipping handles without overflow.
int screenPos(int32_t v, int64_t offset = 0) {
    // The offset is added after doubling, so it counts in screen pixels: v 150 with offset 40
    // gives 340, while v 3000 gives 6000 and is held to 4096.
    int64_t p = 2 * static_cast<int64_t>(v) + offset;
    return static_cast<int>(std::clamp<int64_t>(p, -4096, 4096));
}

}  // namespace

// ---- touch --------------------------------------------------------------------------------

bool LiveCtrl::isOnButton(int x, int y) {
    for (MMSWidget *b : {bottom_rec, bottom_mic, bottom_parking, bottom_system, body_cvbs})
        if (b && b->isVisible() && inHitArea(b, x, y)) return true;
    return false;
}

// Selects the visible buttons under the finger and deselects the other visible ones. That
// selection is the only memory of the press: hitTestRelease accepts nothing but a button selected
// here. A skipped button keeps the selection it had.
bool LiveCtrl::hitTestPress(int x, int y) {
    if (bootPending || (queueThread && queueThread->isBusy())) return false;
    bool any = false;
    for (MMSWidget *b : {bottom_rec, bottom_mic, bottom_parking, bottom_system, body_cvbs}) {
        if (!b || !b->isVisible()) continue;
        if (b == bottom_rec && recKeyPending) continue;
        bool hit = inHitArea(b, x, y);
        b->setSelected(hit);
        any = any || hit;
    }
    return any;
}

// A button counts only if it was selected by the press and the finger is still on it at release,
// so sliding off cancels the key. The first match in list order wins. The result is also true when
// a selected button was left without a hit.
bool LiveCtrl::hitTestRelease(int x, int y) {
    if (bootPending) return false;
    MMSWidget *hit = nullptr;
    bool anySelected = false;
    for (MMSWidget *b : {bottom_rec, bottom_mic, bottom_parking, bottom_system, body_cvbs}) {
        if (!b) continue;
        if (b->isSelected()) anySelected = true;
        if (hit || !b->isVisible() || !b->isSelected() || !inHitArea(b, x, y)) continue;
        // While the last record key is pending, or an event (4) or motion (2) recording runs, the
        // record button gives no hit, even if it was selected before that state began.
        if (b == bottom_rec && (recKeyPending || recStatus == 4 || recStatus == 2)) continue;
        hit = b;
    }
    // The window hook reads the button from here, since the return value can't tell which one was
    // hit; null means none.
    releasedWidget = hit;
    // The record key's own feedback is its picture, not the click.
    if (hit && hit != bottom_rec) playClick(true);
    // Runs over hidden buttons too: one that was hidden between press and release would otherwise
    // stay selected.
    for (MMSWidget *b : {bottom_rec, bottom_mic, bottom_parking, bottom_system, body_cvbs})
        if (b) b->setSelected(false);
    return hit != nullptr || anySelected;
}

// The order of the checks is the priority: leaving live, heat, ACC off, booting, busy worker, open
// popup, and only then the buttons. The early branches that call hitTestRelease do so to clear a
// selection left by an earlier press; they push no button code.
bool LiveCtrl::liveWindow_onBeforeHandleInput(MMSWindow *, MMSInputEvent *ev) {
    if (!ev || !ev->isPointer() || !usable()) return true;
    const bool press = ev->type == MMSINPUTEVENTTYPE_BUTTONPRESS;
    const bool release = ev->type == MMSINPUTEVENTTYPE_BUTTONRELEASE;
    const int x = ev->posx, y = ev->posy;

    if (leavingLive) {
        if (release) hitTestRelease(x, y);
        return true;
    }
    if (highTempState == 1) {
        if (release) {
            if (backlightOn) {
                setBacklight(0);
                stopDisplayTimeOut();
            }
            CAMLOG(ctrlName.c_str(), "HOT TEMP");
            if (!screens::soundBusy()) playVoice("sound/011.pcm");
        }
        return true;
    }
    if (accState == 0 && !debugConfig().debugParkingSet) {
        // Press and release both get here, so contains(20) keeps one tap from queueing the code
        // twice while the first is still waiting.
        if ((press || release) && queueThread && !queueThread->contains(20) && !popupPending()) queueThread->push(20);
        return true;
    }
    if (bootPending) return true;
    if (queueThread && queueThread->isBusy()) {
        CAMLOG(ctrlName.c_str(), "KEY DROP");
        if (release) hitTestRelease(x, y);
        return true;
    }
    if (popupPending()) {
        if (release) hitTestRelease(x, y);
        return true;
    }
    if (press) {
        hitTestPress(x, y);
        lcdRefresh();
    } else if (release) {
        hitTestRelease(x, y);
        MMSWidget *hit = releasedWidget;
        if (!backlightOn) {
            // The first touch only wakes the display.
            if (buttonHideCountdown < 0) showBottomButtons(true);
            setBacklight(1);
        } else if (buttonHideCountdown < 0) {
            // With the buttons hidden the touch only brings them back; no code is pushed, so
            // nobody triggers a button they couldn't see.
            showBottomButtons(true);
        } else if (hit) {
            int code = hit == bottom_rec       ? 1
                       : hit == bottom_mic     ? 3
                       : hit == bottom_parking ? 4
                       : hit == bottom_system  ? 2
                                               : 5;
            if (queueThread) queueThread->push(code);
        } else if (!isOnButton(x, y)) {
            if (queueThread) queueThread->push(12);
        }
        lcdRefresh();
        startDisplayTimeOut();
    }
    return true;
}

// ---- the 1 s tick -----------------------------------------------------------------------

void LiveCtrl::onClockTimer() {
    if (accState == 0 || !recorderReady || !usable() || !liveWindow->isShown() || highTempState == 1 ||
        driveMode != 1 || popupPending() || !queueThread)
        return;
    // While an event or motion recording runs the indication should be 4, otherwise 0. When
    // recStatus goes from 4 to 5 and recIndication is still 4, code 9 is pushed in place of that
    // second's ordinary tick.
    const int expected = (recStatus == 4 || recStatus == 2) ? 4 : 0;
    queueThread->push(recIndication != expected ? 9 : 8);
}

void LiveCtrl::onSecondTick() {
    // Checked again although onClockTimer did so before pushing: the code waits in the queue, and
    // a popup or another window may have come up meanwhile.
    if (!usable() || liveWindow->isShowing() || !liveWindow->isShown() || popupPending()) return;
    if (displayMode == 3) updateClockTexts();
    updateTopBar(true);
    // From 5 the count takes five ticks to reach 0, and the sixth hides the buttons. The values 10
    // (stay) and -1 (already hidden) match neither branch and are left alone.
    int n = buttonHideCountdown;
    if (n == 0)
        showBottomButtons(false);
    else if (n >= 1 && n <= 9)
        buttonHideCountdown = n - 1;
    if (debugConfig().debugLDWS) drawLdwsDebug();
    if (debugConfig().debugMonitor) updateDebugMonitor();
}

void LiveCtrl::updateTopBar(bool on) {
    if (!on) {
        if (top_rec) top_rec->setVisible(false);
        if (top_gps) top_gps->setVisible(false);
        return;
    }
    // The %P conversion gives a lower-case am or pm, hence upper: 14:07 on 5 March 2024 reads
    // "2024.03.05 PM 02:07".
    setText(top_datetime, upper(timeText("%Y.%m.%d %P %I:%M", wallClock())));
    // gpsAnnounced limits the voice, log entry and popup to one round; onEventCountAnswer clears
    // it, so a unit still connected is announced again after the parking question.
    if (gpsConnected && !gpsAnnounced) {
        playVoice("sound/006.pcm");
        if (loggerCtrl) loggerCtrl->writeLog("GPS", "GPS ON");
        if (popupPending()) screens::hidePopupAndWait();
        if (popupCtrl) popupCtrl->popup_gps_conn(3);
        gpsAnnounced = 1;
    }
    if (top_gps && top_gps->isVisible() != (gpsConnected != 0)) top_gps->setVisible(gpsConnected != 0);
    // Inverting the visibility on each call is what makes the icon blink; in any other drive mode
    // it is forced off.
    if (top_rec) top_rec->setVisible(driveMode == 1 ? !top_rec->isVisible() : false);
    if (top_volt && top_volt->isVisible()) {
        char v[16];
        snprintf(v, sizeof v, "%2.1fV", supplyVoltage.load());
        top_volt->setText(v);
    }
}

void LiveCtrl::updateClockTexts() {
    const time_t now = wallClock();
    setText(body_ampm, upper(timeText("%p", now)));
    setText(body_time, timeText("%I:%M", now));
    setText(body_date, upper(timeText("%Y/%m/%d %a", now)));
    char v[16];
    snprintf(v, sizeof v, "%2.1fV", supplyVoltage.load());
    setText(top_volt, v);
    setText(top_datetime, upper(timeText("%Y.%m.%d %P %I:%M", now)));
}

void LiveCtrl::updateDebugMonitor() {
    if (!debug) return;
    if (!debugConfig().debugMonitor) {
        debug->setVisible(false);
        return;
    }
    const time_t boot = bootTime.load();
    // Held at 0 in case the wall clock was set back to before the stored boot time. An uptime of
    // 93784 s splits into 1 day, 2 hours, 3 minutes and 4 seconds.
    long up = std::max<long>(0, static_cast<long>(wallClock() - boot));
    char uptime[48];
    snprintf(uptime, sizeof uptime, "%2dD:%2dH:%2dM:%2dS", static_cast<int>(up / 86400),
             static_cast<int>(up / 3600 % 24), static_cast<int>(up / 60 % 60), static_cast<int>(up % 60));
    BootStorage *bs = getBootStorage();
    char line[160];
    snprintf(line, sizeof line, "V:[%3d]S[%s]R[%s]B[%d][V:%2.1f T:%3.1f]", 144,
             timeText("%m:%d/%H:%M:%S", boot).c_str(), uptime, bs ? bs->bootCounter : 0, rawSupplyVoltage.load(),
             temperature.load());
    debug->setBgColor(MMSFBColor(160, 0, 0, 128), false);
    debug->setText(line, false);
    debug->setVisible(true);
}

void LiveCtrl::drawLdwsDebug() {
    // A segment set on the object goes before SysCtrl's; with neither, nothing is drawn.
    const void *segment = ldwsSegment ? ldwsSegment : sysCtrl ? sysCtrl->ldwsShm() : nullptr;
    if (!debugConfig().debugLDWS || !usable() || !segment) return;
    MMSFBSurface *s = liveWindow->getSurface();
    if (!s) return;
    // One copy of the record, taken without a lock: the lane finder writes
    // it all the time and a torn value only draws one wrong frame.
    ldws_shm_t l;
    memcpy(&l, segment, sizeof l);

    MMSFBRegion region;
    region.x1 = 100;
    region.y1 = screenPos(l.top_y);
    region.x2 = 700;
    // The extra 40 px make room for the tire boxes, which start at the bottom line and are 40
    // high: top_y 100 and bottom_y 180 give a strip from 200 to 400.
    region.y2 = screenPos(l.bottom_y, 40);
    s->setClip(&region);
    s->clear(50, 50, 60, 255);
    if (l.ldws_mode == 1 || l.ldws_mode == 2 || l.ldws_mode == 4) {
        s->setColor(255, 0, 0, 255);
        // Each lane line is drawn four times, shifted right by 0, 2, 4 and 6 px, to make it thick
        // enough to see.
        for (const lane_line_t &lane : {l.left_line, l.right_line})
            for (int i = 0; i < 4; i++)
                s->drawLine(screenPos(lane.x_top, 2 * i), screenPos(lane.y_top), screenPos(lane.x_bottom, 2 * i),
                            screenPos(lane.y_bottom));
    }
    s->setColor(0, 255, 0, 255);
    s->fillRectangle(100, screenPos(l.top_y), 600, 2);
    s->fillRectangle(100, screenPos(l.bottom_y), 600, 2);
    s->setColor(255, 255, 255, 255);
    s->fillRectangle(screenPos(l.left_tire_x), screenPos(l.bottom_y), 60, 40);
    // The offset of -60 puts the box to the left of its position, so its right edge marks the
    // tire: right_tire_x 300 covers 540 to 600. The left box starts at its position instead.
    s->fillRectangle(screenPos(l.right_tire_x, -60), screenPos(l.bottom_y), 60, 40);
    s->flip(&region);
    // The surface belongs to the window, so the clip must be lifted or later drawing would stay
    // confined to this strip. The cast names the pointer type for the bare null.
    s->setClip(static_cast<const MMSFBRegion *>(nullptr));
}

// ---- display time-out -------------------------------------------------------------------

void LiveCtrl::runTimeOutEvent() {
    switch (displayTimeOutStage.load()) {
        case 0:
            CAMLOG(ctrlName.c_str(), "TIMEOUT_STAGE_ZERO");
            if (recorderReady) {
                if (queueThread) queueThread->push(18);
            } else {
                if (modeCtrl) modeCtrl->pushModeEvent(MODE_START);
                if (popupCtrl) popupCtrl->popup_start_drive(10);
            }
            stopDisplayTimeOut();
            displayTimeOutStage = 1;
            break;
        case 1:
            CAMLOG(ctrlName.c_str(), "TIMEOUT_STAGE_ONE");
            // Set before the timer is started, so that the next expiry finds stage 2.
            displayTimeOutStage = 2;
            startDisplayTimeOut();
            if (!liveShown && queueThread) queueThread->push(7);
            break;
        case 2:
            CAMLOG(ctrlName.c_str(), "TIMEOUT_STAGE_TWO");
            if (debugConfig().debugIntegrate) {
                if (queueThread) queueThread->push(2);
                startDisplayTimeOut();
            } else {
                stopDisplayTimeOut();
                if (driveMode == 1) applyLcdOffSetting();
            }
            break;
        default:
            break;
    }
}

void LiveCtrl::applyLcdOffSetting() {
    // The value picks what the display does once the time is up: 0 and 1 switch the backlight off,
    // 2 keeps it on and asks for the clock view, 3 keeps it on with the picture unchanged.
    switch (getGlobalSysInfo()->lcdOffTime) {
        case 0:
        case 1:
            setBacklight(0);
            break;
        case 2:
            setBacklight(1);
            if (queueThread) queueThread->push(13);
            break;
        case 3:
            setBacklight(1);
            break;
        default:
            break;
    }
}

// ---- parking events ---------------------------------------------------------------------

void LiveCtrl::resetParkingEvents() {
    eventPopupShown = 0;
    std::lock_guard<std::mutex> g(parkingMutex_);
    parkingEventTimes_.clear();
    eventRangeStart_ = eventRangeEnd_ = 0;
    parkingStartTime_ = wallClock();
}

void LiveCtrl::noteParkingEvent() {
    if (accState == 1) return;
    const time_t now = wallClock();
    std::lock_guard<std::mutex> g(parkingMutex_);
    // The guard skips events from the first two minutes of parking; the comparison is strict, so
    // one at exactly 120 s is dropped and one at 121 s kept.
    if (difftime(now, parkingStartTime_) > parkingEventGuard) parkingEventTimes_.push_back(now);
}

// Works from the noted times alone and opens no files. Parked at 1000 with events noted at 1300,
// 1500 and 1900, a call at 2000 counts the first two; the third is only 100 s old. The range
// becomes 1290 to 1500. The lock ends before the popup calls, because onEventCountAnswer takes the
// same mutex on the popup's thread.
bool LiveCtrl::getParkingEventFiles() {
    const time_t now = wallClock();
    int count = 0;
    {
        std::lock_guard<std::mutex> g(parkingMutex_);
        for (size_t i = 0; i < parkingEventTimes_.size(); i++) {
            double age = difftime(now, parkingEventTimes_[i]);
            bool counted = age > parkingEventGuard;
            CAMLOG(ctrlName.c_str(), "EVT[%d] Second = %f(%d)", static_cast<int>(i), age, counted ? 1 : 0);
            if (!counted) continue;
            if (count == 0) eventRangeStart_ = parkingEventTimes_[i] - 10;
            eventRangeEnd_ = parkingEventTimes_[i];
            count++;
        }
    }
    CAMLOG(ctrlName.c_str(), "EVT FILES = %d", count);
    if (count == 0) return false;
    playVoice("sound/013.pcm");
    if (popupPending()) screens::hidePopupAndWait();
    // Must be set before the question appears, as onEventCountAnswer ignores an answer while it is
    // 0, and after the old popup is gone.
    eventPopupShown = 1;
    if (popupCtrl) popupCtrl->show_event_Window(15, count);
    if (systemMsgQ) systemMsgQ->sendQOnChange(0, alphaBlendLast);
    return true;
}

void LiveCtrl::onEventCountAnswer(bool yes) {
    // The question answers once: the close that follows a "yes" is not a "no".
    if (!eventPopupShown) return;
    if (yes) {
        {
            // The range is copied before code 6 is pushed, since the worker may run at once, and
            // before resetParkingEvents below clears the original.
            std::lock_guard<std::mutex> g(parkingMutex_);
            selectedRangeStart_ = eventRangeStart_;
            selectedRangeEnd_ = eventRangeEnd_;
        }
        if (queueThread) queueThread->push(6);
    } else {
        if (systemMsgQ) systemMsgQ->sendQOnChange(1, alphaBlendLast);
        if (displayMode == 3) setBodyClockView(true);
    }
    gpsAnnounced = 0;
    if (isGpsDetected()) setGpsEnable(1);
    // Comes last: it also clears eventPopupShown, which makes a following close return at the top.
    resetParkingEvents();
}

std::pair<time_t, time_t> LiveCtrl::selectedRange() {
    // Both ends are read under one lock, so a start is never paired with the end of another range.
    std::lock_guard<std::mutex> g(parkingMutex_);
    return {selectedRangeStart_, selectedRangeEnd_};
}

std::pair<time_t, time_t> LiveCtrl::eventRange() {
    std::lock_guard<std::mutex> g(parkingMutex_);
    return {eventRangeStart_, eventRangeEnd_};
}

size_t LiveCtrl::parkingEventCount() {
    std::lock_guard<std::mutex> g(parkingMutex_);
    return parkingEventTimes_.size();
}
