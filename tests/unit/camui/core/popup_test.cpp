// Popups on the test display: answers by scripted taps, the close through
// the hide signal and the 1 ms timer, display times on the test clock, the
// event-file sequence, the loading animation, and shows that meet.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "camui_test.h"
#include "core/BaseCtrl.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/PopupCtrl.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmstestkit.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"

using camtest::eventually;
using camtest::readFile;
using camtest::ScratchDir;
using camtest::writeFile;

namespace {

// The base at (150, 90), 500 x 300; a question's buttons at the bottom.
const char *kBase = R"(<popupwindow name="popup_main" x="150" y="90" w="500" h="300" bgcolor="#000000c0"/>)";
const char *kLoading = R"(<childwindow name="popup_loading_window" x="200" y="100" w="100" h="100">
  <widget name="popup_loading" x="0" y="0" w="100" h="100"/>
</childwindow>)";
const char *kNotice = R"(<childwindow name="%s" x="0" y="0" w="500" h="300" bgcolor="#304050ff"/>)";
const char *kQuestion = R"(<childwindow name="%s" x="0" y="0" w="500" h="300" bgcolor="#304050ff">
  <label name="evt_cnt" x="200" y="40" w="100" h="40" color="#ff0000ff" translate="false"/>
  <button name="popup_yes" x="50" y="200" w="150" h="60" bgcolor="#20a020ff"/>
  <button name="popup_no" x="300" y="200" w="150" h="60" bgcolor="#a02020ff"/>
</childwindow>)";
const char *kHalfQuestion = R"(<childwindow name="half" x="0" y="0" w="500" h="300">
  <button name="popup_yes" x="50" y="200" w="150" h="60"/>
</childwindow>)";
constexpr int kYesX = 275, kNoX = 525, kButtonY = 320;

