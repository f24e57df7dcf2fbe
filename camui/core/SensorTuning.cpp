/*
 * Writes camera settings to the sensors, either from built-in presets and attributes or from a
 * tuning file. Both register routes end in writeRecord; tuning lines first pass through
 * parseTuningLine, which drops what it cannot use. For the rear camera, the presence of the tuning
 * file decides which route is taken. A failed register write is reported but does not stop the
 * ones after it.
 */
#include "SensorTuning.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CamLog.h"
#include "DeviceHelpers.h"
#include "devio.h"
#include "PowerChecks.h"
#include "SysFunc.h"

namespace {

constexpr const char *kLog = "SensorTuning";
constexpr const char *kTuningPicture = "/nand1/nt142.RAW";

struct Preset {
    uint32_t reg;
    int which;  // 0 fSharp, 1 fShade, 2 fBright
    uint8_t value[3];
};
constexpr Preset kFrontPresets[] = {
    {0x374, 0, {40, 91, 106}}, {0x5B0, 0, {0, 5, 10}},  {0x4B0, 1, {62, 83, 134}},
    {0x4B6, 1, {64, 34, 30}},  {0x4BD, 2, {204, 0, 49}}, {0x4C0, 2, {135, 0, 7}},
};

bool writeRecord(int fd, SensorRecord r) {
    // Shifting the bytes out fixes the order whatever the host: register 0x5B0 becomes B0 05 00
    // 00, followed by the value and three zeros.
    uint8_t b[8] = {static_cast<uint8_t>(r.reg), static_cast<uint8_t>(r.reg >> 8), static_cast<uint8_t>(r.reg >> 16),
                    static_cast<uint8_t>(r.reg >> 24), r.value, 0, 0, 0};
    return devio_write(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
}

// Hexadecimal digits only, without prefix, at most 8 of them.
bool parseHex(const std::string &s, uint32_t *out) {
    // Eight digits fill exactly 32 bits; a longer string would lose its top digits in the shift
    // below.
    if (s.empty() || s.size() > 8) return false;
    uint32_t v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

void rearAttribute(const char *name, int value) { devices::writeAttribute(std::string(kRearChipDir) + "/" + name, value); }

}  // namespace

SensorPaths &sensorPaths() {
    static SensorPaths p;
    return p;
}

int set_hm1375(int fSharp, int fShade, int fBright) {
    int fd = devio_open(sensorPaths().frontDevice.c_str(), O_WRONLY);
    if (fd < 0) {
        CAMLOG(kLog, "%s: %s", sensorPaths().frontDevice.c_str(), strerror(errno));
        return 0;
    }
    const int settings[3] = {fSharp, fShade, fBright};
    for (const Preset &p : kFrontPresets) {
        int s = settings[p.which];
        if (s < 0 || s > 2) s = 1;
        // The result stays 1 even if records fail, since it only tells that the device was opened.
        // An fSharp of 2 writes 106 to 0x374 and 10 to 0x5B0.
        if (!writeRecord(fd, {p.reg, p.value[s]})) CAMLOG(kLog, "WRITING : %s Error", sensorPaths().frontDevice.c_str());
    }
    devio_close(fd);
    return 1;
}

void rearCamerasetBrightness(int brightness, int contrast, int sharpness) {
    rearAttribute("brightness", brightness);
    rearAttribute("contrast", contrast);
    rearAttribute("sharpness", sharpness);
}

void initRearCamera(int rBright, int rShade, int rSharp) {
    if (access(sensorPaths().rearFile.c_str(), F_OK) != 0) {
        char cmd[160];
        snprintf(cmd, sizeof cmd, "/bin/cat %s/enable", kRearChipDir);
        sysCommand(cmd);
        // The order is positional, so rShade is written as the contrast.
        rearCamerasetBrightness(rBright, rShade, rSharp);
        return;
    }
    char cmd[160];
    snprintf(cmd, sizeof cmd, "cat %s  > /dev/fb0", kTuningPicture);
    sysCommand(cmd);
    tunning_nt142();
    // The wait goes through the replaceable sleep hook, so a test's substitute also takes effect
    // here.
    powerSleepMs(3000);
}

bool parseTuningLine(const std::string &line, char sep, SensorRecord *out) {
    if (line.empty()) return false;
    switch (line[0]) {
    case '#': case ';': case ' ': case '[': case '/': case '\t': case '\r': case '\n':
        return false;
    default:
        break;
    }
    // Runs of separators count as one, so empty fields vanish and later ones move up: "a,,b"
    // yields two fields, not three.
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == sep) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != sep && line[j] != '\n') ++j;
        if (j > i) fields.push_back(line.substr(i, j - i));
        if (j < line.size() && line[j] == '\n') break;
        i = j;
    }
    uint32_t reg = 0, value = 0;
    // Six fields are required although only two are used. With a space as separator, "1 2 374 1FF
    // 0 0" gives register 0x374 and value 0xFF, the low byte of 1FF. A carriage return can only
    // sit in a later field, so it does not upset the hexadecimal parsing.
    if (fields.size() < 6 || !parseHex(fields[2], &reg) || !parseHex(fields[3], &value)) return false;
    *out = {reg, static_cast<uint8_t>(value & 0xFF)};
    return true;
}

bool loadTuningFile(const std::string &file, const std::string &device, char sep, bool skipUnterminatedLast) {
    FILE *in = fopen(file.c_str(), "r");
    if (!in) {
        printf("\n%s Open Failure\n\n", file.c_str());
        return false;
    }
    int fd = devio_open(device.c_str(), O_WRONLY);
    if (fd < 0) {
        CAMLOG(kLog, "%s: %s (%s not loaded)", device.c_str(), strerror(errno), file.c_str());
        fclose(in);
        return false;
    }
    printf("Open Success :%s\n", file.c_str());
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    // getline reuses and grows one buffer across the loop, so it is freed once afterwards, also
    // when the first read fails.
    while ((n = getline(&line, &cap, in)) > 0) {
        std::string text(line, static_cast<size_t>(n));
        // Only the last line can lack a line end, and it may have been cut off in the middle of a
        // value, so it is dropped on request.
        if (skipUnterminatedLast && text.back() != '\n') break;
        SensorRecord r;
        if (!parseTuningLine(text, sep, &r)) continue;
        if (!writeRecord(fd, r)) printf("WRITING :%s Error\n", file.c_str());
    }
    // A read error ends the file early: not read to its end.
    bool whole = !ferror(in);
    if (!whole) printf("Reading %s Error\n", file.c_str());
    free(line);
    devio_close(fd);
    fclose(in);
    return whole;
}

// The two file formats differ: this one is split at spaces and its last line counts even without a
// line end, while the rear file is split at commas and needs one.
bool tunning_hm1375() { return loadTuningFile(sensorPaths().frontFile, sensorPaths().frontDevice, ' ', false); }

bool tunning_nt142() { return loadTuningFile(sensorPaths().rearFile, sensorPaths().rearDevice, ',', true); }
