#include "event/event.gps.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

void gps_request_reopen() {
    MODULE_NOT_BUILT("GPS receiver");
}
