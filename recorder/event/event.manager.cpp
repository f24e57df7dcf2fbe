#include "event/event.manager.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

int init_event_manager() {
    MODULE_NOT_BUILT("event manager");
    return 1;
}

void event_reset() {
    MODULE_NOT_BUILT("event reset");
}

int event_manual_key() {
    return msgq_post_at(__FILE__, __LINE__, MSGQ_EVENT_MANAGER, MSG_EVENT_MANUAL_KEY);
}

void checkSystemMode(int from_mode, int stop_now) {
    (void)from_mode;
    (void)stop_now;
    MODULE_NOT_BUILT("mode change");
}
