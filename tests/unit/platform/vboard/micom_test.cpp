// The micom simulator's logic: bytes in with their times, what it answers,
// logs and does, and what its flash holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "micom_sim.h"
#include "shared/micom_packets.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The micom with everything around it replaced: a clock that moves when a test moves it, and port
// settings given as plain values, with ok and settings indexed by port. m keeps pointers to state
// and flash, which are declared before it and so exist when it is built. A copied Sim would still
// drive the first one's state.
struct Sim {
    micom::State state;
    micom::Flash flash = micom::Flash::factory();
    micom::Micom m{&state, &flash};
    bool ok[2] = {true, true};
    std::string settings[2] = {"19200 8N1", "9600 8N1"};
    double t = 100;

    // Bytes arrive `gap` seconds apart; then the micom looks at them.
    micom::Output feed(micom::Port p, const Bytes &b, double gap = 0) {
        // Time moves between bytes and not before the first, so a 4-byte packet with a gap of
        // 0.030 spans three gaps, the 90ms seen in the log. All bytes are in before process runs
        // once.
        for (size_t i = 0; i < b.size(); ++i) {
            if (i) t += gap;
            m.received(p, &b[i], 1, t);
        }
        return process();
    }
    // Lets time pass with no new bytes, for what the micom decides by waiting.
    micom::Output later(double s) {
        t += s;
        return process();
    }
    micom::Output process() {
        micom::Output out;
        m.process(t, ok, settings, &out);
        return out;
    }
    // Joins what went out on one port, in order, so a test compares bytes regardless of how they
    // were split into writes.
    static Bytes sent(const micom::Output &o, micom::Port p) {
        Bytes all;
        for (const auto &tx : o.tx)
            if (tx.first == p) all.insert(all.end(), tx.second.begin(), tx.second.end());
        return all;
    }
};

// The log lines without their hex bytes: "PORT rx NAME SPAN" or events.
std::vector<std::string> names(const micom::Output &o) {
    std::vector<std::string> v;
    for (const auto &l : o.log) {
        std::istringstream in(l);
        std::string s;
        for (std::string w; in >> w;) {
            // A word of exactly two upper-case hex digits counts as a byte and is dropped. "rx"
            // and "tx" stay because they are not hex, and "0DE0" and "4" stay because of their
            // length.
            bool byte = w.size() == 2 && std::string("0123456789ABCDEF").find(w[0]) != std::string::npos &&
                        std::string("0123456789ABCDEF").find(w[1]) != std::string::npos;
            if (!byte) s += (s.empty() ? "" : " ") + w;
        }
        v.push_back(s);
    }
    return v;
}

// Builds the expected status answer: temperature and voltage as 16-bit values, high byte first,
// then the checksum over the six bytes before it.
Bytes status(uint8_t bits, double c, int mv) {
    uint16_t t = micom::raw_temperature(c), v = micom::raw_voltage(mv);
    Bytes f = {0x43, bits, uint8_t(t >> 8), uint8_t(t), uint8_t(v >> 8), uint8_t(v), 0};
    f[6] = m3_sum(f.data(), 6);
    return f;
}

// The last byte is the sum of the others: 0x32 + 0x01 + 0x00 = 0x33.
const Bytes kPoll = {0x32, 0x01, 0x00, 0x33};

}  // namespace

TEST(MicomStatusFrame, RawValuesAreTheNearestTheReaderTurnsBack) {
    // the user interface's conversion, with its single-precision factors
    auto degrees = [](uint16_t t) {
        // The low three bits carry no value, so one step is 8 raw units. With bit 15 set the
        // number is negative in two's complement: 0xEC00 gives 0x13FF >> 3 = 639, plus 1 is 640
        // steps, or -19.99 degrees. The two signs use slightly different factors.
        return (t & 0x8000) ? -double((((~t) & 0xFFFF) >> 3) + 1) * double(0.03124f) : double(t >> 3) * double(0.03125f);
    };
    auto volts = [](uint16_t v) { return double(v) * double(0.02944f) + double(0.94f); };
    for (double c : {35.0, 0.0, 12.5, 82.0, 127.9, -0.03124, -20.0, -40.5}) {
        SCOPED_TRACE(c);
        // Half a step of 0.03125 is 0.015625, so no other raw value could come noticeably closer.
        EXPECT_NEAR(degrees(micom::raw_temperature(c)), c, 0.0157);
    }
    // 12.5 / 0.03125 = 400 steps, and 400 * 8 = 3200 = 0x0C80.
    EXPECT_EQ(micom::raw_temperature(12.5), 0x0C80);
    for (int mv : {12600, 11500, 12000, 24000, 940, 30000}) {
        SCOPED_TRACE(mv);
        // Half a step of 0.02944 V is 0.01472. 940 mV is the reader's offset and so the lowest
        // voltage a raw value can express.
        EXPECT_NEAR(volts(micom::raw_voltage(mv)), mv / 1000.0, 0.0148);
    }
}

