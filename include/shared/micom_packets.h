/*
 * The micom's packets, one definition for the board's programs and the
 * virtual board's micom simulator.
 *
 * - /dev/ttyTCC2 (19200 8N1): 4-byte commands (M3TxPacket) and 7-byte status
 *   frames (M3StatusPacket), each ending in the plain sum of the bytes
 *   before it.
 * - /dev/ttyTCC3 (9600 8N1): the application's 5-byte 0x5A packets, whose
 *   last byte is the sum of the first four XOR 0xFF, and the bootloader's
 *   frames: STX, payload and its CRC-16/XMODEM (low byte first) with DLE
 *   before every STX, ETX or DLE byte, then ETX.
 */
#ifndef SHARED_MICOM_PACKETS_H
#define SHARED_MICOM_PACKETS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- ttyTCC2: status link ---------------------------------------------------- */
#define M3_TX_HEAD 0x32     /* '2' */
#define M3_STATUS_HEAD 0x43 /* 'C' */

enum {
    M3_CMD_POLL = 1,         /* answered by a status frame */
    M3_CMD_RESET = 2,        /* the micom restarts the whole board */
    M3_CMD_POWEROFF = 3,     /* the micom switches the board off */
    M3_CMD_WATCHDOG = 4,     /* argument: watchdog seconds */
    M3_CMD_HEAT_POWEROFF = 5,/* power off for over-temperature */
    M3_CMD_VERSION = 8       /* answered by a version frame */
};

/* status bits */
#define M3_STATUS_VERSION 0x04
#define M3_STATUS_KEY 0x10
#define M3_STATUS_DC 0x40
#define M3_STATUS_ACC 0x80
#define M3_STATUS_ERROR 0xFF

typedef struct M3TxPacket {
    uint8_t head; /* M3_TX_HEAD */
    uint8_t cmd;
    uint8_t arg;
    uint8_t sum; /* (head + cmd + arg) mod 256 */
} M3TxPacket;

typedef struct M3StatusPacket {
    uint8_t head;   /* M3_STATUS_HEAD */
    uint8_t status; /* bits above; 0xFF an error frame */
    uint8_t temp_hi, temp_lo;
    uint8_t volt_hi, volt_lo;
    uint8_t sum; /* bytes 0 to 5, mod 256 */
} M3StatusPacket;

static inline uint8_t m3_sum(const uint8_t *b, size_t n) {
    unsigned s = 0;
    for (size_t i = 0; i < n; ++i) s += b[i];
    return (uint8_t)s;
}

static inline M3TxPacket m3_tx_packet(uint8_t cmd, uint8_t arg) {
    M3TxPacket p = {M3_TX_HEAD, cmd, arg, 0};
    p.sum = (uint8_t)(M3_TX_HEAD + cmd + arg);
    return p;
}

/* ---- ttyTCC3: the application's 0x5A packets ------------------------------------ */
#define UME_PACKET_HEAD 0x5A
#define UME_PACKET_SIZE 5

enum {
    UME_GET_IDENTIFICATION = 0x5A00, /* reply data0 0x5A: the application runs */
    UME_MICOM_REBOOT = 0x5A11,       /* the micom restarts into its bootloader */
    UME_SOC_WAKEUP_TEMPERATURE = 0x5A14,
    UME_WDT_STOP = 0x5A21,
    UME_CRC_ERROR_REPLY = 0x5AE0     /* the micom got a packet with a bad checksum */
};
#define UME_APPLICATION_ID 0x5A

typedef struct ume_micom_packet {
    uint8_t head; /* UME_PACKET_HEAD */
    uint8_t cmd;  /* low byte of the message type */
    uint8_t data0;
    uint8_t data1;
    uint8_t crc; /* (bytes 0 to 3, mod 256) XOR 0xFF */
} ume_micom_packet;

static inline uint8_t ume_packet_crc(const uint8_t *b) {
    return (uint8_t)(m3_sum(b, 4) ^ 0xFF);
}

