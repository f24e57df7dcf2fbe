// The updater's popups on the kit's test display and test clock: the bar's
// widths by tick, the popups' display times, the missing dialogs, and the
// base window hidden while the bar's timer ticks.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "eventually.h"
#include "guikit/mmsgui.h"
#include "guikit/mmstestkit.h"
#include "updui/PopupCtrl.h"

namespace fs = std::filesystem;
using namespace updui;
using namespace std::chrono_literals;

namespace {

// The kit on the test display, working in a folder whose share/ has the
// updater's dialogs (less those a test leaves out) and the built pictures.
class UpdaterPopups : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kit.ok());
        ASSERT_NE(getcwd(oldDir, sizeof oldDir), nullptr);
        dir = fs::temp_directory_path() / ("updui-popups-" + std::to_string(getpid()));
        fs::create_directories(dir / "share/script");
        fs::create_directory_symlink(UPDUI_IMAGES, dir / "share/images");
        for (const char *f : {"popup_main.xml", "popup_upgrade.xml", "upgrade_progressbar.xml", "popup_sysoff.xml"})
            fs::create_symlink(fs::path(UPDUI_SCRIPTS) / f, dir / "share/script" / f);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        popups.reset();
        EXPECT_EQ(chdir(oldDir), 0);
        fs::remove_all(dir);
    }
    void without(const char *dialog) { fs::remove(dir / "share/script" / dialog); }
    void start() { popups = std::make_unique<PopupCtrl>(&dialogs); }

    // Every timer due on the test clock has fired (the clock stands still,
    // so a witness due now fires after them).
    bool timersDue() {
        MMSTimer witness(true);
        std::atomic<bool> fired{false};
        witness.timeOut.connect([&] { fired = true; });
        witness.start(0);
        return testwait::eventually([&] { return fired.load(); });
    }
    // One tick of the bar: 100 ms on, and its refresh request seen.
    bool tick() {
        int before = kit.refreshCount();
        kit.advance(100);
        auto until = std::chrono::steady_clock::now() + 5s;
        while (kit.refreshCount() == before) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(50us);
        }
        return true;
    }
    MMSWindow *bar() { return popups->baseWindow()->findWindow("upgrade_progressbar"); }
    std::string barWidth() { return bar() ? bar()->getAttribute("width") : ""; }

    MMSTestKit kit;
    MMSDialogManager dialogs;
    std::unique_ptr<PopupCtrl> popups;
    fs::path dir;
    char oldDir[4096];
};

TEST_F(UpdaterPopups, TheBarFillsIn120SecondsOfTicks) {
    start();
    ASSERT_EQ(popups->popup_firmware_upgrade(120, 1), 1);
    EXPECT_EQ(popups->isShown(), 1);
    ASSERT_NE(bar(), nullptr);
    EXPECT_EQ(popups->progressBarTimeOut(), 0);

    ASSERT_TRUE(tick());  // count 0
    EXPECT_EQ(barWidth(), "2px");
    // The bar is drawn over the popup's picture, in its own colour.
    MMSFBColor c = kit.pixel(110, 344);
    EXPECT_GT(c.g, 150);
    EXPECT_LT(c.r, 120);

    // 580 / 1200 a tick, cut: 1206 ticks give 582 (not full), 1207 give 583.
    for (int count = 1; count <= 1206; ++count) {
        ASSERT_TRUE(tick()) << count;
        if (count == 600) {
            EXPECT_EQ(barWidth(), "290px");
        }
    }
    EXPECT_EQ(barWidth(), "582px");
    EXPECT_EQ(popups->progressBarTimeOut(), 0);
    ASSERT_TRUE(tick());  // count 1207
    EXPECT_EQ(barWidth(), "583px");
    EXPECT_EQ(popups->progressBarTimeOut(), 1);
    ASSERT_TRUE(tick());
    EXPECT_EQ(barWidth(), "583px");
    EXPECT_EQ(popups->isPopupPending(), 1);

    popups->showWindow(false);
    EXPECT_EQ(popups->isPopupPending(), 0);
    EXPECT_EQ(popups->isShown(), 0);
    EXPECT_EQ(bar(), nullptr);
}

