#include "lanefind/audio.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

int alarm_start() {
    MODULE_NOT_BUILT("alarm sounds");
    return 1;
}

int alarm_sound_quit() {
    return msgq_post_at("lanefind/audio.c", 51, MSGQ_ALARM_SOUND, MSG_ALARM_SOUND_QUIT);
}
