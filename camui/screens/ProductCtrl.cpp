#include "screens/ProductCtrl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/AudioPlayCtrl.h"
#include "core/CamLog.h"
#include "core/Globals.h"
#include "core/NandRecords.h"
#include "core/PopupCtrl.h"
#include "core/ReporterCtrl.h"
#include "core/SysFunc.h"
#include "guikit/mmsclock.h"
#include "guikit/mmscommand.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmsfb.h"
#include "guikit/mmsfbdev.h"
#include "guikit/mmsinputevent.h"
#include "guikit/mmstimer.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"

namespace {

constexpr const char *kName = "ProductCtrl";
constexpr const char *kMainDialog = "share/script/main.xml";
constexpr const char *kProductDialog = "share/script/product/main_menu.xml";
constexpr const char *kPrompt = "./share/sound/002.pcm";
constexpr const char *kArecord = "/usr/bin/arecord -Dplug:tcc -d2 -traw -r22050 -fS16_LE ";
constexpr const char *kAplay = "/usr/bin/aplay -Dplug:tcc -t raw -r 22050 -f S16_LE ";
constexpr time_t kGpsToLocal = 32400;  // the clock keeps local time, nine hours ahead of UTC
constexpr int kRegionKorea = 1;

void sleepReal(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// "1" and the like into an attribute: false with the failure on stdout.
bool writeAttribute(const std::string &path, const char *text) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        printf("FAILED: Cannot open %s for writing: %m\n", path.c_str());
        return false;
    }
    ssize_t n = write(fd, text, strlen(text));
    bool ok = n == static_cast<ssize_t>(strlen(text));
    if (!ok) printf("FAILED: Error writing %s to %s: %m\n", text, path.c_str());
    close(fd);
    return ok;
}

}  // namespace

ProductEnv boardProductEnv() {
    ProductEnv e;
    e.setClock = [](time_t t) {
        struct timespec ts = {t, 0};
        return clock_settime(CLOCK_REALTIME, &ts);
    };
    e.spawn = [](const std::string &cmd) { return MMSCommand::execute(cmd); };
    return e;
}

int64_t ProductCtrl::kitNowMs() { return MMSClock::current()->nowMs(); }

void ProductCtrl::sleepUntilKitMs(int64_t deadline) {
    std::shared_ptr<MMSClock> clock = MMSClock::current();
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    clock->waitUntil(lk, cv, deadline, [] { return false; });
}

ProductCtrl::ProductCtrl(ProductEnv env) : MMSThread("MMSThread"), env_(std::move(env)) {
    if (!env_.spawn) env_.spawn = [](const std::string &cmd) { return MMSCommand::execute(cmd); };
    // 1. The click flag stays set until the last step: status refreshes of
    // the micom thread are dropped until the page input timer exists.
    ctrlName = kName;
    inputCode_ = 0;
    clickPending = true;

    // 2. The micom link: the version request until it is answered, then
    // the poll; whole frames only (the link's sends and the power-off share
    // one lock).
    MicomCommands commands;
    commands.command = [this] { return versionReceived_ ? uint8_t(M3_CMD_POLL) : uint8_t(M3_CMD_VERSION); };
    commands.waitLimitPerRead = true;
    commands.muteBeforeLast = false;
    commands.logName = kName;
    link_ = std::make_unique<MicomLink>([this](const uint8_t *f) { return m3PackParsing(f); }, env_.micomPort, true,
                                        env_.micom, std::move(commands));
    start();
    while (!isRunning()) usleep(1000);

    // 3. The theme of region 1; the popups.
    setRegionTheme(kRegionKorea);
    if (!popupCtrl) {
        if (!popupDialogManager) popupDialogManager = new MMSDialogManager();
        new PopupCtrl(popupDialogManager, mainWindow);
    }

    // 4., 5.
    if (!loadDialog()) CAMLOG(kName, "%s loadDialog() Error", kName);
    if (!init()) CAMLOG(kName, "%s init() Error", kName);

    // 6.
    if (mainWindow) mainWindow->show();
    setLabel(timesLabel_, "");

    // 7. The panel is refreshed by this screen alone.
    refreshTimer_ = std::make_unique<MMSTimer>(false);
    refreshTimer_->timeOut.connect([] {
        if (mmsfb && mmsfb->getFBDev()) mmsfb->getFBDev()->refreshDisplay();
    });
    refreshTimer_->start(static_cast<unsigned>(env_.lcdRefreshMs));

    // 8. The sound player; the report reader, whose reports nobody takes here.
    AudioPlayCtrl *player = AudioPlayCtrl::getInstance();
    if (!player->isRunning()) {
        player->start();
        while (!player->isRunning()) usleep(1000);
    }
    if (env_.startReporter) {
        reporter_ = new ReporterCtrl(env_.reportDevice);
        reporter_->start();
    }

    // 9.
    sequenceTimer_ = std::make_unique<MMSTimer>(true);
    sequenceTimer_->timeOut.connect(sigc::mem_fun(*this, &ProductCtrl::testSequence));
    gpsTimer_ = std::make_unique<MMSTimer>(true);
    gpsTimer_->timeOut.connect(sigc::mem_fun(*this, &ProductCtrl::gpsTestThread));
    sequenceTimer_->start(static_cast<unsigned>(env_.startDelayMs));
    gpsTimer_->start(static_cast<unsigned>(env_.startDelayMs));

    // 10.
    clickPending = false;
}

