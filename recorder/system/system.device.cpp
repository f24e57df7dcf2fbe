#include "system/system.device.h"

#include "common/module_stub.h"

uint8_t MAX_CAMERA_CHANNEL = 1;

namespace {
device_config_t g_device;
}

const device_config_t *device_config() { return &g_device; }

const device_config_t *device_config_load() {
    MODULE_NOT_BUILT("board description");
    return &g_device;
}

void device_modules_load() { MODULE_NOT_BUILT("kernel module loading"); }
void device_adapt_config() { MODULE_NOT_BUILT("board adaptation"); }
void camera_count_update(int, int) { MODULE_NOT_BUILT("camera count"); }
int rear_camera_present() { return 0; }
