// kit_timer: one single-shot timer of the GUI kit on the board.
//
//   kit_timer SECONDS
//
// Prints "armed", then "fired after S s" with the monotonic seconds that
// really passed, and ends (exit status 1 when it had not fired within 60
// real seconds).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "guikit/mmstimer.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: kit_timer SECONDS\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = strtod(argv[1], nullptr);
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
    MMSTimer timer(true);
    timer.timeOut.connect([&] {
        std::lock_guard<std::mutex> g(m);
        fired = true;
        cv.notify_all();
    });
    const auto start = std::chrono::steady_clock::now();
    timer.start(unsigned(seconds * 1000));
    printf("armed\n");
    std::unique_lock<std::mutex> lk(m);
    if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return fired; })) {
        printf("not fired\n");
        return 1;
    }
    printf("fired after %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
