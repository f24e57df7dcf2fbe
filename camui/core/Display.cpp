/*
 * Requests panel refreshes, posts display time-out events from a timer, and sets the touch
 * correction. Refreshing, the timer and the calibration have separate mutexes, so a slow refresh
 * does not hold up the others. lcdRefresh opens the refresh device when first needed and keeps it
 * open until closeLcdRefresh; lcdAutoRefresh borrows that same descriptor. The on/off and
 * dispatching flags are atomics that can change without those locks.
 */
#include "Display.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "BaseCtrl.h"
#include "CamLog.h"
#include "DebugConfig.h"
#include "SysInfo.h"
#include "devio.h"
#include "guikit/mmsevent.h"
#include "guikit/mmsfb.h"
#include "guikit/mmsinputmanager.h"
#include "guikit/mmstimer.h"

namespace {

constexpr unsigned long kAutoRefreshOn = 0xA02, kAutoRefreshOff = 0xA01;

std::mutex g_refreshMutex;
std::atomic<int> g_refreshFd{-1};
std::atomic<bool> g_refreshEnable{true};

std::mutex g_displayMutex;        // one expiry posted at a time
std::mutex g_displayTimerMutex;   // the timer's creation and end
std::unique_ptr<MMSTimer> g_displayTimer;
std::atomic<bool> g_dispatching{false};

std::mutex g_calMutex;
bool g_calValid = true;  // false after coefficients that are not all finite

// The LCD driver's answer: true when it reads hexadecimal 0 (it needs the
// refresh requests). A missing or unreadable attribute means the LCD
// refreshes itself. Read quietly: it is asked at every refresh.
bool lcdNeedsRefresh() {
    int fd = open(displayPaths().refreshAttr.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Zero-filled and read to at most 7 bytes, so the text stays terminated for strtoul.
    char buf[8] = {};
    ssize_t n;
    do {
        n = read(fd, buf, 7);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return false;
    char *end = nullptr;
    unsigned long v = strtoul(buf, &end, 16);
    // strtoul also returns 0 when it finds no digits, hence the test on `end`: "0\n" gives true,
    // "1\n" and a lone newline give false.
    return end != buf && v == 0;
}

}  // namespace

DisplayPaths &displayPaths() {
    static DisplayPaths p;
    return p;
}

bool lcdRefresh() {
    std::unique_lock<std::mutex> g(g_refreshMutex, std::try_to_lock);
    if (!g.owns_lock()) return false;  // a refresh is under way
    // Once the device is open the attribute is no longer read here. This stands before the enable
    // test, so the device can be opened even while refreshes are off.
    if (g_refreshFd < 0 && lcdNeedsRefresh()) g_refreshFd = devio_open(displayPaths().refreshDevice.c_str(), O_WRONLY);
    if (!g_refreshEnable) return false;
    if (g_refreshFd >= 0) {
        const char one = 1;
        return devio_write(g_refreshFd, &one, 1) == 1;
    }
    // Reached when the refresh device is not open: an LCD that needs requests is then refreshed
    // through the framebuffer device.
    if (lcdNeedsRefresh() && mmsfb && mmsfb->getFBDev()) return mmsfb->getFBDev()->refreshDisplay() == 0;
    return false;
}

void setLcdRefreshEnable(bool on) { g_refreshEnable = on; }
bool lcdRefreshEnabled() { return g_refreshEnable; }

bool lcdAutoRefresh(bool on) {
    // lcdRefresh is what opens the device, so this fails until a refresh has done so.
    int fd = g_refreshFd;
    if (fd < 0 || devio_ioctl(fd, on ? kAutoRefreshOn : kAutoRefreshOff, nullptr) < 0) {
        CAMLOG("lcdAutoRefresh", "FAILURE");
        return false;
    }
    return true;
}

void closeLcdRefresh() {
    std::lock_guard<std::mutex> g(g_refreshMutex);
    // Taking the descriptor and leaving -1 in one step makes a second call close nothing. The lock
    // waits for a refresh in progress, so its descriptor is not closed under it.
    int fd = g_refreshFd.exchange(-1);
    if (fd >= 0) devio_close(fd);
}

void startDisplayTimer(int seconds) {
    std::lock_guard<std::mutex> g(g_displayTimerMutex);
    if (!g_displayTimer) {
        g_displayTimer = std::make_unique<MMSTimer>(false);
        // Connected once, at creation; connecting at each start would call displayTimeOut several
        // times per expiry.
        g_displayTimer->timeOut.connect(sigc::ptr_fun(&displayTimeOut));
    }
    // Stopping first makes the period count from this call: 30 seconds starts a fresh 30000 ms.
    g_displayTimer->stop();
    g_displayTimer->start(static_cast<unsigned>(seconds) * 1000u);
}

void stopDisplayTimer() {
    std::lock_guard<std::mutex> g(g_displayTimerMutex);
    if (g_displayTimer) g_displayTimer->stop();
}

void releaseDisplayTimer() {
    std::lock_guard<std::mutex> g(g_displayTimerMutex);
    g_displayTimer.reset();
}

void displayTimeOut() {
    std::unique_lock<std::mutex> g(g_displayMutex, std::try_to_lock);
    // An expiry that comes while an earlier one still waits or sends is dropped, so time-outs do
    // not pile up behind a busy dispatcher.
    if (!g.owns_lock()) return;
    while (g_dispatching) usleep(50 * 1000);
    MMSEvent ev("VEXAINPUTEVENT.TIMEOUT");
    ev.setData("TIMEOUT", "DISPLAY");
    ev.send();
}

void setEventDispatching(bool busy) { g_dispatching = busy; }

void setTouchCalibration(const double c[6]) {
    std::lock_guard<std::mutex> g(g_calMutex);
    bool finite = true;
    for (int i = 0; i < 6; ++i) finite = finite && std::isfinite(c[i]);
    // Recorded even without an input manager, since setTouchCalibrationEnable consults it later.
    // One NaN or infinity among the six refuses the whole set.
    g_calValid = finite;
    if (!mmsInputManager) return;
    if (!finite) {
        CAMLOG("TouchCalibration", "coefficients not finite: calibration off");
        mmsInputManager->setTouchCalibrationEnable(false);
        return;
    }
    mmsInputManager->setTouchCalibration(c[0], c[1], c[2], c[3], c[4], c[5]);
}

void setTouchCalibrationEnable(bool on) {
    std::lock_guard<std::mutex> g(g_calMutex);
    // Coefficients refused as not finite keep it off.
    if (mmsInputManager) mmsInputManager->setTouchCalibrationEnable(on && g_calValid);
}

bool restoreTouchCalibration() {
    const SysInfo *s = getGlobalSysInfo();
    if (debugConfig().resetTouch || s->touchCalibrated != 1) return false;
    // Has to be a named object: it lives until the return, past both calls below, while a
    // temporary would end at the semicolon.
    TouchOff off;
    // Coefficients go first, because this call settles g_calValid, which the enable then obeys.
    setTouchCalibration(s->touchCoef);
    setTouchCalibrationEnable(true);
    return true;
}
