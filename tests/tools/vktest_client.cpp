// vktest_client: runs on the board against /dev/vktest (the kernel stand-in's
// test module) through devio and prints one line per check, "ok NAME" or
// "FAIL NAME: why"; exits 1 when one failed.
//
//   vktest_client basic | copyfault | signal
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devio.h"

namespace {

// Opens /dev/vktest, runs the scenario named by the first argument and reports each expectation
// through check(), which also sets the flag that main returns as the exit status. basic() goes
// through ioctl, poll, read, write and mmap, with helper threads where one call has to block while
// another runs. Its steps share the module's state: request 2 depends on the value request 1
// stored, and bytes written have to be read back before a later step expects an empty buffer.
// Interrupted waits and failed copies have scenarios of their own.
int g_failed = 0;

// errno is whatever the last failing call left behind, so it explains a failed call but not a
// value that came out wrong.
void check(bool ok, const char *name, const std::string &why = "") {
    if (ok) {
        printf("ok %s\n", name);
    } else {
        printf("FAIL %s: %s (errno %s)\n", name, why.c_str(), strerror(errno));
        g_failed = 1;
    }
    // Flushed per line, so the results so far are out even if a later step blocks or crashes.
    fflush(stdout);
}

// Must keep the layout of struct vktest_rec in the module, which copies it as raw bytes: 8 + 4 + 4
// = 16 bytes without padding.
struct Rec {
    uint64_t ptr;
    uint32_t len;
    uint32_t sum;
};

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void basic(int fd) {
    uint32_t v = 7;
    check(devio_ioctl(fd, 1, &v) == 0, "ioctl payload in");
    v = 0;
    // The 7 was stored by request 1 just before; the 5 is the module's answer parameter, which
    // defaults to 42, so the module has to be loaded with answer=5.
    check(devio_ioctl(fd, 2, &v) == 0 && v == 5 + 7, "ioctl payload out with the module parameter",
          std::to_string(v));
    // a record pointing at a large buffer: copies beyond the payload
    std::vector<uint8_t> big(300000);
    uint32_t sum = 0;
    for (size_t i = 0; i < big.size(); ++i) sum += (big[i] = uint8_t(i * 7));
    // The module sums the bytes and reverses them in place. Byte 299999 was 299999 * 7 mod 256 =
    // 25 and must now be first, while the 0 from index 0 must be last. 300000 stays under the
    // module's limit of 1 << 20.
    Rec r{reinterpret_cast<uint64_t>(big.data()), uint32_t(big.size()), 0};
    bool ok = devio_ioctl(fd, 3, &r) == 0 && r.sum == sum && big[0] == uint8_t((big.size() - 1) * 7) &&
              big.back() == 0;
    check(ok, "copies through a pointer inside the record, both ways");
    // The record itself can be read, so the fault comes from the second copy, the one through its
    // pointer.
    Rec bad{0x10, 64, 0};
    check(devio_ioctl(fd, 3, &bad) == -1 && errno == EFAULT, "a bad pointer answers EFAULT");
    check(devio_ioctl(fd, 99, nullptr) == -1 && errno == ENOTTY, "an unknown request gets the driver's answer");

    // write, poll, read
    pollfd p{fd, POLLIN, 0};
    auto t0 = std::chrono::steady_clock::now();
    int n = devio_poll(&p, 1, 200);
    check(n == 0 && ms_since(t0) >= 190, "poll on nothing times out", std::to_string(n));
    // The byte buffer belongs to the module and not to an open file, so a write through fd2 wakes
    // a poll on fd.
    int fd2 = devio_open("/dev/vktest", O_RDWR);
    std::thread writer([fd2] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        devio_write(fd2, "abc", 3);
    });
    t0 = std::chrono::steady_clock::now();
    // The writer's delay of 100 ms lets this poll go to sleep first. Returning within 2 s tells a
    // wakeup from the 5 s timeout.
    n = devio_poll(&p, 1, 5000);
    check(n == 1 && (p.revents & POLLIN) && ms_since(t0) < 2000, "poll wakes when another file writes");
    writer.join();
    char buf[16] = {};
    // Also empties the buffer, which the next poll and request 4 rely on.
    check(devio_read(fd, buf, sizeof buf) == 3 && memcmp(buf, "abc", 3) == 0, "read what was written");
    // a poll with a real descriptor beside the board's
    int pipefd[2];
    if (pipe(pipefd) != 0) return;
    ssize_t w = write(pipefd[1], "x", 1);
    (void)w;
    // vk_poll always reports the device writable, but only POLLIN is asked for here, so the board
    // file must not count.
    pollfd two[2] = {{fd, POLLIN, 0}, {pipefd[0], POLLIN, 0}};
    n = devio_poll(two, 2, 1000);
    check(n == 1 && !(two[0].revents & POLLIN) && (two[1].revents & POLLIN), "poll of a pipe and a board file");
    close(pipefd[0]);
    close(pipefd[1]);

