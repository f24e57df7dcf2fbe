// The settings page template on a fixture page, and the main menu: its
// flags against touches, "live" and its bounded wait, the pages it opens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/SysCtrl.h"
#include "guikit/mmsevent.h"
#include "guikit/mmsimagemanager.h"
#include "guikit/mmswidget.h"
#include "menus/MenuMainCtrl.h"
#include "page_fixture.h"
#include "screens/BrowserCtrl.h"

using pagetest::PageTest;

namespace {

// Home and save at the top, two settings, a link to a sub-page; the
// dialog has no "ghost".
const char *kFixture = R"(<childwindow name="fixture" x="0" y="0" w="800" h="480" bgcolor="#203040ff">
  <button name="home" x="0" y="0" w="100" h="60"/>
  <button name="save" x="700" y="0" w="100" h="60"/>
  <button name="speaker" x="100" y="100" w="200" h="80"/>
  <button name="alarm" x="400" y="100" w="200" h="80"/>
  <button name="sub" x="100" y="300" w="200" h="80"/>
</childwindow>)";

// A page that only records: applied values go into a list and the common step into a counter, so a
// case can tell which settings were applied and how often. The same dialog is handed to the base
// class twice, so one XML file serves both arguments.
class FixturePage : public SettingsPage {
public:
    // Without a sub page the "sub" entry carries a null pointer, which is how the inner page of
    // the test is built; it is never asked to go further.
    FixturePage(const std::string &name, const std::string &dialog, BaseCtrl *sub = nullptr)
        : SettingsPage(name, dialog, dialog) {
        // Each entry gives the button's name, its number of positions, the SysInfo field behind
        // it, the start of its picture names, and a page to open. Position 2 of "speaker" shows
        // the picture start plus "_02_n.png". "ghost" is listed on purpose although the dialog
        // lacks it, so the page has to cope with an unbound entry.
        widgets = {
            {"home", 1},
            {"save", 1},
            {"speaker", 5, &SysInfo::speakerVolume, "share/images/menu_sound/btn_setting_speaker"},
            {"alarm", 2, &SysInfo::alarmOnSwitch, "share/images/menu_sound/btn_setting_alarm"},
            {"ghost", 2, &SysInfo::micMute, "share/images/menu_sound/btn_setting_mic"},
            {"sub", 1, nullptr, "", sub},
        };
    }
    // Writes the setting as "name=position", so speaker at position 3 is logged as "speaker=3".
    void applySetting(const PageWidget &w, int v) override { applied.push_back(w.name + "=" + std::to_string(v)); }
    void applyCommon() override { ++common; }
    std::vector<std::string> applied;
    int common = 0;
};

}  // namespace

class Template : public PageTest {};

