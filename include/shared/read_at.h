/* Reads exactly n bytes at a file offset, going on after short reads and
 * interrupted calls: the card's boot sectors and the update images are read
 * this way. */
#ifndef SHARED_READ_AT_H
#define SHARED_READ_AT_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when all n bytes were read; 0 at an error or the end of the file first. */
int read_exact_at(int fd, void *buf, size_t n, off_t off);

#ifdef __cplusplus
}
#endif

#endif
