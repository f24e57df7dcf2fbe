// The micom link: the frame's values and checks, the receive buffer's
// resynchronisation, and the link's thread on a real pty against the
// virtual board's micom logic.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "camui_test.h"
#include "core/MicomLink.h"
#include "pty_micom.h"

using namespace camtest;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds a frame whose head and checksum are right, so a test can vary the status and the values
// alone. The sum covers the first six bytes and goes into the seventh.
Bytes frame(uint8_t status, uint8_t t0, uint8_t t1, uint8_t v0, uint8_t v1) {
    Bytes f = {M3_STATUS_HEAD, status, t0, t1, v0, v1, 0};
    f[6] = m3_sum(f.data(), 6);
    return f;
}

TEST(MicomFrame, ChecksInOrderAndEachFailureIsLoggedWithTheFrame) {
    // Each bad row breaks one thing. In the second, 0x43 + 0x40 gives 0x83 but the frame says
    // 0x84, and the log names the computed sum first. In the third the sum does fit the wrong
    // head, so the head is what fails. The last has a correct head and sum and fails by its
    // status.
    struct Case {
        Bytes f;
        bool ok;
        const char *log;
    } cases[] = {
        {{0x43, 0x40, 0x00, 0x00, 0x00, 0x00, 0x83}, true, ""},
        {{0x43, 0x40, 0x00, 0x00, 0x00, 0x00, 0x84}, false, "MICOM : CHECKSUM ERROR (83:84)"},
        {{0x44, 0x40, 0x00, 0x00, 0x00, 0x00, 0x84}, false, "MICOM : ID ERROR (43:44)"},
        {frame(0xFF, 0, 0, 0, 0), false, "MICOM : STATUS_FF ERROR"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.ok, m3FrameValid(c.f.data(), "SysCtrl")) << c.log;
        std::string err = testing::internal::GetCapturedStderr();
        if (c.ok) {
            // A valid frame must leave the log empty, since any line here would repeat with every
            // frame received.
            EXPECT_EQ("", err);
        } else {
            EXPECT_NE(std::string::npos, err.find(c.log)) << err;
            char dump[96];
            snprintf(dump, sizeof dump, "[0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X]", c.f[0], c.f[1],
                     c.f[2], c.f[3], c.f[4], c.f[5], c.f[6]);
            EXPECT_NE(std::string::npos, err.find(dump)) << err;
        }
    }
}

TEST(MicomFrame, TemperatureAndVoltageUseTheMicomsSinglePrecisionFactors) {
    EXPECT_EQ(0.0, m3Temperature(0x00, 0x00));
    // The two bytes form 0x0C80, and the low three bits are not part of the value: 3200 / 8 = 400
    // steps, which at 0.03125 make exactly 12.5.
    EXPECT_EQ(12.5, m3Temperature(0x0C, 0x80));
    // Below zero the factor is 0.03124f, not 0.03125. 0xFFF8 is -8, one step under zero. The
    // expected value widens the float, because the double 0.03124 is a slightly different number
    // and the comparison is exact.
    EXPECT_EQ(-static_cast<double>(0.03124f), m3Temperature(0xFF, 0xF8));
    // 0xFF80 is -128, or 16 steps below zero. The 0x0F + 1 spells out the two's complement: the
    // inverted bits 0x007F, shifted right by three, are 0x0F, and one is added.
    EXPECT_EQ(-(static_cast<double>(0x0F + 1) * static_cast<double>(0.03124f)), m3Temperature(0xFF, 0x80));
    EXPECT_EQ(static_cast<double>(0.94f), m3RawVoltage(0, 0));
    // 0x0178 is 376 counts, which gives about 12.01 V. A count of 0 leaves the offset of 0.94
    // alone, as the line above expects.
    EXPECT_EQ(376 * static_cast<double>(0.02944f) + static_cast<double>(0.94f), m3RawVoltage(0x01, 0x78));
}

