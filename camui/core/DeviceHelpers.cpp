/*
 * Turns small settings into shell commands or direct writes on the board's driver attributes. A
 * setter picks folder, attribute and value, echo builds the command line, and the replaceable
 * commandRunner runs it. The mirror setting takes the other path, attributeWriter, which opens the
 * file itself and can report a failure. LED setters first translate the stored setting through a
 * table. The remaining functions find the card's device name in a mount table and hand a theme and
 * language to the window manager.
 */
#include "DeviceHelpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "BaseCtrl.h"
#include "CamLog.h"
#include "Globals.h"
#include "NandRecords.h"
#include "SysFunc.h"
#include "SysInfo.h"
#include "guikit/mmswindowmanager.h"

namespace {

constexpr const char *kGpio = "/sys/devices/platform/vexa-gpio/";
constexpr const char *kRearChip = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/";
constexpr const char *kReport = "/sys/devices/platform/report/";

// "/bin/echo VALUE > ATTRIBUTE" in the 128 bytes the board's commands use.
void echo(const char *folder, const char *attribute, const char *value) {
    char cmd[128];
    // snprintf returns the length the full text would need, so a result of 128 or more means the
    // command was cut.
    int n = snprintf(cmd, sizeof cmd, "/bin/echo %s > %s%s%s", value, devices::attributeRoot().c_str(), folder,
                     attribute);
    // A cut command would write somewhere else.
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd) return;
    devices::commandRunner()(cmd);
}

void echo(const char *folder, const char *attribute, int value) {
    char v[16];
    snprintf(v, sizeof v, "%d", value);
    echo(folder, attribute, v);
}

// Index 0..2, anything else the last column.
int ledValue(const int (&table)[4], int setting) { return setting >= 0 && setting <= 2 ? table[setting] : table[3]; }

// The columns are settings 0, 1, 2 and everything else. Front swing gives 250 for setting 1 and
// 350 for 7 or -1; setting 2 gives 0 in these four tables.
constexpr int kFrontSwing[4] = {125, 250, 0, 350};
constexpr int kFrontMode[4] = {800, 1500, 0, 1000};
constexpr int kRearSwing[4] = {350, 750, 0, 350};
constexpr int kRearMode[4] = {800, 1500, 0, 1000};

