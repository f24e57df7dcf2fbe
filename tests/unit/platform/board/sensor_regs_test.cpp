// The sensors' register devices in this process: 8-byte records only, the
// rear chip silent while its camera is unplugged, the logs in order, the
// `sensor` verb's registers, and the logs gone with the board's power.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board_services.h"
#include "vkernel_host.h"

namespace {

namespace fs = std::filesystem;

// The register number fills the first four bytes, the value the fifth, and the last three stay
// zero: 0x374 with 0x28 is 74 03 00 00 28 00 00 00. memcpy keeps the host's byte order, so this
// needs a little-endian host.
std::vector<uint8_t> record(uint32_t reg, uint8_t value) {
    std::vector<uint8_t> r(8, 0);
    memcpy(r.data(), &reg, 4);  // little-endian, as the board
    r[4] = value;
    return r;
}

// A missing file reads as an empty string, so a comparison with "" accepts a log that was removed
// as well as one that was emptied.
std::string text(const fs::path &p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string ctl(const std::vector<std::string> &words, int *rc = nullptr) {
    board::CtlResult r;
    EXPECT_TRUE(board::ctl(words, &r));
    if (rc) *rc = r.rc;
    return r.out;
}

class SensorRegisters : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        board::init();
        char dir[] = "/tmp/board-sensor-XXXXXX";
        run_ = mkdtemp(dir);
        board::set_run_dir(run_.string());
    }
    static void TearDownTestSuite() {
        board::set_run_dir("");
        board::shutdown();
        fs::remove_all(run_);
    }
    void SetUp() override { vk::set_user_access(&local_); }
    void TearDown() override { vk::set_user_access(nullptr); }

    // Each call opens the device anew and closes it on return, so registers that persist between
    // calls are held by the board and not by the open file.
    static long write(const char *node, const std::vector<uint8_t> &bytes) {
        std::unique_ptr<vk::OpenFile> f;
        EXPECT_EQ(vk::OpenFile::open(node, O_WRONLY, &f), 0) << node;
        return f ? f->write(reinterpret_cast<unsigned long>(bytes.data()), bytes.size()) : -1;
    }

    static fs::path run_;
    vk::LocalUserAccess local_;
};
fs::path SensorRegisters::run_;

TEST_F(SensorRegisters, EightByteRecordsSetRegistersInOrder) {
    EXPECT_EQ(write("fio", record(0x374, 0x28)), 8);
    EXPECT_EQ(write("fio", record(0x5B0, 0x05)), 8);
    EXPECT_EQ(write("fio", record(0x374, 0x5B)), 8);
    // 16 bytes would be two whole records, yet they are refused too: one write carries exactly one
    // record. The log below shows that the refused writes left no line.
    for (size_t n : {0u, 7u, 9u, 16u}) {
        std::vector<uint8_t> bytes(n, 0x11);
        EXPECT_EQ(write("fio", bytes), -EINVAL) << n << " bytes";
    }
    // The log keeps each write, so 0374 appears twice, while the verb gives each register once
    // with its latest value.
    EXPECT_EQ(text(run_ / "fio.log"), "0374 28\n05B0 05\n0374 5B\n");
    EXPECT_EQ(ctl({"sensor", "front"}), "0374 5B\n05B0 05\n") << "first-written order, last value";

    EXPECT_EQ(write("rio", record(0x10, 0xFF)), 8);
    ctl({"camera", "rear", "off"});
    EXPECT_EQ(write("rio", record(0x11, 0x01)), -EIO) << "the rear chip does not answer";
    ctl({"camera", "rear", "on"});
    // Register 0x10 outlives the unplugging, and 0x11 is absent because its write failed and is
    // not replayed when the camera returns.
    EXPECT_EQ(ctl({"sensor", "rear"}), "0010 FF\n");
    int rc = 0;
    ctl({"sensor", "side"}, &rc);
    EXPECT_EQ(rc, 2);

    // Cutting the power clears the stored registers as well as both logs, so the verb has nothing
    // left to list.
    board::power_off();
    EXPECT_EQ(text(run_ / "fio.log"), "");
    EXPECT_EQ(text(run_ / "rio.log"), "");
    EXPECT_EQ(ctl({"sensor", "front"}), "");
}

}  // namespace
