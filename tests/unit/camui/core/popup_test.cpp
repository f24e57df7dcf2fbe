// Popups on the test display: answers by scripted taps, the close through
// the hide signal and the 1 ms timer, display times on the test clock, the
// event-file sequence, the loading animation, and shows that meet.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "camui_test.h"
#include "eventually.h"
#include "core/BaseCtrl.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/PopupCtrl.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmstestkit.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "popup_operations.h"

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
    // One tick at a time, each given time to draw, and what was drawn
    // settled before the count starts: a tick that fired while the test
    // looked must not pass for the next one.
    ASSERT_TRUE(eventually([&] {
        kit.advance(100);
        return eventually([&] { return !frame().empty(); }, 300);
    }));
    ASSERT_TRUE(testwait::settles(frame, std::chrono::milliseconds(50)));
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
// says, its texts are in the language tables, the questions (and only
// they) answer their yes; each popup is saved as a picture for a person to
// look at (build/popups/<theme>/<operation>.png).
TEST_F(PopupDialogs, EveryPopupShowsInBothThemes) {
    const std::map<std::string, std::string> files = {{"popup_use_general", "popup_general"},
                                                      {"popup_save_check", "popup_save_set"},
                                                      {"show_format_Window", "popup_mmc_format"},
                                                      {"show_event_Window", "popup_event_file"}};
    const std::set<std::string> questions = {"popup_mmc_data",    "popup_mmc_ratio",    "popup_factory_reset",
                                             "popup_damage_ffat", "popup_keep_full",    "show_format_Window",
                                             "show_event_Window"};
    const std::set<std::string> scriptOnly = {"popup_use_general", "popup_check_mmc_empty"};
    for (int silver : {0, 1}) {
        const std::string theme = silver ? "silver" : "default";
        popup->setSilverTheme(silver);
        const std::string out = std::string(CAMUI_BUILD_DIR) + "/popups/" + theme;
        ASSERT_EQ(0, system(("mkdir -p '" + out + "'").c_str()));
        for (const popupops::Operation &op : popupops::all()) {
            const std::string name = op.name;
            if (name == "popup_start_format" || name == "showloadingWindow") continue;  // below
            std::vector<std::string> args = {op.arg};
            if (name == "popup_shutdown") args = {"0", "1", "2"};  // its three pictures
            for (const std::string &arg : args) {
                const std::string shot = name + (args.size() > 1 ? "_" + arg : "");
                SCOPED_TRACE(theme + " " + shot);
                auto shown = std::async(std::launch::async, [&] { return op.show(*popup, op.seconds, arg); });
                ASSERT_TRUE(eventually([&] { return popup->childWindow() && popup->childWindow()->isOnScreen(); }));
                MMSWindow *child = popup->childWindow();
                const std::string base = files.count(name) ? files.at(name) : name;
                const std::string folder = silver && !scriptOnly.count(name) ? "share/silver_script/" : "share/script/";
                EXPECT_EQ(folder + base + ".xml", child->getDialogFile());
                EXPECT_EQ(base == "popup_event_file" ? "popup_event_count_window" : base + "_window", child->getName());
                // Every text is in the table: no label shows its key.
                std::function<void(MMSWidget *)> texts = [&](MMSWidget *w) {
                    if (auto *l = dynamic_cast<MMSLabelWidget *>(w)) {
                        EXPECT_EQ(std::string::npos, l->getShownText().find("POPUP_")) << l->getShownText();
                    }
                    for (const auto &c : w->getChildren()) texts(c.get());
                };
                for (const auto &w : child->getWidgets()) texts(w.get());
                ASSERT_TRUE(kit.savePNG(out + "/" + shot + ".png"));
                bool question = child->findWidget("popup_yes") && child->findWidget("popup_no");
                EXPECT_EQ(questions.count(name) == 1, question);
                if (op.waits) kit.advance(op.seconds * 1000);
                ASSERT_TRUE(advanceUntil([&] { return shown.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
                EXPECT_TRUE(shown.get());
                if (question) {
                    ASSERT_TRUE(kit.touch().tap(290, 322));  // the yes button
                    EXPECT_TRUE(popup->getPopupYes());
                    // The event-file question hides itself on its timer.
                    if (name == "show_event_Window") {
                        ASSERT_TRUE(advanceUntil([&] { return !popup->isPopupWindowShown(); }));
                    }
                }
                hideAndClose();
            }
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
