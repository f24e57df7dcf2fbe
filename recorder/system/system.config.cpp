/*
 * Holds the one configuration record in static storage, fills it with defaults and gives the rest
 * of the program access to it. config_init clears and refills the record, taking the model name
 * and the cameras' resolutions from the board record, so the board description has to be loaded
 * first. Per-camera accessors go through one bounds check, while the others read or write the
 * record directly. config_save dumps a record byte for byte, which makes the packed struct layout
 * the file format.
 */
#include "system/system.config.h"

#include <cstdio>
#include <cstring>

#include "common/debug.h"
#include "system/system.device.h"

namespace {

config_t g_config;  // static storage: valid (all zero) before config_init

// Columns are the inf, park, evt, jpg and free ratios in the order config_set_memory_ratio copies
// them. Each row adds up to 100, for example 38 + 10 + 47 + 1 + 4, and an edited row should keep
// that sum.
const int kMemoryRatio[4][5] = {
    {57, 28, 10, 1, 4},
    {28, 57, 10, 1, 4},
    {75, 10, 10, 1, 4},
    {38, 10, 47, 1, 4},
};

// The limit follows the current camera count: with one camera, channels 0 to 3 pass, with two, 0
// to 4. The last test ties the index to the array size, so a larger count can't reach past the
// five slots. Callers must handle the null result.
camera_record_t *camera(int ch) {
    if (ch < 0 || ch > MAX_CAMERA_CHANNEL + 2 || ch >= kConfigCameraSlots) return nullptr;
    return &g_config.Camera[ch];
}

}  // namespace

config_t *config_get() { return &g_config; }

// Clearing first matters because config_set_defaults leaves many fields alone. Camera slots 3 and
// 4, the GPS values, nAcc and the front and rear frame rates are zero after this call.
config_t *config_init() {
    memset(&g_config, 0, sizeof g_config);
    config_set_defaults(&g_config, 0, 1);
    return &g_config;
}

