/*
 * Holds two 1024-byte records in memory and moves them between memory, a working file and a raw
 * device. A save goes from memory to the working file and then by dd to the device; a load takes
 * the same path back. Four magic bytes at the front mark a record as valid, and a whole record
 * without them is overwritten by the one in memory. Paths and offsets are taken from nandFiles()
 * at each step, so a change to them must come before the load or save it is meant for.
 */
#include "NandRecords.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "CamLog.h"
#include "SysFunc.h"
#include "SysInfo.h"

namespace {

const char kMagic[4] = {'V', 'E', 'X', 'A'};

// Both records are filled during static initialization, so the getters hand out usable defaults
// before a load and after a failed one.
TinyStorage g_tiny = defaultTinyStorage();
BootStorage g_boot = emptyBootStorage();

// The result is read as a wait status: a start failure (-1), death by a signal and a non-zero exit
// code all count as failure.
bool ran(const char *cmd) {
    int st = sysCommand(cmd);
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// With bs=1, skip and count are bytes, so the offset needs no block alignment. dd also creates the
// working file that saveWorkFile later opens. It can succeed with fewer than 1024 bytes at the end
// of the input, which is why the loaders check the length.
bool copyOut(long offset, const char *tmp, bool quiet) {
    char cmd[256];
    snprintf(cmd, sizeof cmd, "/bin/dd if=%s bs=1 skip=%ld of=%s count=1024%s", nandFiles().device, offset, tmp,
             quiet ? " 2>/dev/null" : "");
    bool ok = ran(cmd);
    sysCommand("/bin/sync");
    return ok;
}

// conv=notrunc: on an image file a plain dd would cut the file at the
// record's end (and BootStorage with it); on the device it changes nothing.
// The clear covers the record alone.
bool copyIn(long offset, const char *tmp, bool quiet) {
    const char *tail = quiet ? " 2>/dev/null" : "";
    char cmd[256];
    snprintf(cmd, sizeof cmd, "/bin/dd if=%s of=%s bs=1 seek=%ld count=1024 conv=notrunc%s", nandFiles().clearFile,
             nandFiles().device, offset, tail);
    bool ok = ran(cmd);
    snprintf(cmd, sizeof cmd, "/bin/dd if=%s of=%s bs=1 seek=%ld conv=notrunc%s", tmp, nandFiles().device, offset,
             tail);
    // ran() stands before ok so that the copy is made even after a failed clear; the other way
    // round && would skip it.
    ok = ran(cmd) && ok;
    sysCommand("/bin/sync");
    return ok;
}

// Reads the working file; the bytes read (1024 for a whole record), -1 when
// it cannot be opened.
long readWorkFile(const char *tmp, void *rec) {
    FILE *f = fopen(tmp, "rb");
    if (!f) return -1;
    // A short read leaves the tail of rec unset, so the callers compare the result with 1024
    // before they use the record.
    size_t n = fread(rec, 1, 1024, f);
    fclose(f);
    return static_cast<long>(n);
}

// Memory -> the existing working file (opened for update, never created).
int saveWorkFile(const char *tmp, const void *rec, const char *who) {
    FILE *f = fopen(tmp, "r+b");
    if (!f) {
        CAMLOG(who, "Open Error");
        return 0;
    }
    size_t n = fwrite(rec, 1, 1024, f);
    // fflush hands stdio's buffer to the kernel and fsync then pushes it to the file; both must
    // succeed before dd is started on it.
    bool ok = n == 1024 && fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose comes first in the test so that the file is closed after a failed write too.
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        CAMLOG(who, "Save Error");
        return 0;
    }
    return 1;
}

// The count is read from NAND and then used as an index into times, so a damaged value is pulled
// into range: -3 becomes 0 and 5000 becomes 20.
void clampCount(BootStorage *b) {
    if (b->count < 0) b->count = 0;
    if (b->count > kBootTimes) b->count = kBootTimes;
}

}  // namespace

NandFiles &nandFiles() {
    static NandFiles f;
    return f;
}

TinyStorage defaultTinyStorage() {
    TinyStorage t;
    // Zeroing the whole struct first gives the bytes without a default below a defined value, as
    // all 1024 are written to NAND.
    memset(&t, 0, sizeof t);
    memcpy(t.magic, kMagic, 4);
    t.utcOffset = 83;
    setLdwsDefaults(t);
    t.mmc_ratio = 4;
    t.uiTheme = 2;
    return t;
}

BootStorage emptyBootStorage() {
    BootStorage b;
    memset(&b, 0, sizeof b);
    memcpy(b.magic, kMagic, 4);
    return b;
}

TinyStorage *getTinyStorage() { return &g_tiny; }
BootStorage *getBootStorage() { return &g_boot; }

bool readTinyStorage() { return copyOut(nandFiles().tinyOffset, nandFiles().tinyTmp, false); }
bool readBootStorage() { return copyOut(nandFiles().bootOffset, nandFiles().bootTmp, true); }
bool writeTinyStorage() { return copyIn(nandFiles().tinyOffset, nandFiles().tinyTmp, false); }
bool writeBootStorage() { return copyIn(nandFiles().bootOffset, nandFiles().bootTmp, true); }

int saveTinyStorage() {
    if (!saveWorkFile(nandFiles().tinyTmp, &g_tiny, "TinyStorage")) return 0;
    if (!writeTinyStorage()) {
        CAMLOG("TinyStorage", "Write Error");
        return 0;
    }
    CAMLOG("TinyStorage", "Write OK");
    return 1;
}

