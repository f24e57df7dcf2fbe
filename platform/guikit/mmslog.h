// The kit's own log lines: one line to stderr per message.
#pragma once

#include <cstdio>

#define MMS_LOG(...)                        \
    do {                                    \
        std::fprintf(stderr, "[guikit] ");  \
        std::fprintf(stderr, __VA_ARGS__);  \
        std::fputc('\n', stderr);           \
    } while (0)
