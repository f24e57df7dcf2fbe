// The browser's list logic: the name pattern against grep -E -i, folder
// listings (byte order, regular files only), the time range, the page
// arithmetic and the entry texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "../core/camui_test.h"
#include "core/SysFunc.h"
#include "screens/RecordingList.h"

using camtest::run;
using camtest::ScratchDir;
using camtest::writeFile;

// Grep is the reference: each name must get the same verdict from it and from isRecordingName. The
// bare dot before avi takes any character, so the names with x, ; or a space there count as
// recordings, and -i lets n2.AVI through. N12 fails because one digit, one free character and then
// avi must follow the letter.
TEST(RecordingList, ThePatternAgreesWithGrep) {
    const char *names[] = {
        "20240101_120000_N1.avi", "20240101_120000_N2.avi", "20240101_120000_E2.avi", "20240101_120000_P1.avi",
        "20240101_120000_A2.avi", "20240101_120000_M2.avi", "20240101_120000_n2.AVI", "20240101_120000_N2xavi",
        "20240101_120000_N2;avi", "20240101_120000_N2 avi", "20240101-120000_N2.avi", "20240101_120000_X2.avi",
        "20240101_120000_N12.avi", "2024010_120000_N2.avi",  "20240101_120000_N2.avi.tmp", "x20240101_120000_N2.avi",
        "20240101_120000_N.avi",  "20240101_1200000_N2.avi", "readme.txt",             "20240101_120000_N2.av",
    };
    ScratchDir dir;
    std::ostringstream list;
    for (const char *n : names) list << n << "\n";
    writeFile(dir / "names", list.str());
    std::istringstream grep(
        run("grep -E -i '^[0-9]{8}_[0-9]{6}(_N|_P|_E|_A|_M)[0-9]{1}.avi$' '" + (dir / "names") + "'"));
    std::set<std::string> matched;
    for (std::string line; std::getline(grep, line);) matched.insert(line);
    // Ten of the twenty names match. Without this floor, an empty grep output would agree with a
    // function that rejects every name.
    EXPECT_GE(matched.size(), 8u);
    for (const char *n : names) EXPECT_EQ(matched.count(n) == 1, isRecordingName(n)) << n;
    EXPECT_TRUE(isRecordingName("20240101_120000_n2.AVI"));
    EXPECT_FALSE(isRecordingName("20240101-120000_N2.avi"));  // still being written
}

TEST(RecordingList, AFolderListsItsRecordingsInByteOrder) {
    ScratchDir dir;
    for (const char *n : {"20240102_000000_N1.avi", "20240101_235959_N2.AVI", "20240101_120000_N2.avi",
                          "20240101-130000_N2.avi", "notes.txt"})
        writeFile(dir / n, "x");
    // This folder and the link below have valid names, so only a look at the file type can keep
    // them out of the list.
    mkdir((dir / "20240103_000000_N1.avi").c_str(), 0755);  // a folder named like one
    symlink("/nonexistent", (dir / "20240104_000000_N1.avi").c_str());  // a dangling link
    std::vector<std::string> out;
    ASSERT_TRUE(listRecordings(dir.path, out));
    std::vector<std::string> want = {dir / "20240101_120000_N2.avi", dir / "20240101_235959_N2.AVI",
                                     dir / "20240102_000000_N1.avi"};
    EXPECT_EQ(want, out);
    // An unreadable folder lists nothing.
    EXPECT_FALSE(listRecordings(dir / "nothing", out));
    // A failed listing returns false but leaves the three earlier paths in the vector, so a caller
    // has to look at the result and not at the size.
    EXPECT_EQ(3u, out.size());

    // The merged order: base names, whatever the folder.
    std::vector<std::string> merged = {"/c/NORMAL/20240101_120000_N2.avi", "/c/EVENT/20240101_115959_E2.avi",
                                       "/c/MANUAL/20240101_120000_A2.avi", "/c/PARK/20231231_235959_P1.avi"};
    // Ordered by whole path, /c/EVENT would come first; by base name the 2023 file does. At the
    // equal time 12:00:00 the letter decides, A before N.
    std::stable_sort(merged.begin(), merged.end(), compareFileName);
    EXPECT_EQ((std::vector<std::string>{"/c/PARK/20231231_235959_P1.avi", "/c/EVENT/20240101_115959_E2.avi",
                                        "/c/MANUAL/20240101_120000_A2.avi", "/c/NORMAL/20240101_120000_N2.avi"}),
              merged);
}

