// The board description: the key-file reader's syntax (its limits included),
// the loader, the board adaptation and the camera count.
#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/fcfg.h"
#include "system/system.config.h"
#include "system/system.device.h"

namespace {

// Runs variants of one board description through the reader and the steps that depend on it. Most
// tests edit this text with replace, append kPadding, write the result into a TempDir and compare
// the parsed record, the status and the lines printed on stdout. The Adapt tests instead load it
// into the shared device record, then check what device_adapt_config and camera_count_update make
// of it in the shared configuration. MAX_CAMERA_CHANNEL is global and is set by reading a
// description as well as by camera_count_update.
const std::string kBase =
    "[DEVICE_INFO]\n"
    "version = 101\n"
    "modelName = QMR7720\n"
    "liveDisplay = 1\n"
    "\n"
    "[FRONT_CAMERA]\n"
    "enable = 1\n"
    "sensorType = 1\n"
    "width = 1280\n"
    "height = 720\n"
    "supportResolution0 = 1\n"
    "supportSubstream = 0\n"
    "subWidth = 800\n"
    "subHeight = 480\n"
    "\n"
    "[REAR_CAMERA]\n"
    "enable = 1\n"
    "sensorType = 2\n"
    "width = 1280\n"
    "height = 720\n"
    "supportSubstream = 0\n"
    "\n"
    "[NETWORK]\n"
    "enable = 0\n"
    "networkType = 0\n";

// Comment lines the reader never gets to: the last 127 bytes of a file.
const std::string kPadding = "\n#" + std::string(100, '-') + "\n#" + std::string(100, '-') + "\n";

// Changes the first occurrence only, so a key found in several sections needs its header in the
// search text: a bare "enable = 1" would hit FRONT_CAMERA. A search text that is not found fails
// the test and returns the input unchanged.
std::string replace(std::string text, const std::string &from, const std::string &to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A directory that lives as long as the object. The process id keeps parallel runs apart and seq
// keeps apart the directories of one process; the destructor deletes the whole tree, including
// files the tests added.
struct TempDir {
    std::string path = testing::TempDir() + "/board_" + std::to_string(getpid()) + "_" + std::to_string(seq++);
    static inline int seq = 0;
    TempDir() { mkdir(path.c_str(), 0700); }
    ~TempDir() { std::filesystem::remove_all(path); }
    // Replaces a file of the same name, so a table can reuse one path for its rows. The temporary
    // stream is closed at the end of its statement, so the text is in the file before the path is
    // returned.
    std::string write(const std::string &name, const std::string &text) const {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

// One row of the syntax table; check may be null when the status is all that matters.
struct BoardCase {
    const char *name;
    std::string text;
    device_config_status status;
    std::function<void(const device_config_t &)> check;
    const char *missing = nullptr;  // the section named on DEVICE_CONFIG_NO_SECTION
};

// The NETWORK section inside the last 127 bytes of the file.
const std::string kNetworkAtTheEnd = replace(kBase, "[NETWORK]", "#" + std::string(100, '-') + "\n[NETWORK]");

// The padding is 2 + 100 + 2 + 100 + 1 = 205 bytes, so the unread 127 fall wholly inside it.
// kNetworkAtTheEnd goes without it: the inserted comment line has 102 bytes and the section after
// it 37, 139 in all, so the unread tail starts within that comment and hides NETWORK alone.
TEST(BoardDescription, ReaderFollowsTheBoardsKeyFileSyntax) {
    const std::vector<BoardCase> cases = {
        {"well-formed file", kBase + kPadding, DEVICE_CONFIG_OK,
         [](const device_config_t &d) {
             EXPECT_EQ(d.version, 101u);
             EXPECT_STREQ(d.modelName, "QMR7720");
             EXPECT_EQ(d.front.width, 1280);
             EXPECT_EQ(d.rear.sensorType, 2);
             EXPECT_EQ(MAX_CAMERA_CHANNEL, 2);
         }},
        {"NETWORK in the last 127 bytes is not seen", kNetworkAtTheEnd, DEVICE_CONFIG_NO_SECTION, nullptr,
         "NETWORK"},
        {"a minus sign is lost", replace(kBase, "sensorType = 2", "sensorType = -1") + kPadding, DEVICE_CONFIG_OK,
         [](const device_config_t &d) { EXPECT_EQ(d.rear.sensorType, 1); }},
        {"hexadecimal and octal values", replace(replace(kBase, "subWidth = 800", "subWidth = 0x320"),
                                                 "subHeight = 480", "subHeight = 010") + kPadding,
         DEVICE_CONFIG_OK,
         [](const device_config_t &d) {
             // 0x320 is 3 * 256 + 2 * 16 = 800, and the leading zero makes 010 octal, which is 8
             // and not 10.
             EXPECT_EQ(d.front.subWidth, 800);
             EXPECT_EQ(d.front.subHeight, 8);
         }},
        {"a longer word ending in the key matches first",
         replace(kBase, "[FRONT_CAMERA]\nenable = 1", "[FRONT_CAMERA]\naudioenable = 1\nenable = 0") + kPadding,
         DEVICE_CONFIG_OK, [](const device_config_t &d) { EXPECT_EQ(d.front.enable, 1); }},
        {"a first occurrence inside a longer word skips the line",
         replace(kBase, "width = 1280\nheight = 720\nsupportResolution0",
                 "widthx = 5\nwidth = 1280\nheight = 720\nsupportResolution0") + kPadding,
         DEVICE_CONFIG_OK, [](const device_config_t &d) { EXPECT_EQ(d.front.width, 1280); }},
        {"front disabled: its other keys are not read, the loader counts 1",
         replace(kBase, "[FRONT_CAMERA]\nenable = 1", "[FRONT_CAMERA]\nenable = 0") + kPadding, DEVICE_CONFIG_OK,
         [](const device_config_t &d) {
             // The text still says sensorType = 1 and width = 1280 for this camera, so the zeros
             // show that a disabled section is not read further.
             EXPECT_EQ(d.front.sensorType, 0);
             EXPECT_EQ(d.front.width, 0);
             EXPECT_EQ(MAX_CAMERA_CHANNEL, 1);
         }},
        {"version 99 is refused", replace(kBase, "version = 101", "version = 99") + kPadding, DEVICE_CONFIG_VERSION,
         nullptr},
        {"version 100 is enough", replace(kBase, "version = 101", "version = 100") + kPadding, DEVICE_CONFIG_OK,
         nullptr},
        {"CR LF line ends, comments and a commented header",
         replace(replace(replace(kBase, "width = 1280\n", "width = 1280 // pixels\r\n"), "height = 720\n",
                         "height = 720 # lines\r\n"),
                 "[NETWORK]", "# [NETWORK]\n[NETWORK]") + kPadding,
         DEVICE_CONFIG_OK,
         [](const device_config_t &d) {
             EXPECT_EQ(d.front.width, 1280);
             EXPECT_EQ(d.front.height, 720);
         }},
        {"a key line without '=' and a key of the next section read as missing",
         replace(replace(replace(kBase, "sensorType = 1", "sensorType 1"), "subHeight = 480\n", ""),
                 "supportSubstream = 0\n\n[NETWORK]", "supportSubstream = 0\nsubHeight = 240\n\n[NETWORK]") +
             kPadding,
         DEVICE_CONFIG_OK,
         [](const device_config_t &d) {
             // The search for a key stops at the next header: the 240 moved into REAR_CAMERA must
             // not turn up in the front record. The intact subWidth shows that one malformed line
             // does not spoil the keys after it.
             EXPECT_EQ(d.front.sensorType, 0);
             EXPECT_EQ(d.front.subHeight, 0);
             EXPECT_EQ(d.rear.subHeight, 240);
             EXPECT_EQ(d.front.subWidth, 800);
         }},
        {"a model name is cut to 31 characters",
         replace(kBase, "modelName = QMR7720", "modelName =   " + std::string(40, 'M')) + kPadding, DEVICE_CONFIG_OK,
         [](const device_config_t &d) { EXPECT_EQ(std::string(d.modelName), std::string(31, 'M')); }},
        {"a line of 128 characters or more ends the scan",
         replace(kBase, "[REAR_CAMERA]", "#" + std::string(130, '=') + "\n[REAR_CAMERA]") + kPadding,
         DEVICE_CONFIG_NO_SECTION, nullptr, "REAR_CAMERA"},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device_config_t dev;
        const char *missing = nullptr;
        testing::internal::CaptureStdout();
        auto status = device_config_read(dir.write("board.cfg", c.text).c_str(), &dev, &missing);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status) << out;
        if (c.status == DEVICE_CONFIG_NO_SECTION) {
            // ASSERT leaves the test here, so the string comparison and the concatenation below
            // never meet a null pointer.
            ASSERT_NE(missing, nullptr);
            EXPECT_STREQ(missing, c.missing);
            EXPECT_NE(out.find(std::string("ERROR:: no section found! :") + missing), std::string::npos);
        }
        // The fields are looked at only after the expected status, since a refused file need not
        // have filled them.
        if (c.check && status == c.status) c.check(dev);
    }
}

TEST(BoardDescription, MissingKeysReadAsZeroWithTheirLine) {
    TempDir dir;
    fcfg_t *f = fcfg_open(dir.write("k.cfg", kBase + kPadding).c_str(), "r");
    ASSERT_NE(f, nullptr);
    testing::internal::CaptureStdout();
    // The two failures differ in the number that ends the printed line: -1 when the section exists
    // without the key, 0 when the section itself is absent. fcfg_get_string below returns the same
    // two numbers, and 1 on success.
    EXPECT_EQ(fcfg_get_int("FRONT_CAMERA", "sedes", f), 0);
    EXPECT_EQ(fcfg_get_int("NO_SUCH", "sedes", f), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("<\"FRONT_CAMERA:sedes:-1\" is not exist!>"), std::string::npos);
    EXPECT_NE(out.find("<\"NO_SUCH:sedes:0\" is not exist!>"), std::string::npos);
    char s[8];
    EXPECT_EQ(fcfg_get_string("NO_SUCH", "modelName", s, sizeof s, f), 0);
    EXPECT_EQ(fcfg_get_string("DEVICE_INFO", "nothing", s, sizeof s, f), -1);
    fcfg_close(f);
    EXPECT_EQ(fcfg_open((dir.path + "/absent.cfg").c_str(), "r"), nullptr);
}

TEST(BoardDescriptionDeathTest, MissingFileOrSectionEndsTheRecorderWithCodeZero) {
    TempDir dir;
    mkdir((dir.path + "/etc").c_str(), 0700);
    // Runs only in the child process that EXPECT_EXIT starts, so the changed directory and stdout
    // do not reach the other tests. Codes 3 and 4 tell a failed chdir and a loader that returned
    // from the expected exit with 0. EXPECT_EXIT matches its pattern against stderr, which is why
    // stdout is sent there.
    auto load_in = [&](const std::string &cwd) {
        if (chdir(cwd.c_str()) != 0) _exit(3);
        dup2(2, 1);  // the loader reports on stdout
        device_config_load();
        _exit(4);
    };
    EXPECT_EXIT(load_in(dir.path), testing::ExitedWithCode(0), "There is no Device Config file!");
    dir.write("etc/DEV_QMR7720_HD1HD1.cfg", kNetworkAtTheEnd);
    EXPECT_EXIT(load_in(dir.path), testing::ExitedWithCode(0), "no section found! :NETWORK");
}

// The project's own board description, read by this reader and by GLib's
// key-file parser: both see the same values, and they describe this board.
TEST(BoardDescription, ProjectBoardFileDescribesTheVirtualBoard) {
    std::string path = std::string(DVR_SOURCE_DIR) + "/etc/DEV_QMR7720_HD1HD1.cfg";
    device_config_t dev;
    testing::internal::CaptureStdout();
    ASSERT_EQ(device_config_read(path.c_str(), &dev, nullptr), DEVICE_CONFIG_OK);
    std::string out = testing::internal::GetCapturedStdout();
    // A missing key reads as 0, which the checks for 0 below would accept, so the absence of this
    // message is what proves that the keys are really in the file.
    EXPECT_EQ(out.find("is not exist"), std::string::npos) << out;
    EXPECT_EQ(dev.front.enable, 1);
    EXPECT_EQ(dev.front.width, 1280);
    EXPECT_EQ(dev.front.height, 720);
    EXPECT_EQ(dev.front.supportResolution0 & 0xFF, 1u);
    EXPECT_EQ(dev.rear.enable, 1);
    EXPECT_NE(dev.rear.sensorType, 5) << "sensor type 5 keeps the rear display channel stopped";
    EXPECT_EQ(dev.front.supportSubstream, 0);
    EXPECT_EQ(dev.rear.supportSubstream, 0);
    EXPECT_EQ(dev.network.enable, 0);
    EXPECT_NE(dev.liveDisplay, 4);

    GKeyFile *kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr));
    fcfg_t *f = fcfg_open(path.c_str(), "r");
    gsize ngroups = 0;
    gchar **groups = g_key_file_get_groups(kf, &ngroups);
    EXPECT_EQ(ngroups, 4u);
    // Walking GLib's own lists covers each key in the file, not just those that device_config_read
    // asks for.
    for (gsize g = 0; g < ngroups; ++g) {
        gsize nkeys = 0;
        gchar **keys = g_key_file_get_keys(kf, groups[g], &nkeys, nullptr);
        for (gsize k = 0; k < nkeys; ++k) {
            SCOPED_TRACE(std::string(groups[g]) + ":" + keys[k]);
            if (std::string(keys[k]) == "modelName") {
                char name[32];
                gchar *v = g_key_file_get_string(kf, groups[g], keys[k], nullptr);
                ASSERT_EQ(fcfg_get_string(groups[g], keys[k], name, sizeof name, f), 1);
                EXPECT_STREQ(name, v);
                g_free(v);
                continue;
            }
            // GLib reads integers as decimal, while fcfg also takes hexadecimal and octal and
            // drops a minus sign. The board file therefore has to keep to plain decimal numbers:
            // 010 would give 8 on one side and 10 on the other.
            EXPECT_EQ(fcfg_get_int(groups[g], keys[k], f), g_key_file_get_integer(kf, groups[g], keys[k], nullptr));
        }
        g_strfreev(keys);
    }
    g_strfreev(groups);
    fcfg_close(f);
    g_key_file_free(kf);
}

// Gives each test a freshly read board record, a default configuration and a file standing in for
// the rear camera's attribute. The const_cast is needed because device_config hands out the shared
// record as read-only.
struct Adapt : testing::Test {
    TempDir dir;
    // Members are initialised in the order they are declared, so dir has to stay above this one.
    std::string check = dir.write("check", "1\n");
    void SetUp() override {
        rear_camera_check_attr = check.c_str();
        ASSERT_EQ(device_config_read(dir.write("b.cfg", kBase + kPadding).c_str(),
                                     const_cast<device_config_t *>(device_config()), nullptr),
                  DEVICE_CONFIG_OK);
        config_init();
    }
    // The pointer set in SetUp refers to the text of check, which dies with the fixture, so it is
    // put back before that.
    void TearDown() override { rear_camera_check_attr = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check"; }
};

TEST_F(Adapt, SubStreamsOnlyWhenBothCamerasClaimThem) {
    auto *dev = const_cast<device_config_t *>(device_config());
    config_t *cfg = config_get();
    cfg->nFrontFps = 0x10F;  // low byte 15
    cfg->nRearFps = 30;
    testing::internal::CaptureStdout();
    device_adapt_config();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Not Use substream"), std::string::npos);
    EXPECT_EQ(cfg->RecMan.bSubStream, 0);
    EXPECT_EQ(cfg->Camera[0].Record.nFPS, 15);
    EXPECT_EQ(cfg->Camera[0].Park.nFPS, 15);
    EXPECT_EQ(cfg->Camera[1].Record.nFPS, 30);
    EXPECT_EQ(cfg->Camera[1].Record.nResol, 1);
    EXPECT_EQ(cfg->RecMan.bAVI, 1);
    // Channels 2 and 3 report the full size too: the 800 by 480 given for the front sub stream is
    // not used while sub streams are off.
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(device_capture_size(d).width, 1280) << d;
        EXPECT_EQ(device_capture_size(d).height, 720) << d;
    }

