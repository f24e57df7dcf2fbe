// The framebuffer device under the kit: /dev/fb0 through devio (the screen
// information requests, a shared mapping of its memory) or, for tests and
// tools, plain memory of the same shape. The kit writes finished pixels
// here; refreshDisplay asks the board to show them on the LCD.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mmsfbsurface.h"

class MMSFBDev {
public:
    MMSFBDev() = default;
    ~MMSFBDev();
    MMSFBDev(const MMSFBDev &) = delete;
    MMSFBDev &operator=(const MMSFBDev &) = delete;

    // A 32-bit framebuffer device; false (with a log line) when it cannot
    // be opened, does not answer the screen requests, has another depth or
    // cannot be mapped.
    bool openDevice(const std::string &path);
    // Memory of width x height ARGB pixels standing in for a device.
    bool openMemory(int width, int height);
    void closeDevice();
    bool isOpen() const { return mem_ != nullptr; }

    int getWidth() const { return width_; }
    int getHeight() const { return height_; }

    // Writes the rectangle of the screen surface (same size as the screen).
    void flush(const MMSFBSurface &screen, const MMSFBRectangle &rect);
    // What the screen memory holds now, as a surface (for checks and PNGs).
    MMSFBSurface snapshot() const;

    // Framebuffer request 9 with argument 0: one refresh of the panel. The
    // memory stand-in counts the requests instead.
    int refreshDisplay();
    int getRefreshCount() const { return refreshCount_.load(); }

private:
    uint32_t pack(uint32_t argb) const;
    uint32_t unpack(uint32_t word) const;

    int fd_ = -1;
    uint8_t *mem_ = nullptr;  // first pixel of the visible screen
    uint8_t *map_ = nullptr;  // the device mapping, null for memory
    size_t mapLen_ = 0;
    std::vector<uint32_t> memory_;
    int width_ = 0, height_ = 0;
    size_t stride_ = 0;  // bytes per line
    int shiftR_ = 16, shiftG_ = 8, shiftB_ = 0, shiftA_ = 24;
    bool hasAlpha_ = true;
    std::atomic<int> refreshCount_{0};
};
