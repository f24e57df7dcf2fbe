/*
 * Requests of the SD card's area file system driver and its area table.
 * The card is formatted into fixed areas, one per kind of recording; the
 * driver places each recording folder's files in its area and reports the
 * areas on a descriptor of the card's mount point ("/mnt/SD0").
 * Little-endian, 32-bit fields.
 */
#ifndef SHARED_FFAT_H
#define SHARED_FFAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FFAT_IOC_GET_PARTS 0x80017213u      /* fills an FfatAreaTable */
#define FFAT_IOC_NOTIFY_UPDATER 0x80017214u /* no argument */
#define FFAT_IOC_NOTIFY_START 0x80017215u   /* no argument: the system starts */
#define FFAT_IOC_NOTIFY_CLOSE 0x80017216u   /* no argument: before the descriptor is closed */

/* Areas in table order. */
enum {
    FFAT_PART_CFT = 0, /* configuration (the card's root and SYSTEM) */
    FFAT_PART_NOR = 1, /* NORMAL */
    FFAT_PART_PRK = 2, /* PARK */
    FFAT_PART_EVT = 3, /* EVENT */
    FFAT_PART_USR = 4, /* MANUAL */
    FFAT_PART_KEP = 5, /* MYFOLDER */
    FFAT_PART_LOG = 6, /* SYSLOG */
    FFAT_PARTS = 7
};

typedef struct FfatArea {
    uint32_t reserved;      /* not used by the recorder */
    uint32_t free_clusters; /* free clusters of the area now */
    uint32_t start;         /* first cluster */
    uint32_t end;           /* last cluster */
} FfatArea;

typedef struct FfatAreaTable {
    uint32_t cluster_size; /* bytes */
    FfatArea area[FFAT_PARTS];
} FfatAreaTable;

#ifdef __cplusplus
static_assert(sizeof(FfatArea) == 16, "area record is 16 bytes");
static_assert(sizeof(FfatAreaTable) == 116, "area table is 116 bytes");
#else
_Static_assert(sizeof(FfatAreaTable) == 116, "area table is 116 bytes");
#endif

#ifdef __cplusplus
}
#endif

#endif
