// The live screen on the kit's test display and clock: the program's own
// dialogs and pictures, the real popups and sound player (its players
// recorded), the recorder's reports sent into a real queue in a private IPC
// namespace and handed on by the core's dispatcher, and the commands read
// back from that queue as the recorder would.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "../core/camui_test.h"
#include "core/AudioPlayCtrl.h"
#include "core/BaseCtrl.h"
#include "core/DeviceHelpers.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/PopupCtrl.h"
#include "core/SysCtrl.h"
#include "core/SysFunc.h"
#include "core/SysInfo.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmsevent.h"
#include "guikit/mmstestkit.h"
#include "guikit/mmstimer.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "menus/MenuMainCtrl.h"
#include "private_ns.h"
#include "screens/BrowserCtrl.h"
#include "screens/LiveCtrl.h"
#include "screens/QueueingLiveThread.h"
#include "shared/system_msg.h"

using camtest::eventually;
using camtest::readFile;
using camtest::ScratchDir;

namespace {

using Commands = std::vector<std::pair<int, int>>;

const bool kPrivateIpc = [] {
    fixture::private_ipc();
    return true;
}();

// What the screen asked of the board: shell lines (LED attributes, mixer)
// and the sound player's command lines.
struct Board {
    std::mutex m;
    std::vector<std::string> shell, sounds;
    void add(std::vector<std::string> &v, const std::string &s) {
        std::lock_guard<std::mutex> g(m);
        v.push_back(s);
    }
    std::vector<std::string> take(std::vector<std::string> &v) {
        std::lock_guard<std::mutex> g(m);
        auto out = v;
        v.clear();
        return out;
    }
};

class LiveScreen : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir;
        board_ = new Board;
        ScratchDir &dir = *dir_;
        mkdir((dir / "share").c_str(), 0755);
        for (const char *f : {"script", "silver_script", "language"})
            camtest::run("cp -r '" + std::string(CAMUI_SHARE_SOURCE) + "/" + f + "' '" + (dir / "share") + "'");
        for (const char *f : {"images", "silver_images"})
            ASSERT_EQ(0, symlink((std::string(CAMUI_SHARE_BUILD) + "/" + f).c_str(), (dir / "share/" + f).c_str()));
        ASSERT_EQ(0, chdir(dir.path.c_str()));
        kit_ = new MMSTestKit;
        ASSERT_TRUE(kit_->ok());
        touchControlPath() = dir / "tcc_ts";
        displayPaths().refreshAttr = dir / "refresh";
        displayPaths().refreshDevice = dir / "fbrefresh";
        camtest::writeFile(dir / "refresh", "0\n");
        camtest::writeFile(dir / "fbrefresh", "");
        devices::commandRunner() = [](const char *cmd) {
            board_->add(board_->shell, cmd);
            return 0;
        };
        setSysCommandHook([](const std::string &cmd) {
            board_->add(board_->shell, cmd);
            return 0;
        });
        AudioPlayCtrl *player = AudioPlayCtrl::getInstance();
        player->setSpawner([](const std::string &c) {
            board_->add(board_->sounds, c);
            return pid_t(0);
        });
        player->start();
        initScreenFramework();
        pageDialogManager = new MMSDialogManager();
        mainWindow = pageDialogManager->loadDialog("share/script/main.xml");
        mainWindow->show();
        popupDialogManager = new MMSDialogManager();
        new PopupCtrl(popupDialogManager, mainWindow);
        systemMsgQ = new SystemMsgQ();
        systemMsgQ->openQueues();
        systemMsgQ->start();
        signup_ = new MMSEventSignup("VEXAINPUTEVENT");
        signup_->onEvent.connect([](MMSEvent *ev) {
            dispatchInputEvent(*ev);
            ++dispatched_;
        });
        signup_->executeSignup();
        live_ = new LiveCtrl();
        live_->sysEnvPath = dir / "sysenv.cfg";
        // A code nobody pushes marks the end of what was queued before it.
        live_->queueThread->signal.connect([](int code) {
            if (code == kMarker) ++markers_;
        });
        live_->show(true);
    }

    void SetUp() override {
        ASSERT_TRUE(live_->usable());
        settle();
        commands();
        board_->take(board_->shell);
        board_->take(board_->sounds);
    }

    // Every code queued so far has run (the popups it waits for closing on
    // the test clock when `popupMs` allows).
    void settle(int popupMs = 0) {
        int seen = markers_;
        live_->queueThread->push(kMarker);
        ASSERT_TRUE(advanceUntil([&] { return markers_ > seen; }, popupMs));
    }
    // Moves the test clock on until `done`: 10 ms a step up to maxMs, then
    // 1 ms steps for at most a second more (the popups' close timers), all
    // within 10 s of real time.
    template <class F>
    static bool advanceUntil(F done, int maxMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int ms = 0; !done();) {
            if (std::chrono::steady_clock::now() > end) return false;
            int step = ms < maxMs ? 10 : 1;
            if (ms < maxMs + 1000) {
                kit_->advance(step);
                ms += step;
            }
            usleep(1000);
        }
        return true;
    }
    // A user's code: dropped while the worker is busy, so pushed once it idles.
    static void pushUser(int code) {
        ASSERT_TRUE(eventually([] { return !live_->queueThread->isBusy(); }));
        live_->queueThread->push(code);
    }
    // One report of the recorder through the queue and the dispatcher.
    static void report(int id) {
        int q = msgget(SYSTEM_MSGQ_KEY, 0);
        ASSERT_GE(q, 0);
        system_msg_t m{};
        m.mtype = MSGQ_UI;
        m.command = id;
        int before = dispatched_;
        ASSERT_EQ(0, msgsnd(q, &m, SYSTEM_MSG_BODY_SIZE, IPC_NOWAIT));
        ASSERT_TRUE(advanceUntil([&] { return dispatched_ > before; }, 0));
    }
    // Every command sent to the recorder since the last call.
    static Commands commands() {
        Commands out;
        int q = msgget(SYSTEM_MSGQ_KEY, 0);
        system_msg_t m;
        while (q >= 0 && msgrcv(q, &m, SYSTEM_MSG_BODY_SIZE, MSGQ_APP, IPC_NOWAIT) >= 0)
            out.push_back({int(m.command), int(m.param)});
        return out;
    }
    static bool sent(const Commands &c, int id, int param) {
        return std::find(c.begin(), c.end(), std::make_pair(id, param)) != c.end();
    }
    static int count(const Commands &c, int id) {
        return int(std::count_if(c.begin(), c.end(), [id](auto &p) { return p.first == id; }));
    }
    static bool has(const std::vector<std::string> &lines, const std::string &part) {
        return std::any_of(lines.begin(), lines.end(), [&](auto &l) { return l.find(part) != std::string::npos; });
    }
    // The state the recorder leaves after the start: ready and driving.
    void driving() {
        bootPending = 0;
        recorderReady = 1;
        driveMode = 1;
        accState = 1;
        highTempState = 0;
        naviDetected = 0;
        rearRecording = 1;
        recKeyPending = 0;
        live_->recStatus = 0;
        live_->recIndication = 0;
        live_->displayMode = 2;
        live_->show(true);
        live_->applyDisplayMode();
        BaseCtrl::setBacklight(1);
        live_->showBottomButtons(true);
        // No tick meanwhile: its codes would make the worker drop the user's.
        live_->clockTimer->stop();
        settle();
        commands();
        board_->take(board_->shell);
        board_->take(board_->sounds);
    }

    static constexpr int kMarker = 99;
    static inline ScratchDir *dir_;
    static inline Board *board_;
    static inline MMSTestKit *kit_;
    static inline MMSEventSignup *signup_;
    static inline LiveCtrl *live_;
    static inline std::atomic<int> dispatched_{0}, markers_{0};
};

