// The GPS receiver.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

void gps_request_reopen();

// The fix as the GPS thread hands it to the capture layer after each parsed
// line (28 bytes; times UTC).
struct gps_block_t {
    uint8_t hour, minute, second;
    uint8_t reserved0;  // 0
    float latitude;     // degrees, negative south
    int32_t north;      // 1 north or 0, else 0
    float longitude;    // degrees, negative west
    int32_t east;       // 1 east or 0, else 0
    float speed;        // km/h
    uint8_t day, month;  // month 1..12
    uint8_t year;        // year - 2000
    uint8_t reserved1;
};
static_assert(sizeof(gps_block_t) == 28);
