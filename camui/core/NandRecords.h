// The two records camui keeps in raw NAND ("/dev/ndda1"): TinyStorage (time
// zone, language, card ratio, theme, copies of the calibrations) and
// BootStorage (the first twenty start times, for service). Each is copied
// between NAND and a working file in /tmp with dd; a write first clears the
// record's place with "./etc/tinydel.bin".
//
// Threads: the start-up path and the settings pages on the kit's threads;
// recordBootTime also on the status-check timer's thread. No lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/tiny_storage.h"

inline constexpr int kBootTimes = 20;
struct BootStorage {
    char magic[4];        // "VEXA"
    int32_t bootCounter;  // counts starts while debugMonitor is on
    int32_t count;        // stored times, 0..20
    int32_t times[kBootTimes];  // seconds since 1970
    uint8_t rest[1024 - 92];
};
static_assert(sizeof(BootStorage) == 1024 && offsetof(BootStorage, times) == 12, "the NAND record's layout");

// Where the records live. The board's places; tests point them elsewhere.
struct NandFiles {
    const char *device = "/dev/ndda1";
    long tinyOffset = 93323264;  // 0x5900000
    long bootOffset = 93325312;  // 0x5900800
    const char *clearFile = "./etc/tinydel.bin";
    const char *tinyTmp = "/tmp/tinyStorage.cfg";
    const char *bootTmp = "/tmp/BootStorage.cfg";
};
NandFiles &nandFiles();

TinyStorage *getTinyStorage();
BootStorage *getBootStorage();
TinyStorage defaultTinyStorage();
BootStorage emptyBootStorage();

// NAND -> working file; false when dd failed (NAND and memory are kept).
bool readTinyStorage();
bool readBootStorage();
// Working file -> NAND (clear, copy, sync); false when a dd failed.
bool writeTinyStorage();
bool writeBootStorage();

// Loads TinyStorage: a whole record with the magic replaces the one in
// memory (1); a whole record without it is replaced in NAND by the one in
// memory (1 when that was written); a failed or short read changes nothing
// (0).
int loadTinyStorage();
// Memory -> working file -> NAND; nothing reaches NAND after "Open Error"
// or "Save Error". 1 when the record was written.
int saveTinyStorage();
void sysInfoToTinyStorage();
void resetTinyStorage();
// As loadTinyStorage; with `reset` (or a whole record without the magic)
// the in-memory record is written to NAND. The count is held to 0..20.
int loadBootStorage(bool reset);
int saveBootStorage();
// Stores the current time while fewer than 20 are stored (or saves a full
// record while debugMonitor is on), then prints every entry.
void recordBootTime(bool debugMonitor);
// "[%2d] TIME: %4d/%02d/%02d-%02d/%02d/%02d\r\n" of entry i (local time).
void formatBootTime(int i, int32_t t, char *out, size_t size);
