// The factory test screen on the kit's test display: its micom link against
// the board's micom logic on a pty, the GPS reader on a second pty fed with
// the NMEA fixtures, the camera flag and the G-sensor set-up from files of a
// scratch folder, and the audio loop with programs that only take time.
// Nothing here sets the host's clock or starts a sound tool: the clock
// setter and the program starter are recorded.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "../core/camui_test.h"
#include "core/AudioPlayCtrl.h"
#include "core/Globals.h"
#include "core/NandRecords.h"
#include "core/PopupCtrl.h"
#include "core/SysFunc.h"
#include "guikit/mmscommand.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmstestkit.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "pty_micom.h"
#include "screens/ProductCtrl.h"
#include "shared/micom_packets.h"

using camtest::eventually;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes statusFrame(uint8_t status, uint16_t t, uint16_t v = 0x0178) {
    Bytes f = {M3_STATUS_HEAD, status, uint8_t(t >> 8), uint8_t(t), uint8_t(v >> 8), uint8_t(v), 0};
    f[6] = m3_sum(f.data(), 6);
    return f;
}

// The 4-byte commands in what the micom got, in order; a byte that starts
// no valid command is kept as a command of its own with cmd -1 (0xFF
// dummies and torn frames).
struct Cmd {
    int cmd;
    uint8_t before;
};
std::vector<Cmd> commandsOf(const std::vector<std::pair<double, uint8_t>> &rx) {
    std::vector<Cmd> out;
    uint8_t before = 0;
    for (size_t i = 0; i < rx.size();) {
        if (i + 3 < rx.size() && rx[i].second == M3_TX_HEAD) {
            uint8_t b[3] = {rx[i].second, rx[i + 1].second, rx[i + 2].second};
            if (m3_sum(b, 3) == rx[i + 3].second) {
                out.push_back({b[1], before});
                before = rx[i + 3].second;
                i += 4;
                continue;
            }
        }
        if (i + 3 >= rx.size() && rx[i].second == M3_TX_HEAD) break;  // still coming
        out.push_back({-1, before});
        before = rx[i].second;
        ++i;
    }
    return out;
}