TEST_F(UpdaterPopups, ZeroSecondsIsFullAtOnce) {
    start();
    ASSERT_EQ(popups->popup_firmware_upgrade(0, 0), 1);
    ASSERT_TRUE(tick());
    EXPECT_EQ(barWidth(), "583px");
    EXPECT_EQ(popups->progressBarTimeOut(), 1);
}

TEST_F(UpdaterPopups, WithoutTheBarThePopupClosesAfterTwiceItsTime) {
    without("upgrade_progressbar.xml");
    start();
    ASSERT_EQ(popups->popup_firmware_upgrade(120, 2), 1);
    EXPECT_EQ(bar(), nullptr);
    int refreshes = kit.refreshCount();
    kit.advance(239000);
    ASSERT_TRUE(timersDue());
    EXPECT_EQ(kit.refreshCount(), refreshes) << "ticks without a bar draw nothing";
    EXPECT_EQ(popups->progressBarTimeOut(), 0);
    EXPECT_EQ(popups->isPopupPending(), 1);
    EXPECT_EQ(popups->isShown(), 1);
    kit.advance(1000);
    EXPECT_TRUE(testwait::eventually([&] { return popups->isPopupPending() == 0; }));
    EXPECT_EQ(popups->isShown(), 0);
}

TEST_F(UpdaterPopups, WithoutTheUpgradeDialogNothingShows) {
    without("popup_upgrade.xml");
    start();
    int refreshes = kit.refreshCount();
    EXPECT_EQ(popups->popup_firmware_upgrade(120, 1), 0);
    EXPECT_EQ(popups->isPopupPending(), 0);
    EXPECT_EQ(popups->isShown(), 0);
    EXPECT_EQ(bar(), nullptr) << "no bar left behind for the next popup";
    kit.advance(100);
    ASSERT_TRUE(timersDue());
    EXPECT_EQ(kit.refreshCount(), refreshes);
}

TEST_F(UpdaterPopups, SystemOffClosesAfterOneSecond) {
    start();
    ASSERT_EQ(popups->popup_sys_off(1, 0), 1);
    EXPECT_EQ(popups->isShown(), 1);
    EXPECT_EQ(popups->isPopupPending(), 1);
    kit.advance(999);
    ASSERT_TRUE(timersDue());
    EXPECT_EQ(popups->isShown(), 1);
    kit.advance(1);
    EXPECT_TRUE(testwait::eventually([&] { return popups->isPopupPending() == 0; }));
    EXPECT_EQ(popups->isShown(), 0);
}

TEST_F(UpdaterPopups, MissingWindowsRaiseCatch) {
    struct Case {
        const char *missing;
        std::function<void(PopupCtrl &)> call;
        const char *what;
    } cases[] = {
        {"popup_main.xml", [](PopupCtrl &p) { p.isShown(); }, "Catch isShown:"},
        {"popup_sysoff.xml", [](PopupCtrl &p) { p.popup_sys_off(1, 1); }, "Catch popup_sys_off:"},
    };
    for (const Case &c : cases) {
        without(c.missing);
        start();
        try {
            c.call(*popups);
            ADD_FAILURE() << c.missing << ": no error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.what, 0), 0u) << e.what();
        }
        // Hiding with nothing loaded still asks for one refresh.
        int refreshes = kit.refreshCount();
        popups->showWindow(false);
        EXPECT_EQ(kit.refreshCount(), refreshes + 1);
        popups.reset();
        fs::create_symlink(fs::path(UPDUI_SCRIPTS) / c.missing, dir / "share/script" / c.missing);
    }
}

// The base window hidden (popups taken down) while the bar's timer ticks
// on its own thread and the main thread looks at the bar: nothing of the
// popup may be used after it went (the sanitizer build sees it).
TEST_F(UpdaterPopups, HidingWhileTheBarTicksIsClean) {
    start();
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(popups->popup_firmware_upgrade(1, 1), 1);
        std::atomic<bool> stop{false};
        std::thread clock([&] {
            while (!stop) {
                kit.advance(100);
                std::this_thread::sleep_for(100us);
            }
        });
        std::thread looker([&] {
            while (!stop) popups->progressBarTimeOut();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        popups->showWindow(false);
        EXPECT_EQ(popups->isPopupPending(), 0);
        stop = true;
        clock.join();
        looker.join();
    }
}

}  // namespace
