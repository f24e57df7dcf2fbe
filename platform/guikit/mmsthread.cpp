#include "mmsthread.h"

#include <pthread.h>

#include "mmslog.h"

MMSThread::MMSThread(const std::string &identity, int priority, bool detach)
    : identity_(identity), priority_(priority), detach_(detach) {}

MMSThread::~MMSThread() {
    if (joinable_) pthread_join(tid_, nullptr);
}

bool MMSThread::start() {
    int expected = IDLE;
    if (!state_.compare_exchange_strong(expected, STARTING)) return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Only the default policy exists for the system's threads; the priority
    // is kept for the callers' sake and not applied.
    (void)priority_;
    if (detach_) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (joinable_) pthread_join(tid_, nullptr);  // the previous run has ended
    joinable_ = false;
    int rc = pthread_create(&tid_, &attr, &MMSThread::trampoline, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        MMS_LOG("%s: cannot create thread (%d)", identity_.c_str(), rc);
        state_ = IDLE;
        return false;
    }
    joinable_ = !detach_;
    return true;
}

void *MMSThread::trampoline(void *self) {
    auto *t = static_cast<MMSThread *>(self);
    pthread_setname_np(pthread_self(), t->identity_.substr(0, 15).c_str());
    t->state_ = RUNNING;
    t->threadMain();
    t->state_ = IDLE;
    return nullptr;
}
