#include "encoder/encoder.video.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

int encoder_data_init() {
    MODULE_NOT_BUILT("encoder and data queue");
    return 1;
}

void encoder_video_close() {
    MODULE_NOT_BUILT("encoder close");
}

void EncoderVideoStop(int camera) {
    (void)camera;
    MODULE_NOT_BUILT("encoder stop");
}

void encoder_set_mode_param(int driving) {
    (void)driving;
    MODULE_NOT_BUILT("encoder parameters");
}

void encoder_refill_channels() {
    MODULE_NOT_BUILT("encoder channel table");
}
