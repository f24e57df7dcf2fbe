// The 1024-byte settings record in raw NAND ("/dev/ndda1", byte offset
// 93323264) that camui and the updater share: time zone, language, card
// ratio, theme and copies of the calibrations. Each program keeps its own
// copy and carries the bytes it does not use as read.
#pragma once

#include <cstddef>
#include <cstdint>

struct TinyStorage {
    char magic[4];  // "VEXA"
    int32_t language;
    int32_t utcOffset;  // time-zone index, the recorder's table is 0..96
    int32_t ispMajorVersion;
    int32_t ispMinorVersion;
    int32_t ldwsCalibrated;
    int32_t ldwsOnSwitch;
    int32_t TopHLineYPoint;
    int32_t BottomHLineYPoint;
    int32_t lTireXPoint;
    int32_t rTireXPoint;
    int32_t ldwsOffsetX;
    int32_t ldwsOffsetY;
    int32_t mmc_ratio;
    double touchCoef[6];
    int32_t uiTheme;
    uint8_t rest[1024 - 108];  // kept as read
};
static_assert(sizeof(TinyStorage) == 1024 && offsetof(TinyStorage, mmc_ratio) == 52 &&
                  offsetof(TinyStorage, touchCoef) == 56 && offsetof(TinyStorage, uiTheme) == 104,
              "the NAND record's layout");
