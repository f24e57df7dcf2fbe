// The settings pages on the test display: what "save" stores and applies,
// what "home" and the time-out put back, the links between the pages, and
// every page's dialog and pictures in both themes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <cstring>
#include <map>

#include "core/AudioPlayCtrl.h"
#include "core/DeviceHelpers.h"
#include "core/SysFunc.h"
#include "guikit/mmsimagemanager.h"
#include "guikit/mmswidget.h"
#include "menus/MenuDisplayCtrl.h"
#include "menus/MenuSndCtrl.h"
#include "menus/MenuSystemCtrl.h"
#include "menus/PendingPages.h"
#include "page_fixture.h"

using pagetest::PageTest;

namespace {

// The sound card's commands as short words: "vol N" for a speaker level,
// "mic on" / "mic off" for the capture switches (once for both).
class SoundCard {
public:
    SoundCard() {
        setSysCommandHook([this](const std::string &c) {
            static const std::map<std::string, int> kLevel = {{"0", 0}, {"17", 1}, {"19", 2}, {"22", 3}, {"25", 4}};
            const std::string head = "/usr/bin/amixer -q cset numid=17 ";
            if (c.compare(0, head.size(), head) == 0) {
                std::string v = c.substr(head.size());
                v.erase(0, v.find_first_not_of(' '));
                note(kLevel.count(v) ? "vol " + std::to_string(kLevel.at(v)) : "vol ? " + v);
            }
            return 0;
        });
        devices::commandRunner() = [this](const char *c) {
            std::string s = c;
            if (s.find("numid=59 ") != std::string::npos)
                note(s.find("numid=59 1") != std::string::npos ? "mic on" : "mic off");
            return 0;
        };
    }
    ~SoundCard() {
        setSysCommandHook(nullptr);
        devices::commandRunner() = [](const char *) { return -1; };
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> g(m_);
        auto c = seen_;
        seen_.clear();
        return c;
    }

private:
    void note(const std::string &s) {
        std::lock_guard<std::mutex> g(m_);
        seen_.push_back(s);
    }
    std::mutex m_;
    std::vector<std::string> seen_;
};

class Pages : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        mkdir((dir / "SYSTEM").c_str(), 0755);
        *getGlobalSysInfo() = defaultSysInfo();
    }
    void TearDown() override {
        *getGlobalSysInfo() = defaultSysInfo();
        PageTest::TearDown();
    }
    std::string cfg() { return dir / "SYSTEM/sysenv.cfg"; }
    // The stored record, read back into a copy (the global one is kept).
    bool stored(SysInfo &out) {
        SysInfo keep = *getGlobalSysInfo();
        bool ok = readSysInfo(cfg().c_str()) == 1;
        out = *getGlobalSysInfo();
        *getGlobalSysInfo() = keep;
        return ok;
    }
    void fresh() {
        *getGlobalSysInfo() = defaultSysInfo();
        unlink(cfg().c_str());
        popups.taken();
    }
};

