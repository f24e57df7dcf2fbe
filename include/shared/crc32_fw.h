/* The firmware CRC shared by the update images, their builder and the
 * user interface's maintenance key files: a table-driven 32-bit CRC with the
 * reflected polynomial 0x82F63B78, start value 0 and no final inversion.
 * All three must agree bit for bit, so there is exactly this one. */
#ifndef SHARED_CRC32_FW_H
#define SHARED_CRC32_FW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRC32_FW_POLY 0x82F63B78u

/* Continues a CRC over len bytes; start a new one with crc = 0. */
uint32_t crc32_fw(uint32_t crc, const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