int loadTinyStorage() {
    if (!readTinyStorage()) {
        // A NAND that cannot be read now may read later: keep it as it is.
        CAMLOG("TinyStorage", "Read Error");
        return 0;
    }
    // Read into a local copy, so g_tiny stays untouched until both length and magic have passed.
    TinyStorage t;
    long n = readWorkFile(nandFiles().tinyTmp, &t);
    if (n < 0) {
        CAMLOG("TinyStorage", "Open Error");
        return 0;
    }
    if (n < 1024) {
        CAMLOG("TinyStorage", "Tiny Storage Empty");
        return 0;
    }
    if (memcmp(t.magic, kMagic, 4) == 0) {
        g_tiny = t;
        CAMLOG("TinyStorage", "Tiny Storage Load OK");
        return 1;
    }
    // A whole record without the magic, as on a first start, is replaced here, so that the next
    // load finds a valid one.
    return saveTinyStorage();
}

void sysInfoToTinyStorage() {
    const SysInfo *s = getGlobalSysInfo();
    TinyStorage &t = g_tiny;
    // Calibration values are taken over only from a calibrated SysInfo, and a value past its limit
    // leaves the stored one. The line pairs must also be in order: top 100 and bottom 240 are both
    // copied, top 240 and bottom 100 neither.
    if (s->ldwsCalibrated == 1) {
        t.ldwsCalibrated = 1;
        if (s->ldwsOnSwitch < 4) t.ldwsOnSwitch = s->ldwsOnSwitch;
        if (s->TopHLineYPoint < s->BottomHLineYPoint) {
            if (s->TopHLineYPoint < 241) t.TopHLineYPoint = s->TopHLineYPoint;
            if (s->BottomHLineYPoint < 241) t.BottomHLineYPoint = s->BottomHLineYPoint;
        }
        if (s->lTireXPoint < s->rTireXPoint) {
            if (s->lTireXPoint < 401) t.lTireXPoint = s->lTireXPoint;
            if (s->rTireXPoint < 401) t.rTireXPoint = s->rTireXPoint;
        }
        if (s->ldwsOffsetX < 11) t.ldwsOffsetX = s->ldwsOffsetX;
        if (s->ldwsOffsetY < 11) t.ldwsOffsetY = s->ldwsOffsetY;
    }
    t.mmc_ratio = s->mmc_ratio;
    t.uiTheme = s->uiTheme;
    memcpy(t.touchCoef, s->touchCoef, sizeof t.touchCoef);
    saveTinyStorage();
}

// Resets field by field: what is not assigned here, such as touchCoef, keeps its value, while
// copying d as a whole would overwrite it.
void resetTinyStorage() {
    TinyStorage d = defaultTinyStorage();
    TinyStorage &t = g_tiny;
    memcpy(t.magic, kMagic, 4);
    t.language = d.language;
    t.ispMajorVersion = t.ispMinorVersion = 0;
    t.ldwsCalibrated = t.ldwsOnSwitch = 0;
    setLdwsDefaults(t);
    t.mmc_ratio = d.mmc_ratio;
    t.utcOffset = d.utcOffset;
    t.uiTheme = d.uiTheme;
    saveTinyStorage();
}

int saveBootStorage() {
    if (!saveWorkFile(nandFiles().bootTmp, &g_boot, "BootStorage")) return 0;
    if (!writeBootStorage()) {
        CAMLOG("BootStorage", "Write Error");
        return 0;
    }
    return 1;
}

int loadBootStorage(bool reset) {
    // A reset begins with the read too: its dd creates the working file the save needs, and a
    // failure ends here before NAND is written.
    if (!readBootStorage()) {
        CAMLOG("BootStorage", "Read Error");
        return 0;
    }
    BootStorage b;
    long n = readWorkFile(nandFiles().bootTmp, &b);
    if (n < 0) {
        CAMLOG("BootStorage", "Open Error");
        return 0;
    }
    if (!reset) {
        if (n < 1024) {
            CAMLOG("BootStorage", "BootStorage Empty");
            return 0;
        }
        if (memcmp(b.magic, kMagic, 4) == 0) {
            clampCount(&b);
            g_boot = b;
            CAMLOG("BootStorage", "BootStorage Load OK");
            return 1;
        }
    } else {
        // A reset empties the record whenever it is asked for (at start-up
        // the record in memory is still the empty one anyway).
        g_boot = emptyBootStorage();
    }
    return saveBootStorage();
}

void formatBootTime(int i, int32_t t, char *out, size_t size) {
    time_t tt = t;
    struct tm tm;
    localtime_r(&tt, &tm);
    snprintf(out, size, "[%2d] TIME: %4d/%02d/%02d-%02d/%02d/%02d\r\n", i, tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void recordBootTime(bool debugMonitor) {
    BootStorage &b = g_boot;
    clampCount(&b);
    if (b.count < kBootTimes) {
        // With 19 times stored this fills times[19] and the count becomes 20; from the next start
        // on, no time is added.
        b.times[b.count] = static_cast<int32_t>(time(nullptr));
        b.count++;
        saveBootStorage();
    } else if (debugMonitor) {
        // No time is added to a full record, but the save still carries changes in its other
        // fields, such as bootCounter, to NAND.
        saveBootStorage();
    }
    for (int i = 0; i < b.count; ++i) {
        // A line with a two-digit index and a four-digit year takes 32 characters and the
        // terminator, so 64 bytes hold it.
        char line[64];
        formatBootTime(i, b.times[i], line, sizeof line);
        fputs(line, stdout);
    }
    fflush(stdout);
}
