// The nine debug switches that gate optional log lines (1 and 3 are on from
// start-up). Written only during start-up, read by every thread.
#pragma once

// Slots 0..9; 1..9 are the switches, 0 is only touched by the set-all form.
extern int g_debug_switch[10];

// onoff and index are decimal texts. Index 0 sets all slots, 1..9 one switch,
// anything else nothing. Returns 1.
int debug_switch_set(const char *onoff, const char *index);

// Prints "[file:line] " and the text when `level` is 1..9 and that switch is
// on; returns the count printed, else 0.
int debug_printf_at(const char *file, int line, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define DEBUG_PRINTF(level, ...) debug_printf_at(__FILE__, __LINE__, (level), __VA_ARGS__)

// Colours of the console log lines.
#define RED "\033[1;31m"
#define GREEN "\033[1;32m"
#define NORMAL "\033[0m"
