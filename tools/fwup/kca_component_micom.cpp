/*
 * Exchanges 5-byte packets with the micom's application over one serial port object that the whole
 * tool shares. ume_micom_open makes and sets up that object, the send and receive functions work
 * on it, and ume_micom_close frees it, so the other calls belong between those two. A command is
 * built from one send and, where a reply is expected, one receive; the reboot and watchdog
 * commands read none. Most failures are only printed, and the command's return value tells the
 * caller as much as it needs.
 */
#include "kca_component_micom.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fwup_print.h"
#include "shared/micom_packets.h"

namespace {

// The one owner of the port object. Pointers handed out by ume_micom_port become invalid at
// ume_micom_close.
kca_rs232_port *g_port = nullptr;

// Failures are counted over the whole packet, not per byte; kRecvTries works the same way.
constexpr int kSendTries = 12;
constexpr int kRecvTries = 11;

}  // namespace

kca_rs232_port *ume_micom_port() { return g_port; }

int ume_micom_open(const char *path) {
    if (!g_port) {
        // The size comes from the library's table. Zeroed memory keeps ctx null until the port is
        // opened, and the final test relies on that.
        g_port = static_cast<kca_rs232_port *>(calloc(1, kca_rs232.port_size));
        if (!g_port) {
            printf("%s::%d >> Error. malloc()\n", FWUP_HERE);
            return -1;
        }
    }
    // An object left from an earlier call is reused. After a failed open it stays allocated until
    // ume_micom_close, so callers close in that case too.
    kca_rs232.ops.open(g_port, path ? path : "/dev/ttyTCC3");
    const kca_rs232_ctrl settings[] = {{CTRL_MICOM_BAUD, RS232_BAUD_9600}, {CTRL_READ_TIMEOUT, 300}, {CTRL_WRITE_TIMEOUT, 300}};
    // The 3 is the number of entries in settings and has to change with them.
    kca_rs232.ops.ctrl(g_port, settings, 3);
    // A port that did not open would make every later step time out.
    return g_port->ctx ? 0 : -1;
}

int ume_micom_close() {
    if (g_port) {
        kca_rs232.ops.close(g_port);
        free(g_port);
        // Makes a second close harmless and lets a later open start with a new object.
        g_port = nullptr;
    }
    return 0;
}

int ume_micom_clear_buffer() {
    kca_rs232.ops.flush(g_port);
    printf("[%s:%d] clear buffer\n", FWUP_HERE);
    return 0;
}

int ume_micom_send_packet(uint16_t type, const uint8_t *data) {
    if (!data) {
        printf("%s::%d >> data is null!\n", FWUP_HERE);
        return -1;
    }
    // The type goes out high byte first: 0x5A01 would be sent as 5A 01, followed by the two data
    // bytes and the checksum.
    uint8_t p[UME_PACKET_SIZE] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), data[0], data[1], 0};
    p[4] = ume_packet_crc(p);
    int failures = 0;
    for (int i = 0; i < UME_PACKET_SIZE;) {
        if (kca_rs232.ops.write(g_port, &p[i], 1) == 1) {
            ++i;
        } else if (++failures >= kSendTries) {
            return -1;
        }
        // The pause follows failed writes as well, so it also spaces the retries of a byte.
        usleep(10000);
    }
    return 0;
}

int ume_micom_recv_packet(uint16_t *type, uint8_t *data) {
    if (!type || !data) {
        printf("[%s:%d] ume_micom_recv_packet: >> buff is null!\n", FWUP_HERE);
        return -1;
    }
    uint8_t p[UME_PACKET_SIZE] = {};
    int failures = 0;
    // A failed read leaves i alone, so the next byte still lands in its proper place. With the 300
    // ms time-out, a silent line costs about 3.3 s.
    for (int i = 0; i < UME_PACKET_SIZE && failures < kRecvTries;) {
        if (kca_rs232.ops.read(g_port, &p[i], 1) == 1) ++i;
        else ++failures;
    }
    uint8_t crc = ume_packet_crc(p);
    if (crc != p[4]) {
        printf("[%s:%d] ume_micom_recv_packet: >> Error. crc verify fail! crc:%#x, packet.crc:%#x\n", FWUP_HERE, crc, p[4]);
        return -1;
    }
    *type = static_cast<uint16_t>(p[0] << 8 | p[1]);
    data[0] = p[2];
    data[1] = p[3];
    return 0;
}

int ume_micom_get_identification() {
    const uint8_t none[2] = {0, 0};
    uint16_t type = 0;
    uint8_t data[2] = {0, 0};
    // Neither result is tested: type stays 0 unless a packet with a good checksum arrives, and the
    // comparison below catches that.
    ume_micom_send_packet(UME_GET_IDENTIFICATION, none);
    ume_micom_recv_packet(&type, data);
    if (type == UME_GET_IDENTIFICATION) return data[0];
    printf("[%s:%d] ume_micom_get_identification: >> Error. msg type is miss matched! %#x/[%#x]\n", FWUP_HERE, type,
           UME_GET_IDENTIFICATION);
    if (type == UME_CRC_ERROR_REPLY) {
        // Drops leftover bytes so that the reply to a repeated request is read from its first
        // byte.
        ume_micom_clear_buffer();
        printf("[%s:%d] recv CRC error information\n", FWUP_HERE);
        return 0xFF;
    }
    return 0;
}

int ume_micom_cmd_micom_reboot() {
    const uint8_t none[2] = {0, 0};
    // No reply is read. The result matters here, as the upgrade stops when the packet could not be
    // sent.
    return ume_micom_send_packet(UME_MICOM_REBOOT, none);
}

int ume_micom_cmd_wdt_stop() {
    const uint8_t none[2] = {0, 0};
    ume_micom_send_packet(UME_WDT_STOP, none);
    return 0;
}

int ume_micom_cmd_soc_wakeup_temperature(int value) {
    // Only the low 8 bits of value are sent.
    const uint8_t req[2] = {static_cast<uint8_t>(value), 0};
    uint16_t type = 0;
    uint8_t data[2] = {0, 0};
    ume_micom_send_packet(UME_SOC_WAKEUP_TEMPERATURE, req);
    ume_micom_recv_packet(&type, data);
    // A missing or different reply is printed and the function still returns 0.
    if (type != UME_SOC_WAKEUP_TEMPERATURE)
        printf("[%s:%d] ume_micom_cmd_soc_wakeup_temperature: >> Error. msg type is miss matched! %#x/[%#x]\n", FWUP_HERE,
               type, UME_SOC_WAKEUP_TEMPERATURE);
    return 0;
}
