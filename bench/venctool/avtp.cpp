// IEEE 1722 frames from one preallocated buffer: the headers are written
// once at open, each piece changes only its sequence number, mark, length
// and payload; one send call a piece, nothing allocated.
#include "avtp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const uint8_t kDest[6] = {0x00, 0x24, 0xE8, 0xC8, 0xDE, 0xA4};
const uint8_t kSource[5] = {0x00, 0x0A, 0x35, 0x10, 0x20};
const uint8_t kStreamId[8] = {0x00, 0x0A, 0x35, 0x10, 0x20, 0x31, 0x33, 0x52};

enum {
    kSrcDigit = 11,
    kSeq = 16,
    kMark = 17,
    kDataLen = 34,
    kDbc = 41,
    kPayload = 54,
};

int g_sock = -1;
uint8_t g_frame[4096];
sockaddr_ll g_addr;
uint8_t g_seq[AVTP_CHANNELS];
uint32_t g_failures = 0;
uint32_t g_dropped = 0;

void put16(uint8_t *p, unsigned v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

}  // namespace

int avtp_open(const char *ifname) {
    g_sock = socket(AF_PACKET, SOCK_RAW, 255);
    if (g_sock < 0) perror("socket");
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, IFNAMSIZ, "%.15s", ifname);
    int index = 0;
    if (ioctl(g_sock, SIOCGIFINDEX, &ifr) < 0)
        perror("SIOCGIFINDEX");
    else
        index = ifr.ifr_ifindex;
    // The station's own address is asked as the board does; the source
    // address of the frames is fixed.
    if (ioctl(g_sock, SIOCGIFHWADDR, &ifr) < 0) perror("SIOCGIFHWADDR");

    memset(g_frame, 0, sizeof g_frame);
    uint8_t *f = g_frame;
    memcpy(f, kDest, 6);
    memcpy(f + 6, kSource, 5);
    f[kSrcDigit] = 0x31;
    put16(f + 12, 0x22F0);
    f[14] = 0x00;  // cd 0, subtype IEC 61883
    f[15] = 0x80;  // stream id valid, version 0
    f[kSeq] = 0;
    f[kMark] = 0;
    memcpy(f + 18, kStreamId, 8);
    put16(f + kDataLen, AVTP_PAYLOAD_MAX);
    f[36] = 0x5F;  // tag 1, channel 31
    f[37] = 0xA0;  // tcode A, sy 0
    f[38] = 0x3F;  // CIP SID
    f[39] = 0x06;  // DBS
    f[40] = 0x00;  // FN, QPC, SPH
    f[kDbc] = 0;
    f[42] = 0xBE;  // the marker bits 10 and FMT 0x3E
    f[50] = 0x10, f[51] = 0x20, f[52] = 0x30, f[53] = 0x40;
    printf("%d\n", AVTP_FRAME_LEN);

    memset(&g_addr, 0, sizeof g_addr);
    g_addr.sll_ifindex = index;
    g_addr.sll_halen = 6;
    memcpy(g_addr.sll_addr, kDest, 6);
    memset(g_seq, 0, sizeof g_seq);
    return 0;
}

void avtp_send(int channel, const uint8_t *payload, int length) {
    if (channel < 0 || channel >= AVTP_CHANNELS) {
        ++g_dropped;
        return;
    }
    uint8_t *f = g_frame;
    f[kSrcDigit] = uint8_t('0' + channel);
    int remaining = length, offset = 0;
    while (remaining > 0) {
        f[kSeq] = f[kDbc] = g_seq[channel];
        g_seq[channel] = uint8_t(g_seq[channel] + 1);
        int n;
        if (remaining > AVTP_PAYLOAD_MAX) {
            f[kMark] = remaining == length ? 1 : 2;
            n = AVTP_PAYLOAD_MAX;
        } else {
            f[kMark] = 3;
            n = remaining;
        }
        memcpy(f + kPayload, payload + offset, size_t(n));
        put16(f + kDataLen, unsigned(n));
        offset += n;
        remaining -= n;
        if (sendto(g_sock, f, AVTP_FRAME_LEN, 0, reinterpret_cast<const sockaddr *>(&g_addr), sizeof g_addr) < 0) {
            if (g_failures % 1000 == 0) {
                printf("Send failed : sequence[ch:%d]->%d\n", channel, g_seq[channel]);
                g_failures = 1;
            }
            ++g_failures;
        }
    }
}

uint32_t avtp_dropped(void) { return g_dropped; }