ProductCtrl::~ProductCtrl() {
    {
        std::lock_guard<std::mutex> g(stopMutex_);
        stop_ = true;
    }
    stopCv_.notify_all();
    // The link first: no refresh is asked for after it.
    if (link_) link_->requestStop();
    while (isRunning()) usleep(1000);
    hook_.disconnect();
    if (window_) window_->hide();
    MMSTimer *timers[] = {sequenceTimer_.get(), gpsTimer_.get(), refreshTimer_.get(), inputTimer};
    for (MMSTimer *t : timers)
        if (t) t->stop();
    // A stopped timer still runs while inside its callback.
    for (MMSTimer *t : timers)
        while (t && t->isRunning()) usleep(1000);
    while (busy_ > 0) usleep(1000);
    sequenceTimer_.reset();
    gpsTimer_.reset();
    refreshTimer_.reset();
    deleteHandleInputTimer();
    if (reporter_) {
        reporter_->reporterClose();
        while (reporter_->isRunning()) usleep(1000);
        delete reporter_;
    }
    delete window_;
    int fd = gpsFd_.exchange(-1);
    if (fd >= 0) close(fd);
}

// ---- the page ------------------------------------------------------------------------------

bool ProductCtrl::loadDialog() {
    const char *file = kMainDialog;
    try {
        if (!pageDialogManager) pageDialogManager = new MMSDialogManager();
        if (!mainWindow) mainWindow = pageDialogManager->loadDialog(kMainDialog);
        file = kProductDialog;
        window_ = pageDialogManager->loadDialog(kProductDialog);
    } catch (const MMSDialogManagerError &e) {
        printf("Don't have local %s\n", file);
        return false;
    }
    return window_ != nullptr;
}

bool ProductCtrl::init() {
    bool ok = window_ != nullptr;
    if (window_) {
        hook_ = window_->onBeforeHandleInput.connect(sigc::mem_fun(*this, &ProductCtrl::onInput));
        auto widget = [&](const char *name) {
            MMSWidget *w = window_->findWidget(name);
            if (!w) {
                CAMLOG(kName, "no widget %s", name);
                ok = false;
            }
            return w;
        };
        auto label = [&](const char *name) {
            MMSLabelWidget *l = dynamic_cast<MMSLabelWidget *>(widget(name));
            if (!l && window_->findWidget(name)) ok = false;
            return l;
        };
        cam_ = widget("cam");
        camLabel_ = label("cam_label");
        version_ = widget("version");
        versionLabel_ = label("version_label");
        m3versionLabel_ = label("m3version_label");
        times_ = widget("times");
        timesLabel_ = label("times_label");
        audio_ = widget("audio");
        audioLabel_ = label("audio_label");
        gsensor_ = widget("gsensor");
        volt_ = widget("volt");
        voltLabel_ = label("volt_label");
        temp_ = widget("temp");
        tempLabel_ = label("temp_label");
        exit_ = widget("exit");
        time_ = widget("time");
        timeLabel_ = label("time_label");
        if (!setButtonsConn(window_, "audio", 1)) ok = false;
        if (!setButtonsConn(window_, "exit", 1)) ok = false;
    }
    createHandleInputTimer();
    sysCommand("/usr/bin/amixer -q cset numid=12 31");
    // No settings are read in this mode: the microphone the audio loop
    // tests is switched on here (the codec starts with its capture off).
    setMicMute(0);
    setBacklight(1);
    loadTinyStorage();
    return ok;
}

void ProductCtrl::show(bool on) {
    if (!window_) return;
    if (on) {
        window_->show();
        window_->waitUntilShown();
        CAMLOG(kName, "factory test screen shown");
    } else {
        window_->hide();
        window_->waitUntilHidden();
    }
}

void ProductCtrl::mark(MMSWidget *w) {
    if (w && !w->isSelected()) w->setSelected(true);
}

void ProductCtrl::setLabel(MMSLabelWidget *l, const std::string &text) {
    if (l) l->setText(text);
}

