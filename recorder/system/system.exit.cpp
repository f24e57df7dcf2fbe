#include "system/system.exit.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "common/debug.h"
#include "common/kca_time.h"
#include "common/sysutil.h"
#include "disk/disk.manager.h"
#include "encoder/encoder.video.h"
#include "hal/hal.display.h"
#include "lanefind/audio.h"
#include "record/record.manager.h"
#include "system/system.msgq.h"


std::atomic<int> system_running{1};

namespace {

constexpr int kFatalSignals[] = {SIGINT, SIGQUIT, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGTERM};
constexpr int kWatchdogMs = 8000;  // every sequence is bounded by its 6 s wait
constexpr char kArmWatchdog = 0;   // pipe byte from the 201/202 paths

void (*g_exit_function)() = nullptr;
std::atomic<int> g_exiting{0};
int g_sigfd = -1;
int g_pipe[2] = {-1, -1};  // sig_handler and the exit paths -> signal thread

sigset_t async_signals() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGQUIT);
    sigaddset(&s, SIGTERM);
    return s;
}

void write_all(const char *text) {
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, text, len);
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

// The handler's lines; async-signal-safe (write only, fixed texts).
void write_signal_banner(int sig) {
    write_all(RED "\n\n START : sig_handler =============================================\n");
    switch (sig) {
    case SIGINT: write_all("sig_handler : SIGINT \n"); break;
    case SIGQUIT: write_all("sig_handler : SIGQUIT\n"); break;
    case SIGABRT: write_all("sig_handler : SIGABRT\n"); break;
    case SIGBUS: write_all("sig_handler : SIGBUS \n"); break;
    case SIGFPE: write_all("sig_handler : SIGFPE\n"); break;
    case SIGSEGV: write_all("sig_handler : SIGSEGV\n"); break;
    case SIGTERM: write_all("sig_handler : SIGTERM\n"); break;
    default: break;
    }
    write_all(" END : sig_handler =============================================\n\n" NORMAL);
}

[[noreturn]] void end_process() {
    sig_reset();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

// Waits for a signal, then runs the registered exit function on a thread of
// its own and stays as the watchdog: a further signal or the time limit
// ends the process.
void signal_thread() {
    struct pollfd pf[2] = {{g_sigfd, POLLIN, 0}, {g_pipe[0], POLLIN, 0}};
    bool started = false;
    for (;;) {
        int n = poll(pf, 2, started ? kWatchdogMs : -1);
        if (n == 0) end_process();  // the exit sequence hung
        if (n < 0) continue;
        int sig = 0;
        bool from_handler = false;
        if (pf[0].revents & POLLIN) {
            struct signalfd_siginfo si;
            if (read(g_sigfd, &si, sizeof si) == sizeof si) sig = static_cast<int>(si.ssi_signo);
        } else if (pf[1].revents & POLLIN) {
            char c;
            if (read(g_pipe[0], &c, 1) == 1) {
                sig = c;
                from_handler = true;
            }
        }
        if (started) end_process();  // a second signal during an exit
        started = true;
        if (from_handler) {
            // sig_handler has printed and set the exiting flag already; a 0
            // is an exit path arming the watchdog for its own sequence.
            if (sig == kArmWatchdog) continue;
        } else {
            if (g_exiting.exchange(1)) end_process();
            write_signal_banner(sig);
        }
        std::thread([] {
            if (g_exit_function) g_exit_function();
            end_process();
        }).detach();
    }
}

// Marks the start of a 201/202 exit: a signal from now on ends the process,
// and the watchdog bounds the sequence.
void begin_exit() {
    if (g_exiting.exchange(1)) {
        // A signal exit is already under way; let it finish.
        for (;;) pause();
    }
    char c = kArmWatchdog;
    if (write(g_pipe[1], &c, 1) != 1) {
    }
}

void stop_encoder_channels() {
    encoder_video_close();
    printf("[%s:%d] close capture/encoder, and power off rear camera\n", __FILE__, __LINE__);
}

void wait_for_recording(int checks, unsigned int interval_ms) {
    for (int i = 0; i < checks; ++i) {
        if (record_manager_status() == 0) return;
        kca_msleep(interval_ms);
    }
}

}  // namespace

void system_signals_prepare() {
    sigset_t s = async_signals();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void system_signals_install() {
    g_exit_function = system_exit_on_signal;
    sigset_t s = async_signals();
    g_sigfd = signalfd(-1, &s, SFD_CLOEXEC);
    if (pipe2(g_pipe, O_CLOEXEC) != 0) perror("pipe");
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_handler;
    sigfillset(&sa.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
    std::thread(signal_thread).detach();
}

void sig_handler(int sig) {
    if (g_exiting.exchange(1)) _exit(0);
    write_signal_banner(sig);
    char c = static_cast<char>(sig);
    if (write(g_pipe[1], &c, 1) != 1) _exit(0);
    // The thread that faulted must not go on; the exit thread ends the process.
    for (;;) pause();
}

void sig_reset() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

void system_exit_notify() {
    begin_exit();
    hal_display_alphablend_set_onoff(0);
    system_running = 0;
    alarm_sound_quit();
    record_manager_close();
    stop_encoder_channels();
    printf(GREEN "[SYSTEM] Waiting for recording module closing\n" NORMAL);
    wait_for_recording(6000, 1);
    system_cmd("/bin/echo 0 > /sys/devices/platform/vexa-gpio/rcamenable\n");
    printf(GREEN "[SYSTEM] Recorder  closing\n" NORMAL);
    system_cmd("/bin/sync");
    app_send_msg(MSGQ_UI, MSG_UI_CLOSED_TRACOR);
    kca_msleep(50);
    disk_manager_close();
    end_process();
}

void system_exit_quiet() {
    begin_exit();
    hal_display_alphablend_set_onoff(0);
    stop_encoder_channels();
    system_running = 0;
    record_manager_close();
    disk_manager_close();
    printf(GREEN "[SYSTEM] Waiting for recording module closing : record:%#x\n" NORMAL, record_manager_status());
    wait_for_recording(60, 100);
    printf(GREEN "[SYSTEM] Waiting for recording module closing : record:%#x\n" NORMAL, record_manager_status());
    system_cmd("/bin/sync");
    end_process();
}

void system_exit_on_signal() {
    printf(RED "[%s:%d] [SYSTEM] Recorder  SIGNAL\n" NORMAL, __FILE__, __LINE__);
    hal_display_alphablend_set_onoff(0);
    stop_encoder_channels();
    system_running = 0;
    alarm_sound_quit();
    record_manager_close();
    wait_for_recording(6000, 1);
    printf(RED "[%s:%d] [SYSTEM] Recorder  closing\n" NORMAL, __FILE__, __LINE__);
    system_cmd("/bin/sync");
    end_process();
}
