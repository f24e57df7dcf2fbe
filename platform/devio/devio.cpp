#include "devio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

// Real devices only, for now: the board daemon's side comes with it.
int devio_open(const char *path, int flags) { return open(path, flags | O_CLOEXEC); }
int devio_close(int fd) { return close(fd); }
int devio_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }
void *devio_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return mmap(addr, length, prot, flags, fd, offset);
}
int devio_munmap(void *addr, size_t length) { return munmap(addr, length); }
int devio_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms) { return poll(fds, nfds, timeout_ms); }
ssize_t devio_read(int fd, void *buf, size_t count) { return read(fd, buf, count); }
ssize_t devio_write(int fd, const void *buf, size_t count) { return write(fd, buf, count); }