class Factory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kit.ok());
        ASSERT_NE(nullptr, getcwd(oldDir_, sizeof oldDir_));
        mkdir((dir / "share").c_str(), 0755);
        camtest::run("cp -r '" + std::string(CAMUI_SHARE_SOURCE) + "/script' '" + (dir / "share") + "'");
        for (const char *f : {"themes", "language"})
            ASSERT_EQ(0, symlink((std::string(CAMUI_SHARE_SOURCE) + "/" + f).c_str(), (dir / "share/" + f).c_str()));
        ASSERT_EQ(0, chdir(dir.path.c_str()));
        nandFiles().tinyTmp = tinyTmp_.c_str();
        nandFiles().bootTmp = bootTmp_.c_str();
        setSysCommandHook([this](const std::string &c) {
            std::lock_guard<std::mutex> g(m_);
            shell_.push_back(c);
            return 0;
        });
        AudioPlayCtrl::getInstance()->setSpawner([](const std::string &) { return pid_t(-1); });
        // The kit's clock runs along with real time.
        pump_ = std::thread([this] {
            while (!quit_) {
                kit.advance(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // The root window and the popups of this test's kit.
        pageDialogManager = new MMSDialogManager();
        mainWindow = nullptr;
        popupDialogManager = new MMSDialogManager();
        writeGsensor();
        camtest::writeFile(dir / "trigger", "1\n");
        accState = 0;
        micomTemperature = 0;
    }
    void TearDown() override {
        screen.reset();
        delete popupCtrl;
        popupCtrl = nullptr;
        delete mainWindow;
        mainWindow = nullptr;
        quit_ = true;
        pump_.join();
        setSysCommandHook(nullptr);
        ASSERT_EQ(0, chdir(oldDir_));
    }

    void writeGsensor() {
        mkdir((dir / "input0").c_str(), 0755);
        for (const char *f : {"name", "enable", "bandwidth", "delay", "range"}) camtest::writeFile(dir / "input0/" + f, "x\n");
        camtest::writeFile(dir / "input0/probing", "1      \n");
    }

    // Paths in the scratch folder, waits of a few milliseconds (the micom's
    // second is `tick` ms; the kit's clock runs with real time), the clock
    // and the programs recorded.
    ProductEnv env(const std::string &micomPort, int tick = 100) {
        ProductEnv e;
        e.micomPort = micomPort;
        e.gpsPort = gpsPort.empty() ? dir / "no-gps" : gpsPort;
        e.trigger = dir / "trigger";
        e.gsensorDir = dir / "input0";
        e.testPcm = dir / "test.pcm";
        e.startReporter = false;
        e.micom = MicomTiming{tick, tick, 20};
        e.gpsOpenRetryMs = 20;
        e.versionCheckMs = tick;
        e.gsensorRetryMs = 2;
        e.audioPauseMs = 20;
        e.setClock = [this](time_t t) {
            std::lock_guard<std::mutex> g(m_);
            clockSets_.push_back(t);
            return 0;
        };
        e.spawn = [this](const std::string &cmd) {
            std::lock_guard<std::mutex> g(m_);
            spawned_.push_back({cmd, access(env_testPcm().c_str(), F_OK) == 0});
            // Each program takes a moment, as the sound tools do.
            return MMSCommand::execute("/bin/sleep 0.3");
        };
        return e;
    }
    std::string env_testPcm() const { return dir / "test.pcm"; }
    // As the start-up does it: built, then shown.
    void open(ProductEnv e) {
        screen = std::make_unique<ProductCtrl>(std::move(e));
        screen->show(true);
    }

    MMSWidget *widget(const char *name) { return screen->page()->findWidget(name); }
    MMSLabelWidget *label(const char *name) { return dynamic_cast<MMSLabelWidget *>(widget(name)); }
    std::string text(const char *name) {
        MMSLabelWidget *l = label(name);
        return l ? l->getText() : "<missing>";
    }
    bool marked(const char *name) { return widget(name)->isSelected(); }
    std::vector<std::string> shell() {
        std::lock_guard<std::mutex> g(m_);
        return shell_;
    }
    std::vector<time_t> clockSets() {
        std::lock_guard<std::mutex> g(m_);
        return clockSets_;
    }
    std::vector<std::pair<std::string, bool>> spawned() {
        std::lock_guard<std::mutex> g(m_);
        return spawned_;
    }
    int count(const std::vector<std::string> &v, const std::string &s) {
        return static_cast<int>(std::count(v.begin(), v.end(), s));
    }

    MMSTestKit kit;
    camtest::ScratchDir dir;
    std::unique_ptr<ProductCtrl> screen;
    std::string gpsPort;

private:
    char oldDir_[4096];
    std::string tinyTmp_ = dir / "tiny.cfg", bootTmp_ = dir / "boot.cfg";
    std::mutex m_;
    std::vector<std::string> shell_;
    std::vector<time_t> clockSets_;
    std::vector<std::pair<std::string, bool>> spawned_;
    std::atomic<bool> quit_{false};
    std::thread pump_;
};

// The screen's second is 100 ms here: the micom answers the version
// request only "30 s" (3 s) after it first came; the sequence waits up to
// "100 s" for it.
TEST_F(Factory, TheMicomVersionThatComesLateStillShowsAndThePollsFollowIt) {
    fixture::PtyMicom micom;
    micom.change([](micom::State &s) {
        s.major = 1;
        s.minor = 5;
        s.version_after = 3;
        s.temp_c = 1.5625;  // t = 400
    });
    open(env(micom.slaveName));
    ASSERT_TRUE(eventually([&] { return screen->sequenceDone(); }, 20000));
    EXPECT_TRUE(screen->versionReceived());
    EXPECT_EQ("V1.05", text("m3version_label"));
    EXPECT_EQ("V1.144", text("version_label"));
    EXPECT_TRUE(marked("version"));

    // The polls' frames: ACC on, 400 -> 1.5625 degrees.
    ASSERT_TRUE(eventually([&] { return marked("temp") && marked("volt"); }));
    EXPECT_EQ("T:1.6", text("temp_label"));
    EXPECT_EQ("HI", text("volt_label"));
    EXPECT_EQ(1.5625, micomTemperature.load());

    // (0xFF dummies go between them while the micom is silent.)
    std::vector<Cmd> cmds;
    for (const Cmd &c : commandsOf(micom.received()))
        if (c.cmd != -1) cmds.push_back(c);
    ASSERT_FALSE(cmds.empty());
    size_t firstPoll = 0;
    while (firstPoll < cmds.size() && cmds[firstPoll].cmd != M3_CMD_POLL) ++firstPoll;
    ASSERT_LT(firstPoll, cmds.size());
    EXPECT_GE(firstPoll, 10u) << "version requests all through the micom's silence";
    for (size_t i = 0; i < cmds.size(); ++i) EXPECT_EQ(i < firstPoll ? M3_CMD_VERSION : M3_CMD_POLL, cmds[i].cmd) << i;
}

// Frames the micom sends of itself: a negative temperature, frames that
// fail a check, a frame without the DC supply; then silence.
TEST_F(Factory, StatusFramesBadFramesTheDcLossAndSilence) {
    fixture::PtyMicom micom;
    testing::internal::CaptureStderr();
    open(env(micom.slaveName));
    ASSERT_TRUE(eventually([&] { return screen->versionReceived() && marked("temp"); }));
    micom.setSilent(true);

    micom.send(statusFrame(M3_STATUS_ACC | M3_STATUS_DC, 0xFFF8));
    ASSERT_TRUE(eventually([&] { return text("temp_label") == "T:-0.0"; })) << text("temp_label");
    EXPECT_EQ(-static_cast<double>(0.03124f), micomTemperature.load());

    struct Bad {
        Bytes frame;
        const char *log;
    } bad[] = {
        {[] { Bytes f = statusFrame(M3_STATUS_DC, 0x0C80); f[6] ^= 1; return f; }(), "MICOM : CHECKSUM ERROR"},
        {statusFrame(0xFF, 0x0C80), "MICOM : STATUS_FF ERROR"},
    };
    for (const Bad &b : bad) micom.send(b.frame);
    // A good frame after them is still found and read.
    micom.send(statusFrame(M3_STATUS_DC, 0x0C80));  // ACC off, 12.5 degrees
    ASSERT_TRUE(eventually([&] { return text("temp_label") == "T:12.5"; })) << text("temp_label");
    EXPECT_EQ("LOW", text("volt_label"));
    EXPECT_EQ(0, accState.load());

    micom.send(statusFrame(M3_STATUS_ACC, 0x0C80));  // no DC: the unit is switched off
    ASSERT_TRUE(eventually([&] {
        for (const Cmd &c : commandsOf(micom.received()))
            if (c.cmd == M3_CMD_POWEROFF) return true;
        return false;
    }));

    // Silent: after more than ten time-outs a 0xFF goes before the poll.
    ASSERT_TRUE(eventually([&] { return screen->micomTimeouts() > 10; }, 10000));
    ASSERT_TRUE(eventually([&] {
        for (const Cmd &c : commandsOf(micom.received()))
            if (c.cmd == M3_CMD_POLL && c.before == 0xFF) return true;
        return false;
    }, 5000));
    screen.reset();
    std::string err = testing::internal::GetCapturedStderr();
    for (const Bad &b : bad) EXPECT_NE(std::string::npos, err.find(b.log)) << b.log;
    EXPECT_NE(std::string::npos, err.find("POWEROFF TX :: [32] [03] [00] 35]"));
    EXPECT_NE(std::string::npos, err.find("SEND DUMMY DATA F:0 T:11"));
}

TEST_F(Factory, TheFrontCameraFlagByItsValue) {
    const MMSFBColor red(255, 0, 0, 255), blue(0, 0, 255, 255);
    struct Case {
        const char *file;  // null: no file
        const char *text;
        const MMSFBColor *colour;  // null: the dialog's
    } cases[] = {
        {"1\n", "PRODUCT_FCAM_BLACK0", nullptr},
        {"ff\n", "PRODUCT_FCAM_BLACK1", &blue},
        {"0\n", "PRODUCT_FCAM_BLACK2", &red},
        {nullptr, "PRODUCT_FCAM_BLACK2", &red},
    };
    for (const Case &c : cases) {
        unlink((dir / "trigger").c_str());
        if (c.file) camtest::writeFile(dir / "trigger", c.file);
        ProductEnv e = env(dir / "no-micom");
        e.versionChecks = 1;
        open(e);
        MMSFBColor dialogColour = label("cam_label")->getColor();
        ASSERT_TRUE(eventually([&] { return screen->sequenceDone(); })) << c.text;
        EXPECT_EQ(c.text, text("cam_label"));
        EXPECT_TRUE(marked("cam")) << c.text;
        MMSFBColor shown = label("cam_label")->getColor();
        if (c.colour) {
            EXPECT_TRUE(*c.colour == shown) << c.text;
            EXPECT_TRUE(*c.colour == label("cam_label")->getSelColor()) << c.text;
        } else {
            EXPECT_TRUE(dialogColour == shown) << c.text;
        }
        // Without a micom the version label keeps the dialog's text.
        EXPECT_EQ("M-.--", text("m3version_label"));
        EXPECT_TRUE(marked("version"));
        screen.reset();
    }
}

TEST_F(Factory, TheGsensorSetUp) {
    struct Case {
        const char *name;
        std::function<void()> prepare;
        bool ok;
        const char *stdoutText;
    } cases[] = {
        {"a chip", [] {}, true, ""},
        {"no chip", [&] { camtest::writeFile(dir / "input0/probing", "0      \n"); }, false, ""},
        {"no driver", [&] { unlink((dir / "input0/name").c_str()); }, false, "FAILED: Cannot open "},
        {"enable cannot be opened",
         [&] {
             unlink((dir / "input0/enable").c_str());
             mkdir((dir / "input0/enable").c_str(), 0755);
         },
         false, "FAILED: Cannot open "},
        {"delay takes no bytes",
         [&] {
             unlink((dir / "input0/delay").c_str());
             ASSERT_EQ(0, symlink("/dev/full", (dir / "input0/delay").c_str()));
         },
         false, "FAILED: Error writing 50 to "},
    };
    for (const Case &c : cases) {
        camtest::run("rm -rf '" + (dir / "input0") + "'");
        writeGsensor();
        c.prepare();
        ProductEnv e = env(dir / "no-micom");
        e.versionChecks = 0;
        testing::internal::CaptureStdout();
        open(e);
        bool done = eventually([&] { return screen->sequenceDone(); });
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(done) << c.name;
        EXPECT_EQ(c.ok, screen->gsensorReady()) << c.name;
        EXPECT_EQ(c.ok, marked("gsensor")) << c.name;
        EXPECT_NE(std::string::npos, out.find(c.stdoutText)) << c.name << ": " << out;
        if (c.ok) {
            const std::pair<const char *, const char *> want[] = {
                {"enable", "1"}, {"bandwidth", "2"}, {"delay", "50"}, {"range", "0"}};
            for (auto w : want) EXPECT_EQ(w.second, camtest::readFile(dir / "input0/" + w.first)) << w.first;
        }
        if (std::string(c.name) == "no chip") {
            EXPECT_EQ("x\n", camtest::readFile(dir / "input0/enable")) << "nothing written without a chip";
        }
        screen.reset();
    }
}

// A dialog that lacks most widgets: the screen says so and tests on with
// what it has; a tap where "audio" would be does nothing.
TEST_F(Factory, MissingWidgetsAreSkipped) {
    camtest::writeFile(dir / "share/script/product/main_menu.xml",
                       "<childwindow name=\"product_window\" x=\"0\" y=\"0\" w=\"800\" h=\"480\">"
                       "<widget name=\"cam\" x=\"20\" y=\"64\" w=\"180\" h=\"44\"/>"
                       "<label name=\"temp_label\" x=\"210\" y=\"324\" w=\"330\" h=\"44\" text=\"-\"/>"
                       "</childwindow>");
    fixture::PtyMicom micom;
    testing::internal::CaptureStderr();
    open(env(micom.slaveName));
    ASSERT_TRUE(eventually([&] { return screen->sequenceDone(); }));
    ASSERT_TRUE(eventually([&] { return text("temp_label") == "T:35.0"; }));
    EXPECT_TRUE(marked("cam"));
    ASSERT_TRUE(kit.touch().tap(670, 112));  // handled once it returns
    screen.reset();                          // any input under way has ended
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("ProductCtrl init() Error")) << err;
    EXPECT_TRUE(spawned().empty());
}

// The receiver on a pty: the cold start's sentences (no fix, then a fix),
// then the drive's, a line too long between them.
TEST_F(Factory, TheFirstGpsTimeSetsTheClockNineHoursAheadOnce) {
    setenv("TZ", "UTC0", 1);
    tzset();
    int master, slave;
    char name[128];
    ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
    gpsPort = name;
    fixture::PtyMicom micom;  // its status frames refresh the time shown
    ProductEnv e = env(micom.slaveName);
    e.versionChecks = 0;
    open(e);
    ASSERT_TRUE(eventually([&] { return screen->gpsOpen(); }));
    struct termios t;
    ASSERT_EQ(0, tcgetattr(slave, &t));
    EXPECT_EQ(B9600, cfgetispeed(&t));
    EXPECT_EQ(B9600, cfgetospeed(&t));
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_iflag & ICRNL);
    EXPECT_EQ(tcflag_t(CS8), t.c_cflag & CSIZE);

    auto feed = [&](const std::string &file) {
        std::ifstream in(std::string(CAMUI_SOURCE_DIR) + "/tests/data/nmea/" + file);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            line += "\r\n";
            ASSERT_EQ(ssize_t(line.size()), write(master, line.data(), line.size()));
        }
    };
    std::string junk(300, 'A');
    junk = "$GPRMC," + junk + "\r\n";
    ASSERT_GT(write(master, junk.data(), junk.size()), 0);
    feed("cold_start_gp.nmea");
    ASSERT_TRUE(eventually([&] { return screen->clockSetFromGps(); }));
    feed("drive_gn.nmea");
    // Once the reader has taken the drive's every line: they moved nothing.
    ASSERT_TRUE(eventually([&] {
        int queued = -1;
        return ioctl(slave, FIONREAD, &queued) == 0 && queued == 0;
    }));
    ASSERT_TRUE(eventually([&] { return marked("time"); }));
    // The oracle: the first RMC with status A in the file, read by date(1).
    std::string when = camtest::run("grep -m1 -E '^\\$GPRMC,[0-9.]+,A,' '" + std::string(CAMUI_SOURCE_DIR) +
                                    "/tests/data/nmea/cold_start_gp.nmea' | awk -F, '{d=$10; t=$2; "
                                    "printf \"20%s-%s-%s %s:%s:%s\", substr(d,5,2), substr(d,3,2), substr(d,1,2), "
                                    "substr(t,1,2), substr(t,3,2), substr(t,5,2)}'");
    std::string want = camtest::run("date -u -d '" + when + "' +%s");
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(1u, clockSets().size());
    EXPECT_EQ(std::stoll(want) + 32400, clockSets()[0]);
    EXPECT_EQ(1, count(shell(), "hwclock -wu\n"));
    close(master);
    close(slave);
}

