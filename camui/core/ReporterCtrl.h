// ReporterCtrl: the reader of the board's hardware reports on
// "/dev/input/event1". The report driver sends each change as one input
// event of type EV_MSC, code MSC_RAW, whose value is a set of bits; the
// reader turns every bit into a log line and a signal, in the order of the
// table in dispatchReport.
//
// Threads: the signals are emitted on the reader's own thread (their
// handlers may block it for good). reporterClose may be called from any
// thread: it wakes the reader, which closes the device itself and ends.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <string>

#include "guikit/mmsthread.h"

class ReporterCtrl : public MMSThread {
public:
    explicit ReporterCtrl(std::string device = "/dev/input/event1");
    ~ReporterCtrl() override;

    sigc::signal<void> cardReport;
    sigc::signal<void, bool> gpsReport;       // connected / lost
    sigc::signal<void> uartOeReport;          // the GPS port overran
    sigc::signal<void, bool> rearCameraReport;  // plugged in / out
    sigc::signal<void, bool> naviReport;      // navigation unit attached / detached
    sigc::signal<void, bool> gpsPowerReport;  // GPS power on / off

    // Opens the device read-write and grabs it; 1, or 0 with the
    // descriptor -1 and a log line.
    int ReporterOpen();
    void threadMain() override;
    // Stops the reader: a read under way ends at once, nothing read later
    // is handled.
    void reporterClose();
    // The bits of one report value, in table order.
    void dispatchReport(int value);

private:
    std::string device_;
    std::atomic<bool> stop_{false};
    int fd_ = -1;    // the reader thread's own
    int wake_ = -1;  // eventfd: reporterClose wakes the reader's poll
};

// The unit's reader (SysCtrl's), null until it is made.
extern ReporterCtrl *reporterCtrl;
