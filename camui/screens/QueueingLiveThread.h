// QueueingLiveThread: the live screen's worker. Whoever wants the live
// screen to act (its touch hook, the recorder's reports, timers, the display
// time-out, the temperature check, popups) pushes a small code; the worker
// takes the codes in push order and emits each on its own thread, one after
// the other. While it is busy the user's codes and the tick are dropped, so
// taps made while the screen works do not pile up.
//
// Threads: push, contains and isBusy from any thread, the worker itself and
// the handlers it runs included (no lock is held while a code runs); the
// signal is emitted on the worker.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "guikit/mmsthread.h"

class QueueingLiveThread : public MMSThread {
public:
    // waitSeconds: the longest wait for a code (a time-out only looks again).
    explicit QueueingLiveThread(int waitSeconds, bool detach = true);
    // Ends the loop and waits for it (the program's worker is never
    // destroyed; tests' are).
    ~QueueingLiveThread() override;

    // Starts the worker, or lets a started one run on.
    bool start();
    void resume();
    void threadMain() override;

    // Drops 1, 2, 3, 4, 5, 8 and 12 while the worker drains the list; every
    // other code is queued.
    void push(int code);
    bool contains(int code);
    // Read without the lock: a stale value drops or keeps one user action.
    bool isBusy() const { return busy_.load() != 0; }
    static bool droppedWhileBusy(int code);

    // Whether the mode controller is changing the mode now (code 2 is then
    // discarded); the mode controller's own state unless set.
    void setModeChangeCheck(std::function<bool()> check);
    // Tests: the loop ends after the code in hand.
    void requestQuit();

    const std::string name = "QueueingLiveThread";
    sigc::signal<void(int)> signal;

private:
    bool modeChanging();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<int> list_;
    int waitSeconds_;
    std::atomic<int> busy_{0};
    int runState_ = 0;  // 0 created, 1 running (resume), 3 ends the loop
    std::function<bool()> modeChangeCheck_;
};
