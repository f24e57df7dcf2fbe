#include "event/event.gsensor.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

void gsensor_set_level(int level) {
    config_set_gsensor_level(level);
    MODULE_NOT_BUILT("G-sensor");
}

void gsensor_set_park_level(int level) {
    config_set_park_gsensor_level(level);
    MODULE_NOT_BUILT("G-sensor");
}
