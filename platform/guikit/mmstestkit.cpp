/*
 * Drives the real kit from a test, with a memory display, a test clock and touch records sent
 * through a pipe to the kit's input thread. Each write blocks until that thread has counted its
 * records, so the effects of a report are there when the call returns. MMSTestKit starts the kit
 * before it makes the touch device, which registers with the global input manager.
 */
#include "mmstestkit.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include "mmsfb.h"
#include "mmsinputmanager.h"
#include "mmslog.h"

namespace {
constexpr int kHandleTimeoutMs = 5000;
}

MMSScriptedTouch::MMSScriptedTouch() {
    int p[2];
    // Without an input manager or a pipe fd_ stays -1, and every later write returns false.
    if (!mmsInputManager || pipe2(p, O_CLOEXEC) != 0) return;
    fd_ = p[1];
    device_ = mmsInputManager->addDevice(p[0], "scripted touch");
}

MMSScriptedTouch::~MMSScriptedTouch() {
    // The input thread then reads the end of the pipe and closes the other end itself.
    if (fd_ >= 0) close(fd_);
}

bool MMSScriptedTouch::write(const std::vector<std::pair<int, std::pair<int, int>>> &records) {
    if (fd_ < 0) return false;
    std::vector<input_event> recs;
    for (auto &[type, cv] : records) {
        input_event e{};
        e.type = uint16_t(type);
        e.code = uint16_t(cv.first);
        e.value = cv.second;
        recs.push_back(e);
    }
    const char *p = reinterpret_cast<const char *>(recs.data());
    size_t left = recs.size() * sizeof(input_event);
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n <= 0) return false;
        p += n;
        left -= size_t(n);
    }
    written_ += recs.size();
    // written_ is a running total like the device's handled count: after a press of 4 records and
    // a move of 3, the wait is for 7.
    if (!mmsInputManager->waitHandled(device_, written_, kHandleTimeoutMs)) {
        MMS_LOG("scripted touch: the kit did not handle its records in time");
        return false;
    }
    return true;
}

bool MMSScriptedTouch::press(int x, int y) {
    return write({{EV_ABS, {ABS_X, x}}, {EV_ABS, {ABS_Y, y}}, {EV_KEY, {BTN_TOUCH, 1}}, {EV_SYN, {SYN_REPORT, 0}}});
}

bool MMSScriptedTouch::move(int x, int y) {
    return write({{EV_ABS, {ABS_X, x}}, {EV_ABS, {ABS_Y, y}}, {EV_SYN, {SYN_REPORT, 0}}});
}

bool MMSScriptedTouch::release(int x, int y) {
    return write({{EV_ABS, {ABS_X, x}}, {EV_ABS, {ABS_Y, y}}, {EV_KEY, {BTN_TOUCH, 0}}, {EV_SYN, {SYN_REPORT, 0}}});
}

bool MMSScriptedTouch::key(int code, bool down) {
    return write({{EV_KEY, {code, down ? 1 : 0}}, {EV_SYN, {SYN_REPORT, 0}}});
}

MMSTestKit::MMSTestKit(const MMSConfig &config, int width, int height) : clock_(std::make_shared<MMSTestClock>()) {
    MMSInitSetup setup;
    setup.config = config;
    setup.config.inputDevices.clear();
    setup.memoryDisplay = true;
    setup.memoryWidth = width;
    setup.memoryHeight = height;
    setup.clock = clock_;
    ok_ = mmsInit(setup);
    if (ok_) touch_ = std::make_unique<MMSScriptedTouch>();
}

MMSTestKit::~MMSTestKit() {
    touch_.reset();
    mmsRelease();
}

// mmsfb is null when the start failed, so check ok() before this and the other readers below.
MMSFBSurface MMSTestKit::screen() const { return mmsfb->getFBDev()->snapshot(); }

// Each call takes a whole snapshot; to look at many pixels, take screen() once and read from that.
MMSFBColor MMSTestKit::pixel(int x, int y) const { return MMSFBColor::fromArgb(screen().pixel(x, y)); }

bool MMSTestKit::savePNG(const std::string &path) const { return screen().savePNG(path); }

int MMSTestKit::refreshCount() const { return mmsfb->getFBDev()->getRefreshCount(); }
