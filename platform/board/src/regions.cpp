// Reserved regions as memfds with fake physical addresses.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "board/pmap.h"
#include "board_services.h"
#include "internal.h"
#include "vkernel_host.h"

namespace board {

// Capture buffers: 14 pictures of up to 1920 x 1088 per channel.
const std::vector<RegionSpec> kRegions = {
    {"enc_stream", 0x2D00000},           {"fb_video", 800 * 480 * 8},  {"fb_scale", 3732480},
    {"fb_g2d0", 800 * 480 * 8},          {"fb_jpeg", 8294400},         {"vpu_work", 0x100000},
    {"vpu_ref0", 0x400000},              {"vpu_ref1", 0x400000},       {"vpu_motion", 0x10000},
    {"vpu_header", 0x200000},            {"capture0", kCaptureSlot * kCaptureBuffers},
    {"capture1", kCaptureSlot * kCaptureBuffers}, {"capture2", kCaptureSlot * kCaptureBuffers},
    {"capture3", kCaptureSlot * kCaptureBuffers},
    {"vpu_dec_in", 5242880},                     {"vpu_dec_out", kDecoderOutSlot * kDecoderOutSlots},
    // The video text overlay's picture (76,800 bytes), which capture driver 0
    // lays over the front camera's pictures.
    {"fb_osd", 0x14000},
    {"fb2", 0x400000},  // the second framebuffer (any of its modes up to 4 MiB)
};

namespace {

std::mutex g_m;
std::map<std::string, Region> g_regions;

// Rounds up to a whole MiB: 0x14000 becomes 0x100000, while 0x2D00000 stays. The sum is done in 64
// bits so that it cannot wrap.
uint32_t align_mib(uint64_t v) { return static_cast<uint32_t>((v + 0xFFFFF) & ~uint64_t(0xFFFFF)); }

}  // namespace

// Works out the addresses from kRegions alone, so it needs no regions_init. Both walk the table
// with the same base and step and must be changed together, or the printed addresses would no
// longer match the registered ones.
std::string pmap_text() {
    std::string out;
    uint64_t base = kPhysBase;
    for (const auto &r : kRegions) {
        char line[96];
        snprintf(line, sizeof line, "0x%08llx 0x%08x %s\n", static_cast<unsigned long long>(base), r.size, r.name);
        out += line;
        base += align_mib(r.size);
    }
    return out;
}

void regions_init() {
    std::lock_guard<std::mutex> g(g_m);
    // A filled map marks the work as done, so a repeated call keeps the existing regions and their
    // addresses.
    if (!g_regions.empty()) return;
    uint64_t base = kPhysBase;
    for (const auto &spec : kRegions) {
        Region r;
        r.name = spec.name;
        r.phys = static_cast<uint32_t>(base);
        r.size = spec.size;
        r.memfd = memfd_create(spec.name, MFD_CLOEXEC);
        if (r.memfd < 0 || ftruncate(r.memfd, spec.size) != 0)
            throw std::runtime_error(std::string("region ") + spec.name + ": " + strerror(errno));
        // MAP_SHARED makes writes through this pointer visible to every other shared mapping of
        // the same memfd.
        void *p = mmap(nullptr, spec.size, PROT_READ | PROT_WRITE, MAP_SHARED, r.memfd, 0);
        if (p == MAP_FAILED) throw std::runtime_error(std::string("map ") + spec.name + ": " + strerror(errno));
        r.ptr = static_cast<uint8_t *>(p);
        vk::phys_register(r.phys, r.size, r.memfd, r.ptr);
        g_regions[r.name] = r;
        // Advances by the rounded size, so each region starts on a MiB boundary if kPhysBase does,
        // while r.size keeps the exact size.
        base += align_mib(spec.size);
    }
}

const Region *region(const std::string &name) {
    std::lock_guard<std::mutex> g(g_m);
    auto it = g_regions.find(name);
    // The pointer outlives the lock because std::map does not move its nodes on insertion, and no
    // code here erases or replaces an entry once it is set up.
    return it == g_regions.end() ? nullptr : &it->second;
}

// The whole range must fit: null comes back when fewer than len bytes remain between phys and its
// region's end.
uint8_t *phys_ptr(uint32_t phys, uint64_t len) {
    vk::PhysRange r;
    if (!vk::phys_lookup(phys, &r) || r.avail < len) return nullptr;
    return static_cast<uint8_t *>(r.ptr);
}

}  // namespace board

// Returns 1 when found and 0 when not, in which case *mem is left as it was. A name too long for
// the field is cut short.
extern "C" int pmap_get_info(const char *name, pmap_t *mem) {
    const board::Region *r = board::region(name);
    if (!r) return 0;
    memset(mem, 0, sizeof *mem);
    snprintf(mem->name, sizeof mem->name, "%s", name);
    mem->base = r->phys;
    mem->size = r->size;
    return 1;
}

extern "C" int tccxxx_get_pmap(const char *name, pmap_t *mem) { return pmap_get_info(name, mem); }
