/*
 * Sits between the device layer and its default backend and answers the area requests for one
 * mount point from a stored layout. set_card installs the three callbacks; card_open then
 * remembers the descriptor of that path, and card_ioctl compares against it to decide who answers.
 * The mutex guards the root and layout, while the fault, descriptor and counters are atomics that
 * can be read without it.
 */
#include "card_double.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "devio.h"

namespace card_double {

namespace {
std::mutex g_lock;
std::string g_root;
ffat_card::Layout g_layout;
std::atomic<Fault> g_fault{Fault::None};
std::atomic<int> g_card_fd{-1}, g_closes{0}, g_requests{0};

// The device layer's open, close and ioctl while a card is set: the area
// requests on the card's descriptor are answered here, everything else goes
// on to the default device layer.
int card_open(const char *path, int flags) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (path == g_root && g_fault == Fault::OpenFails) {
            errno = ENOENT;
            return -1;
        }
    }
    // The lock is not held across the real open; it is taken again to record the descriptor.
    int fd = devio_default_backend()->open(path, flags);
    std::lock_guard<std::mutex> g(g_lock);
    if (fd >= 0 && path == g_root) g_card_fd = fd;
    return fd;
}

int card_close(int fd) {
    // Forgotten before the real close, since the system may give the same number to another file
    // straight afterwards.
    if (fd == g_card_fd) g_card_fd = -1;
    return devio_default_backend()->close(fd);
}

int card_ioctl(int fd, unsigned long request, void *arg) {
    if (fd < 0 || fd != g_card_fd) return devio_default_backend()->ioctl(fd, request, arg);
    switch (request) {
    case FFAT_IOC_GET_PARTS: {
        ++g_requests;
        std::lock_guard<std::mutex> g(g_lock);
        if (g_fault == Fault::RequestFails) {
            errno = EIO;
            return -1;
        }
        FfatAreaTable t = ffat_card::area_table(g_layout, g_root);
        // An area from 2 to 11 holds 10 clusters but then reports 9 + 1000 = 1009 free.
        if (g_fault == Fault::MoreFreeThanRoom)
            for (FfatArea &a : t.area) a.free_clusters = a.end - a.start + 1000;
        memcpy(arg, &t, sizeof t);
        return 0;
    }
    case FFAT_IOC_NOTIFY_CLOSE: ++g_closes; return 0;
    case FFAT_IOC_NOTIFY_START: return 0;
    default: errno = ENOTTY; return -1;
    }
}

const devio_backend kCardBackend = {card_open, card_close, card_ioctl};

}  // namespace

void set_card(const std::string &root, const ffat_card::Layout &layout) {
    std::lock_guard<std::mutex> g(g_lock);
    g_root = root;
    g_layout = layout;
    g_fault = Fault::None;
    g_closes = 0;
    g_requests = 0;
    devio_set_backend(&kCardBackend);
}

void set_fault(Fault f) { g_fault = f; }
int close_notices() { return g_closes; }
int table_requests() { return g_requests; }

// Lays the areas end to end from cluster 2, with inclusive ends. Sizes 10 and then 0 give 2 to 11
// and, after raising 0 to 2, 12 to 13.
ffat_card::Layout byte_layout(const uint64_t bytes[FFAT_PARTS]) {
    ffat_card::Layout l;
    l.cluster_size = 1;
    uint64_t next = 2;
    for (int p = 0; p < FFAT_PARTS; ++p) {
        uint64_t n = bytes[p] < 2 ? 2 : bytes[p];
        l.start[p] = static_cast<uint32_t>(next);
        l.end[p] = static_cast<uint32_t>(next + n - 1);
        next += n;
    }
    return l;
}

}  // namespace card_double
