#include "mmstimer.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "mmsclock.h"

struct MMSTimer::State {
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<MMSClock> clock;
    bool singleShot = false;
    bool armed = false;
    bool quit = false;
    bool inCallback = false;
    int64_t period = 0;
    int64_t deadline = 0;
    uint64_t generation = 0;  // bumped by every start and stop
    sigc::signal<void> signal;

    void run();
};

void MMSTimer::State::run() {
    pthread_setname_np(pthread_self(), "MMSTimer");
    std::unique_lock<std::mutex> lk(m);
    while (!quit) {
        if (!armed) {
            // Idle until started; the destructor's quit ends this wait.
            cv.wait(lk, [&] { return armed || quit; });
            continue;
        }
        uint64_t gen = generation;
        int64_t due = deadline;
        clock->waitUntil(lk, cv, due, [&] { return quit || generation != gen; });
        if (quit || generation != gen || clock->nowMs() < due) continue;
        if (singleShot) {
            armed = false;
        } else {
            deadline = due + period;
            int64_t now = clock->nowMs();
            if (deadline <= now) deadline = now + period;
        }
        inCallback = true;
        lk.unlock();
        signal.emit();
        lk.lock();
        inCallback = false;
    }
    // A deleted timer's slots go with it; when the delete came while the
    // callback ran, this is the first moment they may.
    signal.clear();
}

MMSTimer::MMSTimer(bool singleShot) : state_(std::make_shared<State>()), timeOut(state_->signal) {
    state_->singleShot = singleShot;
    state_->clock = MMSClock::current();
    std::shared_ptr<State> s = state_;
    std::thread t([s] { s->run(); });
    t.detach();
}

MMSTimer::~MMSTimer() {
    std::lock_guard<std::mutex> g(state_->m);
    state_->quit = true;
    // Slots are dropped here, on the deleting thread, unless a callback is
    // running right now; then the timer's thread drops them when it returns.
    if (!state_->inCallback) state_->signal.clear();
    state_->cv.notify_all();
}

bool MMSTimer::start(unsigned int milliSeconds) {
    std::lock_guard<std::mutex> g(state_->m);
    state_->period = milliSeconds;
    state_->deadline = state_->clock->nowMs() + milliSeconds;
    state_->armed = true;
    state_->generation++;
    state_->cv.notify_all();
    return true;
}

bool MMSTimer::stop() {
    std::lock_guard<std::mutex> g(state_->m);
    state_->armed = false;
    state_->generation++;
    state_->cv.notify_all();
    return true;
}

bool MMSTimer::isRunning() const {
    std::lock_guard<std::mutex> g(state_->m);
    return state_->armed || state_->inCallback;
}
