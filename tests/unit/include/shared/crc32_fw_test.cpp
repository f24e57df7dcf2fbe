// The firmware CRC against an implementation nobody here wrote: crcmod
// (python3-crcmod) with the same parameters (the reflected form of
// 0x1EDC6F41, start 0, no final xor).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "shared/crc32_fw.h"

namespace {

uint32_t crcmod(const std::vector<uint8_t> &data) {
    std::string hex;
    char b[3];
    for (uint8_t c : data) {
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    std::string cmd =
        "/usr/bin/python3 -c 'import crcmod,sys; f=crcmod.mkCrcFun(0x11EDC6F41, initCrc=0, rev=True, xorOut=0); "
        "print(f(bytes.fromhex(sys.argv[1])))' '" + hex + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    unsigned long v = 0;
    if (fscanf(p, "%lu", &v) != 1) v = 0xDEADBEEF;
    pclose(p);
    return static_cast<uint32_t>(v);
}

TEST(Crc32Fw, AgreesWithCrcmodOnBuffersOfManyLengthsAndAcrossSplits) {
    std::mt19937 rng(7);
    for (size_t len : {size_t(0), size_t(1), size_t(9), size_t(640), size_t(1027)}) {
        std::vector<uint8_t> d(len);
        for (auto &c : d) c = static_cast<uint8_t>(rng());
        uint32_t whole = crc32_fw(0, d.data(), d.size());
        EXPECT_EQ(whole, crcmod(d)) << "length " << len;
        // continued over two pieces it is the same CRC
        size_t half = len / 3;
        EXPECT_EQ(crc32_fw(crc32_fw(0, d.data(), half), d.data() + half, len - half), whole);
    }
    const std::string check = "123456789";
    EXPECT_EQ(crc32_fw(0, check.data(), check.size()), 0x58E3FA20u);
}

}  // namespace
