#include "lanefind/lanefind.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

int lanefind_start() {
    MODULE_NOT_BUILT("lane departure warning");
    return 1;
}
