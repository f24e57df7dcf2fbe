// The maintenance key files on the card: "Init_Start_Time.cfg" resets
// BootStorage, "Check_Start_Time.cfg" dumps it. A file is accepted when the
// little-endian 32-bit value at bytes 12..15 equals the firmware CRC of the
// file (those four bytes taken as 0; the first 640 bytes in one block,
// zero-padded when the file is shorter) and also equals the file's service
// key. The keys are a setting of the board, "./etc/service_keys.cfg", one
// line "NAME 0xXXXXXXXX" per file; without a key no file is accepted. Keys
// are never logged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline constexpr const char *kServiceKeysFile = "./etc/service_keys.cfg";
inline constexpr size_t kKeyFileFirstBlock = 640;

// The CRC of the open file as the check computes it; `stored` gets the value
// at bytes 12..15. A read error ends the CRC with the blocks read so far.
uint32_t keyFileCrc(FILE *f, size_t firstBlock, uint32_t *stored);
// True when the stored value, the computed CRC and `expected` agree.
bool checkCRCFile(FILE *f, size_t firstBlock, uint32_t expected);
// Looks the file's key up (by its base name) and checks the file: 1 on
// success, with the console lines of the check.
int verifyKeyFile(const char *path, const char *keysFile = kServiceKeysFile);
// The key of a key file, false when the settings name none.
bool serviceKey(const std::string &name, uint32_t *key, const char *keysFile = kServiceKeysFile);
