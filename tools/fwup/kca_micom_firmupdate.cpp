/*
 * Replaces the micom's application with one from an Intel HEX file, through the bootloader on the
 * same serial port. update_micom opens the link, init_micom finds out whether the application
 * answers, and ume_micom_firmware_upgrade brings up the bootloader, builds the flash image, erases
 * and writes row by row, and starts the application again. The image is parsed and remapped
 * completely before the first erase, so a bad file leaves the flash as it was. Frames to the
 * bootloader use the port object from ume_micom_port, so the link has to stay open throughout.
 */
#include "kca_micom_firmupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "fwup_print.h"
#include "kca_component_micom.h"

namespace {

// Largest accepted HEX file in characters of text, not in bytes of flash; exactly this size still
// passes.
constexpr long kHexMax = 131072;
constexpr int kRounds = 5;
constexpr int kIdRequests = 3;  // per round, while the micom reports a bad checksum
constexpr int kProbeTries = 10;
// With the port's 300 ms time-out, an absent answer costs about 3 s.
constexpr int kAnswerReads = 10;
constexpr size_t kRecordMax = 521;  // ':' + count, address, type, 255 data bytes, checksum
// Bytes of the words 0x0E3B to 0x0E3D, where the remap puts the reset vector.
constexpr size_t kRemapFirst = 7286, kRemapEnd = 7292;

// A complete frame, sent as it stands without boot_frame_build.
const uint8_t kRunApp[] = {BOOT_STX, BOOT_RUN_APP, 0x08, 0x81, BOOT_ETX};

void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Does no checking: both characters must already be known to be hex digits, which mcu_hex_parse
// ensures before its first call. "3F" gives 0x3F.
uint8_t hex_byte(const char *p) { return static_cast<uint8_t>(hex_digit(p[0]) << 4 | hex_digit(p[1])); }

// Reads the answer frame to a command: at most 10 reads of the port's
// 300 ms time-out. True for STX, the command, a good CRC and ETX.
bool answer_ok(uint8_t cmd) {
    uint8_t in[BOOT_FRAME_MAX];
    size_t n = 0;
    for (int r = 0; r < kAnswerReads && n < sizeof in; ++r) {
        int got = kca_rs232.ops.read(ume_micom_port(), in + n, static_cast<int>(sizeof in - n));
        // A time-out uses up one of the reads but keeps the bytes collected so far.
        if (got <= 0) continue;
        n += static_cast<size_t>(got);
        uint8_t payload[BOOT_FRAME_MAX];
        size_t plen = 0, used = 0;
        // The whole buffer is parsed again after each read, since a frame may arrive in parts. 0
        // asks for more bytes and a negative value ends the wait.
        int st = boot_frame_parse(in, n, payload, sizeof payload, &plen, &used);
        if (st == 0) continue;
        // A good answer carries the command byte and nothing else.
        if (st < 0 || plen != 1 || payload[0] != cmd) break;
        return true;
    }
    printf("[%s:%d] no good answer to command 0x%02x (%zu bytes)\n", FWUP_HERE, cmd, n);
    return false;
}

bool write_frame(const uint8_t *frame, size_t n) {
    // A partial write counts as a failure; the rest is not sent.
    return kca_rs232.ops.write(ume_micom_port(), frame, static_cast<int>(n)) == static_cast<int>(n);
}

}  // namespace

size_t boot_erase_frame(uint16_t word_address, uint8_t rows, uint8_t *out) {
    // The address counts 14-bit words, not bytes, and goes low byte first: 0x0E20 is sent as 20
    // 0E. The last byte is the number of rows.
    const uint8_t payload[] = {BOOT_ERASE_FLASH, static_cast<uint8_t>(word_address), static_cast<uint8_t>(word_address >> 8),
                               0, 0, rows};
    return boot_frame_build(payload, sizeof payload, out);
}

