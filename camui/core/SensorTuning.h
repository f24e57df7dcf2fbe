// The camera sensors' registers: the front sensor's picture presets, the
// rear chip's brightness, contrast and sharpness, and the two tuning files
// a technician may put on the card ("HM1375.cfg" for the front sensor,
// "NT142.cfg" for the rear chip). A register write is one 8-byte record
// (u32 register, the value byte, three zero bytes, little-endian) written
// with one write to the sensor's register device (through devio: on the
// board each write is one request of the sensor's driver, with its error).
//
// Threads: the start-up thread and the mode thread; nothing is shared.
#pragma once

#include <cstdint>
#include <string>

struct SensorPaths {
    std::string frontDevice = "/dev/fio";
    std::string rearDevice = "/dev/rio";
    std::string frontFile = "/mnt/SD0/HM1375.cfg";
    std::string rearFile = "/mnt/SD0/NT142.cfg";
};
// Where the devices and the files are (tests move them).
SensorPaths &sensorPaths();

// One register record.
struct SensorRecord {
    uint32_t reg;
    uint8_t value;
};

// The front presets of the three settings (0..2; other values use 1) into
// the front device, in register order 0x374, 0x5B0, 0x4B0, 0x4B6, 0x4BD,
// 0x4C0. 1; 0 when the device cannot be opened.
int set_hm1375(int fSharp, int fShade, int fBright);
// "N\n" into 2-0060/brightness, then contrast, then sharpness (written
// straight; the attributes are absent while no rear camera is there).
void rearCamerasetBrightness(int brightness, int contrast, int sharpness);
// Without the rear tuning file: the rear chip's enable attribute is read and
// the three values set; with it: the tuning picture on the framebuffer, the
// file loaded, 3 s for the chip.
void initRearCamera(int rBright, int rShade, int rSharp);

// One line of a tuning file: true with the record when the line is used
// (not empty, not a comment or section line, at least 6 fields split at
// `sep`, fields 2 and 3 hexadecimal without prefix; the value's low byte).
bool parseTuningLine(const std::string &line, char sep, SensorRecord *out);
// Loads a tuning file into a register device; true when the file was read
// to its end. False when the file or the device cannot be opened (nothing
// is written then). skipUnterminatedLast: a last line without a line end
// is not used.
bool loadTuningFile(const std::string &file, const std::string &device, char sep, bool skipUnterminatedLast);
bool tunning_hm1375();
bool tunning_nt142();
