// The start-up's guard pieces: the front sensor's start, the wait for the
// recorder, and the fatal-signal handler that turns a crash of camui into a
// call-stack dump and a board reset.
//
// Threads: initFrontCamera and monitorRecord run on main's thread; the
// handler on whichever thread took the signal.
#pragma once

#include <sys/types.h>

// Up to 10 tries: "2" into the front sensor's "write" attribute, read back
// as hexadecimal; 1 succeeds.
bool initFrontCamera(const char *attribute = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/write");

enum class RecorderEnd { Exited, Signalled, Gone };
// Waits for the recorder until it has ended (a stop by a signal is logged
// and waited through). Interrupted waits are retried; any other failure of
// waitpid means the child is gone already (another path reaped it). Never
// called with pid 0. `code` gets the exit code or the signal.
RecorderEnd monitorRecord(pid_t pid, int *code = nullptr);

// Installs sig_handler for SIGBUS, SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM.
void installFatalHandler();
// The reset the handler sends once a second: the micom link's reset that
// never blocks. Null until a micom link exists (then the micom's watchdog
// is the backstop). Must allocate nothing and take no lock it may wait on.
extern void (*fatalResetSend)();
void sig_handler(int sig);
// The call stack of the calling thread on stderr (libunwind, local).
void do_backtrace();