// Overwrites only the fields named here and doesn't clear the record, so live values in cfg
// survive a call. With the board record still zeroed, the model name would be empty and the
// driving resolutions 0.
void config_set_defaults(config_t *cfg, int pal, int park_resol) {
    const device_config_t *dev = device_config();
    memset(cfg->ModelName, 0, sizeof cfg->ModelName);
    // The precision stops reading after 31 characters, which leaves room for the terminator in the
    // 32-byte field. The memset before it keeps old characters out of the saved bytes behind a
    // shorter name.
    snprintf(cfg->ModelName, sizeof cfg->ModelName, "%.31s", dev->modelName);
    cfg->VERSION_MAJOR = 2;
    cfg->VERSION_MINOR1 = 3;
    cfg->VERSION_MINOR2 = 3;
    cfg->reserved_63 = 0xFFFFFFFFu;
    cfg->nDispMode = 0;
    // These defaults also add up to 100 (75 + 0 + 20 + 1 + 4), but they match no row of
    // kMemoryRatio.
    cfg->inf_ratio = 75;
    cfg->park_ratio = 0;
    cfg->evt_ratio = 20;
    cfg->jpg_ratio = 1;
    cfg->free_ratio = 4;

    cfg->nibbles_160 = 0x12;
    cfg->nibbles_161 = 0x74;
    cfg->SpeakerByte = 0x10;
    cfg->nMicVolume = 6;
    cfg->nSpkVolume = 6;
    cfg->Flags = 31;

    cfg->System.bPAL = static_cast<uint8_t>(pal);
    cfg->System.nVideoOut = 0;
    memset(cfg->System.Password, 0, sizeof cfg->System.Password);
    cfg->System.nLanguage = 1;
    cfg->System.nLogSet = 15;
    cfg->System.nOverspeed = 100;
    cfg->System.nSpeedometer = 0;
    cfg->System.bDirIndicator = 0;
    cfg->System.bReverseGear = 0;

    static const char *titles[] = {"FRONT", " REAR", " CAM "};
    for (int i = 0; i < 3; ++i) {
        camera_record_t &c = cfg->Camera[i];
        memset(&c, 0, sizeof c);
        c.channel = static_cast<uint8_t>(i);
        snprintf(c.Title, sizeof c.Title, "%s", titles[i]);
        c.Color = {50, 50, 50, 50, 0};
        c.Motion.bEnable = 1;
        c.Motion.Sensitivity = {1, 3, 3, 3};
        c.Motion.nPostEventRecTime = 31;
        c.Motion.nBuzzerTime = 0;
        c.Record.nFPS = 30;
        c.Record.nQuality = 2;
        c.Record.bAudio = 1;
        c.Record.nSchedule = 1;
        // Slot 0 takes the front camera's value and slots 1 and 2 the rear's. Only the low 8 bits
        // fit the field, so 0x0102 would be stored as 2. device_adapt_config later sets slots 0
        // and 1 to 1.
        c.Record.nResol = static_cast<uint8_t>((i == 0 ? dev->front : dev->rear).supportResolution0 & 0xFF);
        c.Park.nFPS = 30;
        c.Park.nQuality = 2;
        c.Park.nResol = static_cast<uint8_t>(park_resol);
    }

    cfg->Sensor.nSenseGsensor = 3;
    cfg->Sensor.bGSensorEvent = 1;
    cfg->Sensor.nPostEventRecTime = 31;
    cfg->Sensor.nBuzzerTime = 0;
    cfg->Sensor.nSenseParkGsensor = 2;
    memset(cfg->Schedule, 2, sizeof cfg->Schedule);

    cfg->RecMan.SystemMode = 1;
    // The mode sits in the upper four bits: config_get_record_mode turns 0x30 into 3.
    cfg->RecMan.ReocrdMode = 0x30;
    cfg->RecMan.AutoParkingMode = 0;
    cfg->RecMan.bOverWrite = 1;
    cfg->RecMan.bAuto = 1;
    cfg->RecMan.bSubStream = 0;
    cfg->RecMan.bPreEventRec = 1;
    cfg->RecMan.bAVI = 1;
    // Maps each channel to itself, but only up to the camera count at the time of the call; later
    // entries keep what they had.
    for (int i = 0; i < MAX_CAMERA_CHANNEL && i < kConfigCameraSlots; ++i) cfg->ChannelMap[i] = static_cast<uint8_t>(i);

    cfg->nLdwsEnable = 0;
    cfg->bLdwsResetAxis = 0;
    cfg->nLdwsCalibMode = 0;
    cfg->nLdwsTopLine = 136;
    cfg->nLdwsBottomLine = 206;
    cfg->nLdwsLeftTire = 200;
    cfg->nLdwsRightTire = 300;
    cfg->nLdwsWarning = 0;
    cfg->nLdwsSpare = 0;
    cfg->nLdwsLeftOffset = 5;
    cfg->nLdwsRightOffset = 5;
    cfg->bHalfRateAt15 = 0;
}

void config_set_memory_ratio(config_t *cfg, int index) {
    if (index < 0 || index > 3) return;
    cfg->inf_ratio = kMemoryRatio[index][0];
    cfg->park_ratio = kMemoryRatio[index][1];
    cfg->evt_ratio = kMemoryRatio[index][2];
    cfg->jpg_ratio = kMemoryRatio[index][3];
    cfg->free_ratio = kMemoryRatio[index][4];
}

// The Configs directory must already exist, because fopen creates the file but no directories;
// without it the result is -1.
int config_save(const config_t *cfg, const char *dir) {
    if (!cfg) return -1;
    char path[512];
    snprintf(path, sizeof path, "%s/Configs/config.dat", dir ? dir : "/nand1");
    FILE *f = fopen(path, "w+b");
    if (!f) {
        printf("%s::%d >> ERROR File open : %s\n", __FILE__, __LINE__, path);
        return -1;
    }
    size_t n = fwrite(cfg, 1, sizeof *cfg, f);
    if (n != sizeof *cfg) perror("write p_config file\n");
    // Only a whole record that reached the file counts as saved.
    bool ok = n == sizeof *cfg && fflush(f) == 0;
    // fclose runs even after a short write, so the handle is released, and its own failure still
    // turns the result into -1.
    if (fclose(f) != 0) ok = false;
    return ok ? 0 : -1;
}

