// Waiting in a test for what it checks: eventually(condition, limit) looks
// at the condition until it holds or the limit has passed and says which.
// The condition may do a step of the test's own (feed a picture, push a
// record) before it looks. A test asserts on what it sees then; it never
// sleeps a fixed time before an assertion, so a loaded machine only makes
// it slower, never wrong.
#pragma once

#include <chrono>
#include <thread>

namespace testwait {

using namespace std::chrono_literals;

template <class Condition>
bool eventually(Condition &&condition, std::chrono::milliseconds limit = 5s, std::chrono::milliseconds step = 5ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
}

// The condition holds throughout `window`: for what must not happen, which
// no wait can show sooner. false as soon as it fails.
template <class Condition>
bool stays(Condition &&condition, std::chrono::milliseconds window, std::chrono::milliseconds step = 5ms) {
    const auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
        if (!condition()) return false;
        if (std::chrono::steady_clock::now() >= until) return true;
        std::this_thread::sleep_for(step);
    }
}

// Until `count` has stayed the same for `quiet`: what was under way is done.
template <class Count>
bool settles(Count &&count, std::chrono::milliseconds quiet, std::chrono::milliseconds limit = 5s) {
    bool first = true;
    auto last = count();
    return eventually(
        [&] {
            const auto now = count();
            const bool same = !first && now == last;
            first = false;
            last = now;
            return same;
        },
        limit, quiet);
}

}  // namespace testwait
