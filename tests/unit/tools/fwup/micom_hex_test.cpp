// The micom image from Intel HEX (against srecord's srec_cat as the
// reference flat image), the reset-vector remap, and the bootloader frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kca_micom_firmupdate.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds Intel HEX text with record, runs it through mcu_hex_parse, and compares the image byte by
// byte with what srec_cat makes of the same text. Refused files are judged by the result -1 and a
// piece of the printed message. The remap and frame tests work on byte arrays directly, with
// expected bytes written out. An image is stored low byte first in two-byte words, an erased word
// being FF 3F, and mcu_image_remap later claims a few bytes near its end, which is why the parser
// keeps records off them.
std::string record(int type, unsigned address, const Bytes &data) {
    char buf[16];
    // The checksum covers count, both address bytes, type and data. The address must fit in 16
    // bits, as the record has four digits for it.
    unsigned sum = unsigned(data.size()) + (address >> 8) + (address & 0xFF) + unsigned(type);
    snprintf(buf, sizeof buf, ":%02X%04X%02X", unsigned(data.size()), address, type);
    std::string r = buf;
    for (uint8_t b : data) {
        snprintf(buf, sizeof buf, "%02X", b);
        r += buf;
        sum += b;
    }
    // Makes all bytes of the record add up to 0 modulo 256. Four bytes of 7 at 0x0080 sum to 0xA0,
    // so the checksum is 0x60. The outer mask turns 0x100 into 00 when the sum's low byte is
    // already 0.
    snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return r + buf + "\n";
}

Bytes counting(size_t n, uint8_t from) {
    Bytes b(n);
    // Values wrap to 0 after 0xFF.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
    return b;
}

// srec_cat's flat image of the application area: erased words where the
// file has no data.
Bytes reference(const std::string &hex) {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array.
    char in[] = "/tmp/micom-hex-XXXXXX";
    int fd = mkstemp(in);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, hex.data(), hex.size()), ssize_t(hex.size()));
    close(fd);
    std::string out = std::string(in) + ".bin";
    // The generator fills just the addresses the file leaves open, since srec_cat would otherwise
    // meet two values for one address. The crop drops data past 0x1C80, as the parser is expected
    // to do.
    std::string cmd = "srec_cat -generate 0 0x1C80 -repeat-data 0xFF 0x3F -exclude -within " + std::string(in) +
                      " -intel " + in + " -intel -crop 0 0x1C80 -o " + out + " -binary 2>/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0) << hex;
    std::ifstream f(out, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    unlink(in);
    unlink(out.c_str());
    // Missing output is padded with zeros, which differ from erased words, so a short file shows
    // up as a mismatch.
    b.resize(MICOM_APP_BYTES, 0);
    return b;
}

Bytes parse(const std::string &hex, int *result) {
    // Starts as zeros, so the erased words in the result must have been put there by mcu_hex_parse
    // itself.
    Bytes image(MICOM_APP_BYTES);
    testing::internal::CaptureStdout();
    *result = mcu_hex_parse(hex.data(), hex.size(), image.data());
    testing::internal::GetCapturedStdout();
    return image;
}

Bytes erased() {
    Bytes b(MICOM_APP_BYTES);
    for (size_t i = 0; i < b.size(); i += 2) b[i] = 0xFF, b[i + 1] = 0x3F;
    return b;
}

const std::string kEof = ":00000001FF\n";

std::string crlf(std::string s) {
    // After the insert the line feed sits at i + 1, so the step of 2 passes it; a smaller step
    // would find it again without end.
    for (size_t i = 0; (i = s.find('\n', i)) != std::string::npos; i += 2) s.insert(i, 1, '\r');
    return s;
}

}  // namespace

