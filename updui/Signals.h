// The updater's fatal signals (SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM):
// a back trace, the signal's name, "Reboot" and /sbin/reboot, then the
// default handling back. The handler uses only async-signal-safe calls
// (write, backtrace_symbols_fd, fork, execv, waitpid), so a signal that
// comes while another thread holds a lock of the C library cannot hang it.
#pragma once

namespace updui {

void installSignalHandlers();
void restoreSignalHandlers();
void sig_handler(int sig);
// At most 50 frames of the calling thread on standard output.
void printBackTrace();

}  // namespace updui
