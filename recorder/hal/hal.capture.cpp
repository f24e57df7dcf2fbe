#include "hal/hal.capture.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

int hal_capture_init(int count) {
    (void)count;
    MODULE_NOT_BUILT("capture init");
    return 0;
}

int hal_capture_start(int device) {
    (void)device;
    MODULE_NOT_BUILT("capture start");
    return 0;
}

void hal_capture_stop_all() {
    MODULE_NOT_BUILT("capture stop");
}

int hal_capture_restart_request() {
    MODULE_NOT_BUILT("capture restart");
    return 0;
}