// Accepts a name under /dev/ that fits `size` bytes with its terminator and has no space, quote or
// shell operator in it. "/dev/mmcblk0p1" has 14 characters and needs 15 bytes, so a size of 14
// refuses it; "/dev/" alone is refused too.
bool validDeviceName(const char *name, size_t size) {
    size_t n = strlen(name);
    if (n + 1 > size || strncmp(name, "/dev/", 5) != 0 || n == 5) return false;
    for (const char *p = name; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

namespace devices {

std::string &attributeRoot() {
    static std::string root;
    return root;
}

// The static is built at the first call. Assigning to the returned reference replaces the runner
// for the commands that follow, wherever they come from.
std::function<int(const char *)> &commandRunner() {
    static std::function<int(const char *)> run = [](const char *cmd) { return sysCommand(cmd); };
    return run;
}

std::function<bool(const std::string &, int)> &attributeWriter() {
    static std::function<bool(const std::string &, int)> write = [](const std::string &path, int value) {
        std::string file = attributeRoot() + path;
        int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            CAMLOG("DeviceHelpers", "%s: %s", file.c_str(), strerror(errno));
            return false;
        }
        char v[16];
        int n = snprintf(v, sizeof v, "%d\n", value);
        ssize_t w;
        // A signal may interrupt the write before a byte has gone out; that case is retried, other
        // errors are not.
        do w = ::write(fd, v, static_cast<size_t>(n));
        while (w < 0 && errno == EINTR);
        // Saved here because close may overwrite errno before the log line uses it.
        int e = errno;
        close(fd);
        // A partial write counts as a failure: for the value 1 the text is "1\n", so w must be 2.
        if (w != n) {
            CAMLOG("DeviceHelpers", "%s: %s", file.c_str(), w < 0 ? strerror(e) : "short write");
            return false;
        }
        return true;
    };
    return write;
}

bool writeAttribute(const std::string &boardPath, int value) { return attributeWriter()(boardPath, value); }

int frontSwingValue(int setting) { return ledValue(kFrontSwing, setting); }
int frontModeValue(int setting) { return ledValue(kFrontMode, setting); }
int rearSwingValue(int setting) { return ledValue(kRearSwing, setting); }
int rearModeValue(int setting) { return ledValue(kRearMode, setting); }

const char *regionThemeName(int code) {
    switch (code) {
    case 1: return "Korea";
    case 3: return "Japan";
    case 12: return "China";
    case 16: return "Russia";
    default: return "default";
    }
}

}  // namespace devices

void BaseCtrl::setRearCameraEnable(int on) { echo(kGpio, "rcamenable", on ? "1" : "0"); }
// The attribute is inverted: on writes 0, off writes 1. ledaudio in the next setter is inverted in
// the same way.
void BaseCtrl::setRearCameraMirror(int on) { devices::writeAttribute(std::string(kRearChip) + "mirror", on ? 0 : 1); }
void BaseCtrl::setAudioLed(int on) { echo(kGpio, "ledaudio", on ? "0" : "1"); }

// On goes to "swing" but off goes to "mode", the attribute setFrontLedMode uses, so switching the
// swing off also overwrites the value that setter left.
void BaseCtrl::setFrontLedSwing(int on) {
    if (on)
        echo(kGpio, "swing", devices::frontSwingValue(getGlobalSysInfo()->fLed));
    else
        echo(kGpio, "mode", "0");
}

void BaseCtrl::setFrontLedMode(int on) { echo(kGpio, "mode", on ? devices::frontModeValue(getGlobalSysInfo()->fLed) : 0); }
// Swing and mode share the rear chip's "mode" attribute, so the later call wins and just the
// number differs: setting 0 writes 350 here and 800 in setRearLedMode.
void BaseCtrl::setRearLedSwing(int on) {
    echo(kRearChip, "mode", on ? devices::rearSwingValue(getGlobalSysInfo()->rLed) : 0);
}
void BaseCtrl::setRearLedMode(int on) { echo(kRearChip, "mode", on ? devices::rearModeValue(getGlobalSysInfo()->rLed) : 0); }
void BaseCtrl::setGpsEnable(int on) { echo(kGpio, "gpsenable", on ? "1" : "0"); }

// Exactly 1 means on; 2 or -1 switches off like 0. backlightOn records what was asked for, whether
// or not the command succeeded.
void BaseCtrl::setBacklight(int on) {
    echo(kGpio, "backlight", on == 1 ? "200" : "0");
    backlightOn = on == 1 ? 1 : 0;
}

// The mixer value is the opposite of `mute`: 0 sets both controls to 1. Values other than 0 and 1
// change nothing.
void BaseCtrl::setMicMute(int mute) {
    if (mute != 0 && mute != 1) return;
    for (const char *numid : {"numid=59", "numid=66"}) runProgram({"/usr/bin/amixer", "-q", "cset", numid, mute == 0 ? "1" : "0"});
}

// Plug reports matter while ACC is on or when the rear camera also records in parking; both plug
// checks ask here first.
bool BaseCtrl::rearCameraWatched() { return getGlobalSysInfo()->parkRearRec || accState == 1; }

void BaseCtrl::setRearCameraPlugOutCheck(int on) {
    CAMLOG("setRearCameraPlugOutCheck", "Enable = %d", on);
    if (rearCameraWatched() && on) {
        CAMLOG("setRearCameraPlugOutCheck", "Mux Rear Camera Out Clear");
        // The clear precedes the enable, so this call wipes nothing that is reported after
        // enabling.
        echo(kReport, "clear", "1");
        CAMLOG("setRearCameraPlugOutCheck", "Mux Rear Camera Report Enable");
        echo(kReport, "r_out_enable", "1");
    } else {
        echo(kReport, "r_out_enable", "0");
    }
}

void BaseCtrl::setRearCameraPluginCheck(int on) {
    CAMLOG("setRearCameraPluginCheck", "Enable = %d", on);
    if (!rearCameraWatched()) {
        echo(kReport, "r_out_enable", "0");
        return;
    }
    echo(kReport, "r_in_enable", on ? "1" : "0");
    echo(kRearChip, "check", on ? "1" : "0");
}

bool BaseCtrl::getMmcDevice(char *buf, size_t size, const char *mounts) {
    FILE *f = fopen(mounts, "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        char dev[256], dir[256];
        // The widths of 255 leave room for the terminator in the 256-byte buffers. Lines with
        // fewer than two fields or another mount point are passed over.
        if (sscanf(line, "%255s %255s", dev, dir) != 2 || strcmp(dir, "/mnt/SD0") != 0) continue;
        // The first line for the card decides: a refused name ends the search with false and
        // leaves buf untouched. Passing the check also proves that the copy below fits.
        if (!validDeviceName(dev, size)) {
            CAMLOG("getMmcDevice", "refused device name of the card's mount");
            break;
        }
        memcpy(buf, dev, strlen(dev) + 1);
        found = true;
    }
    fclose(f);
    return found;
}

bool BaseCtrl::setRegionTheme(int code) {
    const char *name = devices::regionThemeName(code);
    // Tests the name rather than the code, so a code without a theme of its own also gets language
    // 2: 12 gives "China" with 12, 5 gives "default" with 2.
    int language = strcmp(name, "default") == 0 ? 2 : code;
    return mmsWindowManager && mmsWindowManager->setThemeAndLanguage(name, language);
}

bool BaseCtrl::setDefaultTheme(int) { return mmsWindowManager && mmsWindowManager->setThemeAndLanguage("default", 2); }

bool BaseCtrl::tinyStorageToLanguage() {
    int language = getTinyStorage()->language;
    CAMLOG("BaseCtrl", "language = %d", language);
    // The stored 0, 1, 2 would be the codes 1, 2, 3; the start-up keeps
    // "default" with English whatever is stored.
    setDefaultTheme(language >= 0 && language <= 2 ? language + 1 : 1);
    return true;
}
