// The device helpers: the commands each setter runs (one attribute write or
// amixer call, nothing else), the plug-report arming, the card's device.
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "camui_test.h"
#include "core/BaseCtrl.h"
#include "core/DeviceHelpers.h"
#include "core/Globals.h"
#include "core/SysFunc.h"
#include "core/SysInfo.h"
#include "core/SensorTuning.h"

using camtest::ScratchDir;
using camtest::writeFile;

namespace {

// Swaps the hooks through which the device helpers run commands and write attributes for recording
// ones, calls a helper and compares the recorded strings with an expected list. Most tests walk a
// table: each row sets the shared settings first, because the setters read them, then calls one
// setter and empties the record for the next row. Attribute writes are also run for real against a
// scratch directory, and the card lookup reads a mount table written there. The hooks, the
// settings and the attribute root are process-wide, so what one test leaves behind is what the
// next one starts from.
constexpr const char *kGpio = "/sys/devices/platform/vexa-gpio/";
constexpr const char *kChip = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/";
constexpr const char *kReport = "/sys/devices/platform/report/";

// The commands the helpers ask for, instead of running them.
struct Recorder {
    std::vector<std::string> commands;
    // The hooks capture this, so a Recorder has to stay where it was built, and a second one alive
    // at the same time would take over the recording.
    Recorder() {
        devices::commandRunner() = [this](const char *cmd) {
            commands.push_back(cmd);
            return 0;
        };
        // Programs run with their arguments come to the command hook.
        setSysCommandHook([this](const std::string &cmd) {
            commands.push_back(cmd);
            return 0;
        });
        // Direct writes are recorded with the prefix "write" and shell commands as they come, so a
        // test also pins which of the two routes a setter takes. Returning true lets the caller go
        // on as after a successful write.
        devices::attributeWriter() = [this](const std::string &path, int value) {
            commands.push_back(written(std::to_string(value), path));
            return true;
        };
    }
    // The hooks must go before the object they point to does. Commands then fail with -1 instead
    // of reaching a shell, while attribute writes work for real again.
    ~Recorder() {
        devices::commandRunner() = [](const char *) { return -1; };
        setSysCommandHook(nullptr);
        devices::attributeWriter() = kRealWriter;
    }
    // Saved during static initialisation, before a test body can swap the writer, so the
    // destructor has the real one to put back.
    static inline const std::function<bool(const std::string &, int)> kRealWriter = devices::attributeWriter();
    static std::string written(const std::string &value, const std::string &path) { return "write " + value + " " + path; }
    // Hands over the record and leaves it empty, so each check sees only the commands since the
    // last take.
    std::vector<std::string> take() { return std::exchange(commands, {}); }
};

// The expected text must match the helper's command character for character, spaces around >
// included. The folder constants already end in a slash.
std::string echo(const std::string &value, const std::string &folder, const std::string &attribute) {
    return "/bin/echo " + value + " > " + folder + attribute;
}
std::string write(const std::string &value, const std::string &folder, const std::string &attribute) {
    return Recorder::written(value, folder + attribute);
}

}  // namespace

