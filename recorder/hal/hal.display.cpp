#include "hal/hal.display.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

int hal_display_alphablend_set_onoff(int on) {
    (void)on;
    MODULE_NOT_BUILT("alpha blending");
    return -1;
}

int hal_display_alphablend_set_level(int level) {
    (void)level;
    MODULE_NOT_BUILT("alpha blending");
    return -1;
}

int hal_display_alphablend_set_colorkey(int r, int g, int b) {
    (void)r;
    (void)g;
    (void)b;
    MODULE_NOT_BUILT("colour key");
    return -1;
}

int hal_display_onoff(int on) {
    (void)on;
    MODULE_NOT_BUILT("display on/off");
    return -1;
}

int hal_display_set_layout(int layout) {
    (void)layout;
    MODULE_NOT_BUILT("display layout");
    return -1;
}

int hal_display_set_mode(int mode) {
    (void)mode;
    MODULE_NOT_BUILT("display output");
    return -1;
}

int hal_display_set_source(int mode) {
    (void)mode;
    MODULE_NOT_BUILT("display source");
    return -1;
}

int hal_display_set_zoom(int on) {
    (void)on;
    MODULE_NOT_BUILT("zoom");
    return -1;
}
