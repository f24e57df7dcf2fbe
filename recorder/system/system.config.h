// The recorder's configuration record: every setting plus a few live values
// shared by its threads, in the packed 3290-byte layout that is also the
// layout of "Configs/config.dat". Rebuilt from defaults at every start, then
// filled by the user interface's messages. Shared without a lock: settings are
// written by the main loop, each live value by one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct camera_record_t {
    uint8_t channel;             // 0
    char Title[9];               // 1
    struct {
        uint8_t nContrast, nBright, nHue, nSaturation, bSharpness;  // 10..14
    } Color;
    struct {
        uint8_t bEnable;  // 15
        struct {
            uint8_t nSensitivity, nSpatial, nBlackLevel, nWhiteLevel;  // 16..19
        } Sensitivity;
        uint8_t area[288];         // 20
        uint8_t reserved[4];       // 308
        uint8_t nPostEventRecTime;  // 312
        uint8_t nBuzzerTime;        // 313
    } Motion;
    uint8_t reserved_314[2];
    struct {
        uint8_t nFPS;      // 316
        uint8_t nQuality;  // 317
        uint8_t bAudio;    // 318
        uint8_t reserved;  // 319
        uint8_t nSchedule; // 320
        uint8_t nResol;    // 321
    } Record;
    struct {
        uint8_t nFPS;      // 322
        uint8_t nQuality;  // 323
        uint8_t reserved[3];
        uint8_t nResol;    // 327
    } Park;
};
static_assert(sizeof(camera_record_t) == 328);

// Camera slots: 0 front, 1 rear, 2 front sub-stream, 3 rear sub-stream; the
// record has room for a fifth, which the accessors' bound admits.
inline constexpr int kConfigCameraSlots = 5;

struct config_t {
    char ModelName[32];        // 0
    uint8_t VERSION_MAJOR;     // 32
    uint8_t VERSION_MINOR1;    // 33
    uint8_t VERSION_MINOR2;    // 34
    uint8_t reserved_35[28];
    uint32_t reserved_63;      // 63: 0xFFFFFFFF
    int32_t nDispMode;         // 67
    int32_t inf_ratio;         // 71
    int32_t park_ratio;        // 75
    int32_t evt_ratio;         // 79
    int32_t jpg_ratio;         // 83
    int32_t free_ratio;        // 87
    double GpsSpeed;           // 91: km/h, written by the GPS thread
    int32_t bGpsValid;         // 99: 1 once the receiver delivers fixes
    int32_t bDebugGps;         // 103
    uint8_t Gsensor[24];       // 107: live values of the G-sensor thread
    int32_t nAcc;              // 131
    int32_t bNoRecord;         // 135
    int32_t bDebugGsensor;     // 139
    int32_t nTimeZone;         // 143
    int32_t nFrontFps;         // 147
    int32_t nRearFps;          // 151
    int32_t bParkRearRec;      // 155
    uint8_t reserved_159;
    uint8_t nibbles_160;       // 160: 0x12
    uint8_t nibbles_161;       // 161: 0x74
    uint8_t SpeakerByte;       // 162: bits 4-7 speaker flag
    uint8_t nMicVolume;        // 163
    uint8_t nSpkVolume;        // 164
    uint8_t reserved_165[2];
    uint16_t Flags;            // 167: 31
    uint8_t reserved_169[2];
    struct {
        uint8_t bPAL;          // 171
        uint8_t nVideoOut;     // 172
        char Password[9];      // 173: never logged
        uint8_t nLanguage;     // 182
        uint32_t nLogSet;      // 183
        uint16_t nOverspeed;   // 187
        uint8_t nSpeedometer;  // 189
        uint8_t bDirIndicator; // 190
        uint8_t bReverseGear;  // 191
    } System;
    uint8_t reserved_192[39];
    camera_record_t Camera[kConfigCameraSlots];  // 231
    uint8_t reserved_1871[2];
    struct {
        uint8_t nSenseGsensor;      // 1873
        uint8_t bGSensorEvent;      // 1874
        uint8_t nPostEventRecTime;  // 1875
        uint8_t nBuzzerTime;        // 1876
        uint8_t nSenseParkGsensor;  // 1877
    } Sensor;
    uint8_t Schedule[5][168];  // 1878
    struct {
        uint8_t SystemMode;       // 2718
        uint8_t ReocrdMode;       // 2719
        uint8_t AutoParkingMode;  // 2720
        uint8_t bOverWrite;       // 2721
        uint8_t bAuto;            // 2722
        uint8_t bSubStream;       // 2723
        uint8_t bPreEventRec;     // 2724
        uint8_t bAVI;             // 2725
    } RecMan;
    uint8_t reserved_2726[166];
    uint8_t ChannelMap[kConfigCameraSlots];  // 2892
    uint8_t reserved_2897[341];
    int32_t nLdwsEnable;       // 3238
    int32_t bLdwsResetAxis;    // 3242
    int32_t nLdwsCalibMode;    // 3246
    int32_t nLdwsTopLine;      // 3250
    int32_t nLdwsBottomLine;   // 3254
    int32_t nLdwsLeftTire;     // 3258
    int32_t nLdwsRightTire;    // 3262
    int32_t nLdwsWarning;      // 3266
    uint8_t reserved_3270[4];
    int32_t nLdwsSpare;        // 3274
    int32_t nLdwsLeftOffset;   // 3278
    int32_t nLdwsRightOffset;  // 3282
    int32_t bHalfRateAt15;     // 3286
};

