/*
 * Runs one input thread that polls the devices, decodes their records and hands the events to the
 * window manager. Data goes from run through readDevice and handle to the decoder, then through
 * the touch correction and the pointer transform to handleInput. m_ guards the device list, the
 * settings and the counts, but is free while the transform and the windows run. Other threads
 * change the list or ask for the end under the lock, then write to the wake-up pipe to cut the
 * poll short. Devices are never removed before the destructor, so their numbers and addresses stay
 * valid.
 */
#include "mmsinputmanager.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "devio/devio.h"
#include "mmsfb.h"
#include "mmslog.h"
#include "mmswindowmanager.h"

MMSInputManager *mmsInputManager = nullptr;

namespace {

// Steady time, so the retry times are not upset when the wall clock is set.
int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Stops at the end of the range where a plain cast would wrap: 40000 becomes 32767, not -25536.
int16_t clamp16(int v) { return int16_t(std::clamp(v, -32768, 32767)); }

// A finite value truncated toward zero into an int; false when it is not
// finite or does not fit.
bool toInt(double v, int *out) {
    if (!std::isfinite(v)) return false;
    // The range is tested before the cast, because converting a double that does not fit an int is
    // undefined. Truncating first lets 2147483647.5 still pass.
    double t = std::trunc(v);
    if (t < double(INT32_MIN) || t > double(INT32_MAX)) return false;
    *out = int(t);
    return true;
}

}  // namespace

bool mmsCalibratePoint(const double c[6], int x, int y, int *outX, int *outY) {
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(c[i])) return false;
    const double rx = x, ry = y;
    int nx, ny;
    // Both results are worked out before either output is written, so a failure of the second
    // leaves both untouched. With coefficients 2, 0, 5, 0, 0.5, 0 the point (10, 7) gives 25 and,
    // from 3.5, 3.
    if (!toInt(c[0] * rx + c[1] * ry + c[2], &nx) || !toInt(c[3] * rx + c[4] * ry + c[5], &ny)) return false;
    *outX = nx;
    *outY = ny;
    return true;
}

// Positions and touch changes are only remembered until SYN_REPORT, so their order within a report
// does not matter and a report gives at most one pointer event. Other keys become an event at
// once.
bool MMSInputDecoder::feed(const input_event &rec, MMSInputEvent &ev) {
    switch (rec.type) {
    case EV_ABS:
        if (rec.code == ABS_X || rec.code == ABS_MT_POSITION_X) x_ = rec.value, moved_ = true;
        if (rec.code == ABS_Y || rec.code == ABS_MT_POSITION_Y) y_ = rec.value, moved_ = true;
        return false;
    case EV_KEY:
        if (rec.code == BTN_TOUCH || rec.code == BTN_LEFT) {
            // Only a change of the touch state counts, so a repeated down gives no second press.
            // Within one report a later change replaces the earlier one.
            if (rec.value && !down_) pressPending_ = true, releasePending_ = false;
            if (!rec.value && down_) releasePending_ = true, pressPending_ = false;
            down_ = rec.value != 0;
            return false;
        }
        if (rec.code >= BTN_MISC && rec.code < KEY_OK) return false;  // other buttons of a pointer
        ev = MMSInputEvent();
        // The value 2, which the kernel sends for auto-repeat, also counts as a press.
        ev.type = rec.value ? MMSINPUTEVENTTYPE_KEYPRESS : MMSINPUTEVENTTYPE_KEYRELEASE;
        ev.key = rec.code;
        return true;
    case EV_SYN:
        if (rec.code != SYN_REPORT) return false;
        ev = MMSInputEvent();
        ev.posx = clamp16(x_);
        ev.posy = clamp16(y_);
        // Press and release go before motion: a report that moves and touches down gives one press
        // at the new position. Movement without touch gives no event.
        if (pressPending_) ev.type = MMSINPUTEVENTTYPE_BUTTONPRESS;
        else if (releasePending_) ev.type = MMSINPUTEVENTTYPE_BUTTONRELEASE;
        else if (moved_ && down_) ev.type = MMSINPUTEVENTTYPE_AXISMOTION;
        // The position and down_ outlive the report, since a device need only send the axis that
        // changed.
        pressPending_ = releasePending_ = moved_ = false;
        return ev.type != MMSINPUTEVENTTYPE_NONE;
    default:
        return false;
    }
}