size_t boot_write_frame(uint16_t word_address, const uint8_t *row64, uint8_t *out) {
    // The same layout as the erase payload with a row count of 1, followed by the row's 64 bytes,
    // which are 32 words of two bytes. row64 must point to at least 64 readable bytes.
    uint8_t payload[6 + 64] = {BOOT_WRITE_FLASH, static_cast<uint8_t>(word_address), static_cast<uint8_t>(word_address >> 8),
                               0, 0, 1};
    memcpy(payload + 6, row64, 64);
    return boot_frame_build(payload, sizeof payload, out);
}

// Sends the start command and waits for no answer, so success means that the frame was written,
// not that the application runs.
int app_micom_run_app() {
    if (write_frame(kRunApp, sizeof kRunApp)) {
        printf("[%s:%d] app_micom_run_app -> write ok\n", FWUP_HERE);
        return static_cast<int>(sizeof kRunApp);
    }
    printf("[%s:%d] write data failed\n", FWUP_HERE);
    return -1;
}

// The bootloader is taken to be there when it answers an STX with an STX. Up to ten are sent, each
// followed by one single-byte read, and the first match ends the probe.
int ume_micom_boot_probe() {
    const uint8_t ack = BOOT_STX;
    for (int i = 0; i < kProbeTries; ++i) {
        printf("[%s:%d] Send ACK...\n", FWUP_HERE);
        kca_rs232.ops.write(ume_micom_port(), &ack, 1);
        uint8_t got = 0;
        // A failed read is turned into 0, so it cannot pass for an STX.
        if (kca_rs232.ops.read(ume_micom_port(), &got, 1) != 1) got = 0;
        printf("[%s:%d] Read data:0x%x [%c] write data:0x%x\n", FWUP_HERE, got, got, ack);
        if (got == BOOT_STX) {
            printf("[%s:%d] Recv ACK...OK\n", FWUP_HERE);
            return 0;
        }
    }
    return -1;
}

// Returns 0 with mode 1 when the application answered and with mode 0 when it did not in five
// rounds. Mode 0 does not prove that the bootloader is there; the upgrade probes for it again.
// Only a failed open gives an error, and mode is then left untouched.
int init_micom(int *mode) {
    int r = ume_micom_open(nullptr);
    if (r < 0) {
        printf("Micom doesn't work!\n");
        return r;
    }
    for (int round = 0; round < kRounds; ++round) {
        // Old input, such as extra answers to the last round's probe, would otherwise be read as
        // the identification reply.
        ume_micom_clear_buffer();
        int id = ume_micom_get_identification();
        // The request above counts as the first, so a round asks at most three times, and repeats
        // only after a checksum complaint (0xFF).
        for (int asked = 1; id == 0xFF && asked < kIdRequests; ++asked) {
            sleep_ms(10);
            id = ume_micom_get_identification();
        }
        if (id != 0xFF) printf("[%s:%d] Identification data is received : 0x%X\n", FWUP_HERE, id);
        if (id == UME_APPLICATION_ID) {
            printf("Micom Application Running..\n");
            *mode = 1;
            ume_micom_clear_buffer();
            return 0;
        }
        printf("Micom Application Not Running..\n");
        printf("Micom Bootloader Mode Check..\n");
        // The outcome is just printed; the start command below goes out either way and the next
        // round asks for the application again.
        if (ume_micom_boot_probe() == 0) printf("Micom Bootloader Mode Running.. Re Check Application\n");
        // A bootloader that holds the micom starts the application.
        app_micom_run_app();
        sleep_ms(1);
    }
    printf("Micom Bootlaoder Mode...\n");
    printf("Application Write to Micom Plz...\n");
    *mode = 0;
    ume_micom_clear_buffer();
    return 0;
}

int ume_micom_flash_erase() {
    uint8_t frame[BOOT_FRAME_MAX];
    // The addresses run down from 0x0E20 (3616) in steps of 128 words: 3616, 3488 and so on to 160
    // and 32. That makes 29 commands, four rows each except the last, which asks for two. Each
    // must be answered before the next is sent.
    for (int a = 0x0E20; a > 0; a -= 128) {
        printf("FlashEraseCount = %x\n", a);
        size_t n = boot_erase_frame(static_cast<uint16_t>(a), a < 128 ? 2 : 4, frame);
        if (!write_frame(frame, n) || !answer_ok(BOOT_ERASE_FLASH)) return -1;
    }
    printf("[%s:%d] PIC16F1828 Flash Erase OK!\n", FWUP_HERE);
    return 0;
}