// ---- page input ------------------------------------------------------------------------------

void ProductCtrl::createHandleInputTimer() {
    if (inputTimer) return;
    inputTimer = new MMSTimer(true);
    inputTimerConnection = inputTimer->timeOut.connect(sigc::mem_fun(*this, &ProductCtrl::runHandleInput));
}

void ProductCtrl::startHandleInputTimer() {
    if (!inputTimer || inputTimer->isRunning()) {
        // The input before is still handled: this one is dropped.
        clickedWidget = nullptr;
        inputCode_ = 1;
        clickPending = false;
        return;
    }
    inputTimer->start(1);
}

bool ProductCtrl::onInput(MMSWindow *window, MMSInputEvent *ev) {
    MMSWidget *w = window_onBeforeHandleInput(window, ev);
    if (!w) return false;
    bool clear = false;
    if (!clickPending.compare_exchange_strong(clear, true)) return false;
    inputCode_ = 0;
    clickedWidget = w;
    startHandleInputTimer();
    return false;
}

void ProductCtrl::requestStatusRefresh() {
    for (int i = 0; i < env_.refreshChecks; ++i) {
        bool clear = false;
        if (clickPending.compare_exchange_strong(clear, true)) {
            inputCode_ = 1;
            startHandleInputTimer();
            return;
        }
        sleepReal(env_.refreshCheckMs);
    }
}

