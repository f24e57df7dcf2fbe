#include "hal/hal.encoder.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

int hal_encoder_start() {
    MODULE_NOT_BUILT("encoder start");
    return 0;
}

int hal_encoder_stop() {
    MODULE_NOT_BUILT("encoder stop");
    return 0;
}

int hal_encoder_queue_reset() {
    MODULE_NOT_BUILT("encoder queue reset");
    return 0;
}