int mcu_hex_parse(const char *text, size_t len, uint8_t *image) {
    // Starts from an erased image: each 14-bit word is 0x3FFF, stored low byte first. Words that
    // no record covers are thus written as blank.
    for (size_t i = 0; i < MICOM_APP_BYTES; i += 2) image[i] = 0xFF, image[i + 1] = 0x3F;
    uint32_t offset = 0;
    int line = 1;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '\n') ++line;
        // Characters outside a record are passed over.
        if (text[i] != ':') continue;
        // The record runs to its line feed (or to the end of the file).
        size_t end = i;
        while (end < len && text[end] != '\n') ++end;
        size_t n = end - i;
        // Files with CR LF line ends would otherwise fail the length test by one character.
        if (n > 0 && text[i + n - 1] == '\r') --n;
        const char *r = text + i;
        i = end - 1;  // the loop's step lands on the line feed
        if (n > kRecordMax) {
            printf("[%s:%d] hex record at line %d: %zu characters, at most %zu\n", FWUP_HERE, line, n, kRecordMax);
            return -1;
        }
        // Checking all characters here lets the code below convert them without further tests.
        for (size_t k = 1; k < n; ++k)
            if (hex_digit(r[k]) < 0) {
                printf("[%s:%d] hex record at line %d: '%c' is not a hex digit\n", FWUP_HERE, line, r[k]);
                return -1;
            }
        // A record too short to hold a count gets 0 and is then refused by the length test, so
        // nothing past its end is read.
        size_t count = n >= 3 ? hex_byte(r + 1) : 0;
        // A record without data has 11 characters: the colon, two for the count, four for the
        // address, two for the type and two for the checksum. Each data byte adds two, so a count
        // of 16 needs 43.
        if (n != 11 + 2 * count) {
            printf("[%s:%d] hex record at line %d: %zu characters do not fit its count %zu\n", FWUP_HERE, line, n, count);
            return -1;
        }
        uint32_t address = static_cast<uint32_t>(hex_byte(r + 3) << 8 | hex_byte(r + 5));
        uint8_t type = hex_byte(r + 7);
        uint8_t data[255];
        unsigned sum = static_cast<unsigned>(count) + (address >> 8) + (address & 0xFF) + type;
        for (size_t k = 0; k < count; ++k) sum += data[k] = hex_byte(r + 9 + 2 * k);
        uint8_t checksum = hex_byte(r + 9 + 2 * count);
        // The checksum is the two's complement of the sum of the other bytes. For the end record
        // ":00000001FF" the sum is 1 and the result 0xFF.
        uint8_t computed = static_cast<uint8_t>(-sum);
        // Called by the branches that change the offset or the image, before they do so.
        auto check = [&] {
            if (checksum == computed) return true;
            printf("[%s:%d] Check Error file = %02x, Cal = %02x\n", FWUP_HERE, checksum, computed);
            return false;
        };
        if (type == 0x04 || type == 0x02) {
            uint32_t value = count >= 2 ? static_cast<uint32_t>(data[0] << 8 | data[1]) : count ? data[0] : 0;
            printf("----------------------------------------------\n");
            printf(" hexLen         = %x\n", static_cast<unsigned>(count));
            printf(" hexAddres      = %x\n", address);
            printf(" recType        = %x\n", type);
            printf(" hexChecksum    = %x\n", checksum);
            printf("----------------------------------------------\n");
            if (!check()) return -1;
            // Type 04 gives the upper 16 address bits and type 02 a segment in units of 16 bytes:
            // 04 with value 1 and 02 with value 0x1000 both give 0x10000. The offset holds until
            // the next such record.
            offset = type == 0x04 ? value * 65536u : value * 16u;
            printf(" Offset Addr = %x\n", offset);
        } else if (type == 0x00) {
            uint64_t at = uint64_t(address) + offset;
            // Records that start beyond the application area are left out without failing the
            // file; one that starts inside and runs over the end is an error below.
            if (at >= MICOM_APP_BYTES) {
                printf("[%s:%d] hex Address is 0x%08x, so skip\n", FWUP_HERE, static_cast<unsigned>(at));
                continue;
            }
            if (!check()) return -1;
            if (at + count > MICOM_APP_BYTES) {
                printf("[%s:%d] hex record at line %d runs past the application area (0x%04x + %zu)\n", FWUP_HERE, line,
                       static_cast<unsigned>(at), count);
                return -1;
            }
            // True when the record overlaps bytes 7286 to 7291, which mcu_image_remap would
            // overwrite. Sixteen bytes at 7280 reach into them and are refused; sixteen at 7270
            // end at 7285 and pass.
            if (at < kRemapEnd && at + count > kRemapFirst) {
                printf("[%s:%d] hex record at line %d writes the remapped reset vector (bytes %zu to %zu)\n", FWUP_HERE,
                       line, kRemapFirst, kRemapEnd - 1);
                return -1;
            }
            memcpy(image + at, data, count);
            printf("2-8-1 hexAddress:%d(0x%x)\n", static_cast<int>(at), static_cast<unsigned>(at));
        } else if (type == 0x01) {
            printf("[%s:%d] End of File record\n", FWUP_HERE);
        }
    }
    return 1;
}

