/*
 * Carries integer codes from the pushing threads to one worker, which emits them in order of
 * arrival. push appends under m_ and wakes the worker; threadMain drains the list in rounds and
 * keeps busy_ set for a whole round. resume and requestQuit steer the loop through runState_,
 * which shares its mutex and condition with the list.
 */
#include "screens/QueueingLiveThread.h"

#include <chrono>
#include <thread>

#include "core/Globals.h"
#include "core/ModeCtrl.h"

QueueingLiveThread::QueueingLiveThread(int waitSeconds, bool detach)
    : MMSThread("MMSThread", 0, detach), waitSeconds_(waitSeconds) {}

QueueingLiveThread::~QueueingLiveThread() {
    requestQuit();
    while (isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool QueueingLiveThread::start() {
    if (isRunning()) {
        resume();
        return true;
    }
    return MMSThread::start();
}

void QueueingLiveThread::resume() {
    {
        std::lock_guard<std::mutex> g(m_);
        runState_ = 1;
    }
    cv_.notify_one();
}

void QueueingLiveThread::requestQuit() {
    {
        // Set under m_, so the change cannot slip in between the worker's test of runState_ and
        // its wait, where the wake-up would be lost.
        std::lock_guard<std::mutex> g(m_);
        runState_ = 3;
    }
    cv_.notify_one();
}

bool QueueingLiveThread::droppedWhileBusy(int code) {
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 8:
        case 12:
            return true;
        default:
            return false;
    }
}

void QueueingLiveThread::push(int code) {
    // A handler's own pushes meet this test too, as busy_ is set while it runs: its 3 is dropped,
    // its 6 is queued.
    if (busy_.load() && droppedWhileBusy(code)) return;
    {
        std::lock_guard<std::mutex> g(m_);
        list_.push_back(code);
    }
    cv_.notify_one();
}

bool QueueingLiveThread::contains(int code) {
    std::lock_guard<std::mutex> g(m_);
    for (int c : list_)
        if (c == code) return true;
    return false;
}

void QueueingLiveThread::setModeChangeCheck(std::function<bool()> check) {
    std::lock_guard<std::mutex> g(m_);
    modeChangeCheck_ = std::move(check);
}

bool QueueingLiveThread::modeChanging() {
    std::function<bool()> check;
    {
        // Copied out and called unlocked, so a check that itself calls push or contains does not
        // deadlock on m_.
        std::lock_guard<std::mutex> g(m_);
        check = modeChangeCheck_;
    }
    if (check) return check();
    return modeCtrl != nullptr && modeCtrl->isModeChanging();
}

void QueueingLiveThread::threadMain() {
    std::unique_lock<std::mutex> lk(m_);
    while (runState_ != 3) {
        // Waits only while the list is empty: a code pushed while the
        // previous round drained is seen here and no wake-up is lost.
        while (list_.empty() && runState_ != 3)
            cv_.wait_until(lk, std::chrono::system_clock::now() + std::chrono::seconds(waitSeconds_));
        if (runState_ == 3) break;
        lk.unlock();
        busy_ = 1;
        for (;;) {
            int code;
            {
                std::lock_guard<std::mutex> g(m_);
                // Ending the loop leaves the codes still queued unemitted.
                if (list_.empty() || runState_ == 3) break;
                code = list_.front();
                list_.pop_front();
            }
            // The code runs without the lock: its handler may push.
            if (code == 2) {
                // The code is already off the list, so continue discards it rather than putting it
                // off.
                if (modeChanging()) continue;
                menuOpening = 1;
                signal.emit(code);
                menuOpening = 0;
            } else {
                signal.emit(code);
            }
        }
        busy_ = 0;
        lk.lock();
    }
}