MMSInputManager::MMSInputManager(MMSWindowManager &wm) : wm_(wm) {
    // Non-blocking at both ends: run can read until the pipe is empty, and wake does not stall on
    // a full one, where a wake-up is already waiting.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) MMS_LOG("input manager: no wake-up pipe: %s", std::strerror(errno));
    thread_ = std::thread([this] { run(); });
}

MMSInputManager::~MMSInputManager() {
    {
        std::lock_guard<std::mutex> g(m_);
        quit_ = true;
    }
    // quit_ is set before the wake-up, so the woken thread finds it in its next round. The
    // descriptors are closed only after the join, when nothing polls them any more. Because of the
    // join, the manager must not be deleted on its own input thread.
    wake();
    thread_.join();
    for (auto &d : devices_)
        if (d->fd >= 0) devio_close(d->fd);
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

void MMSInputManager::wake() {
    if (wake_[1] < 0) return;
    char c = 0;
    ssize_t ignored = write(wake_[1], &c, 1);
    (void)ignored;
}

bool MMSInputManager::openDevice(Device &d) {
    d.fd = devio_open(d.path.c_str(), O_RDONLY | O_NONBLOCK);
    if (d.fd < 0) {
        d.retryAtMs = nowMs() + 1000;
        return false;
    }
    // Half a record left from the earlier connection would shift every record that follows.
    d.partial.clear();
    return true;
}

bool MMSInputManager::addDevice(const std::string &path) {
    auto d = std::make_unique<Device>();
    d->path = path;
    d->name = path;
    bool ok = openDevice(*d);
    if (!ok) MMS_LOG("input device %s: %s (tried again later)", path.c_str(), std::strerror(errno));
    std::lock_guard<std::mutex> g(m_);
    devices_.push_back(std::move(d));
    wake();
    return ok;
}

int MMSInputManager::addDevice(int fd, const std::string &name) {
    auto d = std::make_unique<Device>();
    // The path stays empty, which keeps run from trying to reopen this device after it ends.
    d->name = name;
    d->fd = fd;
    std::lock_guard<std::mutex> g(m_);
    devices_.push_back(std::move(d));
    wake();
    return int(devices_.size()) - 1;
}

void MMSInputManager::setPointerTransform(std::function<void(MMSInputEvent &)> transform) {
    std::lock_guard<std::mutex> g(m_);
    transform_ = std::move(transform);
}

void MMSInputManager::setTouchCalibration(double c0, double c1, double c2, double c3, double c4, double c5) {
    std::lock_guard<std::mutex> g(m_);
    const double c[6] = {c0, c1, c2, c3, c4, c5};
    std::copy(c, c + 6, touchCoef_);
}

void MMSInputManager::setTouchCalibrationEnable(bool on) {
    std::lock_guard<std::mutex> g(m_);
    touchCalibration_ = on;
}

bool MMSInputManager::getTouchCalibrationEnable() const {
    std::lock_guard<std::mutex> g(m_);
    return touchCalibration_;
}

uint64_t MMSInputManager::getHandledRecords(int device) const {
    std::lock_guard<std::mutex> g(m_);
    return device >= 0 && device < int(devices_.size()) ? devices_[device]->handled : 0;
}

bool MMSInputManager::waitHandled(int device, uint64_t records, int timeoutMs) const {
    std::unique_lock<std::mutex> lk(m_);
    // A count already reached returns at once; an unknown device number waits out the time. The
    // input thread itself raises the count, so a hook running there cannot wait for later records.
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
        return device >= 0 && device < int(devices_.size()) && devices_[device]->handled >= records;
    });
}

