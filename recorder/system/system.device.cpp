/*
 * Reads the board description into one static record, loads the kernel modules and fits the
 * configuration to the board. device_config_load comes first, since the module loading and the
 * adaptation both look at the record it fills. device_adapt_config also needs the settings from
 * the user interface, because it copies the received frame rates into the cameras. The camera
 * count is first set from the enabled cameras in the file and later by camera_count_update, which
 * asks the rear camera itself.
 */
#include "system/system.device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fcfg.h"
#include "common/sysutil.h"
#include "system/system.config.h"

uint8_t MAX_CAMERA_CHANNEL = 1;
const char *rear_camera_check_attr = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check";

namespace {

// The path is relative, so the process must be started in the directory that holds etc.
constexpr const char *kDeviceConfigPath = "./etc/DEV_QMR7720_HD1HD1.cfg";

device_config_t g_device;
device_capture_size_t g_capture[4];

// The field's type is deduced and the integer read is narrowed to it without a range check: 256
// read into an 8-bit field becomes 0.
template <typename T>
void get(T &field, const char *section, const char *key, fcfg_t *f) {
    field = static_cast<T>(fcfg_get_int(section, key, f));
}

// Leaves out enable, which the caller reads first, and loadSenDependBoard, which is read for the
// rear camera alone.
void read_camera(const char *section, device_camera_t &cam, fcfg_t *f) {
    get(cam.sensorType, section, "sensorType", f);
    get(cam.width, section, "width", f);
    get(cam.height, section, "height", f);
    get(cam.maxFrameRate, section, "maxFrameRate", f);
    get(cam.supportResolution0, section, "supportResolution0", f);
    get(cam.supportResolution1, section, "supportResolution1", f);
    get(cam.supportResolution2, section, "supportResolution2", f);
    get(cam.supportSubstream, section, "supportSubstream", f);
    get(cam.subWidth, section, "subWidth", f);
    get(cam.subHeight, section, "subHeight", f);
    get(cam.sedes, section, "sedes", f);
}

// The cameras' driving and parking frame rates from the settings received.
void take_camera_fps(config_t *cfg) {
    // One received rate serves both driving and parking, replacing the default of 30. nFrontFps
    // and nRearFps are 0 after config_init, so running this before the settings arrive would set
    // the cameras to 0 frames per second.
    cfg->Camera[0].Record.nFPS = cfg->Camera[0].Park.nFPS = static_cast<uint8_t>(cfg->nFrontFps);
    cfg->Camera[1].Record.nFPS = cfg->Camera[1].Park.nFPS = static_cast<uint8_t>(cfg->nRearFps);
}

}  // namespace

const device_config_t *device_config() { return &g_device; }

