// The raw Ethernet stream sender of the bench program: every encoded
// picture cut into IEEE 1722 stream data frames (IEC 61883 subtype, a CIP
// header), 1046 bytes each, to one fixed station.
#pragma once

#include <stdint.h>

enum {
    AVTP_FRAME_LEN = 1046,   // 14 Ethernet + 40 AVTP/CIP + 992 payload
    AVTP_PAYLOAD_MAX = 992,
    AVTP_CHANNELS = 4,
};

// Opens the packet socket and prepares the headers for `ifname`; 0.
// Socket and interface failures are printed and sending then fails.
int avtp_open(const char *ifname);
// Sends one encoded picture of `channel` as one frame or more (marks 1
// first, 2 middle, 3 last piece). Channels above 3 are dropped and counted.
void avtp_send(int channel, const uint8_t *payload, int length);

// Pictures of channels above 3 that were dropped.
uint32_t avtp_dropped(void);
