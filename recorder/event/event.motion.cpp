#include "event/event.motion.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

namespace {
event_obj_t g_object;
std::atomic<int> g_exists{0};
std::atomic<int> g_triggered{0}, g_start_tick{0}, g_skip_count{0};
constexpr int kSkipAfterReset = 255;
}

void motion_set_sensitivity(int level) {
    (void)level;
    MODULE_NOT_BUILT("motion detection");
}

event_obj_t *motion_create() {
    if (g_exists.exchange(1)) return nullptr;
    g_object.id = kEventObjectId;
    g_object.kind = EVENT_KIND_MOTION;
    return &g_object;
}

event_obj_t *motion_object() { return &g_object; }

int motion_exists() { return g_exists.load(); }

void motion_reset() {
    g_triggered = 0;
    g_start_tick = 0;
    g_object.start_t = 0;
    g_object.end_t = 0;
}

void motion_skip_after_reset() {
    if (g_exists) g_skip_count = kSkipAfterReset;
}

void motion_clear_start(long) { g_start_tick = 0; }

void motion_thread_start() {
    MODULE_NOT_BUILT("motion detection thread");
}