    // requests on one file at the same time: a waiter does not hold up a writer
    std::atomic<int> waited{-2};
    std::thread waiter([&] { waited = devio_ioctl(fd, 4, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // -2 is neither success nor the -1 of an error, so it means the ioctl has not returned yet.
    check(waited == -2, "request 4 blocks while there is no data");
    check(devio_write(fd, "z", 1) == 1, "a write on the same file while a request waits");
    waiter.join();
    check(waited == 0, "the waiting request returns");
    // Request 4 waits for data without taking it, so the "z" is removed here.
    devio_read(fd, buf, sizeof buf);

    // the mapping is the region itself
    void *m = devio_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    check(m != MAP_FAILED, "mmap of the region");
    if (m != MAP_FAILED) {
        static_cast<uint8_t *>(m)[0] = 0x5A;
        v = 0;
        // Request 8 reads the first byte through the module's own mapping of the region, so 0x5A
        // shows that both mappings reach the same memory.
        check(devio_ioctl(fd, 8, &v) == 0 && v == 0x5A, "the module sees the program's store", std::to_string(v));
        devio_munmap(m, 4096);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint32_t ticks = 0, loops = 0;
    devio_ioctl(fd, 6, &ticks);
    devio_ioctl(fd, 7, &loops);
    // The worker counts about once every 10 ms, so some 30 rounds fit into the sleep; the
    // thresholds leave room for a slow machine.
    check(ticks >= 2 && loops >= 10, "the module's timer and thread run",
          std::to_string(ticks) + " " + std::to_string(loops));
    devio_close(fd2);
}

// Has to exist although it does nothing: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt the wait.
void on_usr1(int) {}

void signal_case(int fd) {
    struct sigaction sa {};
    sa.sa_handler = on_usr1;  // no SA_RESTART: the wait ends with EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    std::atomic<int> rc{-2}, err{0};
    pthread_t self_id{};
    // self_id is a plain variable, written before started is set and read only after started was
    // seen.
    std::atomic<bool> started{false};
    std::thread t([&] {
        self_id = pthread_self();
        started = true;
        rc = devio_ioctl(fd, 4, nullptr);
        // errno is per thread, so it is saved in the thread that made the call.
        err = errno;
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Time for the thread to get into the wait. A signal handled before that would interrupt
    // nothing, and the join would not return.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(self_id, SIGUSR1);
    t.join();
    check(rc == -1 && err == EINTR, "a signal ends an interruptible wait with EINTR", std::to_string(rc));
}

}  // namespace

int main(int argc, char **argv) {
    std::string what = argc > 1 ? argv[1] : "basic";
    int fd = devio_open("/dev/vktest", O_RDWR);
    check(fd >= 0, "open /dev/vktest");
    if (fd < 0) return 1;
    if (what == "basic") {
        basic(fd);
    } else if (what == "copyfault") {
        // Nothing here arms the fault: both calls pass the same valid pointer, so the first copy
        // has to be made to fail from outside, and only that one.
        uint32_t v = 1;
        check(devio_ioctl(fd, 1, &v) == -1 && errno == EFAULT, "a failed user copy answers EFAULT");
        check(devio_ioctl(fd, 1, &v) == 0, "the next copy works again");
    } else if (what == "signal") {
        signal_case(fd);
    } else if (what == "hold") {
        // keeps the device open until stdin closes
        char c;
        while (read(0, &c, 1) > 0) {
        }
    }
    devio_close(fd);
    return g_failed;
}