void MMSInputManager::run() {
    pthread_setname_np(pthread_self(), "MMSInput");
    for (;;) {
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
        // Entry 0 of fds is the wake-up pipe, so fds[i] belongs to polled[i - 1]. The pointers
        // hold without the lock because each Device has its own allocation, which a growing
        // devices_ does not move.
        std::vector<Device *> polled;
        {
            std::lock_guard<std::mutex> g(m_);
            if (quit_) return;
            for (auto &d : devices_) {
                if (d->fd < 0 && !d->path.empty() && nowMs() >= d->retryAtMs) openDevice(*d);
                if (d->fd < 0) continue;
                fds.push_back({d->fd, POLLIN, 0});
                polled.push_back(d.get());
            }
        }
        // Bounded so that a device that reappears is opened again.
        if (devio_poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) {
            MMS_LOG("input manager: poll: %s", std::strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (fds[0].revents) {
            char buf[64];
            // Emptied completely, so several wake-ups cost one extra round rather than one each.
            while (read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        // Any returned flag leads to a read, a hang-up or an error included, so that readDevice
        // notices the end of a device and closes it.
        for (size_t i = 1; i < fds.size(); i++)
            if (fds[i].revents) readDevice(*polled[i - 1]);
    }
}

void MMSInputManager::readDevice(Device &d) {
    uint8_t buf[64 * sizeof(input_event)];
    ssize_t n = devio_read(d.fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // The device went away (or a FIFO lost its writer): closed, and a
        // device node is opened again a second later.
        std::lock_guard<std::mutex> g(m_);
        devio_close(d.fd);
        d.fd = -1;
        d.retryAtMs = nowMs() + 1000;
        if (d.path.empty()) MMS_LOG("input device %s ended", d.name.c_str());
        return;
    }
    d.partial.insert(d.partial.end(), buf, buf + n);
    // A read may stop inside a record. With records of 24 bytes, 60 bytes give 48 here: two
    // records are handled and 12 bytes wait for the next read.
    size_t whole = d.partial.size() / sizeof(input_event) * sizeof(input_event);
    for (size_t off = 0; off < whole; off += sizeof(input_event)) {
        input_event rec;
        // Copied out, because the byte buffer gives no promise of alignment for an input_event.
        std::memcpy(&rec, d.partial.data() + off, sizeof rec);
        handle(d, rec);
    }
    d.partial.erase(d.partial.begin(), d.partial.begin() + long(whole));
}

void MMSInputManager::handle(Device &d, const input_event &rec) {
    MMSInputEvent ev;
    if (d.decoder.feed(rec, ev)) {
        std::function<void(MMSInputEvent &)> transform;
        double coef[6];
        bool calibrate;
        {
            // Copies are taken so that the transform and the windows run without the lock; a hook
            // that changes the calibration would otherwise block on its own thread.
            std::lock_guard<std::mutex> g(m_);
            transform = transform_;
            calibrate = touchCalibration_;
            std::copy(touchCoef_, touchCoef_ + 6, coef);
        }
        int x, y;
        if (ev.isPointer() && calibrate && mmsCalibratePoint(coef, ev.posx, ev.posy, &x, &y)) {
            // On a screen 800 wide a mapped x of 812 becomes 799 and -5 becomes 0. Without a
            // display the limit is 32767, the largest value posx can hold.
            const int w = mmsfb ? mmsfb->getWidth() : 32768, h = mmsfb ? mmsfb->getHeight() : 32768;
            ev.posx = int16_t(std::clamp(x, 0, std::max(0, w - 1)));
            ev.posy = int16_t(std::clamp(y, 0, std::max(0, h - 1)));
        }
        if (ev.isPointer() && transform) transform(ev);
        wm_.handleInput(ev);
    }
    std::lock_guard<std::mutex> g(m_);
    // Counts every record, also one that completes no event, and only after the handlers have
    // returned. waitHandled depends on both.
    d.handled++;
    cv_.notify_all();
}
