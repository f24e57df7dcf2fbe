/*
 * Queues posted events as copies and hands them, one at a time, from the dispatcher's own thread
 * to the signups. One mutex guards the queue, the signup list and the flags, but it is released
 * while slots run, so a slot may post, sign up or sign off. One condition variable serves several
 * kinds of waiter (the thread, waitIdle, unsubscribe), which is why changes wake them with
 * notify_all.
 */
#include "mmsevent.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "mmslog.h"

MMSEventDispatcher *mmsEventDispatcher = nullptr;

std::string MMSEvent::getData(const std::string &key) const {
    auto it = data_.find(key);
    return it == data_.end() ? "" : it->second;
}

bool MMSEvent::send() const { return mmsEventDispatcher && mmsEventDispatcher->post(*this); }

MMSEventSignup::~MMSEventSignup() {
    if (signedUp_ && mmsEventDispatcher) mmsEventDispatcher->unsubscribe(this);
}

bool MMSEventSignup::executeSignup() {
    if (!mmsEventDispatcher) return false;
    if (!signedUp_) mmsEventDispatcher->subscribe(this);
    signedUp_ = true;
    return true;
}

// thread_ is declared last, so the mutex, queue and flags exist before run() uses them.
MMSEventDispatcher::MMSEventDispatcher(size_t maxQueued) : maxQueued_(maxQueued), thread_([this] { run(); }) {}

MMSEventDispatcher::~MMSEventDispatcher() {
    {
        std::lock_guard<std::mutex> g(m_);
        quit_ = true;
        cv_.notify_all();
    }
    // A slot that never returns (the system's shutdown loop) keeps its
    // thread; the process ends around it.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}

bool MMSEventDispatcher::post(const MMSEvent &ev) {
    std::lock_guard<std::mutex> g(m_);
    if (quit_) return false;
    if (queue_.size() >= maxQueued_) {
        MMS_LOG("event queue full: %s dropped", ev.getHeading().c_str());
        return false;
    }
    queue_.push_back(ev);
    cv_.notify_all();
    return true;
}

void MMSEventDispatcher::subscribe(MMSEventSignup *s) {
    std::lock_guard<std::mutex> g(m_);
    signups_.push_back(s);
}

// Removal comes first, so no later event can reach the signup. A slot already running is then
// waited for, except on the event thread, where the wait would be for itself.
void MMSEventDispatcher::unsubscribe(MMSEventSignup *s) {
    std::unique_lock<std::mutex> lk(m_);
    signups_.erase(std::remove(signups_.begin(), signups_.end(), s), signups_.end());
    if (std::this_thread::get_id() == thread_.get_id()) return;
    if (!cv_.wait_for(lk, std::chrono::seconds(5), [&] { return delivering_ != s; }))
        MMS_LOG("event signup %s left while its slot still runs", s->getPrefix().c_str());
}

bool MMSEventDispatcher::waitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lk(m_);
    // An empty queue is not enough: the last event leaves it before its slots run, and busy_
    // covers that time.
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return queue_.empty() && !busy_; });
}

void MMSEventDispatcher::run() {
    pthread_setname_np(pthread_self(), "MMSEvents");
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        // Sleeps until an event or the end; the destructor ends this wait.
        cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
        if (quit_) break;
        MMSEvent ev = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        // The list is walked by index and looked at again after every slot:
        // a slot may sign up or off.
        for (size_t i = 0; i < signups_.size(); i++) {
            MMSEventSignup *s = signups_[i];
            if (ev.getHeading().compare(0, s->getPrefix().size(), s->getPrefix()) != 0) continue;
            // Set before the unlock, so that unsubscribe on another thread sees which signup is in
            // use.
            delivering_ = s;
            lk.unlock();
            s->onEvent.emit(&ev);
            lk.lock();
            delivering_ = nullptr;
            cv_.notify_all();
            // With A, B, C and A leaving at index 0, B moves to 0; i wraps below zero and the
            // loop's i++ brings it back to 0.
            if (i < signups_.size() && signups_[i] != s) i--;  // s signed off during its slot
        }
        busy_ = false;
        cv_.notify_all();
    }
}
