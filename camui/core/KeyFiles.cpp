/*
 * Decides whether a key file is accepted by comparing the CRC stored in it, the CRC computed over
 * it and the key listed for its name. verifyKeyFile opens the file, gets the key from serviceKey
 * and passes both to checkCRCFile, which has keyFileCrc do the reading. Nothing here rewinds, so
 * the file must stand at its start.
 */
#include "KeyFiles.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "CamLog.h"
#include "shared/crc32_fw.h"

uint32_t keyFileCrc(FILE *f, size_t firstBlock, uint32_t *stored) {
    uint8_t buf[kKeyFileFirstBlock];
    if (firstBlock > sizeof buf) firstBlock = sizeof buf;
    memset(buf, 0, sizeof buf);
    size_t n = fread(buf, 1, firstBlock, f);
    (void)n;  // a shorter file counts zero-padded
    *stored = uint32_t(buf[12]) | uint32_t(buf[13]) << 8 | uint32_t(buf[14]) << 16 | uint32_t(buf[15]) << 24;
    // Done after `stored` is taken: a CRC cannot cover its own value, so the field counts as zero.
    memset(buf + 12, 0, 4);
    uint32_t crc = crc32_fw(0, buf, firstBlock);
    for (;;) {
        // Later blocks count just the bytes read: 700 bytes give blocks of 640 and 60, without
        // padding.
        size_t r = fread(buf, 1, sizeof buf, f);
        if (r == 0) break;
        crc = crc32_fw(crc, buf, r);
    }
    return crc;
}

bool checkCRCFile(FILE *f, size_t firstBlock, uint32_t expected) {
    uint32_t stored = 0;
    uint32_t crc = keyFileCrc(f, firstBlock, &stored);
    CAMLOG("SysCtrl", "Reading CRC : 0x%08X, Calc CRC:0x%08X", stored, crc);
    return stored == crc && crc == expected;
}

bool serviceKey(const std::string &name, uint32_t *key, const char *keysFile) {
    std::ifstream in(keysFile);
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string n, v;
        // An unusable line is skipped and the search goes on, so the first well-formed line for a
        // name wins.
        if (!(ls >> n >> v) || n != name || v.size() < 3 || v.compare(0, 2, "0x") != 0) continue;
        char *end = nullptr;
        unsigned long k = strtoul(v.c_str() + 2, &end, 16);
        // Refuses trailing characters, as in "0x12G4", and values wider than 32 bits where long is
        // 64 bits.
        if (*end || k > 0xFFFFFFFFul) continue;
        *key = static_cast<uint32_t>(k);
        return true;
    }
    return false;
}

int verifyKeyFile(const char *path, const char *keysFile) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        CAMLOG("SysCtrl", "[%s] cannot open file.", path);
        return 0;
    }
    const char *slash = strrchr(path, '/');
    uint32_t key = 0;
    bool haveKey = serviceKey(slash ? slash + 1 : path, &key, keysFile);
    // Without a key the check still runs, against 0; haveKey keeps a file whose CRC happens to be
    // 0 from passing.
    bool ok = checkCRCFile(f, kKeyFileFirstBlock, key) && haveKey;
    fclose(f);
    if (ok) CAMLOG("SysCtrl", "Success CRC");
    else CAMLOG("SysCtrl", "%s file CRC error", path);
    return ok ? 1 : 0;
}