TEST(DeviceHelpers, EachSetterWritesItsValueIntoItsAttribute) {
    Recorder rec;
    SysInfo *s = getGlobalSysInfo();
    struct Case {
        const char *what;
        // The LED levels in force before the call. With flag 1 they pick the number written: fLed
        // 0 gives swing 125 and fLed 3 gives 350, as does -1. Switching the front swing off writes
        // 0 to mode, not to swing.
        int fLed, rLed;
        void (*set)(int);
        int flag;
        std::string want;
    } cases[] = {
        {"rear camera on", 1, 1, BaseCtrl::setRearCameraEnable, 1, echo("1", kGpio, "rcamenable")},
        {"rear camera off", 1, 1, BaseCtrl::setRearCameraEnable, 0, echo("0", kGpio, "rcamenable")},
        {"mirror on (inverted)", 1, 1, BaseCtrl::setRearCameraMirror, 1, write("0", kChip, "mirror")},
        {"mirror off (inverted)", 1, 1, BaseCtrl::setRearCameraMirror, 0, write("1", kChip, "mirror")},
        {"audio LED on (inverted)", 1, 1, BaseCtrl::setAudioLed, 1, echo("0", kGpio, "ledaudio")},
        {"audio LED off (inverted)", 1, 1, BaseCtrl::setAudioLed, 0, echo("1", kGpio, "ledaudio")},
        {"front swing 0", 0, 1, BaseCtrl::setFrontLedSwing, 1, echo("125", kGpio, "swing")},
        {"front swing 3", 3, 1, BaseCtrl::setFrontLedSwing, 1, echo("350", kGpio, "swing")},
        {"front swing -1", -1, 1, BaseCtrl::setFrontLedSwing, 1, echo("350", kGpio, "swing")},
        {"front swing off", 1, 1, BaseCtrl::setFrontLedSwing, 0, echo("0", kGpio, "mode")},
        {"front mode 1", 1, 1, BaseCtrl::setFrontLedMode, 1, echo("1500", kGpio, "mode")},
        {"front mode 3", 3, 1, BaseCtrl::setFrontLedMode, 1, echo("1000", kGpio, "mode")},
        {"front mode 2", 2, 1, BaseCtrl::setFrontLedMode, 1, echo("0", kGpio, "mode")},
        {"rear swing 1", 1, 1, BaseCtrl::setRearLedSwing, 1, echo("750", kChip, "mode")},
        {"rear swing 3", 1, 3, BaseCtrl::setRearLedSwing, 1, echo("350", kChip, "mode")},
        {"rear mode 3", 1, 3, BaseCtrl::setRearLedMode, 1, echo("1000", kChip, "mode")},
        {"rear mode -1", 1, -1, BaseCtrl::setRearLedMode, 1, echo("1000", kChip, "mode")},
        {"rear mode off", 1, 0, BaseCtrl::setRearLedMode, 0, echo("0", kChip, "mode")},
        {"GPS on", 1, 1, BaseCtrl::setGpsEnable, 1, echo("1", kGpio, "gpsenable")},
        {"backlight 1", 1, 1, BaseCtrl::setBacklight, 1, echo("200", kGpio, "backlight")},
        {"backlight 2 is off", 1, 1, BaseCtrl::setBacklight, 2, echo("0", kGpio, "backlight")},
    };
    for (const auto &c : cases) {
        s->fLed = c.fLed;
        s->rLed = c.rLed;
        c.set(c.flag);
        // Comparing with a one-element list also fails when a setter runs an extra command.
        EXPECT_EQ(std::vector<std::string>{c.want}, rec.take()) << c.what;
        // Only the backlight setter is checked against this flag: 1 turns it on, and 2 counts as
        // off.
        if (c.set == BaseCtrl::setBacklight) {
            EXPECT_EQ(c.flag == 1 ? 1 : 0, backlightOn.load()) << c.what;
        }
    }

    // The microphone: both switches, and nothing for values other than 0, 1.
    BaseCtrl::setMicMute(0);
    // The switches are the inverse of the mute value: mute 0 writes 1 to both, control 59 before
    // 66.
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/amixer -q cset numid=59 1", "/usr/bin/amixer -q cset numid=66 1"}),
              rec.take());
    BaseCtrl::setMicMute(1);
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/amixer -q cset numid=59 0", "/usr/bin/amixer -q cset numid=66 0"}),
              rec.take());
    BaseCtrl::setMicMute(5);
    EXPECT_TRUE(rec.take().empty());
}

// The rear chip's attributes are written straight as "N\n", in the order
// the chip takes them, and never made when the chip is not there.
TEST(DeviceHelpers, RearChipAttributesAreWrittenStraightAndNeverMade) {
    ScratchDir d;
    // The root is put in front of the absolute attribute paths, so the real writer lands in the
    // scratch directory.
    devices::attributeRoot() = d.path;
    camtest::run("mkdir -p '" + d.path + kChip + "'");
    // Seeded with 9, which none of the calls below writes, so a skipped write shows up as a
    // leftover 9.
    for (const char *a : {"mirror", "brightness", "contrast", "sharpness"}) writeFile(d.path + kChip + a, "9\n");
    BaseCtrl::setRearCameraMirror(1);
    // The arguments are brightness, contrast and sharpness in that order; three different values
    // reveal a swap.
    rearCamerasetBrightness(2, 0, 1);
    EXPECT_EQ("0\n", camtest::readFile(d.path + kChip + "mirror"));
    EXPECT_EQ("2\n", camtest::readFile(d.path + kChip + "brightness"));
    EXPECT_EQ("0\n", camtest::readFile(d.path + kChip + "contrast"));
    EXPECT_EQ("1\n", camtest::readFile(d.path + kChip + "sharpness"));
    // No rear camera: the attributes are gone and stay gone.
    camtest::run("rm -f '" + d.path + kChip + "'*");
    EXPECT_FALSE(devices::writeAttribute(std::string(kChip) + "mirror", 1));
    rearCamerasetBrightness(1, 1, 1);
    for (const char *a : {"mirror", "brightness", "contrast", "sharpness"})
        EXPECT_NE(0, access((d.path + kChip + a).c_str(), F_OK)) << a;
    // Cleared before the recording part, which expects the bare device paths.
    devices::attributeRoot().clear();

    // Created only now, because its writer would have replaced the real one needed above.
    Recorder rec;
    BaseCtrl::setRearCameraMirror(0);
    rearCamerasetBrightness(0, 1, 2);
    EXPECT_EQ((std::vector<std::string>{write("1", kChip, "mirror"), write("0", kChip, "brightness"),
                                        write("1", kChip, "contrast"), write("2", kChip, "sharpness")}),
              rec.take());
}