// Sound page: home (65, 30), save (735, 30), speaker (140, 215),
// microphone (400, 215), event sound (660, 215).
TEST_F(Pages, SoundPageHearsEachStepAndStoresOnlyWhatSaveChanged) {
    SoundCard card;
    auto *page = new MenuSndCtrl();
    page->sysEnvPath = cfg();
    auto speaker = [&] { tap(140, 215); };
    struct Case {
        const char *name;
        std::function<void()> steps;
        std::vector<std::string> commands;
        int speaker, mic, alarm;  // SysInfo afterwards (defaults 2, 0, 0)
        bool written;
    } cases[] = {
        {"steps heard, home puts the level back", [&] { speaker(), speaker(), tap(65, 30); },
         {"vol 3", "vol 4", "vol 2"}, 2, 0, 0, false},
        {"a full round and save: nothing stored",
         [&] { for (int i = 0; i < 5; ++i) speaker(); tap(735, 30); },
         {"vol 3", "vol 4", "vol 0", "vol 1", "vol 2"}, 2, 0, 0, false},
        {"volume saved", [&] { speaker(), tap(735, 30); }, {"vol 3", "vol 3"}, 3, 0, 0, true},
        {"microphone muted at save", [&] { tap(400, 215), tap(735, 30); }, {"mic off"}, 2, 1, 0, true},
        {"event sound: stored, the card untouched", [&] { tap(660, 215), tap(735, 30); }, {}, 2, 0, 1, true},
        {"home drops the switches", [&] { tap(400, 215), tap(660, 215), tap(65, 30); }, {"vol 2"}, 2, 0, 0, false},
        {"the time-out puts the level back", [&] { speaker(), page->runTimeOutEvent(); }, {"vol 3", "vol 2"}, 2, 0, 0,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        AudioPlayCtrl::getInstance()->setVolumeLevel(2);
        page->show(true);
        ASSERT_TRUE(page->isOpen());
        EXPECT_EQ(2, page->openedVolume());
        card.taken();
        c.steps();
        EXPECT_FALSE(page->isOpen());
        EXPECT_EQ(c.commands, card.taken());
        SysInfo *sys = getGlobalSysInfo();
        EXPECT_EQ(c.speaker, sys->speakerVolume);
        EXPECT_EQ(c.mic, sys->micMute);
        EXPECT_EQ(c.alarm, sys->alarmOnSwitch);
        // The voice player restores this level after a loud prompt.
        EXPECT_EQ(c.speaker, AudioPlayCtrl::getInstance()->getVolumeLevel());
        SysInfo file{};
        EXPECT_EQ(c.written, stored(file));
        if (c.written) {
            EXPECT_EQ(c.speaker, file.speakerVolume);
            EXPECT_EQ(c.mic, file.micMute);
            EXPECT_EQ(c.alarm, file.alarmOnSwitch);
        }
        EXPECT_EQ(c.written ? std::vector<std::string>{"save 1 wait"} : std::vector<std::string>{}, popups.taken());
    }
}

// System page: parking (205, 175), display (595, 175), sensitivity
// (205, 355), ldws (595, 355). Display page: lcd_off (140, 155), menu_hide
// (400, 155), time (660, 155), f_led (140, 325), r_led (400, 325), touch
// (660, 325).
TEST_F(Pages, DisplayPageStoresItsTogglesAndReturnsToTheSystemPage) {
    auto *system = new MenuSystemCtrl();
    MenuDisplayCtrl *display = system->displayPage();
    display->sysEnvPath = cfg();
    struct Case {
        const char *name;
        std::function<void()> steps;  // on the open display page
        int lcd, hide, fled, rled;   // defaults 1, 1, 1, 1
        bool written;
        const char *log;  // a sub-page it opened
    } cases[] = {
        {"lcd_off round and save", [&] { for (int i = 0; i < 4; ++i) tap(140, 155); tap(735, 30); }, 1, 1, 1, 1,
         false, nullptr},
        {"front LED saved", [&] { tap(140, 325), tap(735, 30); }, 1, 1, 2, 1, true, nullptr},
        {"home drops changes", [&] { tap(400, 325), tap(400, 155), tap(65, 30); }, 1, 1, 1, 1, false, nullptr},
        {"a change kept over the time page",
         [&] {
             tap(140, 155), tap(400, 155), tap(400, 325), tap(400, 325);
             tap(660, 155);
             EXPECT_TRUE(display->isOpen());
             tap(735, 30);
         },
         2, 0, 1, 0, true, "MenuTimeZoneCtrl is not built yet"},
        {"touch calibration", [&] { tap(660, 325), tap(65, 30); }, 1, 1, 1, 1, false, "MenuCalCtrl is not built yet"},
    };
    system->show(true);
    ASSERT_TRUE(system->isOpen());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        tap(595, 175);
        ASSERT_TRUE(display->isOpen());
        EXPECT_FALSE(system->window()->isShown());
        menuPageOpening = 1;  // a sub-page leaves the main menu's flag alone
        testing::internal::CaptureStderr();
        c.steps();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, menuPageOpening.load());
        menuPageOpening = 0;
        if (c.log) {
            EXPECT_NE(std::string::npos, err.find(c.log)) << err;
        }
        EXPECT_FALSE(display->isOpen());
        EXPECT_TRUE(system->isOpen());
        EXPECT_TRUE(system->window()->isShown());
        SysInfo *sys = getGlobalSysInfo();
        EXPECT_EQ(c.lcd, sys->lcdOffTime);
        EXPECT_EQ(c.hide, sys->menuHide);
        EXPECT_EQ(c.fled, sys->fLed);
        EXPECT_EQ(c.rled, sys->rLed);
        SysInfo file{};
        EXPECT_EQ(c.written, stored(file));
        if (c.written) {
            EXPECT_EQ(0, memcmp(sys, &file, sizeof file));
        }
        EXPECT_EQ(c.written ? std::vector<std::string>{"save 1 wait"} : std::vector<std::string>{}, popups.taken());
    }
    // The system page stores nothing: "save" closes it like "home".
    tap(735, 30);
    EXPECT_FALSE(system->isOpen());
    SysInfo file{};
    EXPECT_FALSE(stored(file));
    EXPECT_TRUE(popups.taken().empty());
}

