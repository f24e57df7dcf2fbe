/*
 * Puts finished ARGB pixels into screen memory, either a mapped device or a plain vector. Both
 * forms share mem_, the sizes and the stride, so flush and snapshot run the same loops; map_ is
 * set for a device only and decides whether pack and unpack reorder the channels. Writing pixels
 * and asking the panel to show them are separate steps: flush first, then refreshDisplay.
 */
#include "mmsfbdev.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "devio/devio.h"
#include "mmslog.h"

// The board's framebuffer driver answers this request with a refresh of
// the panel; it has no name in the system headers.
static constexpr unsigned long kFbRefreshRequest = 9;

MMSFBDev::~MMSFBDev() { closeDevice(); }

// The old screen is closed first and the members are set only after every check and the mapping
// succeed, so a failure leaves the object closed.
bool MMSFBDev::openDevice(const std::string &path) {
    closeDevice();
    int fd = devio_open(path.c_str(), O_RDWR);
    if (fd < 0) {
        MMS_LOG("cannot open %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    std::memset(&var, 0, sizeof var);
    std::memset(&fix, 0, sizeof fix);
    if (devio_ioctl(fd, FBIOGET_VSCREENINFO, &var) < 0 || devio_ioctl(fd, FBIOGET_FSCREENINFO, &fix) < 0) {
        MMS_LOG("%s does not answer the screen information requests: %s", path.c_str(), std::strerror(errno));
        devio_close(fd);
        return false;
    }
    if (var.bits_per_pixel != 32 || var.xres == 0 || var.yres == 0 || fix.line_length < var.xres * 4) {
        MMS_LOG("%s: %ux%u with %u bits per pixel is not a 32-bit screen", path.c_str(), var.xres, var.yres,
                var.bits_per_pixel);
        devio_close(fd);
        return false;
    }
    // The mapping must reach the end of the last visible line: 3200 bytes per line, yoffset 0 and
    // 480 lines need 1,536,000 bytes. A driver that reports no memory length gets exactly this
    // much mapped.
    size_t need = size_t(fix.line_length) * (var.yoffset + var.yres);
    size_t len = fix.smem_len ? fix.smem_len : need;
    if (len < need) {
        MMS_LOG("%s: %zu bytes of memory do not hold the visible screen (%zu)", path.c_str(), len, need);
        devio_close(fd);
        return false;
    }
    void *p = devio_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        MMS_LOG("cannot map %s: %s", path.c_str(), std::strerror(errno));
        devio_close(fd);
        return false;
    }
    fd_ = fd;
    map_ = static_cast<uint8_t *>(p);
    mapLen_ = len;
    width_ = int(var.xres);
    height_ = int(var.yres);
    stride_ = fix.line_length;
    // The visible screen may start inside a larger memory: yoffset 480 at 3200 bytes per line puts
    // its first pixel 1,536,000 bytes in.
    mem_ = map_ + size_t(var.yoffset) * stride_ + size_t(var.xoffset) * 4;
    // The channel layout comes from the driver: 8-bit fields at its offsets.
    shiftR_ = int(var.red.offset);
    shiftG_ = int(var.green.offset);
    shiftB_ = int(var.blue.offset);
    hasAlpha_ = var.transp.length > 0;
    shiftA_ = int(var.transp.offset);
    // A driver that leaves all three colour lengths at zero has described no layout, so plain ARGB
    // is assumed.
    if (var.red.length == 0 && var.green.length == 0 && var.blue.length == 0) {
        shiftR_ = 16, shiftG_ = 8, shiftB_ = 0, shiftA_ = 24, hasAlpha_ = true;
    }
    return true;
}

bool MMSFBDev::openMemory(int width, int height) {
    closeDevice();
    if (width <= 0 || height <= 0) return false;
    memory_.assign(size_t(width) * height, 0);
    mem_ = reinterpret_cast<uint8_t *>(memory_.data());
    width_ = width;
    height_ = height;
    stride_ = size_t(width) * 4;
    return true;
}

// Can be called repeatedly or on an object that was never opened, since each resource is tested
// and then reset.
void MMSFBDev::closeDevice() {
    if (map_) devio_munmap(map_, mapLen_);
    if (fd_ >= 0) devio_close(fd_);
    map_ = nullptr;
    mem_ = nullptr;
    fd_ = -1;
    memory_.clear();
    width_ = height_ = 0;
}

// With red at offset 0, green at 8, blue at 16 and alpha at 24, 0xFF112233 becomes 0xFF332211.
uint32_t MMSFBDev::pack(uint32_t argb) const {
    if (!map_) return argb;
    uint32_t a = hasAlpha_ ? (argb >> 24) << shiftA_ : 0;
    return a | (argb >> 16 & 255) << shiftR_ | (argb >> 8 & 255) << shiftG_ | (argb & 255) << shiftB_;
}

uint32_t MMSFBDev::unpack(uint32_t w) const {
    if (!map_) return w;
    // A screen without alpha bits reads back as opaque.
    uint32_t a = hasAlpha_ ? (w >> shiftA_ & 255) : 255;
    return a << 24 | (w >> shiftR_ & 255) << 16 | (w >> shiftG_ & 255) << 8 | (w >> shiftB_ & 255);
}

void MMSFBDev::flush(const MMSFBSurface &screen, const MMSFBRectangle &rect) {
    if (!mem_) return;
    // Cut to the smaller of both sizes, so the row loops stay inside the surface and the screen.
    MMSFBRectangle r = rect.intersect({0, 0, std::min(width_, screen.getWidth()), std::min(height_, screen.getHeight())});
    for (int y = r.y; y < r.y + r.h; y++) {
        // Device lines may be longer than width * 4, so rows step by stride_ here and by the
        // surface width in the source.
        auto *dst = reinterpret_cast<uint32_t *>(mem_ + size_t(y) * stride_);
        const uint32_t *src = screen.pixels() + size_t(y) * screen.getWidth();
        for (int x = r.x; x < r.x + r.w; x++) dst[x] = pack(src[x]);
    }
}

MMSFBSurface MMSFBDev::snapshot() const {
    MMSFBSurface s(width_, height_);
    for (int y = 0; y < height_; y++) {
        auto *src = reinterpret_cast<const uint32_t *>(mem_ + size_t(y) * stride_);
        for (int x = 0; x < width_; x++) s.pixels()[size_t(y) * width_ + x] = unpack(src[x]);
    }
    return s;
}

// The count rises for a device too, even when its request then fails.
int MMSFBDev::refreshDisplay() {
    refreshCount_++;
    if (fd_ < 0) return 0;
    return devio_ioctl(fd_, kFbRefreshRequest, nullptr);
}
