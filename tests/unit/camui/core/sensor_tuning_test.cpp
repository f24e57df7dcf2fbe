// The sensors' register records: the front presets and the two tuning files
// (also as a Windows editor saves them), read back with od.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "camui_test.h"
#include "core/SensorTuning.h"

using namespace camtest;

namespace {

using Records = std::vector<std::pair<unsigned, unsigned>>;

// The device file as od decodes it: each 8-byte record as two
// little-endian words (the register; the value byte with three zeros).
Records readBack(const std::string &device) {
    Records out;
    std::istringstream in(run("od -An -v -w8 -t x4 '" + device + "'"));
    for (std::string a, b; in >> a >> b;) out.push_back({std::stoul(a, nullptr, 16), std::stoul(b, nullptr, 16)});
    return out;
}

struct Fixture {
    ScratchDir dir;
    SensorPaths saved = sensorPaths();
    Fixture() {
        sensorPaths() = {dir / "fio", dir / "rio", dir / "HM1375.cfg", dir / "NT142.cfg"};
        writeFile(dir / "fio", "");
        writeFile(dir / "rio", "");
    }
    ~Fixture() { sensorPaths() = saved; }
};

const char *kFront =
    "W 48 0374 28 1 1\n"
    "W 48 0374 29 1\n"             // five fields
    "#W 48 0374 2A 1 1\n"
    " W 48 0374 2B 1 1\n"
    "[HM1375]\n"
    "/ comment\n"
    ";W 48 0374 2C 1 1\n"
    "\tW 48 0374 2D 1 1\n"
    "\n"
    "W  48   05B0 1A5 1 1\n"       // runs of blanks; the value's low byte
    "W 48 03G4 2E 1 1\n"           // not hexadecimal
    "W 48 0x4B0 2F 1 1\n"          // a prefix is not hexadecimal either
    "W 48 04B0 53 1 1";            // the last line without its end is used

const char *kRear =
    "W,60,0010,FF,1,1\n"
    "W,,60,,0011,01,1,1\n"         // runs of commas give no empty fields
    "W,60,0012,02,1\n"
    "#W,60,0013,03,1,1\n"
    "W,60,0014,04,1,1";            // the rear loader skips an unterminated last line

TEST(SensorTuning, TuningFilesBecomeRecordsByTheLineRules) {
    Fixture f;
    const Records front = {{0x374, 0x28}, {0x5B0, 0xA5}, {0x4B0, 0x53}};
    const Records rear = {{0x10, 0xFF}, {0x11, 0x01}};
    for (bool crlf : {false, true}) {
        writeFile(f.dir / "fio", "");
        writeFile(f.dir / "rio", "");
        writeFile(sensorPaths().frontFile, kFront);
        writeFile(sensorPaths().rearFile, kRear);
        if (crlf) {
            ASSERT_EQ("", run("unix2dos -q '" + sensorPaths().frontFile + "' '" + sensorPaths().rearFile + "' 2>&1"));
            ASSERT_NE(std::string::npos, readFile(sensorPaths().frontFile).find("\r\n"));
        }
        EXPECT_TRUE(tunning_hm1375());
        EXPECT_TRUE(tunning_nt142());
        EXPECT_EQ(front, readBack(f.dir / "fio")) << (crlf ? "CRLF" : "LF");
        EXPECT_EQ(rear, readBack(f.dir / "rio")) << (crlf ? "CRLF" : "LF");
    }
}

TEST(SensorTuning, AMissingFileOrDeviceWritesNothingAndSaysSo) {
    Fixture f;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tunning_hm1375()) << "no file";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("\n" + sensorPaths().frontFile + " Open Failure\n\n"));

    writeFile(sensorPaths().rearFile, kRear);
    sensorPaths().rearDevice = f.dir / "missing/rio";
    EXPECT_FALSE(tunning_nt142()) << "no device";
    EXPECT_TRUE(readBack(f.dir / "rio").empty());
}

TEST(SensorTuning, FrontPresetsInRegisterOrderWithForeignSettingsAtTheMiddleValue) {
    Fixture f;
    EXPECT_EQ(1, set_hm1375(0, 1, 2));
    EXPECT_EQ((Records{{0x374, 40}, {0x5B0, 0}, {0x4B0, 83}, {0x4B6, 34}, {0x4BD, 49}, {0x4C0, 7}}), readBack(f.dir / "fio"));
    writeFile(f.dir / "fio", "");
    EXPECT_EQ(1, set_hm1375(9, -1, 3));
    EXPECT_EQ((Records{{0x374, 91}, {0x5B0, 5}, {0x4B0, 83}, {0x4B6, 34}, {0x4BD, 0}, {0x4C0, 0}}), readBack(f.dir / "fio"));
}

}  // namespace