TEST(RecordingList, TheTimeRangeHoldsBothEnds) {
    // Fixes the zone before a name is turned into a time, so that the host's own zone cannot shift
    // the results; tzset makes the C library take the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    time_t from, to;
    ASSERT_TRUE(recordingTime("20240101_120000_E1.avi", &from));
    ASSERT_TRUE(recordingTime("/x/20240101_120500_E1.avi", &to));
    EXPECT_EQ(300, to - from);
    // One file lies a second before the range, one on each end, one inside and one a second after.
    // The last names month 13 and is left out as well.
    std::vector<std::string> files = {"/e/20240101_115959_E1.avi", "/e/20240101_120000_E1.avi",
                                      "/e/20240101_120230_E2.avi", "/e/20240101_120500_E1.avi",
                                      "/e/20240101_120501_E1.avi", "/e/20241301_120100_E1.avi"};
    keepTimeRange(files, from, to);
    EXPECT_EQ((std::vector<std::string>{"/e/20240101_120000_E1.avi", "/e/20240101_120230_E2.avi",
                                        "/e/20240101_120500_E1.avi"}),
              files);
}

TEST(RecordingList, PagesOpenOnTheNewestAndWrap) {
    struct {
        int count;
        int pages, pageNo, pageStart;  // as opened
        // With 5 entries there are 2 pages of up to 4: the list opens on page 2 at index 4, and
        // one step either way lands on page 1. With 4 or 8 entries the last page is full and no
        // empty page follows it.
        int nextNo, prevNo;            // one page on / back from there
    } table[] = {
        {1, 1, 1, 0, 1, 1}, {3, 1, 1, 0, 1, 1}, {4, 1, 1, 0, 1, 1},  {5, 2, 2, 4, 1, 1},
        {8, 2, 2, 4, 1, 1}, {9, 3, 3, 8, 1, 2}, {20, 5, 5, 16, 1, 4},
    };
    for (const auto &t : table) {
        SCOPED_TRACE(t.count);
        ListPages p;
        p.count = t.count;
        p.openLast();
        EXPECT_EQ(t.pages, p.pages());
        EXPECT_EQ(t.pageNo, p.pageNo);
        EXPECT_EQ(t.pageStart, p.pageStart);
        // Both directions work on copies, so each starts from the page the list opened on.
        ListPages n = p;
        n.next();
        EXPECT_EQ(t.nextNo, n.pageNo);
        EXPECT_EQ((n.pageNo - 1) * 4, n.pageStart);
        ListPages b = p;
        b.prev();
        EXPECT_EQ(t.prevNo, b.pageNo);
        EXPECT_EQ((b.pageNo - 1) * 4, b.pageStart);
    }
    // Three back from page 2 of 5: 1, 5, then 4.
    ListPages p;
    p.count = 20;
    p.openLast();
    p.prev(), p.prev(), p.prev();
    ASSERT_EQ(2, p.pageNo);
    for (int i = 0; i < 3; ++i) p.prev();
    EXPECT_EQ(4, p.pageNo);
    EXPECT_EQ(12, p.pageStart);
    // No entries: nothing moves.
    ListPages none;
    none.next();
    none.prev();
    EXPECT_EQ(1, none.pageNo);
    EXPECT_EQ(0, none.pageStart);
}

TEST(RecordingList, EntryTextsAndChannels) {
    std::string d, t;
    entryTexts("/mnt/SD0/NORMAL/20240311_093015_N2.avi", &d, &t);
    EXPECT_EQ("2024.03.11", d);
    EXPECT_EQ("09:30:15", t);
    EXPECT_TRUE(isTwoChannels("/mnt/SD0/EVENT/20240311_093015_E2.avi"));
    EXPECT_FALSE(isTwoChannels("/mnt/SD0/EVENT/20240311_093015_E1.avi"));
}