// The kit on the test display, a scratch working folder (the dialogs go
// below it in each fixture), the LCD's refresh files there, and the popup
// manager, made once the dialogs are in place (start()).
class PopupFixture : public ::testing::Test {
protected:
    explicit PopupFixture(const MMSConfig &config = MMSConfig()) : kit(config) {}
    void SetUp() override {
        ASSERT_TRUE(kit.ok());
        ASSERT_NE(nullptr, getcwd(oldDir, sizeof oldDir));
        mkdir((dir / "share").c_str(), 0755);
        displayPaths().refreshAttr = dir / "refresh";
        displayPaths().refreshDevice = dir / "fbrefresh";
        writeFile(dir / "refresh", "0\n");
        writeFile(dir / "fbrefresh", "");
    }
    void start() {
        ASSERT_EQ(0, chdir(dir.path.c_str()));
        manager = new MMSDialogManager();
        popup = new PopupCtrl(manager, nullptr);
        ASSERT_EQ(popup, popupCtrl);
        ASSERT_NE(nullptr, popup->mainWindowForTest());
    }
    void TearDown() override {
        delete popup;
        delete manager;
        closeLcdRefresh();
        ASSERT_EQ(0, chdir(oldDir));
    }
    size_t refreshes() { return readFile(dir / "fbrefresh").size(); }
    // Moves the test clock a millisecond at a time until `done`.
    template <class F>
    bool advanceUntil(F done) {
        return eventually([&] {
            if (done()) return true;
            kit.advance(1);
            return false;
        });
    }
    bool closed() {
        return !popup->childWindow() && !popup->formatChildWindow() && !popup->isPopupPending() &&
               !popup->isPopupWindowShown();
    }
    // The caller protocol's end: hide, then the close on its timer.
    void hideAndClose() {
        auto hidden = std::async(std::launch::async, [&] { popup->showWindow(false); });
        ASSERT_TRUE(advanceUntil([&] { return hidden.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        ASSERT_TRUE(advanceUntil([&] { return closed(); }));
    }

    MMSTestKit kit;
    ScratchDir dir;
    char oldDir[4096];
    MMSDialogManager *manager = nullptr;
    PopupCtrl *popup = nullptr;
};

class Popups : public PopupFixture {
protected:
    void SetUp() override {
        PopupFixture::SetUp();
        mkdir((dir / "share/script").c_str(), 0755);
        writeFile(dir / "share/script/popup_main.xml", kBase);
        writeFile(dir / "share/script/popup_loading.xml", kLoading);
        struct {
            const char *file, *window, *xml;
        } dialogs[] = {
            {"popup_mmc_data", "popup_mmc_data_window", kQuestion},
            {"popup_event_file", "popup_event_count_window", kQuestion},
            {"popup_booting", "popup_booting_window", kNotice},
            {"popup_c1_booting", "popup_c1_booting_window", kNotice},
            {"popup_gps_conn", "popup_gps_conn_window", kNotice},
            {"popup_keep", "popup_keep_window", kNotice},
            {"popup_parking", "popup_parking_window", kNotice},
            {"popup_parking_mode", "popup_parking_mode_window", kNotice},
            {"popup_mycar_guide", "popup_mycar_guide_window", kNotice},
            {"popup_start_format", "popup_start_format_window", kNotice},
        };
        for (const auto &d : dialogs) {
            char xml[2048];
            snprintf(xml, sizeof xml, d.xml, d.window);
            writeFile(dir / (std::string("share/script/") + d.file + ".xml"), xml);
        }
        writeFile(dir / "share/script/popup_factory_reset.xml", kHalfQuestion);
        writeFile(dir / "share/script/popup_keep_full.xml", "<childwindow name=");
        start();
        popup->backlightSignal.connect([this](bool on) { record(on ? "light on" : "light off"); });
        popup->eventCountSignal.connect([this](bool on) { record(on ? "count yes" : "count closed"); });
    }
    void record(const std::string &s) {
        std::lock_guard<std::mutex> g(m);
        signals.push_back(s);
    }
    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> g(m);
        return signals;
    }
    std::string childName() {
        MMSWindow *w = popup->childWindow();
        return w ? w->getName() : "";
    }

    std::mutex m;
    std::vector<std::string> signals;
};

}  // namespace

TEST_F(Popups, AQuestionIsAnsweredByItsButtonAndClosesAfterTheHide) {
    struct {
        int x;
        bool yes;
    } table[] = {{kYesX, true}, {kNoX, false}};
    for (const auto &t : table) {
        SCOPED_TRACE(t.yes);
        ASSERT_TRUE(popup->popup_mmc_data(30));
        EXPECT_TRUE(popup->isPopupPending());
        EXPECT_TRUE(popup->isPopupWindowShown());
        EXPECT_EQ("popup_mmc_data_window", childName());
        MMSWindow *child = popup->childWindow();
        EXPECT_TRUE(child->isOnScreen());
        // The question is drawn over the screen: the yes button's colour.
        EXPECT_EQ(MMSFBColor(0x20, 0xa0, 0x20), kit.pixel(kYesX, kButtonY));

        ASSERT_TRUE(kit.touch().tap(t.x, kButtonY));
        EXPECT_FALSE(popup->isPopupPending());
        EXPECT_EQ(t.yes, popup->getPopupYes());
        EXPECT_EQ(!t.yes, popup->getPopupNo());
        // Answered: the child is hidden, the base waits for the caller.
        EXPECT_FALSE(child->isShown());
        EXPECT_TRUE(popup->isPopupWindowShown());
        size_t before = refreshes();
        hideAndClose();
        EXPECT_GT(refreshes(), before);
        EXPECT_EQ(t.yes, popup->getPopupYes());
    }
    EXPECT_EQ((std::vector<std::string>{"light on", "light on"}), recorded());
}

TEST_F(Popups, AQuestionLeftAloneClosesByItsDisplayTimeWithNoAnswer) {
    ASSERT_TRUE(popup->popup_mmc_data(30));
    kit.advance(29999);
    EXPECT_TRUE(popup->isPopupWindowShown());
    EXPECT_TRUE(popup->isPopupPending());
    kit.advance(1);
    ASSERT_TRUE(advanceUntil([&] { return closed(); }));
    EXPECT_FALSE(popup->getPopupYes());
    EXPECT_FALSE(popup->getPopupNo());
    // The popup left the panel: the screen under it shows again.
    EXPECT_NE(MMSFBColor(0x20, 0xa0, 0x20), kit.pixel(kYesX, kButtonY));
    popup->showWindow(false);  // the caller's hide finds it closed
}

TEST_F(Popups, ANewPopupClosesTheOneThatIsUpAndAnAnsweredOneMakesWay) {
    ASSERT_TRUE(popup->popup_booting(15));
    auto second = std::async(std::launch::async, [&] { return popup->popup_gps_conn(15); });
    ASSERT_TRUE(advanceUntil([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(second.get());
    EXPECT_EQ("popup_gps_conn_window", childName());
    EXPECT_TRUE(popup->isPopupWindowShown());
    EXPECT_TRUE(popup->isPopupPending());

    // The usual sequence: answer, hide, the next popup at once (its show
    // waits for the close that is still to run).
    hideAndClose();
    ASSERT_TRUE(popup->popup_mmc_data(30));
    ASSERT_TRUE(kit.touch().tap(kYesX, kButtonY));
    auto hidden = std::async(std::launch::async, [&] {
        popup->showWindow(false);
        return popup->popup_booting(15);
    });
    ASSERT_TRUE(advanceUntil([&] { return hidden.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(hidden.get());
    EXPECT_EQ("popup_booting_window", childName());
    hideAndClose();
}

TEST_F(Popups, TwoThreadsShowingAtOnceLeaveOnePopupUp) {
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> go{false};
        auto show = [&](bool c1) {
            while (!go) std::this_thread::yield();
            return c1 ? popup->popup_c1_booting(15) : popup->popup_booting(15);
        };
        auto a = std::async(std::launch::async, show, true);
        auto b = std::async(std::launch::async, show, false);
        go = true;
        auto ready = [](std::future<bool> &f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        ASSERT_TRUE(advanceUntil([&] { return ready(a) && ready(b); }));
        EXPECT_TRUE(a.get());
        EXPECT_TRUE(b.get());
        // One child, shown, on the one base; the other was closed.
        std::string name = childName();
        EXPECT_TRUE(name == "popup_booting_window" || name == "popup_c1_booting_window") << name;
        EXPECT_EQ(1u, popup->mainWindowForTest()->getChildWindows().size() - 1);  // and the loading dialog
        EXPECT_TRUE(popup->childWindow()->isOnScreen());
        hideAndClose();
    }
}

TEST_F(Popups, BadDialogsShowNothingAndLeaveNothingPending) {
    // No "popup_no"; bad XML; no file at all.
    std::function<bool()> shows[] = {[&] { return popup->popup_factory_reset(30); },
                                     [&] { return popup->popup_keep_full(30); },
                                     [&] { return popup->popup_set_factory(5); }};
    for (auto &show : shows) {
        EXPECT_FALSE(show());
        EXPECT_FALSE(popup->isPopupPending());
        EXPECT_EQ(nullptr, popup->childWindow());
        EXPECT_FALSE(popup->isPopupWindowShown());
    }
    EXPECT_EQ(1u, popup->mainWindowForTest()->getChildWindows().size());  // the loading dialog
    // The next popup shows as usual; a missing rear-camera notice still
    // marks itself.
    ASSERT_TRUE(popup->popup_booting(15));
    hideAndClose();
    EXPECT_FALSE(popup->popup_rcam_in(5));
    EXPECT_TRUE(popup->isRcamPopup());
}

TEST_F(Popups, TheEventFileQuestionAnswersThroughItsTimerAndSignals) {
    ASSERT_TRUE(popup->show_event_Window(15, 7));
    auto *label = dynamic_cast<MMSLabelWidget *>(popup->childWindow()->findWidget("evt_cnt"));
    ASSERT_NE(nullptr, label);
    EXPECT_EQ("7", label->getText());
    EXPECT_EQ(MMSFBColor(255, 255, 255), label->getColor());

    ASSERT_TRUE(kit.touch().tap(kYesX, kButtonY));
    EXPECT_TRUE(popup->getPopupYes());
    EXPECT_FALSE(popup->isPopupPending());
    // The base stays until the event-count timer's tick hides it.
    EXPECT_TRUE(popup->isPopupWindowShown());
    ASSERT_TRUE(advanceUntil([&] { return closed(); }));
    EXPECT_EQ((std::vector<std::string>{"light on", "count yes", "count closed"}), recorded());

    // A no, or no answer: only the close's signal.
    signals.clear();
    ASSERT_TRUE(popup->show_event_Window(15, 0));
    ASSERT_TRUE(kit.touch().tap(kNoX, kButtonY));
    ASSERT_TRUE(advanceUntil([&] { return closed(); }));
    EXPECT_FALSE(popup->getPopupYes());
    EXPECT_EQ((std::vector<std::string>{"light on", "count closed"}), recorded());
}

TEST_F(Popups, ParkingNoticesSwitchTheBacklightAndTheGuideLeavesOnATouch) {
    ASSERT_TRUE(popup->popup_parking(5));
    EXPECT_EQ((std::vector<std::string>{"light on"}), recorded());
    kit.advance(5000);
    ASSERT_TRUE(advanceUntil([&] { return closed(); }));
    ASSERT_TRUE(popup->popup_parking_mode(5, 1));
    EXPECT_EQ("share/images/popup/popup_parking_cutvoltoff.png", popup->childWindow()->getBgImage());
    hideAndClose();
    EXPECT_EQ((std::vector<std::string>{"light on", "light off", "light on", "light off"}), recorded());

    ASSERT_TRUE(popup->popup_mycar_guide(10));
    auto tap = std::async(std::launch::async, [&] { return kit.touch().tap(160, 100); });
    ASSERT_TRUE(advanceUntil([&] { return closed(); }));
    EXPECT_TRUE(tap.get());
}

TEST_F(Popups, WaitingNoticesReturnOnlyOnceClosed) {
    auto keep = std::async(std::launch::async, [&] { return popup->popup_keep(3); });
    ASSERT_TRUE(eventually([&] { return popup->isPopupWindowShown(); }));
    EXPECT_EQ(std::future_status::timeout, keep.wait_for(std::chrono::milliseconds(20)));
    kit.advance(3000);
    ASSERT_TRUE(advanceUntil([&] { return keep.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(keep.get());
    EXPECT_TRUE(closed());
}

TEST_F(Popups, TheLoadingAnimationStepsThroughItsFramesAndTheFormatNoticeStacks) {
    popup->showloadingWindow(10);
    EXPECT_TRUE(popup->isPopupPending());
    EXPECT_TRUE(popup->loadingWindow()->isOnScreen());
    MMSWidget *image = popup->loadingWindow()->findWidget("popup_loading");
    auto frame = [&] { return image->getBgImage(MMSWIDGETIMAGE_NORMAL); };
    EXPECT_EQ("", frame());
    // No frame before the first ticks; then 01 to 08 and round again.
    ASSERT_TRUE(eventually([&] {
        kit.advance(100);
        return !frame().empty();
    }));
    auto number = [&] { return std::stoi(frame().substr(frame().size() - 6, 2)); };
    int n = number();
    for (int step = 0; step < 9; ++step) {
        n = n == 8 ? 1 : n + 1;
        kit.advance(100);
        std::string want = "share/images/popup/loading/loading0" + std::to_string(n) + ".png";
        ASSERT_TRUE(eventually([&] { return frame() == want; })) << n;
    }
    hideAndClose();
    EXPECT_FALSE(popup->loadingWindow()->isShown());

    // The format notice goes above whatever stands in for a child.
    ASSERT_TRUE(popup->popup_start_format(10));
    EXPECT_TRUE(popup->loadingWindow()->isOnScreen());
    const auto &children = popup->mainWindowForTest()->getChildWindows();
    ASSERT_EQ(2u, children.size());
    EXPECT_EQ("popup_start_format_window", children.back()->getName());
    EXPECT_TRUE(children.back()->isOnScreen());
    hideAndClose();
    EXPECT_EQ(1u, popup->mainWindowForTest()->getChildWindows().size());
}

// ---- the system's own dialogs ------------------------------------------------------------

namespace {

// The kit with the system's themes and languages; the dialogs and the
// drawn pictures as a board has them (share/ of the source, pictures of
// the build).
class PopupDialogs : public PopupFixture {
protected:
    static MMSConfig config() {
        MMSConfig c;
        c.themeDir = std::string(CAMUI_SOURCE_DIR) + "/share/themes";
        c.languageDir = std::string(CAMUI_SOURCE_DIR) + "/share/language";
        return c;
    }
    PopupDialogs() : PopupFixture(config()) {}
    void SetUp() override {
        PopupFixture::SetUp();
        const std::string src = std::string(CAMUI_SOURCE_DIR) + "/share/", build = std::string(CAMUI_BUILD_DIR) + "/share/";
        for (const char *d : {"script", "silver_script"}) ASSERT_EQ(0, symlink((src + d).c_str(), (dir / "share/" + d).c_str()));
        for (const char *d : {"images", "silver_images"}) ASSERT_EQ(0, symlink((build + d).c_str(), (dir / "share/" + d).c_str()));
        start();
    }
};

}  // namespace

// Every show operation in both themes: the dialog is found where its row
// says, its texts are in the language table, a question answers its yes;
// each popup is saved as a picture for a person to look at
// (build/popups/<theme>/<operation>.png).
TEST_F(PopupDialogs, EveryPopupShowsInBothThemes) {
    using Show = std::function<bool(PopupCtrl &)>;
    struct Row {
        const char *op;
        Show show;
        const char *window;  // null: the file's name with "_window"
        bool question;
    };
    const std::vector<Row> rows = {
        {"popup_mmc_data", [](PopupCtrl &p) { return p.popup_mmc_data(30); }, nullptr, true},
        {"popup_mmc_ratio", [](PopupCtrl &p) { return p.popup_mmc_ratio(30); }, nullptr, true},
        {"popup_factory_reset", [](PopupCtrl &p) { return p.popup_factory_reset(30); }, nullptr, true},
        {"popup_c1_booting", [](PopupCtrl &p) { return p.popup_c1_booting(15); }, nullptr, false},
        {"popup_set_factory", [](PopupCtrl &p) { return p.popup_set_factory(5); }, nullptr, false},
        {"popup_in_mmc", [](PopupCtrl &p) { return p.popup_in_mmc(3); }, nullptr, false},
        {"popup_use_general",
         [](PopupCtrl &p) { return p.popup_use_general(2, "share/images/popup/no_voice.png"); }, "popup_general_window",
         false},
        {"popup_set_ldws", [](PopupCtrl &p) { return p.popup_set_ldws(5); }, nullptr, false},
        {"popup_stop_drive", [](PopupCtrl &p) { return p.popup_stop_drive(3); }, nullptr, false},
        {"popup_start_drive", [](PopupCtrl &p) { return p.popup_start_drive(3); }, nullptr, false},
        {"popup_booting", [](PopupCtrl &p) { return p.popup_booting(15); }, nullptr, false},
        {"popup_keep_empty", [](PopupCtrl &p) { return p.popup_keep_empty(3); }, nullptr, false},
        {"popup_shutdown_0", [](PopupCtrl &p) { return p.popup_shutdown(10, 0); }, "popup_shutdown_window", false},
        {"popup_shutdown_1", [](PopupCtrl &p) { return p.popup_shutdown(10, 1); }, "popup_shutdown_window", false},
        {"popup_shutdown_2", [](PopupCtrl &p) { return p.popup_shutdown(10, 2); }, "popup_shutdown_window", false},
        {"popup_damage_ffat", [](PopupCtrl &p) { return p.popup_damage_ffat(30); }, nullptr, true},
        {"popup_keep_full", [](PopupCtrl &p) { return p.popup_keep_full(30); }, nullptr, true},
        {"popup_keep_replace", [](PopupCtrl &p) { return p.popup_keep_replace(3); }, nullptr, false},
        {"popup_gps_conn", [](PopupCtrl &p) { return p.popup_gps_conn(3); }, nullptr, false},
        {"popup_save_check", [](PopupCtrl &p) { return p.popup_save_check(1, false); }, "popup_save_set_window", false},
        {"popup_check_mmc_empty", [](PopupCtrl &p) { return p.popup_check_mmc_empty(15); }, nullptr, false},
        {"popup_check_mmc", [](PopupCtrl &p) { return p.popup_check_mmc(15); }, nullptr, false},
        {"popup_rcam_out", [](PopupCtrl &p) { return p.popup_rcam_out(5); }, nullptr, false},
        {"popup_rcam_in", [](PopupCtrl &p) { return p.popup_rcam_in(5); }, nullptr, false},
        {"show_format_Window", [](PopupCtrl &p) { return p.show_format_Window(30); }, "popup_mmc_format_window", true},
        {"popup_mycar_guide", [](PopupCtrl &p) { return p.popup_mycar_guide(10); }, nullptr, false},
        {"show_event_Window", [](PopupCtrl &p) { return p.show_event_Window(15, 3); }, "popup_event_count_window", true},
        {"popup_parking", [](PopupCtrl &p) { return p.popup_parking(5); }, "popup_parking_window", false},
        {"popup_parking_mode", [](PopupCtrl &p) { return p.popup_parking_mode(5, 1); }, "popup_parking_mode_window",
         false},
    };
    // The waiting notices run on a thread of their own; the format notice
    // and the loading animation have no child of the usual slot.
    const std::vector<Row> waiting = {
        {"popup_keep", [](PopupCtrl &p) { return p.popup_keep(3); }, nullptr, false},
        {"popup_lcd_off", [](PopupCtrl &p) { return p.popup_lcd_off(3); }, nullptr, false},
        {"popup_protect_shutdown", [](PopupCtrl &p) { return p.popup_protect_shutdown(3); }, nullptr, false},
    };
    for (int silver : {0, 1}) {
        const std::string theme = silver ? "silver" : "default";
        popup->setSilverTheme(silver);
        const std::string out = std::string(CAMUI_BUILD_DIR) + "/popups/" + theme;
        ASSERT_EQ(0, system(("mkdir -p '" + out + "'").c_str()));
        auto check = [&](const Row &r) {
            SCOPED_TRACE(theme + " " + r.op);
            MMSWindow *child = popup->childWindow();
            ASSERT_NE(nullptr, child);
            std::string file = child->getDialogFile();
            std::string op = r.op;
            EXPECT_EQ(r.window ? r.window : op + "_window", child->getName());
            bool scriptOnly = op == "popup_use_general" || op == "popup_check_mmc_empty";
            EXPECT_EQ(0u, file.find(silver && !scriptOnly ? "share/silver_script/" : "share/script/")) << file;
            EXPECT_TRUE(child->isOnScreen());
            // Every text is in the table: no label shows its key.
            std::function<void(MMSWidget *)> texts = [&](MMSWidget *w) {
                if (auto *l = dynamic_cast<MMSLabelWidget *>(w)) {
                    EXPECT_EQ(std::string::npos, l->getShownText().find("POPUP_")) << l->getShownText();
                }
                for (const auto &c : w->getChildren()) texts(c.get());
            };
            for (const auto &w : child->getWidgets()) texts(w.get());
            ASSERT_TRUE(kit.savePNG(out + "/" + op + ".png"));
        };
        for (const Row &r : rows) {
            ASSERT_TRUE(r.show(*popup)) << r.op;
            check(r);
            if (r.question) {
                ASSERT_TRUE(kit.touch().tap(290, 322));  // the yes button
                EXPECT_TRUE(popup->getPopupYes()) << r.op;
                // The event-file question hides itself on its timer.
                if (std::string(r.op) == "show_event_Window") {
                    ASSERT_TRUE(advanceUntil([&] { return !popup->isPopupWindowShown(); }));
                }
            }
            hideAndClose();
        }
        for (const Row &r : waiting) {
            auto shown = std::async(std::launch::async, [&] { return r.show(*popup); });
            ASSERT_TRUE(eventually([&] { return popup->childWindow() && popup->childWindow()->isOnScreen(); }));
            check(r);
            kit.advance(3000);  // its display time
            ASSERT_TRUE(advanceUntil([&] { return shown.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
            EXPECT_TRUE(shown.get());
            ASSERT_TRUE(advanceUntil([&] { return !popup->childWindow(); }));
        }
        ASSERT_TRUE(popup->popup_start_format(10));
        ASSERT_NE(nullptr, popup->formatChildWindow());
        EXPECT_TRUE(popup->formatChildWindow()->isOnScreen());
        ASSERT_TRUE(kit.savePNG(out + "/popup_start_format.png"));
        hideAndClose();
        popup->showloadingWindow(100);
        MMSWidget *frame = popup->loadingWindow()->findWidget("popup_loading");
        ASSERT_TRUE(advanceUntil([&] { return !frame->getBgImage(MMSWIDGETIMAGE_NORMAL).empty(); }));
        ASSERT_TRUE(kit.savePNG(out + "/showloadingWindow.png"));
        hideAndClose();
        EXPECT_FALSE(popup->isPopupPending());
    }
}
