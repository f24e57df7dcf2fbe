#include "encoder/encoder.audio.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

void audio_input_setup() {
    MODULE_NOT_BUILT("audio input");
}