    dev->front.supportSubstream = dev->rear.supportSubstream = 1;
    testing::internal::CaptureStdout();
    device_adapt_config();
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING"), std::string::npos);
    EXPECT_NE(out.find("] Use substream"), std::string::npos) << "not the \"Not Use substream\" line";
    EXPECT_EQ(cfg->RecMan.bSubStream, 1);
    // Slots 2 and 3 get a rate of their own, not the 15 and 30 set for the cameras above.
    for (int i = 2; i < 4; ++i) {
        EXPECT_EQ(cfg->Camera[i].Record.nFPS, 25);
        EXPECT_EQ(cfg->Camera[i].Park.nFPS, 25);
        EXPECT_EQ(cfg->Camera[i].Record.nResol, 5);
    }
    // supportSubstream stays 1 here, so a claim counts only from an enabled camera. The flag was 1
    // after the previous call, so the adaptation has to clear it, not merely leave it unset.
    dev->rear.enable = 0;  // one claim is not enough
    testing::internal::CaptureStdout();
    device_adapt_config();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cfg->RecMan.bSubStream, 0);
}

TEST_F(Adapt, CameraCountFollowsTheRearCameraAndTheParkingChoice) {
    // An attribute starting with 1 gives two cameras, even when more follows as in "12"; "0" or no
    // file gives one. The exception is parking without startup and without park_rear: {"1\n", 0,
    // 1, 0} counts 1, and setting either startup or park_rear brings back 2.
    struct {
        const char *attr;  // nullptr: no attribute
        int startup, parking, park_rear;
        int count;
    } cases[] = {
        {"1\n", 1, 0, 0, 2}, {"1\n", 0, 0, 0, 2}, {"1\n", 0, 1, 0, 1}, {"1\n", 0, 1, 1, 2},
        {"1\n", 1, 1, 0, 2}, {"0\n", 1, 0, 0, 1}, {nullptr, 0, 0, 0, 1}, {"12", 0, 0, 0, 2},
    };
    config_t *cfg = config_get();
    cfg->nFrontFps = 30;
    cfg->nRearFps = 15;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.attr ? c.attr : "none") << c.startup << c.parking << c.park_rear);
        // Rows share one path because rear_camera_check_attr keeps pointing at it; a row after a
        // deleted file creates it again.
        if (c.attr) dir.write("check", c.attr);
        else unlink(check.c_str());
        cfg->bParkRearRec = c.park_rear;
        testing::internal::CaptureStdout();
        camera_count_update(c.startup, c.parking);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(MAX_CAMERA_CHANNEL, c.count);
        // Both rates must hold in each row, also for camera 1 when only one camera is counted.
        EXPECT_EQ(cfg->Camera[0].Record.nFPS, 30);
        EXPECT_EQ(cfg->Camera[1].Park.nFPS, 15);
    }
}

}  // namespace