#pragma pack(pop)

static_assert(sizeof(config_t) == 3290, "configuration record is 3290 bytes");
static_assert(offsetof(config_t, nDispMode) == 67 && offsetof(config_t, GpsSpeed) == 91);
static_assert(offsetof(config_t, nAcc) == 131 && offsetof(config_t, bParkRearRec) == 155);
static_assert(offsetof(config_t, SpeakerByte) == 162 && offsetof(config_t, Flags) == 167);
static_assert(offsetof(config_t, System) == 171 && offsetof(config_t, Camera) == 231);
static_assert(offsetof(config_t, Sensor) == 1873 && offsetof(config_t, Schedule) == 1878);
static_assert(offsetof(config_t, RecMan) == 2718 && offsetof(config_t, ChannelMap) == 2892);
static_assert(offsetof(config_t, nLdwsEnable) == 3238 && offsetof(config_t, nLdwsSpare) == 3274);
static_assert(offsetof(config_t, bHalfRateAt15) == 3286);

// The process-wide record; zeroed static storage until config_init.
config_t *config_get();
// Clears the record and applies the defaults (NTSC, parking resolution 1).
config_t *config_init();
void config_set_defaults(config_t *cfg, int pal, int park_resol);
// Writes the 3290 bytes to "<dir>/Configs/config.dat" (dir null: "/nand1");
// 0, or -1 unless every byte was written and the file closed cleanly.
int config_save(const config_t *cfg, const char *dir);
// Sets the five card ratios from the memory-ratio table (0..3; other
// indexes change nothing).
void config_set_memory_ratio(config_t *cfg, int index);

// Per-camera values. A negative channel, or one above the camera count + 2,
// is refused: getters give 0 (the resolution getter 255), setters do nothing.
int config_get_record_fps(int ch);
int config_get_park_fps(int ch);
int config_get_record_audio(int ch);
int config_get_record_resol(int ch);
int config_get_motion_post_time(int ch);
int config_get_record_mode(int ch);  // upper 4 bits of RecMan.ReocrdMode
void config_set_record_fps(int ch, int fps);
void config_set_park_fps(int ch, int fps);
void config_set_record_audio(int ch, int on);
void config_set_motion_sensitivity(int ch, int level);

int config_get_pre_event_rec();
int config_get_substream();
int config_get_avi();
int config_get_gsensor_level();
void config_set_gsensor_level(int level);
int config_get_park_gsensor_level();
void config_set_park_gsensor_level(int level);
int config_get_post_event_time();
int config_get_pal();
int config_get_speaker();
int config_get_mic_volume();
int config_get_spk_volume();

// The live GPS values, unaligned in the packed record, so copied whole (one
// writer, the GPS thread; the overlay and the lane warning read them).
double config_get_gps_speed();
void config_set_gps_speed(double kmh);
int config_get_gps_valid();
void config_set_gps_valid(int valid);

// Stores the ACC line (1 HI, 0 LO) in nAcc.
void SET_SYSTEM_ACC(int acc);