// Moves the application's first four bytes to 7288 and puts a fixed jump at the start of the
// image. It must run exactly once, after parsing: a second run would save the jump in place of the
// application's bytes.
void mcu_image_remap(uint8_t *image) {
    static const uint8_t jump[6] = {0x0E, 0x30, 0x8A, 0x00, 0x43, 0x2E};
    image[7286] = 0x8A;
    image[7287] = 0x01;
    // Has to come before the jump is copied in, which overwrites these bytes.
    memcpy(image + 7288, image, 4);
    memcpy(image, jump, sizeof jump);
}

int __getMcuHexFile(FILE *hex, long size, uint8_t *image) {
    // The extra byte keeps the buffer from being empty when size is 0. The parser gets a length
    // and needs no terminator.
    std::vector<char> text(static_cast<size_t>(size) + 1);
    size_t got = fread(text.data(), 1, static_cast<size_t>(size), hex);
    // A short read is refused, since a file cut off between two records would still parse.
    if (static_cast<long>(got) < size) {
        printf("[%s:%d] __getMcuHexFile: read failed, read data:%d, fileSize:%d\n", FWUP_HERE, static_cast<int>(got),
               static_cast<int>(size));
        return -1;
    }
    if (mcu_hex_parse(text.data(), got, image) < 0) return -1;
    mcu_image_remap(image);
    printf("[%s:%d] insert first 5 charaters\n", FWUP_HERE);
    for (size_t i = 0; i < MICOM_APP_BYTES; ++i) {
        // Sixteen bytes per line, labelled with the word address: byte 32 prints as 0010.
        if (i % 16 == 0) printf("\nAddress[%04zx] : ", i / 2);
        printf("%02x ", image[i]);
    }
    printf("\n");
    return 1;
}

