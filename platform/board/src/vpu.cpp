// The VPU manager (module vpu_manager) and the decoder module's presence.
#include <atomic>

#include "board/vpu.h"
#include "board_services.h"
#include "internal.h"
#include "shared/capture_records.h"
#include "vkernel_host.h"

extern "C" {
// Defines the state shared with the encoder and decoder code under C linkage: completion flags,
// wait queues and buffer addresses. vpu_init fills the addresses from the board's named memory
// regions and registers the built-in module vpu_manager. Loading that module registers the device
// vpu_mgr and sets the flag that vpu_manager_loaded reports; unloading undoes both.
// vpu_raise_encoder_interrupt marks an encode as complete and wakes its waiters.
volatile int encoder_done = 0;
volatile int encoder_interrupt_count = 0;
volatile int encoder_sleep_flag = 0;
DECLARE_WAIT_QUEUE_HEAD(wait_encoder_interrupt);
volatile int decoder_done = 1;
DECLARE_WAIT_QUEUE_HEAD(wait_decoder_done);

unsigned int bit_work_addr_phys;
void *bit_work_addr_virt;
unsigned int bit_work_size;
unsigned int reg_frame_buffer_phys[2];
void *reg_frame_buffer_virt[2];
unsigned int reg_frame_buffer_size;
unsigned int enc_motion_buf_addr_phys;
void *enc_motion_buf_addr_virt;
unsigned int enc_spspps_buf_addr_phys;
void *enc_spspps_buf_addr_virt;
}

namespace {

std::atomic<bool> g_loaded{false};
std::atomic<int> g_enc_users{0};
std::atomic<int> g_enc_closed{1};

void take(const char *name, unsigned int *phys, void **virt, unsigned int *size = nullptr) {
    // The region must exist, since the result is used without a test.
    const board::Region *r = board::region(name);
    *phys = r->phys;
    *virt = r->ptr;
    if (size) *size = r->size;
}

// /dev/vpu_mgr: programs set the video unit's clock for their load.
long vmgr_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
    if (cmd != V_MGR_SET_CLOCK) {
        printk(KERN_WARNING "vpu_mgr: unknown request %u\n", cmd);
        return -ENOTTY;
    }
    vpu_clock_t c;
    if (copy_from_user(&c, reinterpret_cast<const void *>(arg), sizeof c)) return -EFAULT;
    // The request is only logged; no clock or other state changes here.
    printk("vpu_mgr: clock type %d for %dx%d, level %#x, %d fps\n", c.type, c.width, c.height, c.level, c.fps);
    return 0;
}

const file_operations kVmgrFops = [] {
    file_operations f{};
    f.unlocked_ioctl = vmgr_ioctl;
    return f;
}();
miscdevice g_vmgr_dev = {MISC_DYNAMIC_MINOR, "vpu_mgr", &kVmgrFops};

}  // namespace

extern "C" int vmgr_setAlive(int type, int users) {
    // Other types are accepted with 0 as well but leave no trace; set_vpu_close treats them the
    // same way.
    if (type == VPU_TYPE_ENCODER) g_enc_users = users;
    return 0;
}

extern "C" int set_vpu_close(int type, int value) {
    if (type == VPU_TYPE_ENCODER) g_enc_closed = value;
    return 0;
}

namespace board {

bool vpu_manager_loaded() { return g_loaded.load(); }

// What the VPU's interrupt handler does when an encode is complete.
void vpu_raise_encoder_interrupt() {
    // The flag is set before the wake-up: a waiter tests its condition again when woken and would
    // go back to sleep if it still saw 0.
    __atomic_store_n(&encoder_done, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&encoder_interrupt_count, 1, __ATOMIC_SEQ_CST);
    wake_up_interruptible(&wait_encoder_interrupt);
}

void vpu_init() {
    take("vpu_work", &bit_work_addr_phys, &bit_work_addr_virt, &bit_work_size);
    take("vpu_ref0", &reg_frame_buffer_phys[0], &reg_frame_buffer_virt[0], &reg_frame_buffer_size);
    // No size is taken here: both frame buffers share reg_frame_buffer_size, which comes from
    // vpu_ref0, so the two regions have to be equally large.
    take("vpu_ref1", &reg_frame_buffer_phys[1], &reg_frame_buffer_virt[1]);
    take("vpu_motion", &enc_motion_buf_addr_phys, &enc_motion_buf_addr_virt);
    take("vpu_header", &enc_spspps_buf_addr_phys, &enc_spspps_buf_addr_virt);
    vk::register_builtin_module({"vpu_manager", 28672, [](const std::vector<std::string> &) {
                                     // Set again on each load, so that the device asks for a
                                     // dynamic minor whatever number an earlier load left in the
                                     // field.
                                     g_vmgr_dev.minor = MISC_DYNAMIC_MINOR;
                                     int rc = misc_register(&g_vmgr_dev);
                                     // Set only once the device is registered, so a failed load
                                     // passes on its error and the manager still counts as not
                                     // loaded.
                                     if (rc == 0) g_loaded = true;
                                     return rc;
                                 },
                                 [] {
                                     misc_deregister(&g_vmgr_dev);
                                     g_loaded = false;
                                 }});
}

}  // namespace board
