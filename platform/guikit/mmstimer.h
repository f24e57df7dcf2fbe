// A timer with a thread of its own: the callbacks of one timer never
// overlap, and a callback that blocks (some wait for seconds) delays no other
// timer. Single-shot timers fire once per start; repeating ones fire at every
// period from the start until stopped (a callback that overran its period
// does not cause a burst: missed periods are dropped).
//
// Threads: start, stop and isRunning from any thread, also from the timer's
// own callback. Deleting the timer is safe from any thread and from its own
// callback: a callback in progress runs to its end, nothing fires after it.
// Connect slots before the first start or from the timer's own callback.
#pragma once

#include <sigc++/sigc++.h>

#include <memory>

class MMSTimer {
public:
    explicit MMSTimer(bool singleShot = false);
    ~MMSTimer();
    MMSTimer(const MMSTimer &) = delete;
    MMSTimer &operator=(const MMSTimer &) = delete;

    // (Re)starts with the given period; an earlier pending expiry is dropped.
    bool start(unsigned int milliSeconds);
    bool stop();
    // Armed, or inside its callback.
    bool isRunning() const;

    struct State;

private:
    std::shared_ptr<State> state_;

public:
    sigc::signal<void> &timeOut;  // emitted on the timer's thread
};
