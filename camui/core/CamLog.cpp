/*
 * Formats one log line into a fixed buffer and writes it to standard error, cutting long text and
 * making sure it ends in a newline.
 */
#include "CamLog.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

void camLogV(const char *name, const char *func, int line, const char *fmt, va_list ap) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Milliseconds that wrap every 1000 s: 1234567 s and 250000 us give 567250.
    int ms = static_cast<int>((tv.tv_sec % 1000) * 1000 + tv.tv_usec / 1000);
    char buf[1024];
    int n = snprintf(buf, sizeof buf, "\33[22;35m[<<%8d>> %s:%s:%d] \33[0m", ms, name ? name : "", func, line);
    if (n < 0) return;
    // snprintf returns the length it wanted, so an overlong prefix is capped.
    size_t len = static_cast<size_t>(n) < sizeof buf - 2 ? static_cast<size_t>(n) : sizeof buf - 2;
    // one byte stays free for the line end
    size_t room = sizeof buf - len - 1;
    int m = vsnprintf(buf + len, room, fmt, ap);
    if (m > 0) len += static_cast<size_t>(m) < room ? static_cast<size_t>(m) : room - 1;
    if (len == 0 || buf[len - 1] != '\n') buf[len++] = '\n';
    // write may take only part of the line; an error drops the rest.
    for (size_t off = 0; off < len;) {
        ssize_t w = write(STDERR_FILENO, buf + off, len - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
}

void camLog(const char *name, const char *func, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    camLogV(name, func, line, fmt, ap);
    va_end(ap);
}