// The audio loop: the prompt and the recording side by side, then the
// playback; what comes meanwhile (a click, the micom's refreshes) is dropped.
TEST_F(Factory, TheAudioLoopAndWhatItDrops) {
    fixture::PtyMicom micom;
    camtest::writeFile(dir / "test.pcm", "old");
    open(env(micom.slaveName));
    ASSERT_TRUE(eventually([&] { return marked("temp"); }));
    EXPECT_EQ("T:35.0", text("temp_label"));
    EXPECT_EQ("PRODUCT_AUDIO", text("audio_label"));

    ASSERT_TRUE(kit.touch().tap(670, 112));
    ASSERT_TRUE(eventually([&] { return text("audio_label") == "PRODUCT_AUDIO_RECORD"; }));
    micom.change([](micom::State &s) { s.temp_c = 20; });
    ASSERT_TRUE(kit.touch().tap(670, 424));  // "exit" while the loop runs
    ASSERT_TRUE(eventually([&] { return text("audio_label") == "PRODUCT_AUDIO_PLAY"; }));
    EXPECT_EQ("T:35.0", text("temp_label")) << "no refresh while the loop runs";
    ASSERT_TRUE(eventually([&] { return text("audio_label") == "PRODUCT_AUDIO"; }, 3000));
    ASSERT_TRUE(eventually([&] { return text("temp_label") == "T:20.0"; })) << "refreshes again after it";

    auto s = spawned();
    ASSERT_EQ(3u, s.size());
    EXPECT_EQ("/usr/bin/arecord -Dplug:tcc -d2 -traw -r22050 -fS16_LE " + env_testPcm(), s[0].first);
    EXPECT_EQ("/usr/bin/aplay -Dplug:tcc -t raw -r 22050 -f S16_LE ./share/sound/002.pcm", s[1].first);
    EXPECT_EQ("/usr/bin/aplay -Dplug:tcc -t raw -r 22050 -f S16_LE " + env_testPcm(), s[2].first);
    EXPECT_FALSE(s[0].second) << "the old recording is removed first";
    for (const Cmd &c : commandsOf(micom.received())) EXPECT_NE(M3_CMD_POWEROFF, c.cmd) << "the click on exit was dropped";

    // "exit" now, a few times at odd moments of the poll cycle: each
    // power-off goes out whole among the polls' spaced bytes.
    const int exits = 8;
    for (int i = 0; i < exits; ++i) {
        ASSERT_TRUE(kit.touch().tap(670, 424));
        std::this_thread::sleep_for(std::chrono::milliseconds(37));
    }
    // (A tap while the one before is handled is dropped.) Done once two
    // polls followed the last power-off.
    ASSERT_TRUE(eventually([&] {
        auto cmds = commandsOf(micom.received());
        int offs = 0, pollsAfter = 0;
        for (const Cmd &c : cmds) {
            if (c.cmd == M3_CMD_POWEROFF) ++offs, pollsAfter = 0;
            if (c.cmd == M3_CMD_POLL) ++pollsAfter;
        }
        return offs >= 2 && pollsAfter >= 2;
    }));
    for (const Cmd &c : commandsOf(micom.received())) EXPECT_NE(-1, c.cmd) << "a torn frame";
}

}  // namespace
