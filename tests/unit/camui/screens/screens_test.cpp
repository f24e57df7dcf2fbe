// The browser, the player and keep on the test display: listing, tabs,
// paging, the event range, playing with a scripted recorder (its reports
// handed to the player as the dispatcher does), the player's guards and
// commands, and the keep table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "../menus/page_fixture.h"
#include "guikit/mmswidget.h"
#include "screens/BrowserCtrl.h"
#include "screens/KeepFolder.h"
#include "screens/PlayerCtrl.h"

using pagetest::Command;
using pagetest::PageTest;
using pagetest::recorderCommands;

namespace {

// Gives the four bytes of a value, lowest first, as RIFF files store numbers: 33333 is 0x8235 and
// becomes 35 82 00 00. The brace list keeps zero bytes, which a C string would end at.
std::string dw(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// A file that starts like a recording: its main header (us per frame,
// frames), then `pad` bytes.
std::string recording(uint32_t us, uint32_t frames, size_t pad = 0) {
    // The avih chunk has its full 56 bytes: ten values of four bytes, then sixteen zeros. The time
    // per frame lands at byte 32 and the frame count at byte 48 of an 88-byte header. The RIFF and
    // LIST sizes are fixed and do not follow `pad`.
    return "RIFF" + dw(1000) + "AVI " + "LIST" + dw(200) + "hdrl" + "avih" + dw(56) + dw(us) + dw(0) + dw(0) +
           dw(0) + dw(frames) + dw(0) + dw(2) + dw(0) + dw(1280) + dw(720) + std::string(16, '\0') +
           std::string(pad, 'v');
}

std::string label(MMSWindow *w, const char *name) {
    auto *l = w ? dynamic_cast<MMSLabelWidget *>(w->findWidget(name)) : nullptr;
    return l ? l->getText() : "<none>";
}

// Reduces commands to their ids, for checks where only the kind and the order count.
std::vector<int> ids(const std::vector<Command> &c) {
    std::vector<int> out;
    for (const auto &x : c) out.push_back(x.id);
    return out;
}

}  // namespace

class Screens : public PageTest {
protected:
    // The base class goes first, since the folders are made below its `dir`. The card root and the
    // keep folder are set separately, one on the browser and one on its player, and both before a
    // test opens the browser.
    void SetUp() override {
        PageTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        for (const char *f : {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"}) mkdir((dir / f).c_str(), 0755);
        browser = new BrowserCtrl();
        browser->cardRoot = dir.path;
        player = browser->player();
        player->keepFolder = dir / "MYFOLDER";
        ASSERT_NE(nullptr, player->bottomWindow());
    }
    // The folder in `rel` must exist already. Tests that only list files pass "x", as the listing
    // goes by name; playing needs the default header with its frame time and count.
    void add(const std::string &rel, const std::string &bytes = recording(33333, 1800)) {
        camtest::writeFile(dir / rel, bytes);
    }
    // The player's reports, as the dispatcher hands them over.
    void report(const char *status, const std::string &value = "") { player->runRecordEvent(status, value); }

    BrowserCtrl *browser = nullptr;
    PlayerCtrl *player = nullptr;
};

TEST_F(Screens, TheBrowserListsTabsAndPagesTheCard) {
    for (const char *n : {"NORMAL/20240101_100000_N2.avi", "NORMAL/20240101_100100_N1.AVI",
                          "NORMAL/20240101_100200_N2.avi", "NORMAL/20240101-100300_N2.avi", "NORMAL/holiday.avi",
                          "PARK/20240101_090000_P1.avi", "EVENT/20240101_100030_E2.avi",
                          "EVENT/20240101_100130_E2.avi", "MANUAL/20240101_100230_A2.avi",
                          "NORMAL/20240101_100400_N1.avi", "MYFOLDER/20231231_100000_M2.avi"})
        add(n, "x");
    // It has a valid name but is a folder, so neither All nor EVENT may count it.
    mkdir((dir / "EVENT/20240101_100330_E2.avi").c_str(), 0755);
    browser->show(true);
    ASSERT_TRUE(browser->isOpen());
    // Reading the commands also empties the record. That is why tests call recorderCommands and
    // drop the result just before a step whose commands they compare exactly.
    EXPECT_EQ((std::vector<int>{MSG_UI_SET_DISP_MODE, MSG_UI_PLAYER_READY, MSG_UI_SET_ZOOM}),
              ids(recorderCommands()));
    EXPECT_EQ(1, menuOpening.load());

    // All: merged by name, opened on the newest page.
    std::vector<std::string> all = browser->files();
    // Eleven files were added; the one with a dash in its time stamp and holiday.avi are left out.
    // The oldest comes first although it lies in another folder.
    ASSERT_EQ(9u, all.size());
    EXPECT_EQ(dir / "MYFOLDER/20231231_100000_M2.avi", all.front());
    EXPECT_EQ(dir / "NORMAL/20240101_100400_N1.avi", all.back());
    MMSWindow *w = browser->window();
    // Nine entries at four a page make three pages, and the third holds index 8 alone.
    EXPECT_EQ("3/3", label(w, "files"));
    auto *items = dynamic_cast<MMSMenuWidget *>(w->findWidget("file_items"));
    ASSERT_NE(nullptr, items);
    EXPECT_EQ("2024.01.01", label(w, "prefix"));
    EXPECT_EQ("10:04:00", label(w, "surfix"));
    // A row's data is the index of its file in the whole list, not on the page; an empty row has
    // empty data.
    EXPECT_EQ("8", items->getItem(0)->getData());
    EXPECT_EQ("", items->getItem(1)->getData());
    EXPECT_EQ("S", w->findWidget("play_list_a")->getData());

    // The rows build on each other: each tap starts from the tab and page the one before left, so
    // their order matters. The paging rows need the nine entries of All, hence the return to tab 0
    // before them.
    struct {
        int x, y;  // a tap
        int tab;
        size_t count;
        const char *pages;
    } taps[] = {
        {199, 45, 1, 4, "1/1"},   // NORMAL: its folder only, ".AVI" too
        {333, 45, 2, 1, "1/1"},   // PARK
        {465, 45, 3, 2, "1/1"},   // EVENT: the folder named like one stays out
        {731, 45, 5, 1, "1/1"},   // MYFOLDER
        {66, 45, 0, 9, "3/3"},    // All again
        {560, 435, 0, 9, "1/3"},  // next page wraps
        {400, 435, 0, 9, "3/3"},  // front page wraps back
        {400, 435, 0, 9, "2/3"},  // and goes back
        {720, 435, 0, 9, "2/3"},  // three on from 2: 3, 1, 2
        {240, 435, 0, 9, "2/3"},  // three back from 2: 1, 3, 2
    };
    for (const auto &t : taps) {
        SCOPED_TRACE(testing::Message() << t.x << "," << t.y);
        tap(t.x, t.y);
        EXPECT_EQ(t.tab, browser->currentTab());
        EXPECT_EQ(t.count, browser->files().size());
        EXPECT_EQ(t.pages, label(w, "files"));
        // Checks all six tabs, so that the mark must also have left the tab selected before.
        for (int i = 0; i < 6; ++i) {
            const char *tabs[] = {"play_list_a", "play_list_n", "play_list_p", "play_list_e", "play_list_c",
                                  "play_list_k"};
            EXPECT_EQ(i == t.tab ? "S" : "", w->findWidget(tabs[i])->getData());
        }
    }
    recorderCommands();
    tap(80, 435);  // save
    EXPECT_FALSE(browser->isOpen());
    EXPECT_EQ((std::vector<int>{MSG_UI_PLAYER_QUIT, MSG_UI_SET_DISP_MODE, MSG_UI_PLAYER_QUIT}),
              ids(recorderCommands()));
    // The flag was 1 while the browser was open; closing has to take it back, and no window may
    // stay behind.
    EXPECT_EQ(0, menuOpening.load());
    EXPECT_TRUE(windowLevels().empty());
}

TEST_F(Screens, AnEmptyTabLeavesNoEntryOfTheTabBefore) {
    add("EVENT/20240101_100030_E2.avi", "x");
    browser->show(true);
    ASSERT_TRUE(browser->isOpen());
    // The drawn rows of the first and the last entry (the last stays empty).
    auto row = [this](int item) {
        // Samples every second pixel along the middle of a row: item 0 at y 127, item 3 at y 352.
        // Each colour is packed into one number so that whole rows can be compared.
        std::vector<uint32_t> px;
        for (int x = 150; x < 660; x += 2) {
            MMSFBColor c = kit.pixel(x, 90 + 75 * item + 37);
            px.push_back(uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b);
        }
        return px;
    };
    tap(465, 45);  // EVENT: one entry
    ASSERT_EQ(1u, browser->files().size());
    // Proves that the sampled line does cross the drawn entry. Without it the comparison for the
    // empty tab could pass while old text was still on the display.
    EXPECT_NE(row(3), row(0));
    tap(731, 45);  // MYFOLDER: none
    ASSERT_EQ(0u, browser->files().size());
    // Row 3 was never filled and shows what an empty row looks like, so row 0 must have been drawn
    // again without its entry.
    EXPECT_EQ(row(3), row(0));
    browser->show(false);
}

TEST_F(Screens, TheEventListHoldsTheRangeWithBothEnds) {
    // Two files miss the range by one second, one on each side. The NORMAL file lies inside the
    // range and must still be left out, since only events are wanted.
    for (const char *n : {"EVENT/20240101_115959_E1.avi", "EVENT/20240101_120000_E1.avi",
                          "EVENT/20240101_121000_E2.avi", "EVENT/20240101_122000_E1.avi",
                          "EVENT/20240101_122001_E1.avi", "NORMAL/20240101_121500_N1.avi"})
        add(n, "x");
    time_t from = 1704110400;  // 2024-01-01 12:00:00 UTC
    // 1200 seconds on is 12:20:00, the exact time of the last file expected.
    browser->openEventFileList(from, from + 1200);
    ASSERT_TRUE(browser->isOpen());
    EXPECT_EQ((std::vector<std::string>{dir / "EVENT/20240101_120000_E1.avi", dir / "EVENT/20240101_121000_E2.avi",
                                        dir / "EVENT/20240101_122000_E1.avi"}),
              browser->files());
    EXPECT_EQ(3, browser->currentTab());
    // Unlike show(true), this way in sends no display mode command.
    EXPECT_EQ((std::vector<int>{MSG_UI_PLAYER_READY, MSG_UI_SET_ZOOM}), ids(recorderCommands()));
    browser->show(false);
}

TEST_F(Screens, ATappedEntryPlaysAndTheEndPlaysTheNextUntilTheLast) {
    add("MANUAL/20240101_100000_A2.avi");
    add("MANUAL/20240101_100100_A1.avi");
    browser->show(true);
    tap(599, 45);  // MANUAL
    recorderCommands();
    tap(300, 127);  // the first entry
    ASSERT_TRUE(player->isShown());
    EXPECT_EQ(0, browser->currentIndex());
    std::vector<Command> sent = recorderCommands();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ((Command{MSG_UI_PLAYER_START, 0, dir / "MANUAL/20240101_100000_A2.avi"}), sent[0]);
    // The frame time is already known here, before the recorder has reported anything; it equals
    // the value in the file's header.
    EXPECT_EQ(33333, player->getUsPerFrame());
    EXPECT_EQ("20240101_100000_A2.avi", label(player->topWindow(), "filename"));
    EXPECT_FALSE(browser->window()->isShown());

    report("frames", "1800");
    report("fps", "30");
    // 1800 frames of 33333 us make 59.9994 s, cut to 59. Dividing 1800 by the reported 30 would
    // give 60.
    EXPECT_EQ(59, player->getTotalSeconds());
    EXPECT_EQ("00:59", label(player->bottomWindow(), "alltime"));
    EXPECT_EQ("00:00", label(player->bottomWindow(), "currtime"));
    EXPECT_EQ((std::vector<int>{MSG_UI_SET_ALPHABLEND}), ids(recorderCommands()));

    report("stop");  // the next entry
    EXPECT_EQ(1, browser->currentIndex());
    sent = recorderCommands();
    ASSERT_FALSE(sent.empty());
    // Other commands may come before it, so only the last one is checked for the path of the
    // second file.
    EXPECT_EQ(dir / "MANUAL/20240101_100100_A1.avi", sent.back().text);
    EXPECT_EQ("i\n", touchState());

    // The end of the list is announced on stderr. Fetching the captured text also ends the
    // capture, so the two calls belong together.
    testing::internal::CaptureStderr();
    report("stop");  // after the last: back to the list
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Next End"));
    EXPECT_FALSE(player->isShown());
    EXPECT_TRUE(browser->isOpen());
    EXPECT_TRUE(browser->window()->isShown());
    EXPECT_FALSE(isPlayerRunning());
    browser->show(false);
}

TEST_F(Screens, ThePlayerFollowsThePositionAndGuardsItsButtons) {
    add("NORMAL/20240101_100000_N1.avi");
    add("NORMAL/20240101_100100_N2.avi");
    browser->show(true);
    tap(199, 45);
    // The same steps run for a one-channel and a two-channel file; only the row tapped and the
    // camera switch differ.
    for (const char *file : {"20240101_100000_N1.avi", "20240101_100100_N2.avi"}) {
        SCOPED_TRACE(file);
        bool two = std::string(file).find("N2") != std::string::npos;
        tap(300, two ? 202 : 127);
        ASSERT_TRUE(player->isShown());
        report("frames", "1800");
        report("fps", "30");
        recorderCommands();
        struct {
            int percent;
            int width;  // the bar, -1: unchanged
            int64_t seconds;
        } pos[] = {{0, 4, 0}, {1, 6, 0}, {50, 330, 29}, {99, 653, 58}, {100, -1, 58}, {150, -1, 58}};
        for (const auto &p : pos) {
            SCOPED_TRACE(p.percent);
            report("pos", std::to_string(p.percent));
            if (p.width >= 0) {
                EXPECT_EQ(std::to_string(p.width) + "px", player->progressWindow()->getAttribute("width"));
                // The ball moves with the end of the bar, 68 pixels further right: at 50 percent x
                // is 398. Its height stays the same.
                EXPECT_EQ(p.width + 68, player->ballWindow()->getGeometry().x);
                EXPECT_EQ(364, player->ballWindow()->getGeometry().y);
            }
            EXPECT_EQ(p.seconds, player->getCurrentSeconds());
        }
        // Playing in the last two seconds: buttons do nothing.
        tap(75, 435);  // back
        EXPECT_TRUE(player->isShown());
        // Moves to second 29, away from the end, so that the next taps count.
        report("pos", "50");
        // The camera switch is only there for two channels.
        tap(725, 435);
        std::vector<int> sent = ids(recorderCommands());
        // Exactly one switch command for the N2 file; for the N1 file the same tap must not give
        // one.
        EXPECT_EQ(two, std::count(sent.begin(), sent.end(), MSG_UI_PLAYER_SWITCH) == 1);
        // Pause, then in the first second: paused, the buttons work.
        tap(335, 435);
        EXPECT_FALSE(player->isPlaying());
        report("pos", "0");
        recorderCommands();
        tap(75, 435);  // back: the recorder is left paused
        EXPECT_FALSE(player->isShown());
        // No quit and no new start is among these, so the recorder keeps its paused state while
        // the list comes back.
        EXPECT_EQ((std::vector<Command>{{MSG_UI_PLAYER_PAUSE, 0, ""},
                                        {MSG_UI_SET_ALPHABLEND, 0, ""},
                                        {MSG_UI_SET_ALPHABLEND, 0, ""},
                                        {MSG_UI_SET_ALPHABLEND, 0, ""},
                                        {MSG_UI_PLAYER_PAUSE, 0, ""}}),
                  recorderCommands());
        EXPECT_TRUE(browser->window()->isShown());
    }
    browser->show(false);
}

TEST_F(Screens, KeepCopiesRefusesAndMakesRoom) {
    const std::string src = "NORMAL/20240101_100000_N2.avi";
    // The copy keeps the time stamp and the channel digit, and the letter becomes M.
    const std::string kept = "MYFOLDER/20240101_100000_M2.avi";
    // Each case fills MYFOLDER, sets the room and the popup's answer, and compares the result and
    // the folder. In this table 0 means that no copy was made, 1 that it fitted, 2 that the folder
    // was full and the answer yes, which clears the old recordings but not notes.txt or sub, and 3
    // that the copy was made without a yes, after deleting as few old files as needed or none.
    struct Case {
        const char *name;
        long clusters;
        std::vector<std::pair<std::string, size_t>> folder;  // MYFOLDER before (name, KiB)
        bool yes;
        std::function<void()> fault;
        int result;
        std::vector<std::string> after;  // MYFOLDER after, in byte order
    } cases[] = {
        {"fits", 100, {}, false, nullptr, 1, {"20240101_100000_M2.avi"}},
        {"same time stamp", 100, {{"20240101_100000_M1.avi", 1}}, false, nullptr, 0, {"20240101_100000_M1.avi"}},
        {"full, yes", 10,
         {{"20230101_000000_M1.avi", 200}, {"20230102_000000_M1.avi", 200}, {"notes.txt", 1}, {"sub/", 0}},
         true, nullptr, 2, {"20240101_100000_M2.avi", "notes.txt", "sub"}},
        {"full, no", 10,
         {{"20230101_000000_M1.avi", 200}, {"20230102_000000_M1.avi", 200}, {"20230103_000000_M1.avi", 200}},
         false, nullptr, 3, {"20230103_000000_M1.avi", "20240101_100000_M2.avi"}},
        {"full, no, a folder first", 10, {{"0sub/", 0}, {"20230101_000000_M1.avi", 600}}, false, nullptr, 3,
         {"0sub", "20230101_000000_M1.avi", "20240101_100000_M2.avi"}},
        {"empty and too big", 2, {}, false, nullptr, 3, {"20240101_100000_M2.avi"}},
        {"no area table", 0, {{"20230101_000000_M1.avi", 200}}, true, nullptr, 0, {"20230101_000000_M1.avi"}},
        {"copy failing half-way", 100, {}, false,
         [] {
             // The counter is shared because the hook outlives this function; a local variable
             // would be gone by the first write.
             auto n = std::make_shared<size_t>(0);
             setKeepWriteHook([n](int fd, const void *b, size_t len) -> ssize_t {
                 if (*n >= 150 * 1024) {
                     errno = EIO;
                     return -1;
                 }
                 // Shortens the write that would cross 150 KiB, so the failure comes at exactly
                 // half of the 300 KiB of padding. The partial file must then be gone, as the
                 // empty folder of this case demands.
                 ssize_t w = write(fd, b, std::min(len, size_t(150 * 1024) - *n));
                 if (w > 0) *n += size_t(w);
                 return w;
             });
         },
         0, {}},
        {"shell characters", 10, {{"$(touch canary)", 300}, {"x; touch canary", 300}}, false, nullptr, 3,
         {"20240101_100000_M2.avi", "x; touch canary"}},
    };
    // 300 KiB plus the 88-byte header, large enough for the failing write and for the cases with
    // little room.
    add(src, recording(33333, 1800, 300 * 1024));
    browser->show(true);
    tap(199, 45);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The star stands outside the quotes so that the shell expands it. Each case thus starts
        // from an empty folder, whatever the last one left.
        camtest::run("rm -rf '" + (dir / "MYFOLDER") + "'/* '" + (dir / "canary") + "'");
        for (const auto &[name, kib] : c.folder) {
            if (name.back() == '/')
                mkdir((dir / "MYFOLDER/" + name).c_str(), 0755);
            else
                camtest::writeFile(dir / "MYFOLDER/" + name, std::string(kib * 1024, 'k'));
        }
        keepAreaClusters = c.clusters;
        popups.yes = c.yes;
        if (c.fault) c.fault();
        tap(300, 127);
        ASSERT_TRUE(player->isShown());
        EXPECT_EQ(c.result, player->KeepRunning());
        // Taken out at once, or the copies of the later cases would fail too.
        setKeepWriteHook(nullptr);
        std::string want;
        for (const auto &n : c.after) want += n + "\n";
        // The C locale sorts by bytes, as the table does, and -A also shows hidden files, so a
        // leftover under such a name would be noticed.
        EXPECT_EQ(want, camtest::run("LC_ALL=C ls -A '" + (dir / "MYFOLDER") + "'"));
        // Two of the names would create this file if a shell ran them as part of a command.
        EXPECT_NE(0, access((dir / "canary").c_str(), F_OK));
        // Each result other than 0 promises a complete copy, also after room was made; cmp prints
        // nothing when the files are equal.
        if (c.result) {
            EXPECT_EQ("", camtest::run("cmp '" + (dir / src) + "' '" + (dir / kept) + "' 2>&1"));
        }
        player->quitPlayer();
    }
    // From MYFOLDER itself: refused.
    keepAreaClusters = 100;
    // Relies on the last case of the table, which left a kept recording here as the only entry
    // listed.
    tap(731, 45);
    tap(300, 127);
    ASSERT_TRUE(player->isShown());
    EXPECT_EQ(0, player->KeepRunning());
    player->quitPlayer();

    // The keep button: the loading popup, the copy, the kept popup; the
    // button then takes no part any more.
    camtest::run("rm -rf '" + (dir / "MYFOLDER") + "'/*");
    tap(199, 45);
    tap(300, 127);
    report("frames", "1800");
    report("fps", "30");
    // The middle of the file, because close to the end the buttons ignore taps while playing.
    report("pos", "50");
    popups.taken();
    tap(595, 435);
    EXPECT_EQ((std::vector<std::string>{"loading 30", "hide", "keep 2"}), popups.taken());
    EXPECT_EQ(0, access((dir / kept).c_str(), F_OK));
    tap(595, 435);
    EXPECT_TRUE(popups.taken().empty());
    browser->show(false);
}

TEST_F(Screens, APathTheStartCommandCannotHoldIsRefusedNotCut) {
    std::string root = dir / "a_card_root_whose_name_is_long_enough";
    // The empty name comes first and makes the root itself, since mkdir does not create missing
    // parents.
    for (const char *f : {"", "/NORMAL", "/PARK", "/EVENT", "/MANUAL", "/MYFOLDER"}) mkdir((root + f).c_str(), 0755);
    camtest::writeFile(root + "/MANUAL/20240101_100000_A2.avi", recording(33333, 1800));
    // The length depends on where the scratch folder lies, so the test makes sure that the path
    // really is too long before it relies on that.
    ASSERT_GT((root + "/MANUAL/20240101_100000_A2.avi").size(), 63u);
    browser->cardRoot = root;
    browser->show(true);
    recorderCommands();
    tap(300, 127);
    ASSERT_TRUE(player->isShown());
    // No start command at all: a shortened path would name another file or none.
    EXPECT_TRUE(recorderCommands().empty());
    EXPECT_FALSE(player->isPlaying());  // paused: its buttons work
    tap(75, 435);
    EXPECT_FALSE(player->isShown());
    browser->show(false);
}