TEST(MicomStatusLink, PollsAreAnsweredAndCommandsActedOn) {
    Sim s;
    auto o = s.feed(micom::kStatusPort, kPoll, 0.030);
    EXPECT_EQ(names(o), (std::vector<std::string>{"ttyTCC2 rx poll 90ms", "ttyTCC2 tx status"}));
    // The second byte holds the flags. It is 0xC0 at the start, 0x50 with acc off and a key
    // waiting, and 0x40 one frame later, when the key has been reported and is cleared.
    EXPECT_EQ(Sim::sent(o, micom::kStatusPort), status(0xC0, 35, 12600));
    EXPECT_EQ(s.state.polls, 1);

    s.state.acc = false;
    s.state.key = true;
    s.state.voltage_mv = 11500;
    EXPECT_EQ(Sim::sent(s.feed(micom::kStatusPort, kPoll), micom::kStatusPort), status(0x50, 35, 11500));
    EXPECT_EQ(Sim::sent(s.feed(micom::kStatusPort, kPoll), micom::kStatusPort), status(0x40, 35, 11500))
        << "the key is in one frame";

    // One input with the log lines, the bytes sent back and the actions it must give. The micom
    // does not carry out a reset or power-off itself; it hands the action to its caller.
    struct Case {
        const char *what;
        Bytes in;
        std::vector<std::string> log;
        Bytes out;
        std::vector<micom::Action> actions;
    };
    // The cases share one simulator and run in this order. The poll in the last one therefore
    // answers with acc off and 11500 mV as set above, and the 30 s from the watchdog case (0x1E)
    // are still there after the loop.
    const std::vector<Case> cases = {
        {"a reset", {0x32, 0x02, 0x00, 0x34}, {"ttyTCC2 rx reset 0ms"}, {}, {micom::Action::reset}},
        {"a power-off", {0x32, 0x03, 0x00, 0x35}, {"ttyTCC2 rx power-off 0ms"}, {}, {micom::Action::power_off}},
        {"heat", {0x32, 0x05, 0x00, 0x37}, {"ttyTCC2 rx heat 0ms"}, {}, {micom::Action::heat}},
        {"the watchdog", {0x32, 0x04, 0x1E, 0x54}, {"ttyTCC2 rx watchdog 30s 0ms"}, {}, {micom::Action::watchdog}},
        {"the version", {0x32, 0x08, 0x00, 0x3A}, {"ttyTCC2 rx version 0ms", "ttyTCC2 tx version"},
         {0x43, 0x04, 0x01, 0x00, 0x00, 0x00, 0x48}, {}},
        {"a bad checksum", {0x32, 0x01, 0x00, 0x34}, {"ttyTCC2 rx bad-checksum 0ms"}, {}, {}},
        {"stray bytes before a poll", {0xFF, 0xFF, 0x32, 0x01, 0x00, 0x33},
         {"ttyTCC2 rx stray 0ms", "ttyTCC2 rx poll 0ms", "ttyTCC2 tx status"}, status(0x40, 35, 11500), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto out = s.feed(micom::kStatusPort, c.in);
        EXPECT_EQ(names(out), c.log);
        EXPECT_EQ(Sim::sent(out, micom::kStatusPort), c.out);
        EXPECT_EQ(out.actions, c.actions);
    }
    EXPECT_EQ(s.state.watchdog_s, 30);

    // half a packet is stray once the rest is overdue
    EXPECT_TRUE(s.feed(micom::kStatusPort, {0x32, 0x01}).log.empty());
    // No byte arrives in these 0.6 s; the waiting alone settles it. The span is 0ms because both
    // bytes came at the same time.
    EXPECT_EQ(names(s.later(0.6)), (std::vector<std::string>{"ttyTCC2 rx stray 0ms"}));
}

TEST(MicomStatusLink, SilenceMismatchVersionDelaysAndTheBootloader) {
    Sim s;
    s.state.silent = true;
    auto o = s.feed(micom::kStatusPort, kPoll);
    EXPECT_TRUE(o.tx.empty());
    EXPECT_EQ(s.state.polls, 1) << "acted on, never answered";
    s.state.silent = false;

    // With ok false the bytes arrive at the wrong line settings: the poll is logged with those
    // settings and gets no answer. ok alone decides, so the settings text can stay as it is when
    // ok is set back.
    s.ok[micom::kStatusPort] = false;
    s.settings[micom::kStatusPort] = "9600 8N1";
    o = s.feed(micom::kStatusPort, kPoll);
    EXPECT_EQ(names(o), (std::vector<std::string>{"ttyTCC2 rx poll mismatch 9600 8N1 0ms"}));
    EXPECT_TRUE(o.tx.empty());
    s.ok[micom::kStatusPort] = true;

    const Bytes version = {0x32, 0x08, 0x00, 0x3A};
    // The delay runs from the first version request and not from the latest: the requests come at
    // 0, 1 and 2.1 s, and just the third is past the 2 s.
    s.state.version_after = 2;
    EXPECT_TRUE(s.feed(micom::kStatusPort, version).tx.empty());
    s.t += 1;
    EXPECT_TRUE(s.feed(micom::kStatusPort, version).tx.empty());
    s.t += 1.1;
    EXPECT_FALSE(s.feed(micom::kStatusPort, version).tx.empty()) << "answered 2 s after the first request";
    // With -1 the version is not answered, however long the wait.
    s.state.version_after = -1;
    EXPECT_TRUE(s.feed(micom::kStatusPort, version).tx.empty());

    s.state.bootloader = true;
    o = s.feed(micom::kStatusPort, {0x32, 0x03, 0x00, 0x35});
    // While the bootloader runs, a status packet is still recognised and logged, but it leads to
    // no answer and no action.
    EXPECT_EQ(names(o), (std::vector<std::string>{"ttyTCC2 rx power-off unanswered bootloader 0ms"}));
    EXPECT_TRUE(o.actions.empty());
}

TEST(MicomPacketLink, TheApplicationAnswersAndTheRebootStartsTheBootloader) {
    Sim s;
    const Bytes id = {0x5A, 0x00, 0x00, 0x00, 0xA5};
    auto o = s.feed(micom::kPacketPort, id, 0.010);
    EXPECT_EQ(names(o), (std::vector<std::string>{"ttyTCC3 rx identification 40ms", "ttyTCC3 tx identification"}));
    // The last byte is the inverted low byte of the sum of the four before it: 0x5A + 0x5A = 0xB4,
    // inverted 0x4B.
    EXPECT_EQ(Sim::sent(o, micom::kPacketPort), (Bytes{0x5A, 0x00, 0x5A, 0x00, 0x4B}));
    // The setting counts replies: the next valid packet gets the checksum error answer 0x5A 0xE0,
    // and the one after it is answered normally again. A packet that really has a wrong checksum
    // gets the same answer.
    s.state.crc_reply = 1;
    EXPECT_EQ(Sim::sent(s.feed(micom::kPacketPort, id), micom::kPacketPort), (Bytes{0x5A, 0xE0, 0x00, 0x00, 0xC5}));
    EXPECT_EQ(Sim::sent(s.feed(micom::kPacketPort, id), micom::kPacketPort), (Bytes{0x5A, 0x00, 0x5A, 0x00, 0x4B}));
    o = s.feed(micom::kPacketPort, {0x5A, 0x00, 0x00, 0x00, 0xA6});
    EXPECT_EQ(Sim::sent(o, micom::kPacketPort), (Bytes{0x5A, 0xE0, 0x00, 0x00, 0xC5}));
    EXPECT_EQ(Sim::sent(s.feed(micom::kPacketPort, {0x5A, 0x14, 0x00, 0x00, 0x91}), micom::kPacketPort),
              (Bytes{0x5A, 0x14, 0x00, 0x00, 0x91}));
    s.state.watchdog_s = 30;
    s.feed(micom::kPacketPort, {0x5A, 0x21, 0x00, 0x00, 0x84});
    EXPECT_EQ(s.state.watchdog_s, 0) << "WDT_STOP stops the watchdog";

    // the reboot packet and a probe right behind it: the bootloader echoes it
    o = s.feed(micom::kPacketPort, {0x5A, 0x11, 0x00, 0x00, 0x94, 0x0F});
    // The sixth byte, 0x0F, came in the same batch as the reboot packet, so the change of mode has
    // to take effect before the rest of the input is looked at.
    EXPECT_TRUE(s.state.bootloader);
    EXPECT_TRUE(Sim::sent(o, micom::kPacketPort).empty()) << "a lone STX waits to be a probe";
    // 0x0F also opens a frame, so it counts as a probe only when nothing has followed it for a
    // while; 50 ms are enough.
    o = s.later(0.05);
    EXPECT_EQ(Sim::sent(o, micom::kPacketPort), (Bytes{0x0F}));
    EXPECT_EQ(names(o), (std::vector<std::string>{"ttyTCC3 rx boot-probe 0ms", "ttyTCC3 tx boot-probe"}));
    // packets mean nothing to the bootloader
    o = s.feed(micom::kPacketPort, id, 0.010);
    EXPECT_TRUE(o.tx.empty());
    EXPECT_EQ(names(s.later(0.1)), (std::vector<std::string>{"ttyTCC3 rx stray 40ms"}));
}

TEST(MicomBootloader, EraseWriteAndRunAsTheFlashAllows) {
    Sim s;
    s.state.bootloader = true;
    // A copy from before the erasing, to tell changed words from untouched ones.
    const micom::Flash factory = s.flash;
    // Builds into a buffer of the greatest frame length and then cuts it to the length
    // boot_frame_build returns, which varies with the payload.
    auto frame = [](Bytes payload) {
        Bytes f(BOOT_FRAME_MAX);
        f.resize(boot_frame_build(payload.data(), payload.size(), f.data()));
        return f;
    };
    // erase 4 rows down from 0x0DE0: 0x0D80 to 0x0DFF
    auto o = s.feed(micom::kPacketPort, frame({0x03, 0xE0, 0x0D, 0, 0, 4}));
    // The address goes low byte first, so E0 0D is 0x0DE0. A row is 32 words, and four rows
    // counted downwards from there cover 128 words.
    EXPECT_EQ(Sim::sent(o, micom::kPacketPort), (Bytes{0x0F, 0x03, 0x63, 0x30, 0x04}));
    EXPECT_EQ(names(o), (std::vector<std::string>{"ttyTCC3 rx boot-erase 0DE0 4 0ms", "ttyTCC3 tx boot-answer"}));
    EXPECT_TRUE(o.flash_changed);
    // One word on each side of both ends of the erased range, so an error of a single row or word
    // would show.
    for (unsigned w : {0x0D7Fu, 0x0D80u, 0x0DFFu, 0x0E00u})
        EXPECT_EQ(s.flash.word(w), (w >= 0x0D80 && w <= 0x0DFF) ? 0x3FFF : factory.word(w)) << std::hex << w;
    // the bootloader's own rows never change
    s.feed(micom::kPacketPort, frame({0x03, 0xE0, 0x0F, 0, 0, 8}));
    // The request covered eight rows down from 0x0FE0, that is 0x0F00 to 0x0FFF. The check takes
    // in all words from 0x0E40 to the end of the flash.
    for (unsigned w = 0x0E40; w < 0x1000; ++w) ASSERT_EQ(s.flash.word(w), factory.word(w));
    // a write ANDs 14-bit words into the cells
    Bytes row(64, 0xFF);
    row[0] = 0x34, row[1] = 0x12;  // 0x1234
    o = s.feed(micom::kPacketPort, [&] {
        Bytes p = {0x04, 0x80, 0x0D, 0, 0, 1};
        p.insert(p.end(), row.begin(), row.end());
        return frame(p);
    }());
    // The answer repeats the command 0x04, which is also the byte that closes a frame, so 0x05
    // goes before it to mark it as data. The erase answer above needs no such mark.
    EXPECT_EQ(Sim::sent(o, micom::kPacketPort), (Bytes{0x0F, 0x05, 0x04, 0x84, 0x40, 0x04}));
    EXPECT_EQ(s.flash.word(0x0D80), 0x1234);
    EXPECT_EQ(s.flash.word(0x0D81), 0x3FFF);
    // The word sent is 0xFF0F, cut to 14 bits 0x3F0F. Without an erase in between, bits can go
    // just from 1 to 0, so 0x1234 becomes 0x1204.
    row[0] = 0x0F, row[1] = 0xFF;
    Bytes p = {0x04, 0x80, 0x0D, 0, 0, 1};
    p.insert(p.end(), row.begin(), row.end());
    s.feed(micom::kPacketPort, frame(p));
    EXPECT_EQ(s.flash.word(0x0D80), 0x1234 & 0x3F0F);

    // faults: an unanswered frame does nothing, a bad answer still acts
    s.state.boot_silent = 1;
    EXPECT_TRUE(s.feed(micom::kPacketPort, frame({0x03, 0x20, 0x00, 0, 0, 2})).tx.empty());
    // The rows are 0x0020 and the one below it, so word 0 lies inside the range and shows whether
    // the erase took place. The setting covers one frame; the next one is answered.
    EXPECT_EQ(s.flash.word(0), factory.word(0));
    s.state.boot_bad_answer = 1;
    o = s.feed(micom::kPacketPort, frame({0x03, 0x20, 0x00, 0, 0, 2}));
    EXPECT_EQ(s.flash.word(0), 0x3FFF);
    uint8_t payload[8];
    size_t plen, used;
    Bytes answer = Sim::sent(o, micom::kPacketPort);
    // The answer is damaged on purpose and must not parse, although the erase it belongs to was
    // done.
    EXPECT_EQ(boot_frame_parse(answer.data(), answer.size(), payload, sizeof payload, &plen, &used), -1);
    // a frame with a wrong CRC is logged and not answered
    Bytes broken = frame({0x03, 0x20, 0x00, 0, 0, 2});
    // The last byte closes the frame, so the one before it belongs to the CRC.
    broken[broken.size() - 2] ^= 1;
    o = s.feed(micom::kPacketPort, broken);
    EXPECT_TRUE(o.tx.empty());
    EXPECT_EQ(names(o), (std::vector<std::string>{"ttyTCC3 rx bad-frame 0ms"}));

    // run: an application is there, so it runs; an erased one stays put
    o = s.feed(micom::kPacketPort, {0x0F, 0x08, 0x08, 0x81, 0x04});
    // Word 0 was erased by the frames above, and the application still counts as present. One
    // blank word does not make it an erased application.
    EXPECT_FALSE(s.state.bootloader);
    EXPECT_EQ(names(o), (std::vector<std::string>{"ttyTCC3 rx boot-run 0ms", "event application"}));
    // Set back by hand because the run command has left the bootloader. The same command now finds
    // the application erased and stays.
    s.state.bootloader = true;
    s.flash.erase_application();
    s.feed(micom::kPacketPort, {0x0F, 0x08, 0x08, 0x81, 0x04});
    EXPECT_TRUE(s.state.bootloader);
}

TEST(MicomFlash, TheDumpIsIntelHexOfTheWholeFlash) {
    micom::Flash f = micom::Flash::factory();
    std::string hex = f.intel_hex();
    EXPECT_EQ(hex.substr(0, 16), ":020000040000FA\n");
    EXPECT_EQ(hex.substr(hex.size() - 12), ":00000001FF\n");
    // 8192 bytes, 16 to a line, make 512 data lines, plus the address line at the top and the end
    // line.
    EXPECT_EQ(std::count(hex.begin(), hex.end(), '\n'), 2 + 8192 / 16);
    EXPECT_EQ(hex.find('\r'), std::string::npos);
    // :10 0000 00 then words 0 to 7, low byte first: the jump into the bootloader
    EXPECT_EQ(hex.substr(16, 21), ":100000000E308A00432E");
    EXPECT_FALSE(f.application_erased());
    micom::State st;
    // acc starts switched on, so a load that did nothing would give a different text in the
    // comparison below.
    st.acc = false;
    st.watchdog_s = 30;
    micom::State back;
    back.load(st.save());
    EXPECT_EQ(back.save(), st.save());
}