TEST(MicomFrame, TheCalibrationTableHoldsTheGivenRowsAndIsReadAtTheRowBefore) {
    const VoltageRow *t = voltageTable();
    EXPECT_EQ(10.0, t[0].reading);
    EXPECT_EQ(10.1, t[0].shown);
    // The last two rows share the reading 29.4, so the order check below allows equal neighbours.
    EXPECT_EQ(t[kVoltageRows - 1].reading, t[kVoltageRows - 2].reading);
    EXPECT_EQ(29.4, t[kVoltageRows - 1].reading);
    EXPECT_EQ(30.0, t[kVoltageRows - 1].shown);
    for (int i = 1; i < kVoltageRows; ++i) EXPECT_LE(t[i - 1].reading, t[i].reading) << i;
    const std::pair<double, double> given[] = {{10.0, 10.1}, {12.0, 12.1}, {14.7, 14.9}, {17.8, 18.0},
                                               {23.6, 24.0}, {27.0, 27.5}, {29.4, 30.0}};
    for (auto g : given) {
        bool found = false;
        // Readings are compared with a small tolerance, the shown values exactly.
        for (int i = 0; i < kVoltageRows; ++i) found |= std::fabs(t[i].reading - g.first) < 1e-9 && t[i].shown == g.second;
        EXPECT_TRUE(found) << g.first << " -> " << g.second;
    }
    // The lookup finds the first row whose reading is at or above the raw value and shows the row
    // before it. For 12.05 that is the row of 12.1, so the row of 12.0 answers with 12.1. The
    // accepted range runs from 10.1 to 30.0, although the table starts at 10.0.
    struct Case {
        double raw, shown;
        int outOfRange;
    } cases[] = {
        {12.05, 12.1, 0},                                  // the first row at or above is 12.1: the row before
        {12.0, 12.0, 0},                                   // exactly a reading: still the row before
        {10.1, 10.1, 0},                                   // the second row matches first
        {10.099, 10.099, 1},  {30.01, 30.01, 1},            // outside: shown as read
        {30.0, 30.0, 0},                                   // no reading is at or above: the last row
        {static_cast<double>(0.94f), static_cast<double>(0.94f), 1},
    };
    for (const Case &c : cases) {
        // Preset to neither 0 nor 1, so the function has to write the flag in both outcomes.
        int flag = -1;
        EXPECT_DOUBLE_EQ(c.shown, m3ShownVoltage(c.raw, &flag)) << c.raw;
        EXPECT_EQ(c.outOfRange, flag) << c.raw;
    }
}

TEST(MicomFrame, TheStatusTextFillsTheWholeField) {
    struct Case {
        double v;
        int mute;
        const char *text;
    } cases[] = {{12.1, 0, "V1.144   12.1V MIC ON"}, {9.54, 1, "V1.144   9.5V MIC OFF"}, {0.94, 0, "V1.144   0.9V MIC ON"}};
    for (const Case &c : cases) {
        char field[32];
        // Filling the field with a visible character first exposes bytes the function leaves
        // alone. All 32 must be written, the text and then zeros to the end.
        memset(field, 'x', sizeof field);
        m3StatusText(field, c.v, c.mute);
        EXPECT_STREQ(c.text, field);
        for (size_t i = strlen(c.text); i < sizeof field; ++i) EXPECT_EQ(0, field[i]) << i;
    }
}