int config_get_record_fps(int ch) { auto *c = camera(ch); return c ? c->Record.nFPS : 0; }
int config_get_park_fps(int ch) { auto *c = camera(ch); return c ? c->Park.nFPS : 0; }
int config_get_record_audio(int ch) { auto *c = camera(ch); return c ? c->Record.bAudio : 0; }
int config_get_record_resol(int ch) { auto *c = camera(ch); return c ? c->Record.nResol : 255; }
int config_get_motion_post_time(int ch) { auto *c = camera(ch); return c ? c->Motion.nPostEventRecTime : 0; }
// The mode is shared by all cameras; ch only decides between that value and the 0 for a refused
// channel.
int config_get_record_mode(int ch) { return camera(ch) ? (g_config.RecMan.ReocrdMode >> 4) & 0xF : 0; }
// The setters keep the low 8 bits of their argument, so a rate of 300 would be stored as 44.
void config_set_record_fps(int ch, int fps) { if (auto *c = camera(ch)) c->Record.nFPS = static_cast<uint8_t>(fps); }
void config_set_park_fps(int ch, int fps) { if (auto *c = camera(ch)) c->Park.nFPS = static_cast<uint8_t>(fps); }
void config_set_record_audio(int ch, int on) { if (auto *c = camera(ch)) c->Record.bAudio = static_cast<uint8_t>(on); }
void config_set_motion_sensitivity(int ch, int level) {
    if (auto *c = camera(ch)) c->Motion.Sensitivity.nSensitivity = static_cast<uint8_t>(level);
}

int config_get_pre_event_rec() { return g_config.RecMan.bPreEventRec; }
int config_get_substream() { return g_config.RecMan.bSubStream; }
int config_get_avi() { return g_config.RecMan.bAVI; }
int config_get_gsensor_level() { return g_config.Sensor.nSenseGsensor; }
void config_set_gsensor_level(int level) { g_config.Sensor.nSenseGsensor = static_cast<uint8_t>(level); }
int config_get_park_gsensor_level() { return g_config.Sensor.nSenseParkGsensor; }
void config_set_park_gsensor_level(int level) { g_config.Sensor.nSenseParkGsensor = static_cast<uint8_t>(level); }
int config_get_post_event_time() { return g_config.Sensor.nPostEventRecTime; }
int config_get_pal() { return g_config.System.bPAL; }
int config_get_speaker() { return (g_config.SpeakerByte >> 4) & 0xF; }
int config_get_mic_volume() { return g_config.nMicVolume; }
int config_get_spk_volume() { return g_config.nSpkVolume; }

// Offset 91 is not a multiple of 8, so dereferencing a plain double pointer there could fault on
// some processors; memcpy has no alignment requirement.
double config_get_gps_speed() {
    double v;
    memcpy(&v, reinterpret_cast<const char *>(&g_config) + offsetof(config_t, GpsSpeed), sizeof v);
    return v;
}

void config_set_gps_speed(double kmh) {
    memcpy(reinterpret_cast<char *>(&g_config) + offsetof(config_t, GpsSpeed), &kmh, sizeof kmh);
}

int config_get_gps_valid() {
    int32_t v;
    memcpy(&v, reinterpret_cast<const char *>(&g_config) + offsetof(config_t, bGpsValid), sizeof v);
    return v;
}

void config_set_gps_valid(int valid) {
    int32_t v = valid;
    memcpy(reinterpret_cast<char *>(&g_config) + offsetof(config_t, bGpsValid), &v, sizeof v);
}

// Any nonzero value is logged as HI and stored unchanged, so readers should test nAcc for nonzero.
void SET_SYSTEM_ACC(int acc) {
    printf(RED "%s :ACC = %s\n" NORMAL, "SET_SYSTEM_ACC", acc ? "HI" : "LO");
    g_config.nAcc = acc;
}
