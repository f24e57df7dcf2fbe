#include "encoder/encoder.overlay.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

int overlay_start() {
    MODULE_NOT_BUILT("video text overlay");
    return 1;
}