TEST(MicomReceiver, FramesAreFoundByTheirHeadInAnyByteStream) {
    // Its checksum is 0xE0, and 0x43 appears in it just once, as the head. The garbage in the
    // cases avoids 0x43 too, so no false head gets in the way of the counts.
    const Bytes good = frame(0xC0, 0x04, 0x60, 0x01, 0x78);
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // A failure is counted when enough bytes for a frame are held and none is a head; they are
    // then dropped. With a head after garbage, the garbage goes and the rest waits: 5 bytes of
    // 0x11 and 3 of a frame leave 3 held. A frame found behind garbage keeps the earlier count,
    // one at the very start clears it.
    struct Case {
        const char *name;
        std::vector<Bytes> chunks;  // appended one after the other, frames taken after each
        int frames;
        int failures;
        size_t held;
    } cases[] = {
        {"one frame", {good}, 1, 0, 0},
        {"two in one read", {cat({good, good})}, 2, 0, 0},
        {"split over three reads", {Bytes(good.begin(), good.begin() + 2), Bytes(good.begin() + 2, good.begin() + 5),
                                    Bytes(good.begin() + 5, good.end())},
         1, 0, 0},
        {"garbage before", {cat({{0xAA, 0xBB}, good})}, 1, 0, 0},
        {"no head at all", {Bytes(10, 0x55)}, 0, 1, 0},
        {"no head, then garbage before a frame: the failure stays",
         {Bytes(7, 0x55), cat({{0x55}, good})}, 1, 1, 0},
        {"a head late in the buffer waits for the rest", {cat({Bytes(5, 0x11), {0x43, 0xC0, 0x04}})}, 0, 0, 3},
        {"a frame at the start clears the failures", {Bytes(7, 0x55), Bytes(9, 0x66), good}, 1, 0, 0},
    };
    for (const Case &c : cases) {
        M3Receiver rx;
        int frames = 0;
        for (const Bytes &chunk : c.chunks) {
            ASSERT_TRUE(rx.append(chunk.data(), chunk.size())) << c.name;
            uint8_t f[7];
            // One read can complete several frames, so frames are taken until there are none left
            // before the next chunk is added.
            while (rx.nextFrame(f)) {
                EXPECT_EQ(good, Bytes(f, f + 7)) << c.name;
                ++frames;
            }
        }
        EXPECT_EQ(c.frames, frames) << c.name;
        EXPECT_EQ(c.failures, rx.searchFailures()) << c.name;
        EXPECT_EQ(c.held, rx.held()) << c.name;
    }

    M3Receiver full;
    Bytes block(M3Receiver::kCapacity - 3, 0x11);
    ASSERT_TRUE(full.append(block.data(), block.size()));
    // 1021 bytes are held, so 4 more would make 1025. The block is refused as a whole and the held
    // count stays the same; 3 more fill the buffer exactly.
    EXPECT_FALSE(full.append(good.data(), 4)) << "more than 1024 bytes";
    EXPECT_EQ(block.size(), full.held());
    EXPECT_TRUE(full.append(good.data(), 3));
}

using fixture::PtyMicom;

// Start times of the 4-byte commands `cmd` in what the micom got, with the
// span from the first to the last byte and the byte before.
struct Sent {
    double first, span;
    // An int rather than a byte, so that -1 can't be mistaken for a received value.
    int before;  // -1 at the start
};
std::vector<Sent> commands(const std::vector<std::pair<double, uint8_t>> &rx, uint8_t cmd) {
    std::vector<Sent> out;
    // Commands are found by their bytes at any position, so the 0xFF bytes between them do no
    // harm. Written as `i + 3 < size`, the bound also holds for fewer than four bytes, where `size
    // - 3` would wrap around.
    for (size_t i = 0; i + 3 < rx.size(); ++i) {
        // The expected bytes include the argument, 30 for the watchdog and 0 for others, so a
        // command sent with another argument is not counted.
        M3TxPacket p = m3_tx_packet(cmd, cmd == M3_CMD_WATCHDOG ? 30 : 0);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&p);
        if (rx[i].second != b[0] || rx[i + 1].second != b[1] || rx[i + 2].second != b[2] || rx[i + 3].second != b[3])
            continue;
        out.push_back({rx[i].first, rx[i + 3].first - rx[i].first, i ? rx[i - 1].second : -1});
    }
    return out;
}

// The simulator's status frame, asked for by a pyserial script that builds
// the poll and the frame it expects from the packet tables alone.
const char *kSerialPeer = R"PY(
import sys, serial
port = serial.Serial(sys.argv[1], 19200, bytesize=8, parity="N", stopbits=1, timeout=2)
poll = bytes([0x32, 0x01, 0x00, (0x32 + 0x01) % 256])
port.write(poll)
got = port.read(7)
t = round(35 / 0.03125) << 3        # 35 degrees C
v = round((12.6 - 0.94) / 0.02944)  # 12600 mV
want = bytes([0x43, 0x80 | 0x40, t >> 8, t & 0xFF, v >> 8, v & 0xFF])
want += bytes([sum(want) % 256])
print(got.hex(" "), want.hex(" "))
)PY";

TEST(MicomLinkThread, TheSimulatorsFrameIsTheTablesFrame) {
    PtyMicom micom;
    ASSERT_FALSE(micom.slaveName.empty());
    std::string out = run(std::string(kPython) + " -c '" + kSerialPeer + "' " + micom.slaveName);
    std::istringstream in(out);
    std::vector<std::string> bytes;
    for (std::string b; in >> b;) bytes.push_back(b);
    // The script prints seven received bytes and then seven expected ones. A read that times out
    // returns fewer, and this check stops the test before the halves are split. Both should read
    // 43 c0 23 00 01 8c b3: 35 degrees are 1120 steps, shifted to 0x2300, and 12.6 V is 396
    // counts, 0x018C.
    ASSERT_EQ(14u, bytes.size()) << out;
    EXPECT_EQ(std::vector<std::string>(bytes.begin() + 7, bytes.end()), std::vector<std::string>(bytes.begin(), bytes.begin() + 7))
        << out;
}

