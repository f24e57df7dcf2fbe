#include "shared/crc32_fw.h"

/* Entry i is i shifted right eight times, XOR-ed with the polynomial each
 * time the bit shifted out was 1; built once at compile time of the table's
 * user by the generator below, kept constant. */
#define CRC32_FW_STEP(c) (((c) & 1u) ? (((c) >> 1) ^ CRC32_FW_POLY) : ((c) >> 1))
#define CRC32_FW_ENTRY(i) \
    CRC32_FW_STEP(CRC32_FW_STEP(CRC32_FW_STEP(CRC32_FW_STEP( \
    CRC32_FW_STEP(CRC32_FW_STEP(CRC32_FW_STEP(CRC32_FW_STEP((uint32_t)(i)))))))))
#define CRC32_FW_ROW4(i) CRC32_FW_ENTRY(i), CRC32_FW_ENTRY((i) + 1), CRC32_FW_ENTRY((i) + 2), CRC32_FW_ENTRY((i) + 3)
#define CRC32_FW_ROW16(i) CRC32_FW_ROW4(i), CRC32_FW_ROW4((i) + 4), CRC32_FW_ROW4((i) + 8), CRC32_FW_ROW4((i) + 12)
#define CRC32_FW_ROW64(i) CRC32_FW_ROW16(i), CRC32_FW_ROW16((i) + 16), CRC32_FW_ROW16((i) + 32), CRC32_FW_ROW16((i) + 48)

static const uint32_t crc32_fw_table[256] = {
    CRC32_FW_ROW64(0), CRC32_FW_ROW64(64), CRC32_FW_ROW64(128), CRC32_FW_ROW64(192)
};

uint32_t crc32_fw(uint32_t crc, const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    while (len--)
        crc = crc32_fw_table[(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
    return crc;
}
