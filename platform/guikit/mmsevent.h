// Custom input events: a heading ("VEXAINPUTEVENT.RECORDER") with string
// arguments, posted from any thread and delivered one at a time, in the
// order they were posted, on the kit's event thread to every signup whose
// heading prefix matches.
#pragma once

#include <sigc++/sigc++.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class MMSEvent {
public:
    explicit MMSEvent(const std::string &heading = "") : heading_(heading) {}
    const std::string &getHeading() const { return heading_; }
    void setHeading(const std::string &h) { heading_ = h; }
    void setData(const std::string &key, const std::string &value) { data_[key] = value; }
    bool hasData(const std::string &key) const { return data_.count(key) != 0; }
    std::string getData(const std::string &key) const;  // "" when absent
    const std::map<std::string, std::string> &getAllData() const { return data_; }
    // Posts a copy to the kit's dispatcher; false when the kit does not run
    // or its queue is full.
    bool send() const;

private:
    std::string heading_;
    std::map<std::string, std::string> data_;
};

class MMSEventSignup {
public:
    // Events whose heading starts with the prefix ("" takes every event).
    explicit MMSEventSignup(const std::string &headingPrefix = "") : prefix_(headingPrefix) {}
    // Signs off; an event being delivered to it on the event thread is
    // waited for (unless the delete runs on that thread).
    ~MMSEventSignup();
    MMSEventSignup(const MMSEventSignup &) = delete;
    MMSEventSignup &operator=(const MMSEventSignup &) = delete;

    bool executeSignup();  // starts the deliveries; false when the kit does not run
    const std::string &getPrefix() const { return prefix_; }
    sigc::signal<void, MMSEvent *> onEvent;

private:
    std::string prefix_;
    bool signedUp_ = false;
};

class MMSEventDispatcher {
public:
    explicit MMSEventDispatcher(size_t maxQueued = 4096);
    ~MMSEventDispatcher();  // ends the thread after the event in hand

    bool post(const MMSEvent &ev);
    void subscribe(MMSEventSignup *s);
    void unsubscribe(MMSEventSignup *s);
    std::thread::id getThreadId() const { return thread_.get_id(); }
    // True once every posted event has been delivered (bounded wait).
    bool waitIdle(int timeoutMs);

private:
    void run();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<MMSEvent> queue_;
    size_t maxQueued_;
    std::vector<MMSEventSignup *> signups_;
    MMSEventSignup *delivering_ = nullptr;  // signup whose slots run now
    bool busy_ = false;
    bool quit_ = false;
    std::thread thread_;
};

extern MMSEventDispatcher *mmsEventDispatcher;
