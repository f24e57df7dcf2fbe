#include "record/record.manager.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

namespace {
std::atomic<uint32_t> g_record_status{0};
std::atomic<int> g_exists{0};
}

int init_recoding() {
    MODULE_NOT_BUILT("record manager");
    // The status word exists from here on (0: no recording set up).
    g_exists = 1;
    return 1;
}

int record_manager_exists() { return g_exists.load(std::memory_order_relaxed); }

uint32_t record_manager_status() {
    return g_record_status.load(std::memory_order_relaxed);
}

void record_manager_set_status(uint32_t status) { g_record_status.store(status, std::memory_order_relaxed); }

void reset_system_mode() {
    MODULE_NOT_BUILT("recording mode");
}

int record_manager_ready() {
    return msgq_post_at(__FILE__, __LINE__, MSGQ_RECORD_MANAGER, MSG_RECORD_READY);
}

int record_manager_event_start() {
    return msgq_post_at(__FILE__, __LINE__, MSGQ_RECORD_MANAGER, MSG_RECORD_EVENT_START);
}

int record_manager_event_stop(int stop_now) {
    return msgq_post_at(__FILE__, __LINE__, MSGQ_RECORD_MANAGER, MSG_RECORD_EVENT_STOP, 0, stop_now);
}

int record_manager_change_mode(int mode) {
    return msgq_post_at(__FILE__, __LINE__, MSGQ_RECORD_MANAGER, MSG_RECORD_CHANGE_MODE, 0, mode);
}

int record_manager_close() {
    return msgq_post_at(__FILE__, __LINE__, MSGQ_RECORD_MANAGER, MSG_RECORD_CLOSE);
}
