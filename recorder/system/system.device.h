// The board description ("./etc/DEV_QMR7720_HD1HD1.cfg"), the kernel module
// loading, the board adaptation of the configuration and the camera count.
#pragma once

#include <cstdint>

struct device_camera_t {
    uint8_t enable;
    uint8_t sensorType;
    uint16_t width, height, maxFrameRate;
    uint32_t supportResolution0, supportResolution1, supportResolution2;
    uint8_t supportSubstream;
    uint16_t subWidth, subHeight;
    uint8_t sedes;
    uint8_t loadSenDependBoard;  // rear only
};

struct device_config_t {
    uint32_t version;
    char modelName[32];
    uint8_t mainChip, gSensor, GPS, keyPad;
    uint8_t liveDisplay;
    uint8_t useDetectRearCam, autoBacklightOn;
    device_camera_t front, rear;
    struct {
        uint8_t enable;
        uint8_t networkType;
    } network;
};

// Camera count (1 or 2), bounding every per-camera loop.
extern uint8_t MAX_CAMERA_CHANNEL;

// The board record as loaded (zero before device_config_load).
const device_config_t *device_config();
// Reads the board description; ends the process on a missing file, section
// or version. Returns the record.
const device_config_t *device_config_load();
void device_modules_load();
void device_adapt_config();
void camera_count_update(int startup, int parking);
int rear_camera_present();
