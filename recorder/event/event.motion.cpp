#include "event/event.motion.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

void motion_set_sensitivity(int level) {
    (void)level;
    MODULE_NOT_BUILT("motion detection");
}

void motion_thread_start() {
    MODULE_NOT_BUILT("motion detection thread");
}
