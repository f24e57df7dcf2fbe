// The configuration record: defaults, the ratio table and saving.
// Packed fields are copied before they meet EXPECT_EQ, which binds references.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system/system.config.h"
#include "system/system.device.h"

namespace {

// Checks the configuration record byte by byte, both in memory and in the file it is saved to. The
// tests share the one record that config_init fills and config_get returns, so each begins with
// config_init. le32 picks a four-byte integer out of the saved bytes: it copies because offsets
// such as 71 are not aligned, and it checks no bounds, so the size must be asserted before it is
// called.
int32_t le32(const std::vector<char> &b, size_t off) {
    int32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}

TEST(Config, DefaultsSitAtTheirOffsets) {
    const auto *cfg = reinterpret_cast<const unsigned char *>(config_init());
    // Camera slots start at offset 231 and are 328 bytes apart, so 231 + 2 * 328 + 317 = 1204 is
    // byte 317 of camera 2.
    struct {
        size_t off;
        int value;
    } bytes[] = {{32, 2}, {33, 3}, {34, 3}, {160, 0x12}, {161, 0x74}, {162, 0x10}, {163, 6}, {164, 6},
                 {1873, 3}, {1875, 31}, {1877, 2}, {1878, 2}, {2717, 2}, {2719, 0x30}, {2724, 1},
                 {231 + 316, 30}, {231 + 328 + 312, 31}, {231 + 2 * 328 + 317, 2}, {231 + 3 * 328 + 316, 0}};
    for (auto b : bytes) EXPECT_EQ(cfg[b.off], b.value) << "offset " << b.off;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cfg) + 231 + 328 + 1), " REAR") << "title of camera 1";
    EXPECT_EQ(static_cast<int>(config_get()->inf_ratio), 75);
    EXPECT_EQ(static_cast<int>(config_get()->evt_ratio), 20);
    EXPECT_EQ(static_cast<int>(config_get()->nLdwsRightTire), 300);
    EXPECT_EQ(static_cast<uint32_t>(config_get()->reserved_63), 0xFFFFFFFFu);
}

TEST(Config, CameraAccessorsRefuseChannelsOutOfRange) {
    config_init();
    MAX_CAMERA_CHANNEL = 2;
    EXPECT_EQ(config_get_record_fps(4), 0);  // slot 4 is admitted but holds no defaults
    EXPECT_EQ(config_get_record_fps(0), 30);
    EXPECT_EQ(config_get_record_fps(-1), 0);
    EXPECT_EQ(config_get_record_fps(5), 0);
    // A refused channel reads as 255 here but as 0 for the frame rate, where it looks the same as
    // the empty slot 4.
    EXPECT_EQ(config_get_record_resol(5), 255);
    config_set_record_fps(-1, 15);
    config_set_record_fps(5, 15);
    config_set_record_fps(1, 15);
    EXPECT_EQ(config_get_record_fps(1), 15);
    EXPECT_EQ(config_get_record_mode(0), 3);
}

TEST(Config, SaveWritesTheWholeRecordOrFails) {
    std::string dir = testing::TempDir() + "/cfg_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    config_t *cfg = config_init();
    testing::internal::CaptureStdout();
    EXPECT_EQ(config_save(cfg, dir.c_str()), -1) << "Configs/ is not created";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR File open"), std::string::npos);

    mkdir((dir + "/Configs").c_str(), 0700);
    // Index 3 sets the five shares read back below from offsets 71 to 87, and they add up to 38 +
    // 10 + 47 + 1 + 4 = 100.
    config_set_memory_ratio(cfg, 3);
    config_set_memory_ratio(cfg, 9);  // unknown index: no change
    ASSERT_EQ(config_save(cfg, dir.c_str()), 0);
    std::ifstream f(dir + "/Configs/config.dat", std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(b.size(), 3290u);
    EXPECT_EQ(le32(b, 71), 38);
    EXPECT_EQ(le32(b, 75), 10);
    EXPECT_EQ(le32(b, 79), 47);
    EXPECT_EQ(le32(b, 83), 1);
    EXPECT_EQ(le32(b, 87), 4);
    EXPECT_EQ(memcmp(b.data(), cfg, b.size()), 0);
    EXPECT_EQ(config_save(nullptr, dir.c_str()), -1);

    // A full card takes the open but not the bytes: that is no save.
    unlink((dir + "/Configs/config.dat").c_str());
    // symlink fails on a name that exists, so the saved file has to be gone first.
    ASSERT_EQ(symlink("/dev/full", (dir + "/Configs/config.dat").c_str()), 0);
    EXPECT_EQ(config_save(cfg, dir.c_str()), -1);
    // This removes the link and not the device; rmdir takes only empty directories, so the
    // innermost goes first.
    unlink((dir + "/Configs/config.dat").c_str());
    rmdir((dir + "/Configs").c_str());
    rmdir(dir.c_str());
}

}  // namespace
