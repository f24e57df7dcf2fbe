// Owners of what a program holds of the board's devices: a descriptor that
// is closed through devio_close and a mapping that is unmapped through
// devio_munmap, each exactly once, when its owner is reset or goes.
// Move-only. The owner of a process-wide one lives as long as the process
// (module state that is never destroyed), so nothing is closed under a
// thread that still runs while the process exits.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <cstddef>
#include <utility>

#include "devio/devio.h"

class unique_fd {
public:
    unique_fd() noexcept = default;
    // Takes `fd` over; a negative one (a failed open) holds nothing.
    explicit unique_fd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over to the caller, who closes it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held and holds `fd`; the close's result, 0 when
    // nothing was held.
    int reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
        return old >= 0 && old != fd_ ? devio_close(old) : 0;
    }

private:
    int fd_ = -1;
};

class unique_mapping {
public:
    unique_mapping() noexcept = default;
    // Takes the mapping of `length` bytes at `addr` over; null or MAP_FAILED
    // (a failed map) holds nothing.
    unique_mapping(void *addr, size_t length) noexcept {
        if (addr && addr != MAP_FAILED) addr_ = addr, length_ = length;
    }
    // `length` bytes of the device from `offset`, shared; empty when the
    // map fails (errno tells why).
    static unique_mapping map(int fd, size_t length, int prot = PROT_READ | PROT_WRITE, off_t offset = 0) {
        return unique_mapping(devio_mmap(nullptr, length, prot, MAP_SHARED, fd, offset), length);
    }
    unique_mapping(unique_mapping &&other) noexcept
        : addr_(std::exchange(other.addr_, nullptr)), length_(std::exchange(other.length_, 0)) {}
    unique_mapping &operator=(unique_mapping &&other) noexcept {
        if (this != &other) {
            reset();
            addr_ = std::exchange(other.addr_, nullptr);
            length_ = std::exchange(other.length_, 0);
        }
        return *this;
    }
    unique_mapping(const unique_mapping &) = delete;
    unique_mapping &operator=(const unique_mapping &) = delete;
    ~unique_mapping() { reset(); }

    void *get() const noexcept { return addr_; }
    template <class T>
    T *as() const noexcept {
        return static_cast<T *>(addr_);
    }
    size_t size() const noexcept { return length_; }
    explicit operator bool() const noexcept { return addr_ != nullptr; }
    // Unmaps what is held; the unmap's result, 0 when nothing was held.
    int reset() noexcept {
        void *addr = std::exchange(addr_, nullptr);
        const size_t length = std::exchange(length_, 0);
        return addr ? devio_munmap(addr, length) : 0;
    }

private:
    void *addr_ = nullptr;
    size_t length_ = 0;
};