/* ---- ttyTCC3: the bootloader's frames ------------------------------------------- */
#define BOOT_STX 0x0F
#define BOOT_ETX 0x04
#define BOOT_DLE 0x05

enum {
    BOOT_ERASE_FLASH = 0x03, /* word address (lo, hi), 0, 0, rows */
    BOOT_WRITE_FLASH = 0x04, /* word address (lo, hi), 0, 0, 1, 64 bytes (one row) */
    BOOT_RUN_APP = 0x08
};

#define MICOM_FLASH_WORDS 4096u       /* 14-bit program words */
#define MICOM_ROW_WORDS 32u           /* erase and write unit */
#define MICOM_APP_BYTES 7296u         /* words 0x0000 to 0x0E3F, low byte first */
#define MICOM_BOOTLOADER_WORD 0x0E40u /* the bootloader's own rows start here */
/* payload with its CRC, all escaped: at most 146 bytes a frame */
#define BOOT_FRAME_MAX 146u

/* CRC-16/XMODEM: polynomial 0x1021, start 0, no reflection, no final xor */
static inline uint16_t boot_crc16(const uint8_t *b, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= (uint16_t)(b[i] << 8);
        for (int k = 0; k < 8; ++k) crc = (uint16_t)((crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1);
    }
    return crc;
}

/* The frame of a payload into out (BOOT_FRAME_MAX bytes hold any frame the
 * tool sends); its length. */
static inline size_t boot_frame_build(const uint8_t *payload, size_t n, uint8_t *out) {
    size_t k = 0;
    uint16_t crc = boot_crc16(payload, n);
    out[k++] = BOOT_STX;
    for (size_t i = 0; i < n + 2; ++i) {
        uint8_t b = i < n ? payload[i] : (uint8_t)(i == n ? crc & 0xFF : crc >> 8);
        if (b == BOOT_STX || b == BOOT_ETX || b == BOOT_DLE) out[k++] = BOOT_DLE;
        out[k++] = b;
    }
    out[k++] = BOOT_ETX;
    return k;
}

/* One frame from the start of in (which must be its STX): 1 with the
 * payload (CRC checked, left off) in payload[0..*plen), 0 while the frame is
 * not complete, -1 for one that is malformed, longer than cap or whose CRC
 * is wrong. *used is what the frame took (for -1: what to drop). */
static inline int boot_frame_parse(const uint8_t *in, size_t n, uint8_t *payload, size_t cap, size_t *plen,
                                   size_t *used) {
    size_t k = 0;
    if (n == 0) return 0;
    if (in[0] != BOOT_STX) {
        *used = 1;
        return -1;
    }
    for (size_t i = 1; i < n; ++i) {
        uint8_t b = in[i];
        if (b == BOOT_STX) { /* a new frame starts: this one is broken */
            *used = i;
            return -1;
        }
        if (b == BOOT_ETX) {
            *used = i + 1;
            if (k < 2) return -1;
            if (boot_crc16(payload, k - 2) != (uint16_t)(payload[k - 2] | payload[k - 1] << 8)) return -1;
            *plen = k - 2;
            return 1;
        }
        if (b == BOOT_DLE) {
            if (++i == n) return 0;
            b = in[i];
        }
        if (k == cap) {
            *used = i + 1;
            return -1;
        }
        payload[k++] = b;
    }
    return 0;
}

#ifdef __cplusplus
static_assert(sizeof(M3TxPacket) == 4, "M3TxPacket is 4 bytes");
static_assert(sizeof(M3StatusPacket) == 7, "M3StatusPacket is 7 bytes");
static_assert(sizeof(ume_micom_packet) == 5, "ume_micom_packet is 5 bytes");
}
#else
_Static_assert(sizeof(M3StatusPacket) == 7, "M3StatusPacket is 7 bytes");
#endif

#endif
