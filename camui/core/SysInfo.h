// The user settings record SysInfo and its file on the card,
// "/mnt/SD0/SYSTEM/sysenv.cfg": the 32-bit magic 0x3DA9F15E followed by the
// 232 bytes of the record (little-endian, as the board and this host both
// are), 236 bytes in all.
//
// Threads: read and written on the start-up path and by the settings pages
// on the kit's threads; other threads (micom, timers) only read fields. No
// lock guards the record.
#pragma once

#include <cstddef>
#include <cstdint>

struct SysInfo {
    int32_t signature[3];  // 66, 49, 48: a record is valid only with these
    int32_t versionMajor;  // software version, stored at every start
    int32_t versionMinor;
    int32_t noParking;  // 1: ACC off shuts the unit down instead of parking
    int32_t micMute;    // non-zero: microphone off
    int32_t fFrame;     // front frame rate: non-zero 30, 0 15 pictures a second
    int32_t fSharp;     // front picture settings 0..2
    int32_t fShade;
    int32_t fBright;
    int32_t rFrame;  // rear frame rate: non-zero 30, 0 15
    int32_t rSharp;
    int32_t rShade;
    int32_t rBright;
    int32_t rLocation;      // rear camera mirror switch
    int32_t mmc_ratio;      // card area ratio index 0..5
    int32_t speakerVolume;  // 0..4, 0 mutes
    int32_t alarmOnSwitch;
    int32_t cutVoltage;  // low-voltage cut 0..4; 4: no cut, ACC taken as on
    int32_t parkingTime;  // 0..4 ({6, 12, 48, 60} hours; 4 no limit)
    int32_t hotTempLevel;
    int32_t offTempLevel;
    int32_t lcdOffTime;  // display time-out 0..3
    int32_t uiTheme;     // 4: silver theme
    int32_t menuHide;
    int32_t fLed;
    int32_t rLed;
    int32_t motion;  // motion sensitivity 0..5
    int32_t parkSensitive;
    int32_t driveSensitive;
    int32_t ldwsOnOff;
    int32_t ldwsSpeed;
    int32_t parkRearRec;  // the rear camera records while parked
    int32_t reserved1[2];
    int32_t ldwsCalibrated;
    int32_t ldwsOnSwitch;  // sent to the recorder: 0 off, else ldwsSpeed + 1
    int32_t TopHLineYPoint;
    int32_t BottomHLineYPoint;
    int32_t lTireXPoint;
    int32_t rTireXPoint;
    int32_t ldwsOffsetX;
    int32_t ldwsOffsetY;
    int32_t reserved2;
    int32_t touchCalibrated;
    double touchCoef[6];
};
static_assert(sizeof(SysInfo) == 232, "the record is 232 bytes on the card");
static_assert(offsetof(SysInfo, noParking) == 20 && offsetof(SysInfo, mmc_ratio) == 64 &&
                  offsetof(SysInfo, parkRearRec) == 132 && offsetof(SysInfo, ldwsCalibrated) == 144 &&
                  offsetof(SysInfo, ldwsOffsetY) == 172 && offsetof(SysInfo, touchCalibrated) == 180 &&
                  offsetof(SysInfo, touchCoef) == 184,
              "field offsets of the card's record");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record is stored as the board lays it out");

// The uncalibrated lane-warning geometry, the default of both SysInfo and
// TinyStorage (lane-image pixels and offset steps).
template <class Record>
void setLdwsDefaults(Record &r) {
    r.TopHLineYPoint = 136;
    r.BottomHLineYPoint = 206;
    r.lTireXPoint = 100;
    r.rTireXPoint = 300;
    r.ldwsOffsetX = 5;
    r.ldwsOffsetY = 5;
    for (double &c : r.touchCoef) c = 1.0;
}

inline constexpr uint32_t kSysInfoMagic = 0x3DA9F15E;
inline constexpr const char *kSystemDir = "/mnt/SD0/SYSTEM";
inline constexpr const char *kSysEnvFile = "/mnt/SD0/SYSTEM/sysenv.cfg";

// The one record (built-in defaults until the card's are loaded) and the
// copy taken before the card is read.
SysInfo *getGlobalSysInfo();
SysInfo *getSysInfoBackup();
void backupSysInfo();
void restoreSysInfo();
// The built-in defaults.
SysInfo defaultSysInfo();

// True when the next 4 bytes of the open file are the magic.
bool checkSysInfoMagic(int fd);
// Reads the file (magic, 232 bytes, signature) into SysInfo: 1; any failure
// 0 with SysInfo unchanged.
int readSysInfo(const char *path = kSysEnvFile);
// Writes the magic and the record: 1 when the whole 236 bytes reached the
// file. The file is written under a temporary name, synced and renamed over
// the old one, so a power cut leaves either the old or the new settings.
int writeSysInfo(const char *path, const SysInfo *record);
// Creates the folder when missing; 1 when it existed and the file reads
// valid, else writes the in-memory record there and returns 0 (the caller
// then resets TinyStorage too).
int loadSysInfo(const char *dir = kSystemDir);