TEST(MicomHex, AcceptedFilesGiveSrecCatsImage) {
    struct Case {
        const char *what;
        std::string hex;
        std::string same_as;  // srec_cat reads this instead (it stops at the end record)
    };
    // Leaves a gap from 0x10 to 0x3F, which must come out as erased words.
    std::string data = record(0, 0x0000, counting(16, 0x10)) + record(0, 0x0040, counting(8, 0xA0));
    // Segment value 0x0010 is multiplied by 16, so its four bytes land at 0x0100. Linear value
    // 0x0001 moves offset 0x000E to 0x1000E, far past the area. In the last case the record at
    // 0x1C7C fills the final four bytes, and the one at 0x1C80 is skipped.
    std::vector<Case> cases = {
        {"data records", record(4, 0, {0, 0}) + data + kEof, ""},
        {"the walk goes on after the end record", record(0, 0x0000, counting(4, 1)) + kEof + record(0, 0x0100, {9, 8}),
         record(0, 0x0000, counting(4, 1)) + record(0, 0x0100, {9, 8}) + kEof},
        {"an extended segment address", record(2, 0, {0x00, 0x10}) + record(0, 0x0000, {1, 2, 3, 4}) + kEof, ""},
        {"an extended linear address 0x0001 skips what follows",
         record(0, 0x0010, {0x55, 0x3F}) + record(4, 0, {0x00, 0x01}) + record(0, 0x000E, {0xC4, 0x3F}) + kEof, ""},
        {"start address records are ignored", record(3, 0, {0, 0, 0x38, 0}) + data + kEof, ""},
        {"a linear start address is ignored", record(5, 0, {0, 0, 0, 0}) + data + kEof, ""},
        {"a last record without a line feed", record(0, 0x0080, {7, 7, 7, 7}) + ":00000001FF", ""},
        {"CR LF line ends", crlf(record(0, 0x0080, {7, 7, 7, 7}) + kEof), ""},
        {"records wholly past the application area are skipped",
         record(0, 0x1C80, counting(16, 0)) + record(0, 0x1C7C, {1, 2, 3, 4}) + kEof, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int r = 0;
        Bytes image = parse(c.hex, &r);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(image, reference(c.same_as.empty() ? c.hex : c.same_as));
    }
    int r = 0;
    // An empty file is no error: it gives a fully erased image.
    EXPECT_EQ(parse("", &r), erased());
    EXPECT_EQ(r, 1);
}

TEST(MicomHex, RefusedFiles) {
    std::string good = record(0, 0x0000, counting(4, 1));
    std::string bad_sum = good;
    // Changes the last checksum digit, the character before the line feed, to one that surely
    // differs: F2 becomes F0.
    bad_sum[bad_sum.size() - 2] = bad_sum[bad_sum.size() - 2] == '0' ? '1' : '0';
    // The longest possible record has 255 data bytes: 1 + 8 + 510 + 2 = 521 characters, so this
    // line is one too long.
    std::string long_line = ":FF000000" + std::string(513, 'A') + "\n";  // 522 characters
    struct Case {
        const char *what;
        std::string hex;
        const char *line;
    };
    // The area ends at 0x1C80, so four bytes at 0x1C7E cross it. The remap owns bytes 7286 to
    // 7291: four bytes at 7284 reach 7287, and two at 7290 cover its last word.
    std::vector<Case> cases = {
        {"a wrong checksum", bad_sum + kEof, "Check Error file ="},
        {"a wrong checksum on an address record", ":020000040000FB\n" + good, "Check Error file ="},
        {"fewer characters than the count", ":0400000001020304\n", "do not fit its count"},
        {"more characters than the count", ":02000000010203F7\n", "do not fit its count"},
        {"a character that is no hex digit", ":04000000010G0304F1\n", "is not a hex digit"},
        {"a line over 521 characters", long_line, "at most 521"},
        {"a record across the end of the application area", record(0, 0x1C7E, {1, 2, 3, 4}), "runs past"},
        {"a record on the remapped reset vector", record(0, 7284, {1, 2, 3, 4}), "remapped reset vector"},
        {"a record on the remap's last word", record(0, 7290, {1, 2}), "remapped reset vector"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image(MICOM_APP_BYTES);
        testing::internal::CaptureStdout();
        EXPECT_EQ(mcu_hex_parse(c.hex.data(), c.hex.size(), image.data()), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(c.line), std::string::npos);
    }
    int r = 0;
    // These records fill 7280 to 7285 and 7292 to 7295, touching the remap's range on both sides
    // without entering it.
    parse(record(0, 7280, counting(6, 1)) + record(0, 7292, {1, 2, 3, 4}), &r);
    EXPECT_EQ(r, 1) << "the words around the remap may be written";
}

TEST(MicomHex, TheRemapPutsTheResetVectorIntoTheBootloader) {
    // The first vector already begins with the two bytes the remap writes at the start; the second
    // shares none, so it proves they are overwritten.
    for (const Bytes &first : {Bytes{0x0E, 0x30, 0xFF, 0x3F}, Bytes{0x12, 0x34, 0x56, 0x27}}) {
        Bytes image = erased();
        std::copy(first.begin(), first.end(), image.begin());
        mcu_image_remap(image.data());
        EXPECT_EQ(Bytes(image.begin(), image.begin() + 6), (Bytes{0x0E, 0x30, 0x8A, 0x00, 0x43, 0x2E}));
        // The four original bytes move to 7288 behind a fixed word at 7286.
        EXPECT_EQ(Bytes(image.begin() + 7286, image.begin() + 7292),
                  (Bytes{0x8A, 0x01, first[0], first[1], first[2], first[3]}));
    }
    // An erased vector is copied like any other and stays FF 3F.
    Bytes empty = erased();
    mcu_image_remap(empty.data());
    EXPECT_EQ(Bytes(empty.begin() + 7288, empty.begin() + 7292), (Bytes{0xFF, 0x3F, 0xFF, 0x3F}));
}

TEST(BootFrames, FramesAreEscapedAndCarryTheirCrc) {
    uint8_t f[BOOT_FRAME_MAX];
    size_t n = boot_erase_frame(0x0E20, 4, f);
    // Between the 0F and the final 04 stand the command, the address low byte first, the count and
    // a two-byte CRC. The count 4 equals the end byte, so an escape byte 05 goes before it.
    EXPECT_EQ(Bytes(f, f + n), (Bytes{0x0F, 0x03, 0x20, 0x0E, 0x00, 0x00, 0x05, 0x04, 0x8A, 0x24, 0x04}));
    n = boot_erase_frame(0x0020, 2, f);
    EXPECT_EQ(f[0], 0x0F);
    EXPECT_EQ(f[n - 1], 0x04);

    // a row of escape bytes: every byte doubled, the longest frame
    Bytes row(64, 0x05);
    n = boot_write_frame(0x0005, row.data(), f);
    EXPECT_LE(n, BOOT_FRAME_MAX);
    // The write command is 04 and needs the escape as well.
    EXPECT_EQ(Bytes(f, f + 3), (Bytes{0x0F, 0x05, 0x04}));
    uint8_t payload[BOOT_FRAME_MAX];
    size_t plen = 0, used = 0;
    ASSERT_EQ(boot_frame_parse(f, n, payload, sizeof payload, &plen, &used), 1);
    EXPECT_EQ(used, n);
    // 6 header bytes and 64 data bytes; the escapes and the CRC are not counted.
    ASSERT_EQ(plen, 70u);
    EXPECT_EQ(Bytes(payload, payload + 6), (Bytes{0x04, 0x05, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(Bytes(payload + 6, payload + 70), row);

    // the answers the bootloader gives, a frame cut short, a wrong CRC
    const Bytes erase_answer = {0x0F, 0x03, 0x63, 0x30, 0x04}, write_answer = {0x0F, 0x05, 0x04, 0x84, 0x40, 0x04};
    EXPECT_EQ(boot_frame_parse(erase_answer.data(), 5, payload, sizeof payload, &plen, &used), 1);
    EXPECT_EQ(payload[0], 0x03);
    EXPECT_EQ(boot_frame_parse(write_answer.data(), 6, payload, sizeof payload, &plen, &used), 1);
    EXPECT_EQ(payload[0], 0x04);
    // Without the last byte there is no end mark yet, so the result is 0, distinct from the -1 of
    // a complete frame whose CRC is wrong.
    EXPECT_EQ(boot_frame_parse(write_answer.data(), 5, payload, sizeof payload, &plen, &used), 0);
    const Bytes wrong = {0x0F, 0x03, 0x63, 0x31, 0x04};
    EXPECT_EQ(boot_frame_parse(wrong.data(), 5, payload, sizeof payload, &plen, &used), -1);
}
