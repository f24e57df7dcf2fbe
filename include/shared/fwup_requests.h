/*
 * Requests of the board's NAND driver ("/dev/ndda") and of the SD/MMC boot
 * area ("/dev/mmcblk0", "/dev/mmcblk1") that the flashing tool sends, one
 * definition for the tool and the virtual board's stand-in. The records
 * carry pointers into the caller's memory: on the board's 32-bit ARM target
 * they are packed as below (asserted there); a 64-bit host build lays them
 * out with its own pointers, and tool and stand-in agree because both use
 * this header.
 */
#ifndef SHARED_FWUP_REQUESTS_H
#define SHARED_FWUP_REQUESTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NAND_WRITE_BOOTLOADER 0xF004u  /* boot_image_req: the whole boot loader */
#define NAND_WRITE_KERNEL_PAGE 0xF005u /* boot_page_req: one 4096-byte page of the kernel area */
#define NAND_WRITE_MTD_BLOCK 0xF00Au   /* mtd_block_req: one 16,384-byte block of the mtd area */
#define NAND_INIT_MTD_AREA 0xF00Bu     /* mtd_block_req: erase the mtd area for the payload */
#define SDMMC_WRITE_BOOT_PAGE 0xB301u  /* boot_page_req: one page of an SD/MMC boot area */

#define FWUP_PAGE_BYTES 4096u
#define FWUP_PAGE_SECTORS 8u
#define FWUP_SECTOR_BYTES 512u
#define FWUP_MTD_BLOCK_BYTES 16384u

/* boot_page_req.area on SD/MMC */
#define FWUP_AREA_BOOT 0u
#define FWUP_AREA_KERNEL 1u

typedef struct boot_image_req {
    unsigned char *image; /* the whole image */
    uint32_t length;      /* bytes */
} boot_image_req;

typedef struct boot_page_req {
    uint32_t area;       /* SD/MMC: 0 boot loader area, 1 kernel area; NAND: 0 */
    uint32_t sector;     /* first sector (512 bytes) */
    uint32_t count;      /* sectors, always 8 */
    unsigned char *page; /* the page buffer */
    uint32_t bytes;      /* always 4096 */
} boot_page_req;

typedef struct mtd_block_req {
    unsigned char *block; /* a 16,384-byte block buffer */
    uint32_t payload;     /* image size minus its 64-byte header */
    uint32_t number;      /* block number from 0 (0 for NAND_INIT_MTD_AREA) */
} mtd_block_req;

#if defined(__arm__)
#ifdef __cplusplus
#define FWUP_ASSERT static_assert
#else
#define FWUP_ASSERT _Static_assert
#endif
FWUP_ASSERT(sizeof(boot_image_req) == 8, "boot_image_req is 8 bytes");
FWUP_ASSERT(offsetof(boot_image_req, length) == 4, "boot_image_req length at 4");
FWUP_ASSERT(sizeof(boot_page_req) == 20, "boot_page_req is 20 bytes");
FWUP_ASSERT(offsetof(boot_page_req, page) == 12, "boot_page_req page at 12");
FWUP_ASSERT(offsetof(boot_page_req, bytes) == 16, "boot_page_req bytes at 16");
FWUP_ASSERT(sizeof(mtd_block_req) == 12, "mtd_block_req is 12 bytes");
FWUP_ASSERT(offsetof(mtd_block_req, number) == 8, "mtd_block_req number at 8");
#undef FWUP_ASSERT
#endif

#ifdef __cplusplus
}
#endif

#endif
