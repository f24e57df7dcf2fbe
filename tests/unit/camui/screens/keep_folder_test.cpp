// The keep folder's file operations: the copy (whole, synced, renamed,
// never over a file, nothing left after a failure), the removals (regular
// files only) and the keep name. Card names with shell characters are only
// file names here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "../core/camui_test.h"
#include "screens/KeepFolder.h"

using camtest::readFile;
using camtest::run;
using camtest::ScratchDir;
using camtest::writeFile;

namespace {

// -A lists dot files too, so a leftover temporary copy shows up here; LC_ALL=C sorts by byte,
// which fixes the order the expected strings rely on.
std::string listing(const std::string &dir) { return run("LC_ALL=C ls -A '" + dir + "'"); }

}  // namespace

TEST(KeepFolder, ACopyIsWholeAndNeverReplacesAFile) {
    ScratchDir dir;
    mkdir((dir / "MYFOLDER").c_str(), 0755);
    std::string src = dir / "20240101_120000_N2.avi";
    // Errors are folded into the captured output, so a missing encoder stops the test here and not
    // at a later compare.
    ASSERT_EQ("", run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -t 2 -c:v mpeg4 '" + src +
                      "' 2>&1"));
    // Only the letter before the last digit changes: N2 becomes M2, and the date and time stay.
    std::string name = keepName(src);
    EXPECT_EQ("20240101_120000_M2.avi", name);
    ASSERT_TRUE(copyIntoKeep(src, dir / "MYFOLDER", name));
    // cmp prints nothing for equal files, and a missing copy would print an error, so empty output
    // proves both.
    EXPECT_EQ("", run("cmp '" + src + "' '" + (dir / "MYFOLDER/" + name) + "' 2>&1"));
    EXPECT_EQ("video\n", run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" +
                             (dir / "MYFOLDER/" + name) + "'"));
    EXPECT_EQ(name + "\n", listing(dir / "MYFOLDER"));

    // Again: the name is taken; the kept copy stays as it was.
    writeFile(dir / "other.avi", "other");
    EXPECT_FALSE(copyIntoKeep(dir / "other.avi", dir / "MYFOLDER", name));
    EXPECT_EQ(readFile(src), readFile(dir / "MYFOLDER/" + name));
    EXPECT_EQ(name + "\n", listing(dir / "MYFOLDER"));
    // A missing source or folder.
    EXPECT_FALSE(copyIntoKeep(dir / "none.avi", dir / "MYFOLDER", "x.avi"));
    // The source exists this time, so the folder alone makes the copy fail.
    EXPECT_FALSE(copyIntoKeep(src, dir / "NOFOLDER", "x.avi"));
}

TEST(KeepFolder, ACopyFailingHalfWayLeavesNothing) {
    ScratchDir dir;
    mkdir((dir / "MYFOLDER").c_str(), 0755);
    std::string src = dir / "20240101_120000_E1.avi";
    // 3 MiB is twice what the hook below lets through, so the failure falls in the middle of the
    // data.
    writeFile(src, std::string(3 << 20, 'v'));
    // The card fills up after 1.5 MiB.
    size_t written = 0;
    setKeepWriteHook([&](int fd, const void *buf, size_t n) -> ssize_t {
        // 3 << 19 is 1572864 bytes. A block that overruns the rest is cut to a short write, and
        // the call after it finds no room and fails as write() does, with errno set.
        size_t room = (3u << 19) - written;
        if (room == 0) {
            errno = ENOSPC;
            return -1;
        }
        ssize_t w = write(fd, buf, std::min(n, room));
        if (w > 0) written += size_t(w);
        return w;
    });
    EXPECT_FALSE(copyIntoKeep(src, dir / "MYFOLDER", keepName(src)));
    // The hook holds a reference to the local counter, so it has to go before the test returns.
    setKeepWriteHook(nullptr);
    // Reaching the exact limit shows that the copy carried on until the card was full and did not
    // fail earlier.
    EXPECT_EQ(size_t(3u << 19), written);
    EXPECT_EQ("", listing(dir / "MYFOLDER"));

    // A temporary file a power cut left goes at the next keep.
    writeFile(dir / "MYFOLDER/.keep-abc123", "half");
    removeStaleKeepCopies(dir / "MYFOLDER");
    EXPECT_EQ("", listing(dir / "MYFOLDER"));
}

TEST(KeepFolder, RemovalsTakeRegularFilesByNameOnly) {
    ScratchDir dir;
    std::string keep = dir / "MYFOLDER";
    mkdir(keep.c_str(), 0755);
    mkdir((keep + "/sub").c_str(), 0755);
    mkdir((keep + "/old.avi").c_str(), 0755);  // a folder named like a recording
    std::string canary = dir / "canary";
    for (const char *n : {"20240101_120000_M1.avi", "a b.avi", "x;touch canary.avi", "$(touch canary).avi",
                          "notes.txt", ".hidden.avi"})
        writeFile(keep + "/" + n, "k");
    writeFile(keep + "/sub/20240101_120000_M2.avi", "k");

    // The four are the plain .avi files at the top level; the text file, the dot file, the folder
    // old.avi and the recording inside sub stay.
    EXPECT_EQ(4, removeKeepRecordings(keep));
    EXPECT_EQ(".hidden.avi\nnotes.txt\nold.avi\nsub\n", listing(keep));
    EXPECT_EQ("20240101_120000_M2.avi\n", listing(keep + "/sub"));
    EXPECT_NE(0, access(canary.c_str(), F_OK));

    // Removal by name does not ask for the .avi ending, unlike the sweep above.
    EXPECT_TRUE(removeKeepFile(keep, "notes.txt"));
    for (const char *n : {"sub", "old.avi", "", ".", "..", "../canary", "missing"})
        EXPECT_FALSE(removeKeepFile(keep, n)) << n;
    EXPECT_EQ(".hidden.avi\nold.avi\nsub\n", listing(keep));
}

TEST(KeepFolder, TheListingSumsSizesAndFindsTheSameTime) {
    ScratchDir dir;
    std::string keep = dir / "MYFOLDER";
    mkdir(keep.c_str(), 0755);
    writeFile(keep + "/20240101_120000_M2.avi", std::string(1000, 'a'));
    writeFile(keep + "/20231231_080000_M1.avi", std::string(24, 'b'));
    // The second argument is only a path to take the time from; no such file is created here.
    KeepListing k = keepDirLoading(keep, "/mnt/SD0/NORMAL/20240101_120000_N2.avi");
    // The earliest name comes first although it was written second.
    EXPECT_EQ("20231231_080000_M1.avi", k.firstFile);
    EXPECT_TRUE(k.sameTime);
    // 1000 + 24 bytes is the lower bound, so a sum counted in whole disk blocks passes too.
    EXPECT_GE(k.usedBytes, 1024);
    // One second later is already another time.
    KeepListing other = keepDirLoading(keep, "/mnt/SD0/NORMAL/20240101_120001_N2.avi");
    EXPECT_FALSE(other.sameTime);
    KeepListing none = keepDirLoading(dir / "missing", "x");
    EXPECT_EQ("", none.firstFile);
    EXPECT_EQ(0, none.usedBytes);
}
