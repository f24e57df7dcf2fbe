// evreader: reads an input device of the board through devio and prints each
// record as "TYPE CODE VALUE SECONDS.MICROS", one line each.
//
//   evreader DEVICE [--grab] [--count N] [--seconds S]
//
// With --grab it asks for the device exclusively first ("grab ok", or "grab
// failed: REASON" and exit status 1). "ready" says it reads; it ends after N
// records or S seconds (10) with "end N".
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devio.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: evreader DEVICE [--grab] [--count N] [--seconds S]\n");
        return 2;
    }
    bool grab = false;
    long count = -1;
    double seconds = 10;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--grab") grab = true;
        else if (a == "--count" && i + 1 < argc) count = strtol(argv[++i], nullptr, 10);
        else if (a == "--seconds" && i + 1 < argc) seconds = strtod(argv[++i], nullptr);
        else {
            fprintf(stderr, "evreader: unknown word %s\n", a.c_str());
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int fd = devio_open(argv[1], O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        printf("open failed: %s\n", strerror(errno));
        return 1;
    }
    if (grab) {
        if (devio_ioctl(fd, EVIOCGRAB, reinterpret_cast<void *>(1)) != 0) {
            printf("grab failed: %s\n", strerror(errno));
            return 1;
        }
        printf("grab ok\n");
    }
    printf("ready\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    long got = 0;
    while (count < 0 || got < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = devio_poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            printf("poll failed: %s\n", strerror(errno));
            return 1;
        }
        if (r == 0) continue;
        input_event ev[16];
        ssize_t n = devio_read(fd, ev, sizeof ev);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0 || n % sizeof(input_event)) {
            printf("read failed: %zd %s\n", n, n < 0 ? strerror(errno) : "short");
            return 1;
        }
        for (size_t i = 0; i < size_t(n) / sizeof(input_event) && (count < 0 || got < count); ++i, ++got)
            printf("%u %u %d %ld.%06ld\n", unsigned(ev[i].type), unsigned(ev[i].code), ev[i].value,
                   long(ev[i].time.tv_sec), long(ev[i].time.tv_usec));
    }
    printf("end %ld\n", got);
    devio_close(fd);
    return 0;
}
