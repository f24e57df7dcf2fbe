/*
 * Gates log lines on standard output through one global array, which the setter fills from text
 * and the printer checks.
 */
#include "debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

int g_debug_switch[10];

int debug_switch_set(const char *onoff, const char *index) {
    // Nonzero numbers all store 1, so "2" does too.
    int on = atoi(onoff) != 0 ? 1 : 0;
    int idx = atoi(index);
    if (idx == 0) {
        for (int &s : g_debug_switch) s = on;
    } else if (idx >= 1 && idx <= 9) {
        g_debug_switch[idx] = on;
    }
    return 1;
}

int debug_printf_at(const char *file, int line, int level, const char *fmt, ...) {
    // The range test runs first, so level 10 never indexes past the array.
    if (level < 1 || level > 9 || !g_debug_switch[level]) return 0;
    int n = printf("[%s:%d] ", file, line);
    va_list ap;
    va_start(ap, fmt);
    n += vprintf(fmt, ap);
    va_end(ap);
    return n;
}