// Drives one page through every way of leaving it and checks SysInfo, the file, the popups and the
// apply calls after each. The same page object is reopened for each case, so state left over from
// one opening would show up in the next.
TEST_F(Template, ClicksStoreOnlyOnSaveAndOnlyWhatChanged) {
    camtest::writeFile(dir / "share/script/fixture.xml", kFixture);
    mkdir((dir / "SYSTEM").c_str(), 0755);
    auto *sub = new FixturePage("SubPage", "fixture.xml");
    auto *page = new FixturePage("FixturePage", "fixture.xml", sub);
    SysInfo *sys = getGlobalSysInfo();

    struct Case {
        const char *name;
        // The steps must end with the page closed, because the loop checks that right after them.
        std::function<void()> steps;  // the page is open before them
        int speaker, alarm;           // SysInfo after them
        bool written;
        std::vector<std::string> popups, applied;
    } cases[] = {
        {"home after changes", [&] { tap(200, 140), tap(500, 140), tap(50, 30); }, 1, 0, false, {}, {}},
        {"unchanged save (wrapped)", [&] { for (int i = 0; i < 5; ++i) tap(200, 140); tap(750, 30); }, 1, 0, false,
         {}, {}},
        {"changed save", [&] { tap(200, 140), tap(200, 140), tap(750, 30); }, 3, 0, true, {"save 1 wait"},
         {"speaker=3"}},
        {"unwritable card: no saved popup",
         [&] {
             // "gone" is never created, so writing the file fails. SysInfo still keeps alarm at 1
             // and the setting is still applied; just the file and the popup are absent. The loop
             // sets the path again before the next case.
             page->sysEnvPath = dir / "gone/sysenv.cfg";
             tap(500, 140), tap(750, 30);
         },
         1, 1, false, {}, {"alarm=1"}},
        {"touch while busy", [&] {
             // The touch is taken here, but its handler waits on a timer that runs when the test
             // clock moves. The next two touches therefore arrive while this one is pending, and
             // the speaker moves a single step, from 1 to 2.
             ASSERT_TRUE(kit.touch().tap(200, 140));  // pending until the clock moves
             ASSERT_TRUE(kit.touch().tap(200, 140));  // swallowed
             ASSERT_TRUE(kit.touch().tap(750, 30));   // swallowed
             kit.advance(1);
             settle();
             EXPECT_TRUE(page->isOpen());
             EXPECT_EQ(2, page->getButtonsConnItemPos("speaker"));
             EXPECT_EQ("share/images/menu_sound/btn_setting_speaker_02_n.png",
                       page->window()->findWidget("speaker")->getBgImage(MMSWIDGETIMAGE_NORMAL));
             // With nothing pending any more, this save is accepted, whereas the one swallowed
             // above left the page open.
             tap(750, 30);
         },
         2, 0, true, {"save 1 wait"}, {"speaker=2"}},
        {"release outside", [&] {
             // The press lands on "speaker" and the release where the fixture has no button, so no
             // click results and the later save finds nothing changed.
             ASSERT_TRUE(kit.touch().press(200, 140));
             ASSERT_TRUE(kit.touch().release(650, 400));
             kit.advance(1);
             settle();
             tap(750, 30);
         },
         1, 0, false, {}, {}},
        {"mode event", [&] {
             tap(200, 140);
             // A mode change closes the page without any touch on "home" or "save", and the
             // speaker step made before it is dropped.
             MMSEvent mode("VEXAINPUTEVENT.MODE");
             mode.setData("MODE", "CHANGE");
             dispatchInputEvent(mode);
         },
         1, 0, false, {}, {}},
        {"sub-page and back", [&] {
             // Both pages use the same dialog, so "home" lies at the same spot on each: the first
             // tap there closes the sub-page, the second closes the page that comes back.
             tap(200, 340);
             ASSERT_TRUE(sub->isOpen());
             EXPECT_FALSE(page->window()->isShown());
             tap(50, 30);  // the sub-page's home
             EXPECT_TRUE(page->window()->isShown());
             tap(50, 30);
         },
         1, 0, false, {}, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from speaker 1 and alarm 0. Five speaker steps then run 2, 3, 4, 0, 1
        // and end where they began, which is why the wrapped save counts as unchanged.
        sys->speakerVolume = 1;
        sys->alarmOnSwitch = 0;
        sys->micMute = 7;  // out of range of the ghost: never stored
        page->sysEnvPath = dir / "SYSTEM/sysenv.cfg";
        // Removes the file of the case before, so that its existence afterwards speaks for this
        // case alone.
        unlink(page->sysEnvPath.c_str());
        page->applied.clear();
        popups.taken();
        page->show(true);
        ASSERT_TRUE(page->isOpen());
        EXPECT_EQ(1, page->getButtonsConnItemPos("speaker"));
        // The stored 7 does not reach the button's position; an entry without a widget stays at 0.
        EXPECT_EQ(0, page->getButtonsConnItemPos("ghost"));
        c.steps();
        EXPECT_FALSE(page->isOpen());
        EXPECT_TRUE(windowLevels().empty());
        EXPECT_EQ(c.speaker, sys->speakerVolume);
        EXPECT_EQ(c.alarm, sys->alarmOnSwitch);
        // The 7 must survive even the saves, which shows that an entry without a widget is not
        // written back as its position 0.
        EXPECT_EQ(7, sys->micMute);
        // Looks at the regular path and not at the page's current one, so the case with the
        // unwritable folder also reads as not written.
        EXPECT_EQ(c.written, access((dir / "SYSTEM/sysenv.cfg").c_str(), F_OK) == 0);
        EXPECT_EQ(c.popups, popups.taken());
        EXPECT_EQ(c.applied, page->applied);
        // The common step runs once per save that changed something, however many settings
        // changed, and not at all otherwise.
        EXPECT_EQ(c.applied.empty() ? 0 : 1, page->common);
        page->common = 0;
        EXPECT_EQ("i\n", touchState());
    }
    // What was saved is what the next opening shows.
    sys->speakerVolume = 4;
    // Opened with 4 in SysInfo, the page has to take its position and its pressed picture from
    // there and not from its last opening.
    page->show(true);
    EXPECT_EQ(4, page->getButtonsConnItemPos("speaker"));
    EXPECT_EQ("share/images/menu_sound/btn_setting_speaker_04_p.png",
              page->window()->findWidget("speaker")->getBgImage(MMSWIDGETIMAGE_PRESSED));
    page->show(false);
}

// A page whose dialog can't be loaded must leave no window level, time-out or button connection
// behind.
TEST_F(Template, APageWithoutItsDialogOpensNothingAndFreesTheMenu) {
    auto *page = new FixturePage("Missing", "no_such_page.xml");
    page->opensFromMainMenu = true;
    // Stands for the main menu having just started to open this page. Were the flag to stay at 1,
    // the menu would refuse every later touch, so the failed opening has to clear it.
    menuPageOpening = 1;
    page->show(true);
    EXPECT_FALSE(page->isOpen());
    EXPECT_EQ(0, page->timeOutEvent.load());
    EXPECT_EQ(0u, page->buttonsConnCount());
    EXPECT_TRUE(windowLevels().empty());
    EXPECT_EQ(0, menuPageOpening.load());
}

// Adds the main menu to the page fixture, with its browser reading the scratch folder as the card
// and its display time-out counted instead of posted.
class MainMenu : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        // The browser gets a card with its five folders present but empty.
        for (const char *f : {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"}) mkdir((dir / f).c_str(), 0755);
        menu = new MenuMainCtrl();
        menu->browser()->cardRoot = dir.path;
        menu->postDisplayTimeOut = [this] { ++timeOutsPosted; };
    }
    MenuMainCtrl *menu = nullptr;
    std::atomic<int> timeOutsPosted{0};
};

// The first four rows raise one blocking flag each, so each flag is shown to be enough by itself
// to refuse the touch; the last row clears them all and the page opens.
TEST_F(MainMenu, TouchesOpenAPageOnlyOnceTheRecorderStoppedAndNothingElseRuns) {
    menu->show(true);
    ASSERT_TRUE(menu->isOpen());
    EXPECT_EQ(1u, windowLevels().size());
    EXPECT_TRUE(openCtrlsSnapshot().empty());  // the menu keeps its level itself
    struct {
        int ready, closing, opening, acc;
        bool opens;
    } table[] = {
        {1, 0, 0, 0, false}, {0, 1, 0, 0, false}, {0, 0, 1, 0, false},
        {0, 0, 0, 1, false}, {0, 0, 0, 0, true},
    };
    for (const auto &t : table) {
        SCOPED_TRACE(testing::Message() << t.ready << t.closing << t.opening << t.acc);
        recorderReady = t.ready;
        mainMenuClosing = t.closing;
        menuPageOpening = t.opening;
        accChangePending = t.acc;
        tap(660, 135);  // playback
        EXPECT_EQ(t.opens, menu->browser()->isOpen());
        // The chosen item is back to NONE after a refused touch as well as after an opened page,
        // so no row inherits a choice from the row before.
        EXPECT_EQ(MenuMainCtrl::NONE, menu->item());
        if (t.opens) {
            EXPECT_EQ(0, menuPageOpening.load());
            // One level belongs to the menu, whose window is hidden but still open, and one to the
            // browser.
            EXPECT_EQ(2u, windowLevels().size());
            EXPECT_FALSE(menu->window()->isShown());
            tap(80, 435);  // the browser's save: back to the menu
            EXPECT_FALSE(menu->browser()->isOpen());
            EXPECT_TRUE(menu->window()->isShown());
        }
        EXPECT_EQ(1u, windowLevels().size());
    }
    accChangePending = 0;

    // The memory card and information pages open and close by "save" with
    // nothing changed; the menu goes on.
    for (auto [x, y] : {std::pair{400, 135}, std::pair{400, 285}}) {
        tap(x, y);
        EXPECT_EQ(0, menuPageOpening.load());
        EXPECT_EQ(2u, windowLevels().size());
        tap(735, 30);
        EXPECT_EQ(1u, windowLevels().size());
        EXPECT_TRUE(menu->window()->isShown());
    }
    menu->show(false);
    EXPECT_TRUE(windowLevels().empty());
}

// Row one ends the wait by moving the stage after 3 polls; row two never moves it, so the bound of
// 5000 has to end it. Sleeping is replaced by counting, so neither row takes real time.
TEST_F(MainMenu, LiveWaitsForTheStageOrAtMostFiveThousandPolls) {
    struct {
        int movesAfter;  // the live screen moves the stage after this many polls; 0: never
        int polls;
    } table[] = {{3, 3}, {0, 5000}};
    for (const auto &t : table) {
        SCOPED_TRACE(t.movesAfter);
        mainMenuClosing = 0;
        menuOpening = 0;
        displayTimeOutStage = 1;
        sleeps = 0;
        slept = 0;
        // Replaces the fixture's counting hook with one that can also move the stage. The counter
        // is raised before the comparison, so a movesAfter of 0 never matches.
        setPageSleep([&](int ms) {
            std::lock_guard<std::mutex> g(sleepMutex);
            ++sleeps;
            slept += ms;
            if (sleeps == t.movesAfter) displayTimeOutStage = 2;
        });
        menu->show(true);
        // The row before leaves this flag at 1 and the loop does not reset it, so in the second
        // row this shows that closing and reopening the menu clears it.
        EXPECT_EQ(0, menuPageOpening.load());
        // The counter runs on over both rows, so only its growth is compared.
        int posted = timeOutsPosted;
        tap(400, 420);  // live
        EXPECT_EQ(posted + 1, timeOutsPosted.load());
        EXPECT_EQ(t.polls, sleeps);
        // Each poll sleeps 10 ms: 3 polls make 30 ms and 5000 make 50000 ms.
        EXPECT_EQ(t.polls * 10, slept);
        EXPECT_EQ(1, mainMenuClosing.load());
        EXPECT_EQ(1, menuOpening.load());
        EXPECT_EQ(1, menuPageOpening.load());
        // Inert until the mode controller has handled its event.
        tap(660, 135);
        EXPECT_FALSE(menu->browser()->isOpen());
        menu->show(false);
    }
}

// The image cache's reference counts show who releases what: after closing, the default picture
// must be at 0, while the silver one keeps the two references the menu took.
TEST_F(MainMenu, EachThemeHasItsDialogAndOnlyTheDefaultPicturesAreReleased) {
    MMSImageManager *cache = mainWindow->getImageManager();
    struct {
        int silver;
        const char *picture;
        // 0 means no references at all are left; any other value is added to the count taken
        // before the menu opened.
        int refsAfterClose;  // the silver pictures are not the page's to release
    } table[] = {{0, "share/images/menu_main/btn_setting_camera_normal.png", 0},
                 {1, "share/silver_images/menu_main/btn_setting_camera_normal.png", 2}};
    for (const auto &t : table) {
        SCOPED_TRACE(t.silver);
        silverTheme = t.silver;
        // Taken before opening, so that references held from elsewhere don't disturb the
        // difference.
        int before = cache->getReferences(t.picture);
        menu->show(true);
        ASSERT_TRUE(menu->isOpen());
        EXPECT_EQ(t.picture, menu->window()->findWidget("camera")->getBgImage(MMSWIDGETIMAGE_NORMAL));
        EXPECT_EQ(before + 2, cache->getReferences(t.picture));  // normal and selected
        menu->show(false);
        EXPECT_EQ(t.refsAfterClose ? before + t.refsAfterClose : 0, cache->getReferences(t.picture));
    }
    silverTheme = 0;
}

TEST_F(MainMenu, ADialogWithoutAButtonFailsItsInitAtThatButton) {
    // "sound" missing: the buttons after it in code order are not bound.
    std::string xml = camtest::readFile(dir / "share/script/menu_main.xml");
    // Cuts the whole element out, from its "<" to just behind its "/>"; the 2 in the length covers
    // those two closing characters. The file changed is the scratch copy made by the fixture.
    size_t at = xml.find("<button name=\"sound\"");
    ASSERT_NE(std::string::npos, at);
    xml.erase(at, xml.find("/>", at) + 2 - at);
    camtest::writeFile(dir / "share/script/menu_main.xml", xml);
    testing::internal::CaptureStderr();
    menu->show(true);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("MenuMainCtrl init() Error"));
    // A failed init is reported but does not keep the menu from opening; the buttons bound before
    // the failure work on.
    ASSERT_TRUE(menu->isOpen());
    testing::internal::CaptureStderr();
    tap(400, 285);  // info, after the missing one: nothing
    tap(140, 135);  // camera, before it: its page
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, err.find("MenuInfoCtrl is not built yet"));
    EXPECT_TRUE(menu->page(MenuMainCtrl::CAMERA)->isOpen());
    menu->page(MenuMainCtrl::CAMERA)->show(false);
    // The touch on the unbound button must not leave a click pending, which would make the menu
    // swallow what follows.
    EXPECT_FALSE(menu->isClickPending());
    menu->show(false);
}
