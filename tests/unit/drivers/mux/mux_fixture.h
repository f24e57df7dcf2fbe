// The display-mux module loaded into the kernel stand-in of the test process
// with the board's services, fed with pictures of the test's own through
// the hooks the capture drivers and the decoder call, and looked at through
// the board's LCD and composite pictures and the "fb_jpeg" region.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board/capture.h"
#include "board_services.h"
#include "linux/vkernel.h"
#include "shared/mux_records.h"
#include "eventually.h"
#include "kernel_checks.h"
#include "vkernel_host.h"

namespace muxtest {

using namespace std::chrono_literals;

// Pictures in physical memory of the test's own, above the board's regions.
class PhysPool {
public:
    static constexpr uint32_t kBase = 0x70000000u;
    static constexpr size_t kSize = 48u << 20;
    PhysPool() {
        fd_ = memfd_create("muxtest", MFD_CLOEXEC);
        if (fd_ < 0 || ftruncate(fd_, kSize) != 0) throw std::runtime_error("memfd");
        ptr_ = static_cast<uint8_t *>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
        vk::phys_register(kBase, kSize, fd_, ptr_);
    }
    ~PhysPool() {
        vk::phys_unregister(kBase);
        munmap(ptr_, kSize);
        close(fd_);
    }
    uint32_t alloc(size_t n, uint8_t **host) {
        used_ = (used_ + 4095) & ~size_t(4095);
        if (used_ + n > kSize) throw std::runtime_error("pool full");
        *host = ptr_ + used_;
        uint32_t phys = kBase + uint32_t(used_);
        used_ += n;
        return phys;
    }

private:
    int fd_ = -1;
    uint8_t *ptr_ = nullptr;
    size_t used_ = 0;
};

struct Yuv {
    uint8_t y, u, v;
};
// Colours that stay apart through scaling, conversion and blending.
inline constexpr Yuv kRed{81, 90, 240}, kGreen{145, 54, 34}, kBlue{41, 240, 110}, kGray{180, 128, 128},
    kCyan{170, 166, 16}, kYellow{210, 16, 146};

struct Picture {
    uint32_t phys = 0;
    uint8_t *p = nullptr;
    int w = 0, h = 0;
    mux_queue_unit unit(int ch) const {
        mux_queue_unit u{};
        u.ch = ch;
        u.y = phys;
        u.cb = phys + uint32_t(w * h);
        u.cr = u.cb + uint32_t(w * h / 4);
        u.width = uint32_t(w);
        u.height = uint32_t(h);
        return u;
    }
    void fill(int x0, int y0, int x1, int y1, Yuv c) {
        uint8_t *cb = p + w * h, *cr = cb + w * h / 4;
        for (int y = y0; y < y1; ++y) memset(p + y * w + x0, c.y, size_t(x1 - x0));
        for (int y = y0 / 2; y < y1 / 2; ++y) {
            memset(cb + y * (w / 2) + x0 / 2, c.u, size_t((x1 - x0) / 2));
            memset(cr + y * (w / 2) + x0 / 2, c.v, size_t((x1 - x0) / 2));
        }
    }
    // red top left, green top right, blue bottom left, grey bottom right
    void quadrants() {
        fill(0, 0, w / 2, h / 2, kRed);
        fill(w / 2, 0, w, h / 2, kGreen);
        fill(0, h / 2, w / 2, h, kBlue);
        fill(w / 2, h / 2, w, h, kGray);
    }
};

inline Picture make_picture(PhysPool &pool, int w, int h) {
    Picture pic;
    pic.w = w;
    pic.h = h;
    pic.phys = pool.alloc(size_t(w) * h * 3 / 2, &pic.p);
    return pic;
}

// The palette colour nearest to a pixel, as a letter (R G B g C Y, k black).
inline char colour_at(const board::RgbImage &img, int x, int y) {
    const uint8_t *p = img.px.data() + (size_t(y) * img.w + x) * 3;
    struct Named {
        char name;
        int r, g, b;
    } named[] = {{'R', 255, 0, 0},   {'G', 0, 255, 0},     {'B', 0, 0, 255},   {'g', 190, 190, 190},
                 {'C', 0, 255, 255}, {'Y', 255, 255, 0},   {'k', 0, 0, 0}};
    char best = '?';
    int bestd = 3 * 70 * 70;
    for (const auto &n : named) {
        int d = (p[0] - n.r) * (p[0] - n.r) + (p[1] - n.g) * (p[1] - n.g) + (p[2] - n.b) * (p[2] - n.b);
        if (d < bestd) bestd = d, best = n.name;
    }
    return best;
}

using vktest::threads_named;

// A device file of the board opened by the test, requests with local copies.
class Dev {
public:
    explicit Dev(const std::string &node) {
        vk::OpenFile::open(node, 2, &f_);  // f_ stays empty when it fails
    }
    bool ok() const { return f_ != nullptr; }
    long ioctl(unsigned cmd, const void *arg = nullptr) {
        vk::LocalUserAccess local;
        vk::ScopedUser su(&local);
        return f_->ioctl(cmd, reinterpret_cast<unsigned long>(arg));
    }
    long set(unsigned cmd, uint32_t v) { return ioctl(cmd, &v); }
    uint32_t get(unsigned cmd) {
        uint32_t v = 0xFFFFFFFF;
        EXPECT_EQ(ioctl(cmd, &v), 0) << cmd;
        return v;
    }
    long write(const void *buf, size_t n) {
        vk::LocalUserAccess local;
        vk::ScopedUser su(&local);
        return f_->write(reinterpret_cast<unsigned long>(buf), n);
    }
    vk::OpenFile *file() { return f_.get(); }

private:
    std::unique_ptr<vk::OpenFile> f_;
};

inline mux_disp layout(int mode, int full, int pip) { return mux_disp{uint8_t(mode), uint8_t(full), uint8_t(pip), 0, 480, 240, 320, 240}; }

// The board with the module loaded, the user interface's (empty) layer
// letting the video through; and the board taken down again.
inline void board_with_module(const char *ko) {
    board::init();
    std::string why;
    ASSERT_EQ(vk::module_load(ko, {}, &why), 0) << why;
    Dev fb("fb0");
    ASSERT_TRUE(fb.ok());
    fb.set(FB_REQ_ALPHA_ONOFF, 1);
}
inline void board_without_module(const std::string &name) {
    std::string why;
    vk::module_unload(name, &why);
    board::shutdown();
}

// The number after `key` on the line of display_stats() starting with `line`.
inline uint64_t stat_of(const std::string &line, const std::string &key) {
    std::string s = board::display_stats();
    size_t at = s.find(line + " ");
    if (at == std::string::npos) return 0;
    size_t k = s.find(" " + key + " ", at);
    return k == std::string::npos ? 0 : std::stoull(s.substr(k + key.size() + 2));
}

}  // namespace muxtest
