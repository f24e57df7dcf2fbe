#include "BaseCtrl.h"

#include <fcntl.h>
#include <mntent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Command.h"
#include "core/CamLog.h"
#include "core/SysFunc.h"

namespace updui {

namespace {

const char kMagic[4] = {'V', 'E', 'X', 'A'};

TinyStorage g_tiny = updaterDefaultTinyStorage();

// What "/bin/echo TEXT > PATH" writes: the text and a line end, into an
// attribute that exists (a board attribute is never created).
void writeAttribute(const char *path, const char *text) {
    std::string full = boardPlaces().attributeRoot + path;
    int fd = open(full.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        CAMLOG("BaseCtrl", "%s: %s", full.c_str(), strerror(errno));
        return;
    }
    std::string line = std::string(text) + "\n";
    ssize_t n;
    do {
        n = write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(line.size())) CAMLOG("BaseCtrl", "%s: write failed", full.c_str());
    close(fd);
}

void writeAttribute(const char *path, int value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    writeAttribute(path, text);
}

void dump(const char *who, const char *title, const TinyStorage &t) {
    const auto *m = reinterpret_cast<const unsigned char *>(t.magic);
    CAMLOG(who, "%s =================================================", title);
    CAMLOG(who, "%02X %02X %02X %02X", m[0], m[1], m[2], m[3]);
    CAMLOG(who, "name[] = %c %c %c %c", m[0], m[1], m[2], m[3]);
    CAMLOG(who, "language = %d", t.language);
    CAMLOG(who, "utcOffset = %d", t.utcOffset);
    CAMLOG(who, "ispMajorVersion = %d", t.ispMajorVersion);
    CAMLOG(who, "ispMinorVersion = %d", t.ispMinorVersion);
    CAMLOG(who, "=================================================");
}

// Runs a dd command line (logged), then syncs; false when dd failed.
bool dd(const char *cmd) {
    CAMLOG("BaseCtrl", "%s", cmd);
    bool ok = commandSucceeded(runCommand(cmd));
    sync();
    if (!ok) CAMLOG("BaseCtrl", "dd failed: %s", cmd);
    return ok;
}

}  // namespace

BoardPlaces &boardPlaces() {
    static BoardPlaces p;
    return p;
}

TinyStorage updaterDefaultTinyStorage() {
    TinyStorage t;
    memset(&t, 0, sizeof t);
    memcpy(t.magic, kMagic, 4);
    t.utcOffset = 81;
    return t;
}

TinyStorage *getTinyStorage() { return &g_tiny; }

int BaseCtrl::setSpeakerVolume(int level) {
    static const char *const kCommands[] = {
        "/usr/bin/amixer cset numid=17  0", "/usr/bin/amixer cset numid=17 15", "/usr/bin/amixer cset numid=17 18",
        "/usr/bin/amixer cset numid=17 21", "/usr/bin/amixer cset numid=17 24", "/usr/bin/amixer cset numid=17 26",
    };
    if (level < 0 || level > 5) return -1;
    return runCommand(kCommands[level]);
}

void BaseCtrl::setBacklight(unsigned index) {
    static const int kLevels[] = {500, 1600, 2900, 5000};
    writeAttribute(kBacklightAttr, index < 4 ? kLevels[index] : 0);
}

void BaseCtrl::setTouchEnable(bool on) { writeAttribute(kTouchSwitch, on ? "i" : "d"); }

void BaseCtrl::setLedModes(int mode) {
    writeAttribute(kFrontLedMode, mode);
    writeAttribute(kRearLedMode, mode);
}

bool readTinyStorage() {
    const BoardPlaces &p = boardPlaces();
    char cmd[256];
    snprintf(cmd, sizeof cmd, "/bin/dd if=%s bs=1 skip=%ld of=%s count=1024", p.nandDevice.c_str(), p.tinyOffset,
             p.tinyWorkFile.c_str());
    return dd(cmd);
}

// conv=notrunc: on an image file a plain dd would cut the partition at the
// record's end, and the BootStorage record behind it with it.
bool writeTinyStorage() {
    const BoardPlaces &p = boardPlaces();
    char cmd[256];
    snprintf(cmd, sizeof cmd, "/bin/dd if=%s of=%s bs=1 seek=%ld count=1024 conv=notrunc", p.tinyWorkFile.c_str(),
             p.nandDevice.c_str(), p.tinyOffset);
    return dd(cmd);
}

// A whole record with the magic is taken; a whole record without it (blank
// or foreign flash) is replaced, in the working file and in NAND, by the
// default. A short or failed copy says nothing about NAND: the default is
// used in memory and NAND is left as it is.
int BaseCtrl::loadTinyStorage() {
    const char *who = name.c_str();
    bool copied = readTinyStorage();
    int fd = open(boardPlaces().tinyWorkFile.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        CAMLOG(who, "Open Error");
        return 0;
    }
    TinyStorage read;
    memset(&read, 0, sizeof read);
    size_t got = 0;
    while (got < sizeof read) {
        ssize_t n = ::read(fd, reinterpret_cast<char *>(&read) + got, sizeof read - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof read || !copied) {
        CAMLOG(who, "Tiny Storage Empty");
        g_tiny = updaterDefaultTinyStorage();
    } else {
        dump(who, "LOADING BEFORE", read);
        if (memcmp(read.magic, kMagic, 4) == 0) {
            g_tiny = read;
            CAMLOG(who, "Tiny Storage Load OK");
        } else {
            g_tiny = updaterDefaultTinyStorage();
            ssize_t n = pwrite(fd, &g_tiny, sizeof g_tiny, 0);
            bool whole = n == static_cast<ssize_t>(sizeof g_tiny) && fsync(fd) == 0;
            close(fd);
            fd = -1;
            if (whole) writeTinyStorage();
            else CAMLOG(who, "Save Error");
        }
    }
    dump(who, "LOADING AFTER", g_tiny);
    if (fd >= 0) close(fd);
    CAMLOG(who, "END");
    return 1;
}

int BaseCtrl::tinyStorageToSysConfig() {
    loadTinyStorage();
    CAMLOG(name.c_str(), "language = %d", g_tiny.language);
    return 1;
}

void *get_shm(int key) { return ::get_shm(key, 32); }

bool mmc_mounted(const char *table) {
    // fopen, not setmntent: the board's mount table is reached through the
    // program's own open.
    FILE *f = fopen(table, "re");
    if (!f) return false;
    bool found = false;
    mntent entry;
    char buf[1024];
    while (getmntent_r(f, &entry, buf, sizeof buf)) {
        if (strcmp(entry.mnt_dir, "/mnt/SD0") != 0) continue;
        printf("sdcard exist\n");
        found = true;
    }
    fclose(f);
    return found;
}

}  // namespace updui
