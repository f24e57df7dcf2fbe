// The card's system log: short lines about important events (power, mode,
// rear camera, GPS, temperature, supply voltage) in
// "/mnt/SD0/SYSLOG/YYYYMMDD_HHMMSS.SYSLOG", a new file at every start and
// every hour, the folder trimmed to its newest 48 entries before each new
// file. Every line is "HH:MM:SS [TAG] message" and reaches the card when
// writeLog returns.
//
// Threads: writeLog and setReportValues from any thread; requestQuit and
// isQuit from the reboot and format sequences; threadMain is the log's own
// thread (file changes); the 30 s voltage line runs on its kit timer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "SysFunc.h"
#include "guikit/mmsthread.h"

class MMSTimer;

class LoggerCtrl : public MMSThread {
public:
    static constexpr int kKeepEntries = 48;
    static constexpr int kTextMax = 127;
    static constexpr int kHourSeconds = 3600;

    // folder ends with '/'; cardMount is where the card is mounted (a
    // read-only card keeps its old files).
    explicit LoggerCtrl(const std::string &folder = "/mnt/SD0/SYSLOG/", const std::string &cardMount = kCardMount,
                        bool detach = true);
    ~LoggerCtrl() override;

    void threadMain() override;
    // One line into the current file. Nothing before the thread runs, and
    // nothing from other callers once a quit was asked.
    void writeLog(const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    void setReportValues(double voltage, double temperature);
    // The thread writes its last line ("LOG-QUIT") and ends; then isQuit.
    void requestQuit();
    bool isQuit() const { return exited_; }
    bool isLogging() const { return running_; }
    std::string currentFile() const;

    // Test hook: lets the hourly wait end at once (a test clock for one hour).
    void nextHourNow();

private:
    void newLogFile();
    void removeOldLogs();
    void writeLine(const char *tag, const char *fmt, va_list ap);
    void writeOwn(const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

    std::string name_ = "LoggerCtrl";
    std::string folder_;
    std::string cardMount_;
    mutable std::mutex logMutex_;
    std::string currentFile_;
    std::atomic<bool> running_{false};
    std::atomic<bool> exited_{false};
    std::atomic<double> reportVoltage_{0.0};
    std::unique_ptr<MMSTimer> reportTimer_;
    std::mutex hourMutex_;
    std::condition_variable hourCond_;
    bool quitAsked_ = false;  // under hourMutex_
    bool nextHour_ = false;   // under hourMutex_
    std::atomic<bool> refusing_{false};  // a quit was asked: only the thread's own line goes in
};
