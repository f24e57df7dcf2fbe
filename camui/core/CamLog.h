// camui's console log: one line to stderr per message,
// "[<<%8d>> NAME:FUNCTION:LINE] " in the log colour, then the text. The
// number is the wall clock's milliseconds modulo 1,000,000 (seconds modulo
// 1000, times 1000, plus the milliseconds). Any thread may log; a line is one
// write(2), so lines of several threads never mix.
#pragma once

#include <cstdarg>

void camLog(const char *name, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void camLogV(const char *name, const char *func, int line, const char *fmt, va_list ap);

// The log line of an object: NAME is its name ("SysCtrl", "SystemMsgQ").
#define CAMLOG(name, ...) camLog((name), __func__, __LINE__, __VA_ARGS__)
