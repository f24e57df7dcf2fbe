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

}  // namespace testwait
