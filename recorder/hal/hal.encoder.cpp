#include "hal/hal.encoder.h"

#include <sys/mman.h>

#include <atomic>

#include "common/module_stub.h"
#include "devio/devio.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

int hal_encoder_start() {
    MODULE_NOT_BUILT("encoder start");
    return 0;
}

int hal_encoder_stop() {
    MODULE_NOT_BUILT("encoder stop");
    return 0;
}

int hal_encoder_queue_reset() {
    MODULE_NOT_BUILT("encoder queue reset");
    return 0;
}

int hal_encoder_queue_wait() {
    MODULE_NOT_BUILT("encoder queue wait");
    return 0;
}

int hal_encoder_audio_write(const void *) {
    MODULE_NOT_BUILT("encoder audio write");
    return -1;
}

void *hal_encoder_mmap(int fd, size_t size) {
    void *p = devio_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

int hal_encoder_munmap(void *addr, size_t size) { return devio_munmap(addr, size); }
