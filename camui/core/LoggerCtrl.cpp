/*
 * Keeps a text log in a folder and changes to a new file hourly. The thread opens a file, sets
 * running_, then sleeps until the hour is over, nextHourNow asks for a change or requestQuit ends
 * it. Other threads log through writeLog, which drops lines before the start and after a quit
 * request, while the thread's own lines use writeOwn. logMutex_ covers the file name and the
 * writing, hourMutex_ the wake-up flags. A timer adds the last reported voltage every 30 seconds.
 */
#include "LoggerCtrl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "CamLog.h"
#include "guikit/mmstimer.h"
#include "Globals.h"

namespace {

constexpr unsigned kReportMs = 30000;

struct tm localNow() {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace

LoggerCtrl::LoggerCtrl(const std::string &folder, const std::string &cardMount, bool detach)
    : MMSThread("LoggerCtrl", 0, detach), folder_(folder), cardMount_(cardMount) {
    // Slashes are stripped just for access and mkdir. folder_ keeps its own, as file names are
    // appended to it directly, so callers must pass it with a trailing slash.
    std::string dir = folder_;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (access(dir.c_str(), F_OK) != 0) mkdir(dir.c_str(), 0755);
    reportTimer_ = std::make_unique<MMSTimer>(false);
    reportTimer_->timeOut.connect([this] {
        // The timer starts before the thread does, so reports are held back until a log file
        // exists.
        if (running_) writeLog("RPT", "V:%2.1f\r\n", reportVoltage_.load());
    });
    reportTimer_->start(kReportMs);
}

// The callback uses this object's members, so the timer ends before they are destroyed.
LoggerCtrl::~LoggerCtrl() { reportTimer_.reset(); }

std::string LoggerCtrl::currentFile() const {
    std::lock_guard<std::mutex> g(logMutex_);
    return currentFile_;
}

void LoggerCtrl::setReportValues(double voltage, double) { reportVoltage_ = voltage; }

void LoggerCtrl::requestQuit() {
    if (exited_) return;
    reportTimer_->stop();
    {
        std::lock_guard<std::mutex> g(hourMutex_);
        // Set under hourMutex_ so that the thread cannot test the flags, miss this change and then
        // sleep through the notify.
        quitAsked_ = true;
    }
    {
        // From here on only the thread's own last line goes in.
        std::lock_guard<std::mutex> g(logMutex_);
        refusing_ = true;
    }
    hourCond_.notify_all();
}

void LoggerCtrl::nextHourNow() {
    {
        std::lock_guard<std::mutex> g(hourMutex_);
        nextHour_ = true;
    }
    hourCond_.notify_all();
}

void LoggerCtrl::threadMain() {
    // The file comes before running_, so the first line writeLog accepts already has a path to go
    // to.
    newLogFile();
    running_ = true;
    writeOwn("LOG-BOOTUP", "V:%d.%02d LOGGING START\r\n", kVersionMajor, kVersionMinor);
    std::unique_lock<std::mutex> lk(hourMutex_);
    for (;;) {
        // An hour of the monotonic clock: the wall clock is set by the GPS
        // and by the user, which would stretch or cut the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHourSeconds);
        // Wakes for a flag or the deadline, and both lead to a new file. Quit is tested first, so
        // it wins when both flags are set.
        hourCond_.wait_until(lk, deadline, [&] { return quitAsked_ || nextHour_; });
        if (quitAsked_) break;
        // Cleared before the unlock: a request made during the change stays set and causes another
        // one. Requests made before the thread wakes merge into one.
        nextHour_ = false;
        // The card is written without hourMutex_, so requestQuit and nextHourNow need not wait for
        // it on that lock.
        lk.unlock();
        // Must precede newLogFile, which changes currentFile_; otherwise the closing line would
        // land in the new file.
        writeOwn("LOG-CLOSE", "lOGGING CLOSE\n");
        newLogFile();
        writeOwn("LOG-NEXT", "V:%d.%02d LOGGING OPEN\r\n", kVersionMajor, kVersionMinor);
        lk.lock();
    }
    lk.unlock();
    writeOwn("LOG-QUIT", "LOGGING EXIT\r\n");
    running_ = false;
    CAMLOG(name_.c_str(), "LOG-QUIT LOGGING EXIT");
    exited_ = true;
}

void LoggerCtrl::newLogFile() {
    if (exited_) return;
    // Held until currentFile_ is changed, so a line from another thread goes wholly into the old
    // file or the new one.
    std::lock_guard<std::mutex> g(logMutex_);
    // Runs before the new file exists, so the folder can hold kKeepEntries entries plus this one
    // afterwards.
    removeOldLogs();
    struct tm tm = localNow();
    char path[512];
    // tm_year counts from 1900 and tm_mon from 0. The zero padding makes byte order match time
    // order, which removeOldLogs sorts by.
    snprintf(path, sizeof path, "%s%04d%02d%02d_%02d%02d%02d.SYSLOG", folder_.c_str(), tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    char cmd[600];
    snprintf(cmd, sizeof cmd, "/bin/touch %s\n", path);
    sysCommand(cmd);
    currentFile_ = path;
}

void LoggerCtrl::removeOldLogs() {
    if (exited_) return;
    DIR *d = opendir(folder_.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    if (static_cast<int>(names.size()) <= kKeepEntries) return;
    // Byte order (the C locale's): the names start with the date, so the
    // first are the oldest.
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) { return a < b; });
    bool readOnly = mmc_mounted_and_check_readonly(cardMount_.c_str());
    // With kKeepEntries + 3 names, i runs over 0, 1 and 2 and the three oldest go. On a read-only
    // card the loop passes over them without deleting.
    for (size_t i = 0; names.size() - i > static_cast<size_t>(kKeepEntries); ++i) {
        if (readOnly) continue;
        std::string path = folder_ + names[i];
        if (unlink(path.c_str()) != 0) printf("delete Error %s\n", path.c_str());
    }
    fflush(stdout);
}

void LoggerCtrl::writeLog(const char *tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::lock_guard<std::mutex> g(logMutex_);
    // Tested under logMutex_, where requestQuit sets refusing_: once it has released the lock, no
    // further line gets in this way.
    if (running_ && !refusing_) writeLine(tag, fmt, ap);
    va_end(ap);
}

// Skips both flags, because the closing line is written after refusing_ is set.
void LoggerCtrl::writeOwn(const char *tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::lock_guard<std::mutex> g(logMutex_);
    writeLine(tag, fmt, ap);
    va_end(ap);
}

// Under logMutex_.
void LoggerCtrl::writeLine(const char *tag, const char *fmt, va_list ap) {
    struct tm tm = localNow();
    char when[16];
    snprintf(when, sizeof when, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    char prefix[kTextMax + 1], text[kTextMax + 1];
    // Prefix and text are cut separately at kTextMax characters, so a long text cannot push out
    // the time and tag.
    snprintf(prefix, sizeof prefix, "%s [%s] ", when, tag);
    vsnprintf(text, sizeof text, fmt, ap);
    // Opened and closed for each line, so no descriptor is held across a file change. O_CREAT
    // makes the file if the touch command did not.
    int fd = open(currentFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;  // no card, a full or read-only card: the line is lost
    std::string line = std::string(prefix) + text + "\n";
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}
