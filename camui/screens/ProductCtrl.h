// ProductCtrl: the factory test screen, shown instead of the user interface
// when "PRODUCT.cfg" is on the card. No recorder, no SysCtrl and no message
// queue exist in this mode; the screen is built and shown on main's thread,
// which then blocks for good. The unit is switched off from its "exit"
// button, or by the micom when the DC supply is missing.
//
// The screen tests by itself and marks each item (its widget selected) once
// it has a result: the front camera's black-level flag, the software and
// micom versions, the G-sensor set-up, the ACC line and the micom
// temperature, the clock set from GPS. "audio" records two seconds from the
// microphone while a prompt plays, then plays the recording back.
//
// Threads:
// - the micom link (threadMain, this object's own thread): commands, status
//   frames, m3PackParsing, the status refresh requests;
// - the GPS timer's thread: the GPS reader, for ever;
// - the test-sequence timer's thread: the sequence once, then it blocks;
// - the page input timer's thread: runHandleInput (a refresh or a click);
// - the kit's input thread: the page window's input hook;
// - the LCD refresh timer's thread (every 100 ms).
// The click flag (clickPending) serialises the page input: a click or a
// refresh is only taken while it is clear, and runHandleInput clears it at
// its end. The result flags are atomics written by one thread each.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/BaseCtrl.h"
#include "core/MicomLink.h"
#include "guikit/mmsthread.h"
#include "shared/nmea.h"

class MMSWindow;
class MMSWidget;
class MMSLabelWidget;
class MMSTimer;
class MMSDialogManager;
class ReporterCtrl;
struct MMSInputEvent;

// What the screen reaches on the board, its times and the two actions a
// test must never let loose on the host (the clock and the sound tools).
struct ProductEnv {
    std::string micomPort = "/dev/ttyTCC2";
    std::string gpsPort = "/dev/ttyTCC1";
    std::string trigger = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/trigger";
    std::string gsensorDir = "/sys/devices/virtual/input/input0";
    std::string testPcm = "/tmp/test.pcm";
    std::string reportDevice = "/dev/input/event1";
    bool startReporter = true;

    MicomTiming micom{1000, 1000, 500};  // a 1 s wait before every read, 1 s cycle, 500 ms open retry
    int gpsOpenRetryMs = 250;
    int startDelayMs = 100;      // the test-sequence and GPS timers
    int lcdRefreshMs = 100;
    int versionChecks = 100;     // the wait for the micom version
    int versionCheckMs = 1000;
    int gsensorAttempts = 10;
    int gsensorRetryMs = 250;
    int refreshChecks = 51;      // a status refresh waits this long for the click flag
    int refreshCheckMs = 5;
    int audioPauseMs = 250;

    // Sets the system clock (seconds since 1970); 0 on success.
    std::function<int(time_t)> setClock;
    // Starts a program without a shell (the kit's command runner); its pid.
    std::function<pid_t(const std::string &)> spawn;
};

// The board's ProductEnv: clock_settime and the kit's command runner.
ProductEnv boardProductEnv();

class ProductCtrl : public BaseCtrl, public MMSThread {
public:
    explicit ProductCtrl(ProductEnv env = boardProductEnv());
    // Test use only: the board's screen lives for ever.
    ~ProductCtrl() override;

    void createHandleInputTimer() override;
    void runHandleInput() override;
    void startHandleInputTimer() override;
    void runRecordEvent(const std::string &, const std::string &) override {}
    void runTimeOutEvent() override {}
    bool init() override;
    bool loadDialog() override;
    void show(bool on) override;
    bool unloadDialog() override { return true; }
    bool loadingCurrentWindows() override { return true; }

    // The micom link thread.
    void threadMain() override;

    // One status frame (7 bytes): 1 when it was good, 0 when not.
    int m3PackParsing(const uint8_t *frame);
    void serial_m3poweroff();

    // ---- what tests look at ---------------------------------------------------------
    MMSWindow *page() const { return window_; }
    bool statusReceived() const { return statusReceived_; }
    bool clockSetFromGps() const { return clockSet_; }
    bool versionReceived() const { return versionReceived_; }
    int micomMajor() const { return major_; }
    int micomMinor() const { return minor_; }
    bool sequenceDone() const { return sequenceDone_; }
    bool gsensorReady() const { return gsensorOk_; }
    bool gpsOpen() const { return gpsFd_ >= 0; }
    int micomFd() const { return link_ ? link_->fd() : -1; }
    int micomTimeouts() const { return link_ ? link_->timeoutCount() : 0; }

private:
    bool onInput(MMSWindow *window, MMSInputEvent *ev);
    void requestStatusRefresh();
    void testSequence();
    bool gsensorSetUp();
    void gpsTestThread();
    int openGpsPort();
    void gps_poll();
    void audioLoop();
    void runAndWait(const std::string &a, const std::string &b = "");
    void mark(MMSWidget *w);
    void setLabel(MMSLabelWidget *l, const std::string &text);
    // The sequence waits on the kit's clock, until a time of it.
    static int64_t kitNowMs();
    static void sleepUntilKitMs(int64_t deadline);
    bool stopping() const { return stop_; }

    ProductEnv env_;
    std::unique_ptr<MicomLink> link_;

    MMSWindow *window_ = nullptr;  // the page window, a child of mainWindow
    sigc::connection hook_;
    // 0: a click waits, 1: a status refresh waits.
    std::atomic<int> inputCode_{0};

    std::atomic<bool> statusReceived_{false};
    std::atomic<bool> clockSet_{false};
    std::atomic<bool> versionReceived_{false};
    std::atomic<int> major_{0}, minor_{0};
    std::atomic<bool> sequenceDone_{false};
    std::atomic<bool> gsensorOk_{false};

    // The page's widgets (null when the dialog lacks one).
    MMSWidget *cam_ = nullptr, *version_ = nullptr, *times_ = nullptr, *audio_ = nullptr, *gsensor_ = nullptr,
              *volt_ = nullptr, *temp_ = nullptr, *exit_ = nullptr, *time_ = nullptr;
    MMSLabelWidget *camLabel_ = nullptr, *versionLabel_ = nullptr, *m3versionLabel_ = nullptr,
                   *timesLabel_ = nullptr, *audioLabel_ = nullptr, *voltLabel_ = nullptr, *tempLabel_ = nullptr,
                   *timeLabel_ = nullptr;

    // The GPS link (the reader's thread).
    std::atomic<int> gpsFd_{-1};
    struct termios gpsSaved_ {};
    gps_state_t fix_{};

    std::unique_ptr<MMSTimer> refreshTimer_, sequenceTimer_, gpsTimer_;
    ReporterCtrl *reporter_ = nullptr;

    // Ends the blocked and looping threads (tests only); callbacks of the
    // timers that use this object count themselves in busy_.
    struct Busy {
        explicit Busy(std::atomic<int> &n) : n_(n) { ++n_; }
        ~Busy() { --n_; }
        std::atomic<int> &n_;
    };
    std::atomic<int> busy_{0};
    std::atomic<bool> stop_{false};
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
};
