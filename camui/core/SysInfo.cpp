/*
 * Keeps the settings record in memory and moves it to and from the card. A load reads the file
 * into a local record and copies that over the shared one only once magic, length and signature
 * have all passed; if that fails, or the folder is new, the record in memory is written out
 * instead. A save goes through a temporary file, a sync and a rename.
 */
#include "SysInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "CamLog.h"
#include "SysFunc.h"

namespace {

SysInfo g_sysInfo = defaultSysInfo();
SysInfo g_backup = defaultSysInfo();

// read() may deliver fewer bytes than asked for, so the loop goes on until n have arrived. End of
// file before that is a failure, which is how a truncated settings file gets rejected.
bool readAll(int fd, void *buf, size_t n) {
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const void *buf, size_t n) {
    const auto *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Folder part of a path: "/a/b.cfg" gives "/a", "/b.cfg" gives "/", and a bare "b.cfg" gives ".".
std::string folderOf(const char *path) {
    std::string p = path;
    size_t s = p.rfind('/');
    return s == std::string::npos ? "." : s == 0 ? "/" : p.substr(0, s);
}

}  // namespace

SysInfo defaultSysInfo() {
    SysInfo s;
    // The record goes to the card as raw bytes, so the fields not set below, the reserved ones
    // included, must be zero rather than stack contents.
    memset(&s, 0, sizeof s);
    s.signature[0] = 66;
    s.signature[1] = 49;
    s.signature[2] = 48;
    s.fFrame = 1;
    s.fSharp = s.fShade = s.fBright = 1;
    s.rFrame = 1;
    s.rSharp = s.rShade = s.rBright = 1;
    s.rLocation = 1;
    s.speakerVolume = 2;
    s.cutVoltage = 3;
    s.parkingTime = 1;
    s.hotTempLevel = 1;
    s.offTempLevel = 1;
    s.lcdOffTime = 1;
    s.uiTheme = 2;
    s.menuHide = 1;
    s.fLed = s.rLed = 1;
    s.motion = 3;
    s.parkSensitive = 2;
    s.driveSensitive = 2;
    s.ldwsSpeed = 1;
    s.parkRearRec = 1;
    setLdwsDefaults(s);
    return s;
}

SysInfo *getGlobalSysInfo() { return &g_sysInfo; }
SysInfo *getSysInfoBackup() { return &g_backup; }
void backupSysInfo() { memcpy(&g_backup, &g_sysInfo, sizeof g_backup); }
void restoreSysInfo() { memcpy(&g_sysInfo, &g_backup, sizeof g_sysInfo); }

bool checkSysInfoMagic(int fd) {
    uint32_t magic = 0;
    return readAll(fd, &magic, sizeof magic) && magic == kSysInfoMagic;
}

int readSysInfo(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    SysInfo s;
    // checkSysInfoMagic() moves the file position past the magic, so the record has to be read
    // straight after it.
    bool ok = checkSysInfoMagic(fd) && readAll(fd, &s, sizeof s) && s.signature[0] == 66 && s.signature[1] == 49 &&
              s.signature[2] == 48;
    close(fd);
    if (!ok) return 0;
    memcpy(&g_sysInfo, &s, sizeof s);
    return 1;
}

int writeSysInfo(const char *path, const SysInfo *record) {
    // A car loses its power at any moment: the new settings go under a
    // temporary name and replace the old file only once they are whole on
    // the card.
    std::string tmp = std::string(path) + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        CAMLOG("SysInfo", "cannot write %s: %s", path, strerror(errno));
        return 0;
    }
    const uint32_t magic = kSysInfoMagic;
    bool ok = writeAll(fd, &magic, sizeof magic) && writeAll(fd, record, sizeof *record) && fsync(fd) == 0;
    // close() stands first in the expression so that the descriptor is released even after a
    // failed write.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path) != 0) ok = false;
    if (!ok) {
        CAMLOG("SysInfo", "cannot write %s: %s", path, strerror(errno));
        unlink(tmp.c_str());
        return 0;
    }
    // The rename changes the folder, so the folder is synced as well. A failure here leaves the
    // result at 1, since the file is already in place.
    int dir = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 1;
}

int loadSysInfo(const char *dir) {
    bool existed = access(dir, F_OK) == 0;
    if (!existed) mkdir(dir, 0755);
    std::string file = std::string(dir) + "/sysenv.cfg";
    if (existed && readSysInfo(file.c_str())) return 1;
    writeSysInfo(file.c_str(), &g_sysInfo);
    sysCommand("/bin/sync");
    return 0;
}