TEST(DeviceHelpers, PlugReportsAreArmedOnlyWhileTheRearCameraIsWatched) {
    Recorder rec;
    SysInfo *s = getGlobalSysInfo();
    struct Case {
        // Either one being 1 counts as watched; only with both at 0 is a request to arm turned
        // into a disarm.
        int parkRearRec, acc;
        void (*set)(int);
        int flag;
        // Order matters: arming the out report writes clear before r_out_enable.
        std::vector<std::string> want;
    } cases[] = {
        {1, 0, BaseCtrl::setRearCameraPlugOutCheck, 1, {echo("1", kReport, "clear"), echo("1", kReport, "r_out_enable")}},
        {0, 1, BaseCtrl::setRearCameraPlugOutCheck, 0, {echo("0", kReport, "r_out_enable")}},
        {0, 0, BaseCtrl::setRearCameraPlugOutCheck, 1, {echo("0", kReport, "r_out_enable")}},
        {0, 1, BaseCtrl::setRearCameraPluginCheck, 1, {echo("1", kReport, "r_in_enable"), echo("1", kChip, "check")}},
        {1, 0, BaseCtrl::setRearCameraPluginCheck, 0, {echo("0", kReport, "r_in_enable"), echo("0", kChip, "check")}},
        // not watched: the out report is disarmed, whatever the flag
        {0, 0, BaseCtrl::setRearCameraPluginCheck, 1, {echo("0", kReport, "r_out_enable")}},
    };
    for (const auto &c : cases) {
        s->parkRearRec = c.parkRearRec;
        accState = c.acc;
        c.set(c.flag);
        EXPECT_EQ(c.want, rec.take()) << c.parkRearRec << c.acc << c.flag;
    }
    // The last row leaves both at 0, the unwatched state; later tests start from watched instead.
    s->parkRearRec = 1;
    accState = 1;
}

TEST(DeviceHelpers, TheCardsDeviceIsAPlainDeviceNameAndRegionsNameTheirThemes) {
    ScratchDir dir;
    struct Case {
        const char *mounts;
        // The size told to the helper, terminator included: "/dev/mmcblk0p1" has 14 characters, so
        // 14 is refused and 15 fits.
        size_t size;
        const char *want;  // null: false
    } cases[] = {
        {"/dev/root / ext4 rw 0 0\n/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n", 64, "/dev/mmcblk0p1"},
        {"/dev/mmcblk0p1 /mnt/SD01 vfat rw 0 0\n", 64, nullptr},              // another mount point
        {"/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n", 14, nullptr},               // does not fit
        {"/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n", 15, "/dev/mmcblk0p1"},      // just fits
        {"/dev/x;reboot /mnt/SD0 vfat rw 0 0\n", 64, nullptr},                // not a plain name
        {"tmpfs /mnt/SD0 tmpfs rw 0 0\n", 64, nullptr},                       // not a device
        {"", 64, nullptr},
    };
    for (const auto &c : cases) {
        writeFile(dir / "mounts", c.mounts);
        // The marker text shows that a refused lookup leaves the caller's buffer alone.
        char buf[64] = "untouched";
        bool got = BaseCtrl::getMmcDevice(buf, c.size, (dir / "mounts").c_str());
        EXPECT_EQ(c.want != nullptr, got) << c.mounts;
        EXPECT_STREQ(c.want ? c.want : "untouched", buf) << c.mounts;
    }
    char buf[64];
    // A mount table that can't be opened gives false; the buffer is not looked at.
    EXPECT_FALSE(BaseCtrl::getMmcDevice(buf, sizeof buf, (dir / "none").c_str()));

    // Codes 0 and 4 have no theme of their own here and give "default", the same name as code 2.
    struct {
        int code;
        const char *theme;
    } themes[] = {{1, "Korea"}, {2, "default"}, {3, "Japan"}, {12, "China"}, {16, "Russia"}, {0, "default"}, {4, "default"}};
    for (const auto &t : themes) EXPECT_STREQ(t.theme, devices::regionThemeName(t.code)) << t.code;
}
