// The input manager: reads the board's input devices (struct input_event
// records from /dev/input/event*, through devio) on the kit's input thread,
// turns touch reports into press, motion and release events and key
// reports into key events, passes pointer events through the pointer
// transform, and hands every event to the window manager.
//
// The board's touch panel needs a linear correction: while it is switched
// on, every pointer event is mapped by mmsCalibratePoint (and kept on the
// screen) before the pointer transform and any window see it.
//
// Every device is read through one function (readDevice), whatever it is:
// a device node, a FIFO, or the pipe of a scripted test device.
#pragma once

#include <linux/input.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mmsinputevent.h"

class MMSWindowManager;

// The touch correction of a raw panel point: x' = c0*x + c1*y + c2 and
// y' = c3*x + c4*y + c5, both from the raw point, in double and truncated
// toward zero. False, the outputs untouched, when a coefficient or a
// result is not a finite number that fits an int. The input manager and
// the calibration's own check both map through it.
bool mmsCalibratePoint(const double c[6], int x, int y, int *outX, int *outY);

// Turns the records of one device into events: a touch down, the position
// and the end of the report (SYN_REPORT) make a press; a new position while
// down makes a motion; touch up makes a release at the last position.
class MMSInputDecoder {
public:
    // Returns true and fills ev when the record completes an event.
    bool feed(const input_event &rec, MMSInputEvent &ev);

private:
    int x_ = 0, y_ = 0;
    bool down_ = false, pressPending_ = false, releasePending_ = false, moved_ = false;
};

class MMSInputManager {
public:
    explicit MMSInputManager(MMSWindowManager &wm);
    ~MMSInputManager();  // ends the input thread

    // A device node opened through devio; the manager reopens it when it
    // goes away. False when it cannot be opened now (it is still tried
    // again later).
    bool addDevice(const std::string &path);
    // An open descriptor (the manager closes it); returns its device number.
    int addDevice(int fd, const std::string &name);

    // Runs on the input thread for every pointer event before any window
    // sees it, with screen coordinates: where the board's touch correction
    // sits. Null: events pass unchanged.
    void setPointerTransform(std::function<void(MMSInputEvent &)> transform);

    // The touch correction: its six coefficients and its switch (off until
    // switched on). A point the coefficients cannot map passes unchanged;
    // a mapped one is kept on the screen.
    void setTouchCalibration(double c0, double c1, double c2, double c3, double c4, double c5);
    void setTouchCalibrationEnable(bool on);
    bool getTouchCalibrationEnable() const;

    // Records of a device read and fully handled so far (hooks and slots
    // included), and a bounded wait for a count.
    uint64_t getHandledRecords(int device) const;
    bool waitHandled(int device, uint64_t records, int timeoutMs) const;

    std::thread::id getThreadId() const { return thread_.get_id(); }

private:
    struct Device {
        std::string path;  // "" for a descriptor handed in
        std::string name;
        int fd = -1;
        int64_t retryAtMs = 0;
        std::vector<uint8_t> partial;
        MMSInputDecoder decoder;
        uint64_t handled = 0;
    };
    void run();
    void readDevice(Device &d);
    void handle(Device &d, const input_event &rec);
    bool openDevice(Device &d);
    void wake();  // the input thread polls its devices again

    MMSWindowManager &wm_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::function<void(MMSInputEvent &)> transform_;
    double touchCoef_[6] = {1, 0, 0, 0, 1, 0};
    bool touchCalibration_ = false;
    int wake_[2] = {-1, -1};
    bool quit_ = false;
    std::thread thread_;
};

extern MMSInputManager *mmsInputManager;
