// kca_micom_firmupdate: the micom's firmware upgrade over its serial
// bootloader on the packet link's port: the handshake, the Intel HEX reader
// into the application image, the erase, write and run frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "shared/micom_packets.h"

// The "micom" writer: 0 once the micom runs the new application, else -1.
int update_micom(const char *file, const char *type_word);

// Opens the packet link and finds out what runs: *mode 1 the application,
// 0 the bootloader (or nothing). 0, or the open's negative result.
int init_micom(int *mode);
// 0 when the bootloader echoed the probe, -1 after 10 unanswered tries.
int ume_micom_boot_probe();
// 5 when the run frame went out, else -1.
int app_micom_run_app();
// Erases the application area (29 frames, each answer checked): 0 or -1.
int ume_micom_flash_erase();
// The upgrade proper from the HEX file; 0 or -1.
int ume_micom_firmware_upgrade(const char *path, int mode);

// Reads the open HEX file (size bytes) into the application image
// (MICOM_APP_BYTES), moves the reset vector into the bootloader's remap
// and prints the image: 1, or -1 for a file that cannot be read or a record
// that is refused.
int __getMcuHexFile(FILE *hex, long size, uint8_t *image);
// The HEX text into the image (filled with erased words first): 1 or -1.
int mcu_hex_parse(const char *text, size_t len, uint8_t *image);
// The bootloader's remap of the reset vector (after the parse).
void mcu_image_remap(uint8_t *image);

// The frames the upgrade sends; their length.
size_t boot_erase_frame(uint16_t word_address, uint8_t rows, uint8_t *out);
size_t boot_write_frame(uint16_t word_address, const uint8_t *row64, uint8_t *out);
