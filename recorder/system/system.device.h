// The board description ("./etc/DEV_QMR7720_HD1HD1.cfg"), the kernel module
// loading, the board adaptation of the configuration and the camera count.
// Loaded once by the main thread at start-up; read by every module after.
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
    uint8_t liveDisplay;  // 4: live view and GUI on the composite output only
    uint8_t useDetectRearCam, autoBacklightOn;
    device_camera_t front, rear;
    struct {
        uint8_t enable;  // 1: streaming server and its stream copy
        uint8_t networkType;
    } network;
};

// Picture size of a capture device (0, 1 encoding front and rear; 2, 3
// display front and rear), set by the board adaptation.
struct device_capture_size_t {
    uint16_t width, height;
};

// Camera count (1 or 2), bounding every per-camera loop.
extern uint8_t MAX_CAMERA_CHANNEL;

// The board record as loaded (zero before device_config_load).
const device_config_t *device_config();
// Reads the board description; ends the process (code 0) on a missing file
// or section or a version of 99 or less. Returns the record.
const device_config_t *device_config_load();

// Outcome of reading one board description file into a record.
enum device_config_status { DEVICE_CONFIG_OK, DEVICE_CONFIG_NO_FILE, DEVICE_CONFIG_NO_SECTION, DEVICE_CONFIG_VERSION };
// The reading step of device_config_load without the exit: fills `dev`
// (zeroed first) and the loader's camera count; on DEVICE_CONFIG_NO_SECTION
// `missing` names the section.
device_config_status device_config_read(const char *path, device_config_t *dev, const char **missing);

// Loads the sensor, capture, VPU, encoder and display-mux modules in order
// through insmod; results are not looked at (later opens fail instead).
void device_modules_load();
// Capture sizes, sub-streams, AVI and the cameras' frame rates and
// resolutions from the board and the settings received.
void device_adapt_config();
device_capture_size_t device_capture_size(int device);
// Camera count 2 when the rear camera answers and (start-up, or driving, or
// rear recording while parked); then the cameras' frame rates from the
// settings.
void camera_count_update(int startup, int parking);
// The rear camera serializer's "check" attribute as a number; 0 when it
// cannot be read.
int rear_camera_present();
// Path of that attribute; tests point it at a file of their own.
extern const char *rear_camera_check_attr;