// On a failure partway, dev keeps the fields read so far and the camera count stays as it was.
// missing may be null, and it is written only when a section is absent.
device_config_status device_config_read(const char *path, device_config_t *dev, const char **missing) {
    memset(dev, 0, sizeof *dev);
    printf("%s::%d >> DeviceConfigOpen : filePath : %s\n", __FILE__, __LINE__, path);
    fcfg_t *f = fcfg_open(path, "r");
    if (!f) {
        printf("%s::%d >> There is no Device Config file!\n", __FILE__, __LINE__);
        return DEVICE_CONFIG_NO_FILE;
    }
    device_config_status status = DEVICE_CONFIG_OK;
    auto need = [&](const char *section) {
        if (fcfg_has_section(section, f)) return true;
        printf("ERROR:: no section found! :%s\n", section);
        if (missing) *missing = section;
        status = DEVICE_CONFIG_NO_SECTION;
        return false;
    };
    // The loop body runs once; it exists so that a break from any failed check still reaches
    // fcfg_close.
    do {
        if (!need("DEVICE_INFO")) break;
        get(dev->version, "DEVICE_INFO", "version", f);
        // Version 99 is refused and 100 accepted, before any other field is read.
        if (dev->version <= 99) {
            printf("%s::%d >> ERROR!! DEVICE INFO FILE VERSION MISSMATCH!!\n", __FILE__, __LINE__);
            status = DEVICE_CONFIG_VERSION;
            break;
        }
        fcfg_get_string("DEVICE_INFO", "modelName", dev->modelName, sizeof dev->modelName, f);
        get(dev->mainChip, "DEVICE_INFO", "mainChip", f);
        get(dev->gSensor, "DEVICE_INFO", "gSensor", f);
        get(dev->GPS, "DEVICE_INFO", "GPS", f);
        get(dev->keyPad, "DEVICE_INFO", "keyPad", f);
        get(dev->liveDisplay, "DEVICE_INFO", "liveDisplay", f);
        get(dev->useDetectRearCam, "DEVICE_INFO", "useDetectRearCam", f);
        get(dev->autoBacklightOn, "DEVICE_INFO", "autoBacklightOn", f);

        if (!need("FRONT_CAMERA")) break;
        get(dev->front.enable, "FRONT_CAMERA", "enable", f);
        // A disabled front camera keeps zeros in its other fields. The rear section is read even
        // when disabled, so its supportResolution0 still reaches config_set_defaults.
        if (dev->front.enable) read_camera("FRONT_CAMERA", dev->front, f);

        if (!need("REAR_CAMERA")) break;
        get(dev->rear.enable, "REAR_CAMERA", "enable", f);
        read_camera("REAR_CAMERA", dev->rear, f);
        get(dev->rear.loadSenDependBoard, "REAR_CAMERA", "loadSenDependBoard", f);

        if (!need("NETWORK")) break;
        get(dev->network.enable, "NETWORK", "enable", f);
        get(dev->network.networkType, "NETWORK", "networkType", f);

        // Reached only after all four sections were found. Both cameras enabled give 2, one gives
        // 1. The global is set whichever record dev points to.
        MAX_CAMERA_CHANNEL = dev->front.enable ? 1 : 0;
        if (dev->rear.enable) ++MAX_CAMERA_CHANNEL;
        printf("%s:%d ## MAX_CAMERA_CHANNEL : %d ##\n", __FILE__, __LINE__, MAX_CAMERA_CHANNEL);
    } while (false);
    fcfg_close(f);
    return status;
}

const device_config_t *device_config_load() {
    if (device_config_read(kDeviceConfigPath, &g_device, nullptr) != DEVICE_CONFIG_OK) {
        // The user interface sees the recorder end and restarts the board.
        fflush(stdout);
        exit(0);
    }
    return &g_device;
}

// insmod does not resolve dependencies as modprobe does, so a module that uses another's symbols
// must come after it. Keep the order when adding one.
void device_modules_load() {
    system_cmd("insmod /nand1/driver_files/kc_sensor_front_HM1375_drv.ko");
    printf(">>>>> [%s:%d] Load sensor HM1375[front] <<<<<\n", __func__, __LINE__);
    system_cmd("insmod /nand1/driver_files/kc_sensor_rear_NT142_drv.ko");
    printf(">>>>> [%s:%d] Load sensor NT142[rear] <<<<<\n", __func__, __LINE__);
    system_cmd("insmod /nand1/driver_files/kc_capture0_drv.ko");
    system_cmd("insmod /nand1/driver_files/kc_capture1_drv.ko");
    system_cmd("insmod /nand1/driver_files/kc_capture2_drv.ko");
    system_cmd("insmod /nand1/driver_files/kc_capture3_drv.ko");
    system_cmd("insmod /nand1/driver_files/vpu_manager.ko");
    system_cmd("insmod /nand1/driver_files/encdrv.ko");
    system_cmd("insmod /nand1/driver_files/vpu_decoder.ko");
    // cvbs_gui is a parameter handed over while the module loads, so g_device must be filled
    // before this point.
    if (g_device.liveDisplay == 4) {
        system_cmd("insmod /nand1/driver_files/kc_mux_drv.ko cvbs_gui=1");
        printf(">>>>> [%s:%d] Only CVBS on/off and CVBS GUI <<<<<\n", __func__, __LINE__);
    } else {
        system_cmd("insmod /nand1/driver_files/kc_mux_drv.ko");
        printf(">>>>> [%s:%d] LCD on/off and LCD GUI and CVBS on/off and Not CVBS GUI <<<<<\n", __func__,
               __LINE__);
    }
    printf(">>>>> There are drivers in NAND dir [%s:%d] load drivers.\n", __func__, __LINE__);
}

