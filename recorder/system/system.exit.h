// The recorder's three ways out (command 201, command 202, a fatal signal)
// and the signal handling behind the third.
//
// Threads: SIGINT, SIGQUIT and SIGTERM are blocked in every thread and taken
// by a dedicated signal thread; SIGABRT, SIGBUS, SIGFPE and SIGSEGV run
// sig_handler on the thread that raised them, which only writes its fixed
// lines and hands over to the signal thread. The exit sequence itself then
// runs on a thread of its own, never inside a handler, so it cannot deadlock
// on a lock (malloc, stdio, a writer's mutex) the interrupted thread holds. A
// watchdog ends the process if a sequence hangs, and a second signal during
// an exit ends it at once.
#pragma once

#include <atomic>

// 1 from process start; every exit sequence sets it to 0 first.
extern std::atomic<int> system_running;

// Blocks the asynchronous signals; call first in main, before any thread.
void system_signals_prepare();
// Registers the signal exit sequence as the exit function and installs
// sig_handler (start-up step 3).
void system_signals_install();

[[noreturn]] void system_exit_notify();     // 201
[[noreturn]] void system_exit_quiet();      // 202
[[noreturn]] void system_exit_on_signal();  // fatal signal

void sig_handler(int sig);
void sig_reset();