// LED attribute writes: the front LED's "mode" / "swing" of the GPIO and the
// rear chip's "mode"; the values follow fLed / rLed (setting 1 here).
std::string echo(const std::string &value, const std::string &attribute) {
    return "/bin/echo " + value + " > " + attribute;
}
const std::string kFrontMode = "/sys/devices/platform/vexa-gpio/mode";
const std::string kFrontSwing = "/sys/devices/platform/vexa-gpio/swing";
const std::string kRearMode = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/mode";

TEST_F(LiveScreen, RecorderReportsSetFlagsLedsSoundsAndTheRecordIndication) {
    SysInfo *s = getGlobalSysInfo();
    s->fLed = s->rLed = 1;
    s->alarmOnSwitch = 0;
    struct Row {
        const char *what;
        int report;
        int recStatus, recIndication;  // after the report's codes
        std::vector<std::string> shell;  // among the shell lines
        const char *sound;               // among the player's lines, or ""
        const char *topRec;              // the indicator's picture
    };
    const std::string steadyFront = echo(std::to_string(devices::frontModeValue(1)), kFrontMode);
    const std::string steadyRear = echo(std::to_string(devices::rearModeValue(1)), kRearMode);
    const std::string blinkFront = echo(std::to_string(devices::frontSwingValue(1)), kFrontSwing);
    const std::string blinkRear = echo(std::to_string(devices::rearSwingValue(1)), kRearMode);
    const Row rows[] = {
        {"event file opens", MSG_UI_REC_EVT, 4, 4, {blinkFront, blinkRear}, "share/sound/event.pcm",
         "share/images/live/rec_on.png"},
        {"event file closes", MSG_UI_REC_EVT_END, 5, 0, {steadyFront, steadyRear}, "", "share/images/live/rec.png"},
        {"motion file opens", MSG_UI_REC_MOT, 2, 4, {blinkFront, blinkRear}, "", "share/images/live/rec_on.png"},
        {"motion file closes", MSG_UI_REC_MOT_END, 3, 0, {steadyFront, steadyRear}, "", "share/images/live/rec.png"},
        {"normal file opens", MSG_UI_REC_NOR, 0, 0, {steadyFront, steadyRear}, "", "share/images/live/rec.png"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        driving();
        report(r.report);
        settle();
        EXPECT_EQ(r.recStatus, live_->recStatus.load());
        EXPECT_EQ(r.recIndication, live_->recIndication.load());
        auto shell = board_->take(board_->shell);
        for (const std::string &line : r.shell) EXPECT_TRUE(has(shell, line)) << line;
        auto sounds = board_->take(board_->sounds);
        if (*r.sound) {
            ASSERT_TRUE(eventually([&] {
                auto more = board_->take(board_->sounds);
                sounds.insert(sounds.end(), more.begin(), more.end());
                return has(sounds, r.sound);
            }));
        } else {
            EXPECT_FALSE(has(sounds, "event.pcm"));
        }
        EXPECT_EQ(r.topRec, live_->top_rec->getImage());
    }

    // The normal file's close and an empty report change nothing.
    driving();
    live_->recIndication = 7;
    report(MSG_UI_REC_NOR_END);
    settle();
    EXPECT_EQ(0, live_->recStatus.load());
    EXPECT_EQ(7, live_->recIndication.load());
    EXPECT_TRUE(board_->take(board_->shell).empty());
}

TEST_F(LiveScreen, ReadyStopAndTheModeConfirmationsAnswerTheRecorder) {
    // "stopcfm": the recorder is down, the LEDs off, the stop prompt.
    driving();
    report(MSG_UI_REC_STOP_CFM);
    settle();
    EXPECT_EQ(0, recorderReady.load());
    auto shell = board_->take(board_->shell);
    EXPECT_TRUE(has(shell, echo("0", kFrontMode)));
    EXPECT_TRUE(has(shell, echo("0", kRearMode)));
    EXPECT_TRUE(eventually([] { return has(board_->sounds, "themes/default/sound/007.pcm"); }));

    // "ready": steady LEDs, the layout, the colour key and blending on.
    alphaBlendLast = 0;
    report(MSG_UI_REC_READY);
    settle();
    EXPECT_EQ(1, recorderReady.load());
    Commands c = commands();
    EXPECT_TRUE(sent(c, MSG_UI_SET_DISP_MODE, 0)) << "display mode 2 is both cameras";
    EXPECT_TRUE(sent(c, MSG_UI_SET_COLORKEY, 0));
    EXPECT_TRUE(sent(c, MSG_UI_SET_ALPHABLEND, 1));
    EXPECT_EQ(0, liveLayout.load());

    // "parking" with the ignition off: 2039, the parking screen, prompt 005,
    // backlight off; "drive" afterwards: 2040, prompt 041, backlight on.
    accState = 0;
    board_->take(board_->sounds);
    report(MSG_UI_SWITCH_PARK_CFM);
    settle();
    c = commands();
    EXPECT_TRUE(sent(c, MSG_UI_SWITCH_PARK_CFM, 0));
    EXPECT_EQ(2, driveMode.load());
    EXPECT_EQ(2, displayTimeOutStage.load());
    EXPECT_EQ("share/images/common/background.png", live_->live_widget->getBgImage(MMSWIDGETIMAGE_NORMAL));
    EXPECT_FALSE(live_->bottom_rec->isVisible());
    shell = board_->take(board_->shell);
    EXPECT_TRUE(has(shell, echo("0", "/sys/devices/platform/vexa-gpio/backlight")));
    EXPECT_TRUE(eventually([] { return has(board_->sounds, "sound/005.pcm"); }));

    accState = 1;
    leavingParking = 0;
    board_->take(board_->sounds);
    report(MSG_UI_SWITCH_NOR_CFM);
    settle(2000 + LiveCtrl::kPopupWaitSlackMs);  // the 2 s start notice
    c = commands();
    EXPECT_EQ(1, count(c, MSG_UI_SWITCH_NOR_CFM));
    EXPECT_EQ(1, driveMode.load());
    EXPECT_TRUE(live_->bottom_rec->isVisible());
    EXPECT_TRUE(has(board_->take(board_->shell), echo("200", "/sys/devices/platform/vexa-gpio/backlight")));
    EXPECT_TRUE(eventually([] { return has(board_->sounds, "sound/041.pcm"); }));
}

TEST_F(LiveScreen, TheRecordKeyIsSentOnceUntilTheEventFileCloses) {
    driving();
    // Taps on the record button through the kit's touch device and the
    // live window's hook.
    auto tapRecord = [&] {
        ASSERT_TRUE(kit_->touch().tap(100, 435));
        settle();
    };
    tapRecord();
    EXPECT_EQ(Commands({{MSG_UI_EVENT_KEY, 0}}), commands());
    tapRecord();
    EXPECT_EQ(0, count(commands(), MSG_UI_EVENT_KEY));
    EXPECT_EQ(1, recKeyPending.load());
    EXPECT_EQ("share/images/live/btn_bbx_ready_rec_01_n.png", live_->bottom_rec->getBgImage(MMSWIDGETIMAGE_NORMAL));
    EXPECT_EQ("share/images/live/rec_on.png", live_->top_rec->getImage());

    // The manual file opens: still one key.
    report(MSG_UI_REC_EVT);
    settle();
    tapRecord();
    EXPECT_EQ(0, count(commands(), MSG_UI_EVENT_KEY));

    // It closes: the key is free again.
    report(MSG_UI_REC_EVT_END);
    settle();
    EXPECT_EQ(0, recKeyPending.load());
    EXPECT_EQ("share/images/live/btn_bbx_ready_rec_00_n.png", live_->bottom_rec->getBgImage(MMSWIDGETIMAGE_NORMAL));
    tapRecord();
    EXPECT_EQ(1, count(commands(), MSG_UI_EVENT_KEY));
    report(MSG_UI_REC_EVT_END);
    settle();
}

TEST_F(LiveScreen, DisplayModeGivesTheLayoutTheTvOutputAndTheClockView) {
    struct Row {
        int rear, navi, mode;
        int layout;      // 2023's param
        bool tvOut;      // {2031, 1} sent
        int modeAfter;
        bool clock;      // the clock labels shown
    };
    const Row rows[] = {
        {1, 0, 0, 2, false, 0, false}, {1, 0, 1, 3, false, 1, false}, {1, 0, 2, 0, false, 2, false},
        {1, 0, 3, 2, false, 3, true},  {1, 0, 7, 2, false, 7, false}, {1, 0, -1, 2, false, -1, false},
        {0, 0, 0, 2, false, 0, false}, {0, 0, 3, 2, false, 3, true},  {1, 1, 1, 0, true, 3, true},
        {0, 1, 0, 2, true, 3, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("rear " + std::to_string(r.rear) + " navi " + std::to_string(r.navi) + " mode " +
                     std::to_string(r.mode));
        driving();
        rearRecording = r.rear;
        naviDetected = r.navi;
        live_->displayMode = r.mode;
        live_->applyDisplayMode();
        Commands c = commands();
        EXPECT_TRUE(sent(c, MSG_UI_SET_DISP_MODE, r.layout));
        EXPECT_EQ(r.layout, liveLayout.load());
        EXPECT_EQ(r.tvOut, sent(c, MSG_UI_SET_TVOUT, 1));
        EXPECT_EQ(r.modeAfter, live_->displayMode.load());
        EXPECT_EQ(r.clock, live_->body_time->isVisible());
        EXPECT_TRUE(sent(c, MSG_UI_SET_COLORKEY, 0));
    }
    naviDetected = 0;

    // Without the recorder nothing is sent and the screen stays as it is.
    driving();
    recorderReady = 0;
    live_->displayMode = 3;
    live_->applyDisplayMode();
    EXPECT_EQ(0, count(commands(), MSG_UI_SET_DISP_MODE));
    EXPECT_FALSE(live_->body_time->isVisible()) << "UI_BLACK: no clock without the recorder";
}

TEST_F(LiveScreen, TheNextDisplayModeCyclesWithOrWithoutTheRearCamera) {
    struct Row {
        int rear;
        std::vector<int> modes;  // start, then after each step
    };
    const Row rows[] = {{1, {0, 1, 2, 3, 0}}, {1, {5, 1}}, {0, {0, 3, 0}}, {0, {2, 3, 0}}};
    for (const Row &r : rows) {
        driving();
        rearRecording = r.rear;
        live_->displayMode = r.modes[0];
        for (size_t i = 1; i < r.modes.size(); ++i) {
            live_->nextDisplayMode();
            EXPECT_EQ(r.modes[i], live_->displayMode.load()) << "rear " << r.rear << " step " << i;
        }
    }
}

TEST_F(LiveScreen, ClockTextsAreThoseOfGnuDate) {
    const char *zones[] = {"UTC", "Asia/Seoul", "America/New_York"};
    // 2014-03-13 14:30 UTC, just after midnight, noon, a 09 in every field.
    const time_t times[] = {1394721000, 1388534460, 1404216000, 1252487389};
    std::string oldTz = getenv("TZ") ? getenv("TZ") : "";
    auto oldClock = live_->wallClock;
    for (const char *zone : zones) {
        setenv("TZ", zone, 1);
        tzset();
        for (time_t t : times) {
            live_->wallClock = [t] { return t; };
            live_->updateClockTexts();
            auto gnu = [&](const char *fmt) {
                std::string out = camtest::run("LC_ALL=C TZ=" + std::string(zone) + " date -d @" + std::to_string(t) +
                                               " +'" + fmt + "' | tr a-z A-Z");
                return out.substr(0, out.find('\n'));
            };
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(t));
            EXPECT_EQ(gnu("%Y.%m.%d %P %I:%M"), live_->top_datetime->getText());
            EXPECT_EQ(gnu("%p"), live_->body_ampm->getText());
            EXPECT_EQ(gnu("%I:%M"), live_->body_time->getText());
            EXPECT_EQ(gnu("%Y/%m/%d %a"), live_->body_date->getText());
        }
    }
    live_->wallClock = oldClock;
    if (oldTz.empty()) unsetenv("TZ");
    else setenv("TZ", oldTz.c_str(), 1);
    tzset();
}

TEST_F(LiveScreen, BodyStylesShowTheVideoTheClockOrThePicture) {
    driving();
    supplyVoltage = 12.4;
    live_->updateClockTexts();
    const std::string out = std::string(CAMUI_BUILD_DIR) + "/live_styles";
    mkdir(out.c_str(), 0755);
    struct Row {
        const char *name;
        int style;
        MMSFBColor body;  // at (400, 250), clear of every label
        bool top, buttons;
    };
    const Row rows[] = {
        {"0_video", 0, {50, 50, 60, 255}, true, true},
        {"1_clock", 1, {17, 17, 17, 255}, false, true},
        {"3_picture", 3, {0, 0, 0, 0}, false, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // What the screen does: the clock view, the video, and the picture
        // while parked.
        driveMode = r.style == 3 ? 2 : 1;
        live_->setBodyClockView(r.style == 1);
        settle();
        ASSERT_TRUE(kit_->savePNG(out + "/" + r.name + ".png"));
        MMSFBColor p = kit_->pixel(400, 250);
        if (r.style == 3) {
            EXPECT_FALSE(p.r == 50 && p.g == 50 && p.b == 60) << "the picture covers the colour key";
        } else {
            EXPECT_EQ(r.body.r, p.r);
            EXPECT_EQ(r.body.g, p.g);
            EXPECT_EQ(r.body.b, p.b);
        }
        EXPECT_EQ(r.top, live_->top_widget->isVisible());
        EXPECT_EQ(r.buttons, live_->bottom_system->isVisible());
        EXPECT_FALSE(live_->top_gps->isVisible());
    }
    // Booting: the bar without the indicators.
    driveMode = 1;
    live_->setBodyStyle(2);
    EXPECT_TRUE(live_->top_widget->isVisible());
    EXPECT_FALSE(live_->top_rec->isVisible());
    ASSERT_TRUE(kit_->savePNG(out + "/2_booting.png"));
    live_->setBodyStyle(0);

    // The silver theme's dialog has every widget and draws its own pictures.
    MMSWindow *normal = live_->liveWindow;
    normal->hide();
    silverTheme = 1;
    live_->liveWindow = pageDialogManager->loadDialog("share/silver_script/live.xml");
    ASSERT_NE(nullptr, live_->liveWindow);
    EXPECT_TRUE(live_->init());
    live_->show(true);
    settle();
    EXPECT_EQ("share/silver_images/live/btn_bbx_mic_00_n.png", live_->bottom_mic->getBgImage(MMSWIDGETIMAGE_NORMAL));
    ASSERT_TRUE(kit_->savePNG(out + "/4_silver_video.png"));
    live_->liveWindow->hide();
    silverTheme = 0;
    live_->liveWindow = normal;
    ASSERT_TRUE(live_->init());
    live_->show(true);
    settle();
}

TEST_F(LiveScreen, MicrophoneAndParkingSwitchesAreShownAppliedAndStored) {
    driving();
    SysInfo *s = getGlobalSysInfo();
    s->micMute = 0;
    s->noParking = 0;
    struct Row {
        int code;
        int32_t SysInfo::*field;
        int value;
        const char *picture;  // the popup's
        const char *button;
        std::vector<std::string> shell;
    };
    const Row rows[] = {
        {3, &SysInfo::micMute, 1, "share/images/popup/no_voice.png", "share/images/live/btn_bbx_mic_01_n.png",
         {"numid=59 0", "numid=66 0", echo("0", "/sys/devices/platform/vexa-gpio/ledaudio")}},
        {3, &SysInfo::micMute, 0, "share/images/popup/yes_voice.png", "share/images/live/btn_bbx_mic_00_n.png",
         {"numid=59 1", "numid=66 1", echo("1", "/sys/devices/platform/vexa-gpio/ledaudio")}},
        {4, &SysInfo::noParking, 1, "share/images/popup/no_park.png", "share/images/live/btn_bbx_parking_01_n.png", {}},
        {4, &SysInfo::noParking, 0, "share/images/popup/yes_park.png", "share/images/live/btn_bbx_parking_00_n.png", {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.picture);
        pushUser(r.code);
        settle();
        EXPECT_EQ(r.value, s->*r.field);
        ASSERT_TRUE(eventually([] { return popupCtrl->childWindow() != nullptr; }));
        EXPECT_EQ(r.picture, popupCtrl->childWindow()->getBgImage());
        MMSWidget *button = r.code == 3 ? static_cast<MMSWidget *>(live_->bottom_mic) : live_->bottom_parking;
        EXPECT_EQ(r.button, button->getBgImage(MMSWIDGETIMAGE_NORMAL));
        auto shell = board_->take(board_->shell);
        for (const std::string &line : r.shell) EXPECT_TRUE(has(shell, line)) << line;
        // The stored record, read by the independent reader.
        auto rec = camtest::records("sysenv", *dir_ / "sysenv.cfg");
        EXPECT_EQ(std::to_string(r.value), rec[r.code == 3 ? "micMute" : "noParking"]);
        ASSERT_TRUE(advanceUntil([] { return !popupCtrl->isPopupPending(); }, 2100));
    }
}

TEST_F(LiveScreen, SettingsStopTheRecordingUnderTheMenuAndTheStopClosesTheNotice) {
    driving();
    pushUser(2);
    ASSERT_TRUE(eventually([] { return menuOpening == 0 && !liveShown && popupCtrl->isPopupPending(); }));
    ASSERT_NE(nullptr, live_->menuMainCtrl->window());
    EXPECT_TRUE(live_->menuMainCtrl->window()->isShown());
    EXPECT_FALSE(live_->liveWindow->isShown());
    EXPECT_EQ(0, displayTimeOutStage.load());
    EXPECT_EQ(1, live_->leavingLive.load());
    // The recorder's stop ends the notice, and with it the code.
    report(MSG_UI_REC_STOP_CFM);
    settle();
    EXPECT_FALSE(popupCtrl->isPopupPending());
    // Back to the live view (what the time-out's stage 1 does).
    live_->menuMainCtrl->show(false);
    live_->queueThread->push(7);
    settle();
    EXPECT_TRUE(live_->liveWindow->isShown());
    EXPECT_EQ(0, live_->leavingLive.load());
    report(MSG_UI_REC_READY);
    settle();
}

TEST_F(LiveScreen, TheCoresCallsForNavigationRearCameraAndHeatReachTheScreen) {
    const std::string backlight = "/sys/devices/platform/vexa-gpio/backlight";
    // A navigation unit: the picture goes to the TV output under the clock.
    driving();
    naviDetected = 1;
    live_->updateGpsStatus();
    settle();
    Commands c = commands();
    EXPECT_TRUE(sent(c, MSG_UI_SET_TVOUT, 1));
    EXPECT_EQ(1, tvOutOn.load());
    EXPECT_TRUE(live_->body_time->isVisible());
    EXPECT_TRUE(live_->body_cvbs->isVisible());
    // It goes: the LCD again, both cameras, the video.
    naviDetected = 0;
    live_->updateGpsStatus();
    settle();
    c = commands();
    EXPECT_TRUE(sent(c, MSG_UI_SET_TVOUT, 0));
    EXPECT_TRUE(sent(c, MSG_UI_SET_DISP_MODE, 0));
    EXPECT_EQ(2, live_->displayMode.load());
    EXPECT_FALSE(live_->body_time->isVisible());
    EXPECT_FALSE(live_->body_cvbs->isVisible());

    // The rear camera unplugged: the front camera alone, the plain picture.
    driving();
    alphaBlendLast = 1;
    live_->onRearCameraChanged(0);
    c = commands();
    EXPECT_TRUE(sent(c, MSG_UI_SET_DISP_MODE, 2));
    EXPECT_EQ(2, liveLayout.load());
    EXPECT_TRUE(sent(c, MSG_UI_SET_ALPHABLEND, 0));
    EXPECT_EQ("share/images/common/background.png", live_->live_widget->getBgImage(MMSWIDGETIMAGE_NORMAL));

    // Heat: prompt 014, the notice until it closes, then the backlight off;
    // the heat over: the live view back with its buttons.
    driving();
    highTempState = 1;
    live_->setTempLcdOff(true);
    settle(3000 + LiveCtrl::kPopupWaitSlackMs);
    auto shell = board_->take(board_->shell);
    ASSERT_TRUE(has(shell, echo("0", backlight)));
    EXPECT_EQ(echo("0", backlight), *std::find_if(shell.rbegin(), shell.rend(),
                                                  [&](auto &l) { return l.find(backlight) != std::string::npos; }));
    EXPECT_FALSE(live_->bottom_rec->isVisible());
    EXPECT_TRUE(eventually([] { return has(board_->sounds, "sound/014.pcm"); }));
    // While hot only a release acts; codes of the user do nothing.
    live_->queueThread->push(1);
    settle();
    EXPECT_EQ(0, count(commands(), MSG_UI_EVENT_KEY));
    highTempState = 0;
    live_->setTempLcdOff(false);
    settle();
    EXPECT_TRUE(live_->bottom_rec->isVisible());
    // The touch panel is on again after each.
    shell = board_->take(board_->shell);
    auto touch = std::find_if(shell.rbegin(), shell.rend(), [](auto &l) { return l.find("tcc_ts") != std::string::npos; });
    ASSERT_NE(shell.rend(), touch);
    EXPECT_EQ(echo("i", *dir_ / "tcc_ts"), *touch);
}

TEST_F(LiveScreen, YesToTheParkingOfferOpensTheMenusListOfThatPeriodsEvents) {
    driving();
    BrowserCtrl *browser = live_->menuMainCtrl->browser();
    browser->cardRoot = *dir_ / "card";
    mkdir(browser->cardRoot.c_str(), 0755);
    mkdir((browser->cardRoot + "/EVENT").c_str(), 0755);
    const time_t t = 1394721000;  // the parking period starts
    auto name = [&](time_t when) {
        char buf[64];
        struct tm local;
        localtime_r(&when, &local);
        strftime(buf, sizeof buf, "/EVENT/%Y%m%d_%H%M%S_E2.avi", &local);
        camtest::writeFile(browser->cardRoot + buf, "x");
        return std::string(buf + 7);
    };
    // Parked for 130 s, an impact, driving again 300 s in: the range is
    // 10 s before the event up to it.
    const std::string before = name(t + 100), at = name(t + 125), event = name(t + 130), after = name(t + 200);
    auto oldClock = live_->wallClock;
    accState = 0;
    live_->wallClock = [&] { return t; };
    live_->resetParkingEvents();
    live_->wallClock = [&] { return t + 130; };
    live_->noteParkingEvent();
    accState = 1;
    live_->wallClock = [&] { return t + 300; };
    ASSERT_TRUE(live_->getParkingEventFiles());
    live_->wallClock = oldClock;
    commands();
    live_->onEventCountAnswer(true);
    ASSERT_TRUE(advanceUntil([&] { return browser->window() && browser->window()->isShown(); }, 1000));
    settle(8000 + LiveCtrl::kPopupWaitSlackMs);
    EXPECT_FALSE(live_->liveWindow->isShown());
    EXPECT_EQ(0, liveShown.load());
    std::vector<std::string> listed;
    for (const std::string &f : browser->files()) listed.push_back(f.substr(f.rfind('/') + 1));
    EXPECT_EQ(std::vector<std::string>({at, event}), listed);
    Commands c = commands();
    EXPECT_TRUE(sent(c, MSG_UI_SET_COLORKEY, 0));
    EXPECT_TRUE(sent(c, MSG_UI_PLAYER_READY, 0));
    // Back: the browser and the menu close, the live view shows.
    browser->show(false);
    live_->menuMainCtrl->show(false);
    live_->queueThread->push(7);
    settle();
    EXPECT_TRUE(live_->liveWindow->isShown());
}

TEST_F(LiveScreen, AMissingWidgetFailsInitAndNothingOfTheScreenIsUsed) {
    MMSWindow *good = live_->liveWindow;
    std::string broken = *dir_ / "share/script/live_broken.xml";
    std::string xml = readFile("share/script/live.xml");
    size_t at = xml.find("<label name=\"debug\"");
    ASSERT_NE(std::string::npos, at);
    xml.erase(at, xml.find("/>", at) + 2 - at);
    camtest::writeFile(broken, xml);
    live_->liveWindow = pageDialogManager->loadDialog(broken);
    ASSERT_NE(nullptr, live_->liveWindow);
    EXPECT_FALSE(live_->init());
    EXPECT_FALSE(live_->usable());
    EXPECT_EQ(nullptr, live_->top_widget);
    commands();
    live_->queueThread->push(12);
    live_->queueThread->push(1);
    settle();
    EXPECT_TRUE(commands().empty());
    live_->liveWindow = good;
    EXPECT_TRUE(live_->init());
    EXPECT_TRUE(live_->usable());
}

}  // namespace
