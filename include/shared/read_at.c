/*
 * Fills a buffer through repeated pread calls, leaving the descriptor's own offset unmoved.
 */
#include "read_at.h"

#include <errno.h>
#include <unistd.h>

int read_exact_at(int fd, void *buf, size_t n, off_t off) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, (char *)buf + got, n - got, off + (off_t)got);
        if (r < 0 && errno == EINTR) continue;
        /* Zero means end of file, where retrying would loop forever. */
        if (r <= 0) return 0;
        got += (size_t)r;
    }
    return 1;
}
