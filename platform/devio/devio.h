// Device access of the board's programs: the one seam between target code
// and the virtual board. On a real device node every call is the system call
// itself; on a device node of the virtual board (a Unix socket served by the
// board daemon) the same call is carried to the loaded module. Nothing else
// in a program knows the difference.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <sys/types.h>

int devio_open(const char *path, int flags);
int devio_close(int fd);
int devio_ioctl(int fd, unsigned long request, void *arg);
void *devio_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int devio_munmap(void *addr, size_t length);
int devio_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms);
ssize_t devio_read(int fd, void *buf, size_t count);
ssize_t devio_write(int fd, const void *buf, size_t count);

// Where devio_open, devio_close and devio_ioctl go. The default is the
// device access above; a test puts a layer here that answers some requests
// itself and hands the others to the default.
struct devio_backend {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void *arg);
};
// Null restores the default.
void devio_set_backend(const devio_backend *backend);
const devio_backend *devio_default_backend();