int ume_micom_firmware_upgrade(const char *path, int mode) {
    FILE *hex = fopen(path, "r");
    if (!hex) return -1;
    bool bad_file = false;
    // The common way out once the bootloader has been sought: it starts the application again and
    // closes hex, so nothing may use hex afterwards. bad_file must be set before the call.
    auto failure = [&] {
        app_micom_run_app();
        fclose(hex);
        // A file that is not a good image is removed; a micom that did not
        // answer leaves the file for another try.
        if (bad_file) unlink(path);
        printf("[%s:%d] micom upgrade failed\n", FWUP_HERE);
        return -1;
    };
    // A running application has to be told to restart first; in mode 0 the probes follow directly.
    if (mode == 1) {
        printf("[%s:%d] Micom Firmwup App Mode.\n", FWUP_HERE);
        if (ume_micom_cmd_micom_reboot() == -1) {
            printf("[%s:%d] micom reboot failed!\n", FWUP_HERE);
            fclose(hex);
            return -1;
        }
        printf("[%s:%d] send_break\n", FWUP_HERE);
        const kca_rs232_ctrl brk = {CTRL_SEND_BREAK, 30};  // 3 s
        kca_rs232.ops.ctrl(ume_micom_port(), &brk, 1);
        printf("[%s:%d] send_break\n", FWUP_HERE);
    } else {
        printf("[%s:%d] Micom Firmwup Boot Mode.\n", FWUP_HERE);
    }
    int answered = 0;
    // All four probes run even if the first succeeds, and one answer is enough.
    for (int i = 0; i < 4; ++i)
        if (ume_micom_boot_probe() == 0) ++answered;
    if (!answered) {
        printf("[%s:%d] the bootloader does not answer\n", FWUP_HERE);
        return failure();
    }
    struct stat st;
    long size = fstat(fileno(hex), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    if (size > kHexMax) {
        printf("[%s:%d] File size too large for update MCU!\n", FWUP_HERE);
        bad_file = true;
        return failure();
    }
    uint8_t image[MICOM_APP_BYTES];
    // The whole file is checked and turned into an image here, while the old application is still
    // in flash.
    if (size < 0 || __getMcuHexFile(hex, size, image) == -1) {
        printf("[%s:%d] Hex file checksum ERROR!\n", FWUP_HERE);
        bad_file = true;
        return failure();
    }
    // From here on a failure leaves the application area incomplete. bad_file is false at this
    // point, so the HEX file stays for another try.
    if (ume_micom_flash_erase() != 0) return failure();
    sleep_ms(100);
    uint8_t frame[BOOT_FRAME_MAX];
    for (size_t o = 0; o < MICOM_APP_BYTES; o += 64) {
        printf("writeCount : %d(0x%x)\n", static_cast<int>(o), static_cast<unsigned>(o / 2));
        // o counts bytes while the bootloader wants words, so the second row, at byte 64, goes to
        // word 0x20. MICOM_APP_BYTES has to be a multiple of 64, or the last row would read past
        // the image.
        size_t n = boot_write_frame(static_cast<uint16_t>(o / 2), image + o, frame);
        if (!write_frame(frame, n) || !answer_ok(BOOT_WRITE_FLASH)) return failure();
    }
    app_micom_run_app();
    ume_micom_clear_buffer();
    sleep_ms(100);
    fclose(hex);
    return 0;
}

int update_micom(const char *file, const char *type_word) {
    // This descriptor serves to test that the file opens and to report its size; the upgrade opens
    // the path again itself.
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("[%s:%d] cannot open file:%s, type:%s\n", FWUP_HERE, file, type_word);
        return -1;
    }
    struct stat st;
    long size = fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : 0;
    printf("[%s:%d] analysis file name : %s, size:%ldbytes \n", FWUP_HERE, file, size);
    int mode = 0;
    if (init_micom(&mode) != 0) {
        printf("[%s:%d] failed to initialize mciom!\n", FWUP_HERE);
        // Needed even when the open failed, as the port object may already be allocated.
        ume_micom_close();
        close(fd);
        return -1;
    }
    int r = ume_micom_firmware_upgrade(file, mode);
    close(fd);
    // Leaves time between the start command and the packets below, which address the application.
    sleep_ms(1000);
    ume_micom_cmd_wdt_stop();
    ume_micom_cmd_soc_wakeup_temperature(0);
    ume_micom_close();
    // Tested only now, so the two commands are sent and the link is closed after a failed upgrade
    // as well.
    if (r != 0) return -1;
    printf("[%s:%d] complete upgrading micom\n", FWUP_HERE);
    return 0;
}
