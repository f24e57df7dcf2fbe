// /dev/mem of the board (character device 1:1): a mapping whose offset is a
// physical address lies in the reserved region that holds it, as a board
// program maps a region it found in /proc/pmap. Anything else (an address
// outside every region, a mapping running past its region's end) is refused.
#include "internal.h"
#include "linux/vkernel.h"
#include "vkernel_host.h"

namespace board {

namespace {

constexpr unsigned kMemMajor = 1, kMemMinor = 1;

int mem_mmap(struct file *, struct vm_area_struct *vma) {
    const uint64_t phys = uint64_t(vma->vm_pgoff) << PAGE_SHIFT, size = vma->vm_end - vma->vm_start;
    vk::PhysRange r;
    if (!vk::phys_lookup(phys, &r) || r.avail < size) return -EINVAL;
    return remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot);
}

const file_operations g_mem_fops = {nullptr, nullptr, nullptr, nullptr, nullptr, mem_mmap, nullptr, nullptr};

class PhysMemService : public Service {
public:
    const char *name() const override { return "mem"; }
    void start() override {
        registered_ = register_chrdev(kMemMajor, "mem", &g_mem_fops) == 0;
        cls_ = class_create(THIS_MODULE, "mem");
        device_create(cls_, nullptr, MKDEV(kMemMajor, kMemMinor), nullptr, "mem");
    }
    void stop() override {
        if (cls_) {
            device_destroy(cls_, MKDEV(kMemMajor, kMemMinor));
            class_destroy(cls_);
            cls_ = nullptr;
        }
        if (registered_) unregister_chrdev(kMemMajor, "mem");
        registered_ = false;
    }
    bool ctl(const std::vector<std::string> &, CtlResult *) override { return false; }
    std::string help() const override { return ""; }

private:
    bool registered_ = false;
    VK_CLASS *cls_ = nullptr;
};

}  // namespace

void physmem_init() { add_service(std::make_unique<PhysMemService>()); }

}  // namespace board
