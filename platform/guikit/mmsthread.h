// A detached worker thread: derive, implement threadMain, call start.
// isRunning turns true only once threadMain has begun and false when it has
// returned, so a starter that must know its worker runs polls it after start.
// A detached thread's object must outlive the thread (the system's workers
// live for ever); a joinable one is joined by the destructor.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

class MMSThread {
public:
    explicit MMSThread(const std::string &identity = "MMSThread", int priority = 0, bool detach = true);
    virtual ~MMSThread();
    MMSThread(const MMSThread &) = delete;
    MMSThread &operator=(const MMSThread &) = delete;

    virtual void threadMain() = 0;

    // false when the thread is already started and has not ended yet, or
    // when no thread could be created.
    bool start();
    bool isRunning() const { return state_.load() == RUNNING; }
    const std::string &getIdentity() const { return identity_; }

private:
    static void *trampoline(void *self);

    std::string identity_;
    int priority_;
    bool detach_;
    pthread_t tid_{};
    bool joinable_ = false;
    // IDLE, then STARTING from start() until threadMain begins, RUNNING while
    // it runs; back to IDLE is the thread's last touch of the object.
    enum { IDLE, STARTING, RUNNING };
    std::atomic<int> state_{IDLE};
};