void ProductCtrl::runHandleInput() {
    Busy busy(busy_);
    if (inputCode_ == 1) {
        if (statusReceived_) {
            setLabel(voltLabel_, accState == 1 ? "HI" : "LOW");
            char t[32];
            snprintf(t, sizeof t, "T:%3.1f", micomTemperature.load());
            setLabel(tempLabel_, t);
            mark(volt_);
            mark(temp_);
        }
        if (clockSet_) {
            time_t now = time(nullptr);
            struct tm tm;
            localtime_r(&now, &tm);
            char t[32];
            snprintf(t, sizeof t, "%4d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
            setLabel(timeLabel_, t);
            mark(time_);
        }
    } else if (MMSWidget *w = clickedWidget.load()) {
        if (w == audio_ && audio_) {
            audioLoop();
        } else if (w == exit_ && exit_) {
            serial_m3poweroff();
        }
    }
    inputCode_ = 1;
    clickedWidget = nullptr;
    clickPending = false;
}

// Runs one or two programs at once (a shell pipeline's way) and waits for
// each.
void ProductCtrl::runAndWait(const std::string &a, const std::string &b) {
    pid_t pa = env_.spawn(a);
    pid_t pb = b.empty() ? -1 : env_.spawn(b);
    for (pid_t p : {pa, pb}) {
        if (p <= 0) continue;
        int st;
        while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

void ProductCtrl::audioLoop() {
    if (unlink(env_.testPcm.c_str()) != 0 && errno != ENOENT) CAMLOG(kName, "%s: %s", env_.testPcm.c_str(), strerror(errno));
    setLabel(audioLabel_, "PRODUCT_AUDIO_RECORD");
    sleepReal(env_.audioPauseMs);
    // Two seconds from the microphone while the prompt plays.
    runAndWait(std::string(kArecord) + env_.testPcm, std::string(kAplay) + kPrompt);
    setLabel(audioLabel_, "PRODUCT_AUDIO_PLAY");
    sleepReal(env_.audioPauseMs);
    runAndWait(std::string(kAplay) + env_.testPcm);
    setLabel(audioLabel_, "PRODUCT_AUDIO");
}

// ---- the test sequence -------------------------------------------------------------------------

void ProductCtrl::testSequence() {
    Busy busy(busy_);
    char buf[16] = {};
    unsigned long trigger = 0;
    if (readSysFile(env_.trigger.c_str(), buf, sizeof buf) == 0) trigger = strtoul(buf, nullptr, 16);
    if (trigger == 1) {
        setLabel(camLabel_, "PRODUCT_FCAM_BLACK0");
    } else if (trigger == 255) {
        setLabel(camLabel_, "PRODUCT_FCAM_BLACK1");
        if (camLabel_) {
            camLabel_->setColor(MMSFBColor(0, 0, 255, 255));
            camLabel_->setSelColor(MMSFBColor(0, 0, 255, 255));
        }
    } else {
        setLabel(camLabel_, "PRODUCT_FCAM_BLACK2");
        if (camLabel_) {
            camLabel_->setColor(MMSFBColor(255, 0, 0, 255));
            camLabel_->setSelColor(MMSFBColor(255, 0, 0, 255));
        }
    }
    mark(cam_);

    // One check a second on the kit's clock, counted from the first.
    const int64_t waitStart = kitNowMs();
    for (int i = 0; i < env_.versionChecks && !versionReceived_ && !stopping(); ++i)
        sleepUntilKitMs(waitStart + int64_t(i + 1) * env_.versionCheckMs);
    if (versionReceived_) {
        char v[32];
        snprintf(v, sizeof v, "V%d.%02d", major_.load(), minor_.load());
        setLabel(m3versionLabel_, v);
    }
    char v[32];
    snprintf(v, sizeof v, "V%d.%03d", kVersionMajor, kVersionMinor);
    setLabel(versionLabel_, v);
    mark(version_);

    const int64_t setUpStart = kitNowMs();
    for (int i = 0; i < env_.gsensorAttempts && !stopping(); ++i) {
        if (gsensorSetUp()) {
            gsensorOk_ = true;
            mark(gsensor_);
            break;
        }
        sleepUntilKitMs(setUpStart + int64_t(i + 1) * env_.gsensorRetryMs);
    }
    CAMLOG(kName, "test sequence done: gsensor %s", gsensorOk_ ? "set up" : "failed");
    sequenceDone_ = true;

    std::unique_lock<std::mutex> lk(stopMutex_);
    stopCv_.wait(lk, [this] { return stop_.load(); });
}

bool ProductCtrl::gsensorSetUp() {
    const std::string dir = env_.gsensorDir + "/";
    if (access((dir + "name").c_str(), F_OK) != 0) {
        printf("FAILED: Cannot open %s \n", (dir + "name").c_str());
        return false;
    }
    char probing[8] = {};
    if (readSysFile((dir + "probing").c_str(), probing, sizeof probing) == 0 && atoi(probing) == 0) return false;
    return writeAttribute(dir + "enable", "1") && writeAttribute(dir + "bandwidth", "2") &&
           writeAttribute(dir + "delay", "50") && writeAttribute(dir + "range", "0");
}

// ---- the GPS reader -------------------------------------------------------------------------------

int ProductCtrl::openGpsPort() {
    int fd = open(env_.gpsPort.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!isatty(fd)) return fd;
    printf("setting speed B9600, 8 bits, no parity\n");
    tcgetattr(fd, &gpsSaved_);
    struct termios t = gpsSaved_;
    nmea_port_settings(&t);
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void ProductCtrl::gpsTestThread() {
    Busy busy(busy_);
    int fd;
    while ((fd = openGpsPort()) < 0) {
        if (stopping()) return;
        sleepReal(env_.gpsOpenRetryMs);
    }
    gpsFd_ = fd;
    CAMLOG(kName, "GPS OPEN SUCCESS");
    while (!stopping()) gps_poll();
}

void ProductCtrl::gps_poll() {
    const int fd = gpsFd_;
    char line[256];
    size_t n = 0;
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r == 1) {
            if (c == '\r' || c == '\n') break;
            if (n >= sizeof line - 1) return;  // longer than 255 characters: dropped
            line[n++] = c;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (stopping()) return;
        if (r < 0 && errno == EAGAIN) {
            // Nothing yet: wait for the next byte (a second at most, so a
            // stop is seen).
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 1000);
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) sleepReal(env_.gpsOpenRetryMs);
            continue;
        }
        // A line that hung up: the line so far goes, the next try after a pause.
        sleepReal(env_.gpsOpenRetryMs);
        return;
    }
    line[n] = 0;
    if (line[0] != '$' || !(nmea_parse(line, &fix_) & NMEA_TIME)) return;
    struct tm tm = fix_.utc;
    time_t t = mktime(&tm);
    if (t < 0) {
        CAMLOG(kName, "mktime() Error");
        return;
    }
    if (clockSet_) return;
    if (env_.setClock(t + kGpsToLocal) != 0) {
        CAMLOG(kName, "the clock was not set: %s", strerror(errno));
        return;
    }
    sysCommand("hwclock -wu\n");
    clockSet_ = true;
}

// ---- the micom link -------------------------------------------------------------------------------

void ProductCtrl::threadMain() { link_->threadMain(); }

void ProductCtrl::serial_m3poweroff() { link_->serial_m3poweroff(); }

int ProductCtrl::m3PackParsing(const uint8_t *f) {
    if (!m3FrameValid(f, kName)) return 0;
    const uint8_t status = f[1];
    if (status & M3_STATUS_VERSION) {
        major_ = f[2];
        minor_ = f[3];
        versionReceived_ = true;
        return 1;
    }
    if (!(status & M3_STATUS_DC)) serial_m3poweroff();
    micomTemperature = m3Temperature(f[2], f[3]);
    accState = (status & M3_STATUS_ACC) ? 1 : 0;
    statusReceived_ = true;
    requestStatusRefresh();
    return 1;
}
