#include "disk/disk.manager.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

void disk_recover_folder(int kind) {
    (void)kind;
    MODULE_NOT_BUILT("folder recovery");
}

int init_disk_manager() {
    MODULE_NOT_BUILT("disk manager");
    return 1;
}

int disk_is_readonly() {
    return 0;
}

int disk_manager_close() {
    return msgq_post_at(__FILE__, __LINE__, MSGQ_DISK_MANAGER, MSG_DISK_MAN_CLOSE);
}
