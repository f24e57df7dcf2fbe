/*
 * Answers five terminating signals by printing a stack trace to standard output, naming the signal
 * on standard error and running the reboot program. One table of signals serves both installing
 * and restoring, so the two stay in step. The handler ends by restoring the default actions, which
 * a later signal then meets. Its own text goes out through write, with numbers converted by hand,
 * because the interrupted code may be holding a stdio lock.
 */
#include "Signals.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace updui {

namespace {

const int kSignals[] = {SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM};

void put(int fd, const char *s) {
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

// Decimal digits of v, right-aligned in `width` (no stdio in a handler).
void putNumber(int fd, unsigned long v, int width) {
    char buf[24];
    int n = 0;
    do {
        // Digits are stored lowest first with the padding behind them, and the copy into out
        // reverses the lot: 407 at width 5 is held as 7, 0, 4, blank, blank. The do loop gives 0
        // its one digit.
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 20);
    while (n < width && n < 20) buf[n++] = ' ';
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
    out[n] = 0;
    put(fd, out);
}

// A log line of the updater's convention, built by hand.
void logLine(const char *func, int line, const char *text) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Milliseconds within a cycle of 1000 seconds: 1234567.089 s gives 567 * 1000 + 89 = 567089.
    unsigned long ms = static_cast<unsigned long>(ts.tv_sec % 1000) * 1000 + static_cast<unsigned long>(ts.tv_nsec / 1000000);
    put(STDERR_FILENO, "\33[22;35m[<<");
    putNumber(STDERR_FILENO, ms, 8);
    put(STDERR_FILENO, ">> sig_handler:");
    put(STDERR_FILENO, func);
    put(STDERR_FILENO, ":");
    putNumber(STDERR_FILENO, static_cast<unsigned long>(line), 0);
    put(STDERR_FILENO, "] \33[0m");
    put(STDERR_FILENO, text);
    put(STDERR_FILENO, "\n");
}

void runReboot() {
    pid_t pid = fork();
    if (pid == 0) {
        char prog[] = "/sbin/reboot";
        char *argv[] = {prog, nullptr};
        execv(prog, argv);
        // Reached only when execv fails; _exit skips the atexit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    if (pid > 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

void printBackTrace() {
    void *frames[50];
    int n = backtrace(frames, 50);
    put(STDOUT_FILENO, "\n\n=============================================");
    put(STDOUT_FILENO, " Roadlens BackTrace Obtained ");
    putNumber(STDOUT_FILENO, static_cast<unsigned long>(n), 0);
    put(STDOUT_FILENO, " stack frames.\n");
    backtrace_symbols_fd(frames, n, STDOUT_FILENO);
    put(STDOUT_FILENO, "=============================================\n");
}

void sig_handler(int sig) {
    // The interrupted code may be about to read errno, which the calls below can change.
    int saved = errno;
    printBackTrace();
    const char *nameText = sig == SIGINT    ? "SIGINT \n"
                           : sig == SIGQUIT ? "SIGQUIT\n"
                           : sig == SIGABRT ? "SIGABRT\n"
                           : sig == SIGSEGV ? "SIGSEGV\n"
                           : sig == SIGTERM ? "SIGTERM\n"
                                            : nullptr;
    if (nameText) {
        put(STDERR_FILENO, "\33[22;32m");
        put(STDERR_FILENO, nameText);
        put(STDERR_FILENO, "\33[0m");
    }
    logLine(__func__, __LINE__, "Reboot");
    runReboot();
    // A SIGSEGV from a bad access repeats once the handler returns, and the default action then
    // ends the process; after a SIGTERM sent from outside, the interrupted code goes on.
    restoreSignalHandlers();
    errno = saved;
}

void installSignalHandlers() {
    // backtrace loads its unwinder on first use (which allocates): do that
    // here, not in the handler.
    void *warm[1];
    backtrace(warm, 1);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int s : kSignals) sigaction(s, &sa, nullptr);
}

void restoreSignalHandlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaction(s, &sa, nullptr);
}

}  // namespace updui