// Each page in each theme: its dialog has every button, every picture it
// shows exists, the toggles show the stored values, and closing releases
// the default theme's pictures. With CAMUI_PAGE_SHOTS set, the screens are
// saved there as PNG files to be looked at.
TEST_F(Pages, EveryPageOpensInBothThemesWithItsPictures) {
    auto *system = new MenuSystemCtrl();
    auto *sound = new MenuSndCtrl();
    struct Page {
        BaseCtrl *page;
        const char *shot;
        std::vector<std::string> buttons;
        const char *toggle, *picture;  // a toggle and its stored value's picture (theme folder below)
    } pages[] = {
        {sound, "sound", {"home", "save", "speaker", "sound", "alarm"}, "speaker", "menu_sound/btn_setting_speaker_02_n.png"},
        {system->displayPage(), "display", {"home", "save", "lcd_off", "time", "menu_hide", "f_led", "r_led", "touch"},
         "lcd_off", "menu_display/btn_setting_lcd_01_n.png"},
        {system, "system", {"home", "save", "parking", "display", "sensitivity", "ldws"}, "display",
         "menu_system/btn_setting_display_normal.png"},
    };
    const char *shots = getenv("CAMUI_PAGE_SHOTS");
    MMSImageManager *cache = mainWindow->getImageManager();
    for (int silver : {0, 1}) {
        silverTheme = silver;
        const std::string folder = silver ? "share/silver_images/" : "share/images/";
        for (const auto &p : pages) {
            SCOPED_TRACE(std::string(p.shot) + (silver ? " silver" : ""));
            testing::internal::CaptureStderr();
            p.page->show(true);
            std::string err = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(p.page->isOpen()) << err;
            EXPECT_EQ(std::string::npos, err.find("Error")) << err;
            for (const auto &name : p.buttons) {
                MMSWidget *w = p.page->window()->findWidget(name);
                ASSERT_NE(nullptr, w) << name;
                for (auto look : {MMSWIDGETIMAGE_NORMAL, MMSWIDGETIMAGE_PRESSED}) {
                    struct stat st;
                    EXPECT_EQ(0, stat(w->getBgImage(look).c_str(), &st)) << name << " " << w->getBgImage(look);
                }
            }
            const std::string picture = folder + p.picture;
            EXPECT_EQ(picture, p.page->window()->findWidget(p.toggle)->getBgImage(MMSWIDGETIMAGE_NORMAL));
            if (shots) kit.savePNG(std::string(shots) + "/" + p.shot + (silver ? "_silver" : "") + ".png");
            p.page->show(false);
            if (!silver) {
                EXPECT_EQ(0, cache->getReferences(picture));
            }
        }
    }
    silverTheme = 0;
}

}  // namespace
