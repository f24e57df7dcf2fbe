// /dev/fb2: the board's second framebuffer, not on the LCD (the bench's
// graphics demo draws on it). 800 x 480 RGB565 with 1600-byte lines until
// `fb2 mode` chooses another format, which an open takes from then on; the
// memory is the region "fb2", mapped shared.
#include <linux/fb.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "board/display.h"
#include "board_services.h"
#include "internal.h"
#include "vkernel_host.h"

namespace board {

namespace {

// Registers the misc device fb2 and describes its memory to clients in a chosen format. A format
// takes two steps: the control command checks it and stores it as pending, and the next open makes
// it active. The ioctls and the screenshot each work on a copy of the active mode taken under the
// mutex, so a command given while a client draws changes nothing until another open. The pixels
// pass only through the mapping of the region, which the screenshot reads and converts to RGB.
struct Mode {
    uint32_t w = 800, h = 480, bpp = 16, stride = 1600;
};

std::mutex g_m;
Mode g_next;    // what the next open takes
Mode g_active;  // what the last open took: how the memory is drawn

// Bytes a pixel takes in memory for a mode's depth and line length.
uint32_t pixel_bytes(const Mode &m) {
    // Depths 15 and 16 both take two bytes. With 24 the line length decides: 800 pixels on a
    // 2400-byte line are packed in 3 bytes, since 2400 < 3200, while the default 3200-byte line
    // gives 4.
    if (m.bpp == 15 || m.bpp == 16) return 2;
    if (m.bpp == 24) return m.stride < m.w * 4 ? 3 : 4;
    return 4;
}

int fb2_open(struct inode *, struct file *) {
    std::lock_guard<std::mutex> g(g_m);
    // The active mode is shared by all open files, so a new open also changes what the ioctls
    // report on files opened earlier.
    g_active = g_next;
    return 0;
}

long fb2_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
    Mode m;
    {
        std::lock_guard<std::mutex> g(g_m);
        m = g_active;
    }
    const Region *r = region("fb2");
    switch (cmd) {
    case FBIOGET_VSCREENINFO: {
        fb_var_screeninfo v{};
        v.xres = v.xres_virtual = m.w;
        v.yres = v.yres_virtual = m.h;
        // Depth 15 is stored in 16 bits, so clients tell 5-5-5 from 5-6-5 by the colour fields
        // below, each given as offset, length and msb_right.
        v.bits_per_pixel = m.bpp == 15 ? 16 : m.bpp;
        if (m.bpp == 15) {
            v.red = {10, 5, 0}, v.green = {5, 5, 0}, v.blue = {0, 5, 0};
        } else if (m.bpp == 16) {
            v.red = {11, 5, 0}, v.green = {5, 6, 0}, v.blue = {0, 5, 0};
        } else {
            v.red = {16, 8, 0}, v.green = {8, 8, 0}, v.blue = {0, 8, 0};
            if (m.bpp == 32) v.transp = {24, 8, 0};
        }
        return copy_to_user(reinterpret_cast<void *>(arg), &v, sizeof v) ? -EFAULT : 0;
    }
    case FBIOGET_FSCREENINFO: {
        fb_fix_screeninfo f{};
        snprintf(f.id, sizeof f.id, "fb2");
        f.smem_start = r->phys;
        f.smem_len = r->size;
        f.type = FB_TYPE_PACKED_PIXELS;
        f.visual = FB_VISUAL_TRUECOLOR;
        f.line_length = m.stride;
        return copy_to_user(reinterpret_cast<void *>(arg), &f, sizeof f) ? -EFAULT : 0;
    }
    default:
        return -EINVAL;
    }
}

int fb2_mmap(struct file *, struct vm_area_struct *vma) {
    const Region *r = region("fb2");
    uint64_t off = uint64_t(vma->vm_pgoff) << PAGE_SHIFT, size = vma->vm_end - vma->vm_start;
    // Testing the offset first keeps r->size - off from wrapping below zero, and the subtraction
    // avoids an overflow in off + size.
    if (off >= r->size || size > r->size - off) return -EINVAL;
    return remap_pfn_range(vma, vma->vm_start, (r->phys + off) >> PAGE_SHIFT, size, vma->vm_page_prot);
}

const file_operations g_fb2_fops = {nullptr, nullptr, nullptr, nullptr, fb2_ioctl, fb2_mmap, fb2_open, nullptr};
miscdevice g_fb2_dev{MISC_DYNAMIC_MINOR, "fb2", &g_fb2_fops};

// "WxH BPP [STRIDE]"; false with the reason in *err.
bool parse_mode(const std::vector<std::string> &a, Mode *m, std::string *err) {
    unsigned w = 0, h = 0;
    char tail = 0;
    // The %c catches trailing text: 800x480 converts two items, 800x480z three and is refused.
    // Reading a[2] and a[3] relies on ctl having checked the number of words.
    if (sscanf(a[2].c_str(), "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0 || w > 4096 || h > 4096) {
        *err = "a size WxH";
        return false;
    }
    const std::string &b = a[3];
    if (b != "15" && b != "16" && b != "24" && b != "32") {
        *err = "a depth of 15, 16, 24 or 32";
        return false;
    }
    m->w = w, m->h = h, m->bpp = uint32_t(std::stoul(b));
    // A 24-bit mode without a given line length gets 4 bytes a pixel; 3-byte packing has to be
    // asked for with a shorter line.
    m->stride = m->w * (m->bpp <= 16 ? 2 : 4);
    if (a.size() == 5) {
        unsigned s = 0;
        if (sscanf(a[4].c_str(), "%u%c", &s, &tail) != 1) {
            *err = "a line length in bytes";
            return false;
        }
        m->stride = s;
    }
    const uint32_t least = m->w * (m->bpp <= 16 ? 2 : m->bpp == 24 ? 3 : 4);
    if (m->stride < least) {
        *err = "a line of at least " + std::to_string(least) + " bytes";
        return false;
    }
    // Widened to 64 bits because the line length has no upper limit of its own: 1048576 x 4096
    // would wrap to 0 in 32 bits and pass.
    if (uint64_t(m->stride) * m->h > region("fb2")->size) {
        *err = "a picture of at most " + std::to_string(region("fb2")->size) + " bytes";
        return false;
    }
    return true;
}

// The memory as drawn in the mode the last open took (colours only).
RgbImage fb2_image() {
    Mode m;
    {
        std::lock_guard<std::mutex> g(g_m);
        m = g_active;
    }
    const uint8_t *mem = region("fb2")->ptr;
    const uint32_t pb = pixel_bytes(m);
    RgbImage img;
    img.w = int(m.w), img.h = int(m.h);
    img.px.resize(size_t(m.w) * m.h * 3);
    for (uint32_t y = 0; y < m.h; ++y)
        for (uint32_t x = 0; x < m.w; ++x) {
            const uint8_t *p = mem + size_t(y) * m.stride + size_t(x) * pb;
            uint8_t *o = img.px.data() + (size_t(y) * m.w + x) * 3;
            if (pb == 2) {
                // The pixel is put together low byte first. The shifts below leave the low bits
                // zero, so a full 5-bit channel of 31 becomes 248 and a full 6-bit one of 63
                // becomes 252.
                const unsigned v = unsigned(p[0] | p[1] << 8);
                if (m.bpp == 15)
                    o[0] = uint8_t((v >> 10 & 31) << 3), o[1] = uint8_t((v >> 5 & 31) << 3), o[2] = uint8_t((v & 31) << 3);
                else
                    o[0] = uint8_t((v >> 11) << 3), o[1] = uint8_t((v >> 5 & 63) << 2), o[2] = uint8_t((v & 31) << 3);
            } else {
                // Blue lies at the lowest address, matching the offsets 16, 8 and 0 given to
                // clients, so the order is turned round for RGB; a fourth byte is skipped.
                o[0] = p[2], o[1] = p[1], o[2] = p[0];
            }
        }
    return img;
}

class Fb2Service : public Service {
public:
    const char *name() const override { return "fb2"; }
    void start() override { misc_register(&g_fb2_dev); }
    void stop() override { misc_deregister(&g_fb2_dev); }

    bool ctl(const std::vector<std::string> &a, CtlResult *r) override {
        if (a.size() >= 2 && a[0] == "fb2" && a[1] == "mode") {
            Mode m;
            std::string err;
            if (a.size() != 4 && a.size() != 5) return ctl_usage(r, "fb2 mode WxH 15|16|24|32 [STRIDE]");
            if (!parse_mode(a, &m, &err)) {
                r->rc = 2;
                r->out = "fb2 mode: needs " + err + "\n";
                return true;
            }
            // Reached only with a complete mode, so a refused command leaves the pending one as it
            // was.
            std::lock_guard<std::mutex> g(g_m);
            g_next = m;
            r->out = "fb2 " + std::to_string(m.w) + "x" + std::to_string(m.h) + " " + std::to_string(m.bpp) + " line " +
                     std::to_string(m.stride) + " from the next open\n";
            return true;
        }
        if (a.size() == 3 && a[0] == "screenshot" && a[1] == "fb2") {
            if (r->fds.empty()) return ctl_usage(r, "screenshot fb2 FILE.png");
            return ctl_screenshot(r, fb2_image(), "fb2");
        }
        return false;
    }

    std::string help() const override {
        return "fb2 mode WxH BPP [STRIDE]       the second framebuffer's format from its next open (15, 16, 24, 32)\n"
               "screenshot fb0|fb2 FILE.png     a framebuffer's memory as drawn\n";
    }
};

}  // namespace

void fb2_init() { add_service(std::make_unique<Fb2Service>()); }

}  // namespace board