// Run this after config_init, whose defaults would otherwise overwrite the resolutions, the
// sub-stream flag and the frame rates set here.
void device_adapt_config() {
    config_t *cfg = config_get();
    const device_config_t &dev = g_device;
    if (dev.front.enable) {
        // Devices 0 and 2 belong to the front camera, 1 and 3 to the rear. The size is fixed here
        // and does not follow the width and height in the board file; a disabled camera's devices
        // stay 0x0.
        g_capture[0] = g_capture[2] = {1280, 720};
        printf(">>>>> app[%s:%d] front(HM1375) and changed HD <<<<<\n", __func__, __LINE__);
    }
    if (dev.rear.enable) {
        g_capture[1] = g_capture[3] = {1280, 720};
        printf(">>>>> app[%s:%d] NT142:Exist front and rear camera!\n", __func__, __LINE__);
    }

    if (dev.front.enable && dev.front.supportSubstream == 1 && dev.rear.enable && dev.rear.supportSubstream == 1) {
        // The encoder module encodes channels 0 and 1 only: sub-stream files
        // would stay empty.
        printf(">>>>> app[%s:%d] WARNING: both cameras claim a sub-stream; the encoder encodes the main "
               "streams only\n",
               __func__, __LINE__);
        cfg->RecMan.bSubStream = 1;
        // Slots 2 and 3 are the sub-streams. config_set_defaults gives slot 3 no values at all, so
        // its rates and resolution come from here.
        for (int i = 2; i < 4; ++i) {
            cfg->Camera[i].Record.nFPS = 25;
            cfg->Camera[i].Park.nFPS = 25;
            cfg->Camera[i].Record.nResol = 5;
        }
        printf(">>>>> app[%s:%d] Use substream\n", __func__, __LINE__);
    } else {
        cfg->RecMan.bSubStream = 0;
        printf(">>>>> app[%s:%d] Not Use substream\n", __func__, __LINE__);
    }
    cfg->RecMan.bAVI = 1;

    printf(">>>>> Get :: frontCamera %dx%d\n", dev.front.width, dev.front.height);
    printf(">>>>> Get :: rearCamera %dx%d\n", dev.rear.width, dev.rear.height);

    take_camera_fps(cfg);
    // Replaces the resolutions config_set_defaults took from supportResolution0 for both main
    // streams.
    cfg->Camera[0].Record.nResol = cfg->Camera[1].Record.nResol = 1;
    printf(">>>>> app: 2 channels 720p(1280x720) 30fps, no substream <<<<<\n");
}

// An index outside 0 to 3 gives 0x0, the same answer as for a device whose camera is disabled.
device_capture_size_t device_capture_size(int device) {
    if (device < 0 || device > 3) return {0, 0};
    return g_capture[device];
}

// The front camera is always counted, so the result never drops below 1. With the rear camera
// answering, startup 0 and parking 1, bParkRearRec decides: 0 gives one camera, 1 gives two. Since
// config.cpp's channel check uses this count, the highest accepted channel moves with it.
void camera_count_update(int startup, int parking) {
    config_t *cfg = config_get();
    bool two = rear_camera_present() != 0 && (startup || !parking || cfg->bParkRearRec);
    MAX_CAMERA_CHANNEL = two ? 2 : 1;
    take_camera_fps(cfg);
}

// strtol stops at the first character that is not a digit, so a trailing newline does no harm and
// text without a number gives 0. camera_count_update takes any nonzero value as present.
int rear_camera_present() {
    char buf[8];
    if (sysfs_read(rear_camera_check_attr, buf, sizeof buf) != 0) return 0;
    return static_cast<int>(strtol(buf, nullptr, 10));
}
