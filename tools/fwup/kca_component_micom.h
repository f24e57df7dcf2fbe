// kca_component_micom: the flashing tool's link to the micom's application
// on /dev/ttyTCC3 (9600 8N1): fixed 5-byte 0x5A packets over the kca_rs232
// library, requests and replies in strict alternation. The port is also the
// bootloader's (kca_micom_firmupdate).
#pragma once

#include <cstdint>

#include "kca_rs232.h"

// Opens the link (path, or "/dev/ttyTCC3" when null) at 9600 baud with
// 300 ms read and write time-outs. 0, or -1 when no port object could be
// made or the port did not open.
int ume_micom_open(const char *path);
int ume_micom_close();
// Drops every byte waiting in the input.
int ume_micom_clear_buffer();
// One packet, a byte at a time 10 ms apart; -1 after the 12th failed write.
int ume_micom_send_packet(uint16_t type, const uint8_t *data);
// Five single-byte reads (the 11th failed read ends them), then the
// checksum; 0 with type and data set, -1 with them untouched.
int ume_micom_recv_packet(uint16_t *type, uint8_t *data);
// data0 of the identification reply (0x5A: the application runs), 0xFF
// when the micom reported a bad checksum, else 0.
int ume_micom_get_identification();
int ume_micom_cmd_micom_reboot();
int ume_micom_cmd_wdt_stop();
int ume_micom_cmd_soc_wakeup_temperature(int value);

// The link's port object (null before the first open), for the bootloader's
// frames on the same port.
kca_rs232_port *ume_micom_port();
