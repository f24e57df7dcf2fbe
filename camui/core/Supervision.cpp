/*
 * Prepares the front sensor, waits for the recorder child and handles fatal signals. The first two
 * jobs run normally, with shell commands and the log, while the signal path formats its text with
 * hex() and dec() on stack buffers and sends it through out(). installFatalHandler routes six
 * signals to sig_handler, which prints the signal's name, dumps the stack through do_backtrace and
 * then stays in a loop that calls fatalResetSend. SysCtrl's constructor sets that pointer, so a
 * signal that arrives earlier gives the dump but sends no reset.
 */
#include "Supervision.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CamLog.h"
#include "SysFunc.h"

// Tested on each pass of sig_handler's loop, so null merely skips the send for that second.
void (*fatalResetSend)() = nullptr;

bool initFrontCamera(const char *attribute) {
    char cmd[160];
    snprintf(cmd, sizeof cmd, "/bin/echo 2 > %s", attribute);
    for (int loop = 0; loop < 10; ++loop) {
        sysCommand(cmd);
        char buf[16] = {};
        unsigned long value = 0;
        // A failed read leaves value at 0 and so counts as a failed try. With base 16, both "1"
        // and "0x1" read as 1.
        if (readSysFile(attribute, buf, sizeof buf) == 0) value = strtoul(buf, nullptr, 16);
        if (value == 1) {
            CAMLOG("main", "SET SUCCESS loop:%d", loop);
            return true;
        }
        CAMLOG("main", "SET FAIL: SYS_FHM1375 GET : 0x%lX", value);
        usleep(10 * 1000);
    }
    return false;
}

RecorderEnd monitorRecord(pid_t pid, int *code) {
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            CAMLOG("main", "waitpid: %s", strerror(errno));
            return RecorderEnd::Gone;
        }
        if (r != pid) continue;
        sysCommand("ps");
        CAMLOG("main", "TRC PID:%d, status:%d", pid, status);
        if (WIFEXITED(status)) {
            CAMLOG("main", "child process exited with value %d", WEXITSTATUS(status));
            // *code needs the return value beside it: an exit with 3 stores 3 under Exited, a kill
            // by signal 9 stores 9 under Signalled. Gone leaves *code untouched.
            if (code) *code = WEXITSTATUS(status);
            return RecorderEnd::Exited;
        }
        if (WIFSIGNALED(status)) {
            CAMLOG("main", "child process exited due to signal %d", WTERMSIG(status));
            if (code) *code = WTERMSIG(status);
            return RecorderEnd::Signalled;
        }
        if (WIFSTOPPED(status)) CAMLOG("main", "child process was stopped by signal %d", WSTOPSIG(status));
    }
}

// ---- the fatal-signal handler: write(2) on fixed buffers only ------------------------------
namespace {

// write may take only part of the text, so the loop goes on from where it stopped. Any failure
// drops the rest, because there is nowhere left to report it.
void out(const char *s) {
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

// "%08lx" into buf (no stdio in a signal handler).
void hex(char *buf, unsigned long v, int width) {
    char tmp[24];
    int n = 0;
    // Digits come out lowest first and are reversed at the end. For 0x1a3 with width 8, tmp holds
    // "3a1", is padded to "3a100000" and ends as "000001a3". The do-while gives 0 its one digit.
    do {
        tmp[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v && n < 20);
    while (n < width) tmp[n++] = '0';
    for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
    buf[n] = 0;
}

void dec(char *buf, long v) {
    char tmp[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
    // Same scheme as hex(): -42 collects "24" in tmp, then the sign goes in front and the digits
    // are copied backwards to give "-42".
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    int i = 0;
    if (neg) buf[i++] = '-';
    while (n) buf[i++] = tmp[--n];
    buf[i] = 0;
}

}  // namespace

void do_backtrace() {
    out("\tRoadlens explicit backtrace:\n");
    unw_context_t ctx;
    unw_cursor_t cur;
    // The context is captured in this frame, so the walk starts here and works outward through the
    // callers.
    unw_getcontext(&ctx);
    if (unw_init_local(&cur, &ctx) != 0) {
        out("unw_init_local failed!\n");
        return;
    }
    // The limit keeps a damaged stack whose frames form a circle from printing without end.
    for (int depth = 0; depth < 64; ++depth) {
        unw_word_t ip = 0, sp = 0, off = 0;
        unw_get_reg(&cur, UNW_REG_IP, &ip);
        unw_get_reg(&cur, UNW_REG_SP, &sp);
        char sym[256];
        char name[300];
        if (unw_get_proc_name(&cur, sym, sizeof sym, &off) != 0) strcpy(sym, "??");
        // "<%s+0x%lx>" or "<%s>", padded to 32
        size_t k = 0;
        name[k++] = '<';
        // sym holds at most 255 characters, so '<', the name, "+0x", 16 hex digits and '>' come to
        // 276 and fit in name with the terminator.
        for (const char *p = sym; *p && k < 260; ++p) name[k++] = *p;
        if (off) {
            char h[24];
            hex(h, off, 1);
            name[k++] = '+';
            name[k++] = '0';
            name[k++] = 'x';
            for (const char *p = h; *p; ++p) name[k++] = *p;
        }
        name[k++] = '>';
        while (k < 32) name[k++] = ' ';
        name[k] = 0;
        char a[24], b[24];
        hex(a, ip, 8);
        hex(b, sp, 8);
        out(a);
        out(" ");
        out(name);
        out(" (sp=");
        out(b);
        out(")\n");
        int r = unw_step(&cur);
        if (r == 0) break;
        // unw_step gives 0 after the outermost frame and a negative code on error, so only the
        // second case is reported.
        if (r < 0) {
            char n[24], h[24];
            dec(n, r);
            hex(h, ip, 1);
            out("FAILURE: unw_step() returned ");
            out(n);
            out(" for ip=");
            out(h);
            out("\n");
            break;
        }
    }
}

void sig_handler(int sig) {
    // The extra space makes the six-letter names as wide as the seven-letter ones. Another signal
    // leaves name null and gets the dump without a heading.
    const char *name = sig == SIGINT    ? "SIGINT \n"
                       : sig == SIGQUIT ? "SIGQUIT\n"
                       : sig == SIGABRT ? "SIGABRT\n"
                       : sig == SIGBUS  ? "SIGBUS \n"
                       : sig == SIGSEGV ? "SIGSEGV\n"
                       : sig == SIGTERM ? "SIGTERM\n"
                                        : nullptr;
    if (name) {
        out("\33[22;32m");
        out(name);
        out("\33[0m");
    }
    do_backtrace();
    out("Reboot\n");
    // The handler must not return: after SIGSEGV or SIGBUS the faulting instruction would simply
    // run again.
    for (;;) {
        if (fatalResetSend) fatalResetSend();
        sleep(1);
    }
}

void installFatalHandler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    // With no flags the handler runs on the interrupted thread's own stack and stays installed.
    // The signal being handled is blocked meanwhile, but the empty mask lets the other five
    // interrupt it.
    sa.sa_flags = 0;
    for (int s : {SIGBUS, SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM}) sigaction(s, &sa, nullptr);
}