TEST(MicomLinkThread, SetsThePortUpPollsWithSpacedBytesAndRecoversFromSilence) {
    PtyMicom micom;
    ASSERT_FALSE(micom.slaveName.empty());
    // Atomic because the link's thread counts in the callback while the test reads.
    std::atomic<int> frames{0};
    testing::internal::CaptureStderr();
    {
        MicomLink link(
            [&](const uint8_t *f) {
                if (m3FrameValid(f, "test")) ++frames;
                return 1;
            },
            micom.slaveName, false, MicomTiming{200, 250, 20});
        ASSERT_TRUE(link.start());
        // The port settings can be checked once the link has opened the port; before that, `stty`
        // could show the pty's defaults.
        ASSERT_TRUE(eventually([&] { return link.fd() >= 0; }));

        std::string stty = run("stty -a -F " + micom.slaveName);
        std::set<std::string> words;
        std::istringstream in(stty);
        // `stty` ends some entries with a semicolon, which is cut off so that the words can be
        // looked up exactly.
        for (std::string w; in >> w;) words.insert(w.back() == ';' ? w.substr(0, w.size() - 1) : w);
        for (const char *w : {"19200", "cs8", "-parenb", "-cstopb", "cread", "clocal", "-icanon", "-echo"})
            EXPECT_TRUE(words.count(w)) << w << " in\n" << stty;
        EXPECT_NE(std::string::npos, stty.find("min = 1;")) << stty;
        EXPECT_NE(std::string::npos, stty.find("time = 0;")) << stty;

        ASSERT_TRUE(eventually([&] { return frames >= 3; }, 10000));
        auto rx = micom.received();
        auto watchdog = commands(rx, M3_CMD_WATCHDOG);
        ASSERT_EQ(1u, watchdog.size());
        EXPECT_EQ(-1, watchdog[0].before) << "the watchdog is the first command";
        auto polls = commands(rx, M3_CMD_POLL);
        ASSERT_GE(polls.size(), 3u);
        // 30 ms after each byte: 90 ms from a poll's first byte to its last.
        // The peer stamps a byte when it reads it, so a late read of the
        // first byte shortens a span; a poll written at once has none.
        double longest = 0;
        for (const Sent &p : polls) {
            EXPECT_GE(p.span, 0.060) << "the bytes go out 30 ms apart";
            longest = std::max(longest, p.span);
            // Four watchdog bytes with 30 ms after each take 120 ms, so a poll can't start
            // earlier. The limit of 100 ms leaves room for a late stamp on the first byte.
            EXPECT_GE(p.first - watchdog[0].first, 0.1);
        }
        EXPECT_GE(longest, 0.088);

        micom.setSilent(true);
        ASSERT_TRUE(eventually([&] { return link.timeoutCount() > 10; }, 15000));
        // Polls sent before this point are left out of the count. Four more make two full cycles
        // of two polls, hence at least two with 0xFF in front.
        size_t before = commands(micom.received(), M3_CMD_POLL).size();
        ASSERT_TRUE(eventually([&] { return commands(micom.received(), M3_CMD_POLL).size() >= before + 4; }, 10000));
        auto silent = commands(micom.received(), M3_CMD_POLL);
        int dummies = 0;
        for (size_t i = before; i < silent.size(); ++i) dummies += silent[i].before == 0xFF;
        // Each cycle: 0xFF and a poll, then the paced poll.
        EXPECT_GE(dummies, 2) << "0xFF goes before a poll in every cycle while the micom is silent";

        micom.setSilent(false);
        // The count so far is kept, so that the wait needs a frame from after the silence. The
        // timeout count must also return to 0.
        int had = frames;
        ASSERT_TRUE(eventually([&] { return frames > had && link.timeoutCount() == 0; }, 10000));
        // The link goes out of scope at the end of this block, before the captured log is read.
        link.requestStop();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("SERIAL TIMEOUT"));
    // The first 0xFF goes out at the eleventh timeout, which is why the wait above asks for a
    // count over 10.
    EXPECT_NE(std::string::npos, err.find("SEND DUMMY DATA F:0 T:11"));
}

}  // namespace
