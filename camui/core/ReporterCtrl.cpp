/*
 * Waits on the input device and an eventfd together, and turns each raw report value into signals
 * on the reader's thread. threadMain opens the device, loops until a stop or an error, and closes
 * the device itself, so no other thread touches the descriptor while it is in use. stop_ is not
 * reset, so a closed reader cannot be run again.
 */
#include "ReporterCtrl.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CamLog.h"
#include "devio.h"

ReporterCtrl *reporterCtrl = nullptr;

namespace {
constexpr const char *kName = "ReporterCtrl";
}

ReporterCtrl::ReporterCtrl(std::string device) : MMSThread("ReporterCtrl"), device_(std::move(device)) {
    // Without the eventfd the reader still works, polling the device alone, but a close is then
    // noticed only after the next device event.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) CAMLOG(kName, "eventfd: %s", strerror(errno));
}

ReporterCtrl::~ReporterCtrl() {
    if (wake_ >= 0) close(wake_);
}

int ReporterCtrl::ReporterOpen() {
    fd_ = devio_open(device_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        CAMLOG(kName, "could not open device: %s", strerror(errno));
        fd_ = -1;
        return 0;
    }
    // The grab gives this descriptor the device's events exclusively; other openers receive none
    // until it is closed.
    if (devio_ioctl(fd_, EVIOCGRAB, reinterpret_cast<void *>(1)) != 0) {
        CAMLOG(kName, "could not grab device: %s", strerror(errno));
        devio_close(fd_);
        fd_ = -1;
        return 0;
    }
    return 1;
}

void ReporterCtrl::threadMain() {
    if (!ReporterOpen()) return;
    while (!stop_) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int n = devio_poll(p, wake_ >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            CAMLOG(kName, "poll: %s", strerror(errno));
            break;
        }
        if (stop_ || (p[1].revents & POLLIN)) break;
        // Error and hang-up go on to the read as well, whose failure then ends the loop; skipping
        // them would make poll return at once forever.
        if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        input_event ev;
        ssize_t r = devio_read(fd_, &ev, sizeof ev);
        if (r < 0 && errno == EINTR) continue;
        if (r != static_cast<ssize_t>(sizeof ev)) break;
        // A report read after the close was asked for is not handled.
        if (stop_) break;
        if (ev.type != EV_MSC || ev.code != MSC_RAW) continue;
        dispatchReport(ev.value);
    }
    devio_close(fd_);
    fd_ = -1;
}

void ReporterCtrl::reporterClose() {
    // stop_ is set before the wake-up so that the woken reader sees it. The eventfd is not
    // drained, so a close requested before poll begins still wakes it.
    stop_ = true;
    if (wake_ >= 0) {
        uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }
}

// Bits are tested independently: 0x022 emits the rear camera signal first and gpsReport only after
// those handlers return.
void ReporterCtrl::dispatchReport(int v) {
    if (v & 0x001) CAMLOG(kName, "REPORT_NOCAPTURE");
    if (v & 0x002) {
        CAMLOG(kName, "REPORT_RCAMINSERT");
        rearCameraReport.emit(true);
    }
    if (v & 0x004) {
        CAMLOG(kName, "REPORT_RCAMREMOVE");
        rearCameraReport.emit(false);
    }
    if (v & 0x010) cardReport.emit();
    if (v & 0x020) {
        CAMLOG(kName, "REPORT_GPSCONN");
        gpsReport.emit(true);
    }
    if (v & 0x040) {
        CAMLOG(kName, "REPORT_GPSDISCONN");
        gpsReport.emit(false);
    }
    if (v & 0x080) {
        CAMLOG(kName, "REPORT_UARTOE");
        uartOeReport.emit();
    }
    if (v & 0x100) {
        CAMLOG(kName, "REPORT_NAVIINDET");
        naviReport.emit(true);
    }
    if (v & 0x200) {
        CAMLOG(kName, "REPORT_NAVIOUTDET");
        naviReport.emit(false);
    }
    if (v & 0x400) gpsPowerReport.emit(true);
    if (v & 0x800) gpsPowerReport.emit(false);
}
