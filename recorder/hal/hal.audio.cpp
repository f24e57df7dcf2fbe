#include "hal/hal.audio.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

int hal_audio_output_open() {
    MODULE_NOT_BUILT("audio output");
    return 0;
}

int hal_audio_play(const void *data, int bytes) {
    (void)data;
    (void)bytes;
    MODULE_NOT_BUILT("audio output");
    return 0;
}

void hal_audio_output_drain() { MODULE_NOT_BUILT("audio output"); }
