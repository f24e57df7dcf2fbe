#include "event/event.gps.h"

#include "common/module_stub.h"

void gps_start() {
    MODULE_NOT_BUILT("GPS receiver");
}

void gps_request_reopen() {
    MODULE_NOT_BUILT("GPS receiver");
}
