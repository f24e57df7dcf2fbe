// The updater's stored inputs: debug.xml, the TinyStorage record in a NAND
// partition image (through the real dd), and the card check on a real mount
// table.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "private_ns.h"
#include "updui/Command.h"
#include "updui/BaseCtrl.h"
#include "updui/PopupCtrl.h"
#include "updui/SysCtrl.h"

namespace fs = std::filesystem;
using namespace updui;

namespace {

// These tests feed the updater's loaders prepared files and check both the result in memory and
// what was written back. Debug fixtures go through loadDebugConfig into a SysStat; partition
// images go through BaseCtrl into the record behind getTinyStorage, a working copy and sometimes
// the image again. The board tests redirect attribute files and commands, and the card test reads
// a mount table. boardPlaces, commandRunner and the TinyStorage record are shared by the whole
// process. A test that redirects the first two restores them, and the fixture resets the record
// before each of its tests.
std::string data(const char *name) { return std::string(UPDUI_TEST_DATA) + "/" + name; }

TEST(UpdaterDebugConfig, OnlyTrueKeepsTheSet) {
    struct Case {
        const char *file;
        int nodelete;
    } cases[] = {
        {"debug_true.xml", 1},       {"debug_upper.xml", 0},    {"debug_one.xml", 0},
        {"debug_wrong_root.xml", 1},  // logged, read all the same
        {"debug_inactive.xml", 0},   // only the "active" function counts; camui's debugIntegrate does not
        {"debug_cut.xml", 0},        // not parsable
        {"no_such_debug.xml", 0},
    };
    for (const Case &c : cases) {
        // A fresh SysStat for each file: with a shared one, the 1 from debug_true.xml could
        // survive into the files that must give 0.
        SysStat stat;
        loadDebugConfig(stat, data(c.file).c_str());
        EXPECT_EQ(stat.nodelete, c.nodelete) << c.file;
    }
    // Every fixture but the cut one is well-formed XML to an outside reader.
    for (const char *f : {"debug_true.xml", "debug_upper.xml", "debug_one.xml", "debug_wrong_root.xml",
                          "debug_inactive.xml"})
        EXPECT_EQ(system(("xmllint --noout " + data(f)).c_str()), 0) << f;
    // A missing xmllint would also give a non-zero status here, but the loop above needs 0 and so
    // fails in that case.
    EXPECT_NE(system(("xmllint --noout " + data("debug_cut.xml") + " 2>/dev/null").c_str()), 0);
}

// A partition image with TinyStorage at its place and BootStorage right
// behind it, in a folder of the test's own.
class UpdaterTinyStorage : public ::testing::Test {
protected:
    // Byte offsets into the partition. They lie 2048 apart and the record takes 1024, so a write
    // that runs more than 1024 bytes too long reaches BootStorage.
    static constexpr long kTiny = 93323264, kBoot = 93325312;

    // Points the process-wide places at a folder named after the process id, so that test
    // processes running side by side do not share an image. The in-memory record goes back to the
    // default because an earlier test may have changed it.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("updui-nand-" + std::to_string(getpid()));
        fs::create_directories(dir);
        image = (dir / "ndda1").string();
        work = (dir / "tinyStorage.cfg").string();
        // The copy must be taken before the three assignments below, or TearDown would restore the
        // test's own paths.
        saved = boardPlaces();
        boardPlaces().nandDevice = image;
        boardPlaces().tinyWorkFile = work;
        boardPlaces().tinyOffset = kTiny;
        *getTinyStorage() = updaterDefaultTinyStorage();
    }
    void TearDown() override {
        boardPlaces() = saved;
        fs::remove_all(dir);
    }

    // size bytes (sparse), the record and 1024 bytes of BootStorage written in.
    void makeImage(long size, const TinyStorage &rec) {
        int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        if (kTiny + 1024 <= size) {
            ASSERT_EQ(pwrite(fd, &rec, 1024, kTiny), 1024);
        }
        if (kBoot + 1024 <= size) {
            std::vector<char> boot(1024);
            // A pattern unlike blank flash or the zeros of a sparse file, so overwritten or
            // shifted bytes show. It starts 1, 8, 15 and wraps at a byte: index 37 gives 260,
            // stored as 4.
            for (size_t i = 0; i < boot.size(); ++i) boot[i] = static_cast<char>(i * 7 + 1);
            ASSERT_EQ(pwrite(fd, boot.data(), boot.size(), kBoot), 1024);
        }
        close(fd);
        // Overwriting is needed because the language test builds an image four times in the same
        // folder.
        fs::copy_file(image, dir / "before", fs::copy_options::overwrite_existing);
    }
    // 0 when cmp finds the ranges equal.
    int cmp(const std::string &a, long skipA, const std::string &b, long skipB, long n) {
        // -i gives the bytes to skip in each file and -n the length to compare. Without -n, cmp
        // would run on to the end of both files and report differences outside the range.
        std::string cmd = "cmp -s -i " + std::to_string(skipA) + ":" + std::to_string(skipB) + " -n " +
                          std::to_string(n) + " " + a + " " + b;
        return system(cmd.c_str());
    }
    void writeFile(const std::string &path, const void *p, size_t n) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when cmp reads it.
        std::ofstream(path, std::ios::binary).write(static_cast<const char *>(p), static_cast<std::streamsize>(n));
    }

    fs::path dir;
    std::string image, work;
    BoardPlaces saved;
    BaseCtrl ctrl;
};

TEST_F(UpdaterTinyStorage, AForeignMagicIsReplacedByTheDefaultAndBootStorageStays) {
    TinyStorage foreign;
    memset(&foreign, 0xFF, sizeof foreign);  // blank flash
    makeImage(kBoot + 4096, foreign);
    // Replacing a foreign record still counts as a successful load, hence 1.
    ASSERT_EQ(ctrl.loadTinyStorage(), 1);

    TinyStorage def = updaterDefaultTinyStorage();
    EXPECT_EQ(memcmp(getTinyStorage(), &def, sizeof def), 0);
    // Two default fields are pinned to literal values, since the comparison above takes both sides
    // from the updater's own default and would not notice a change in it.
    EXPECT_EQ(def.utcOffset, 81);
    EXPECT_EQ(def.language, 0);
    std::string expected = (dir / "expected").string();
    writeFile(expected, &def, sizeof def);
    EXPECT_EQ(cmp(work, 0, expected, 0, 1024), 0) << "working copy";
    EXPECT_EQ(cmp(image, kTiny, expected, 0, 1024), 0) << "NAND record";
    // Everything else of the partition, BootStorage first, as it was.
    EXPECT_EQ(cmp(image, kBoot, (dir / "before").string(), kBoot, 1024), 0);
    EXPECT_EQ(fs::file_size(image), static_cast<uintmax_t>(kBoot + 4096));
    // Compares everything in front of the record, from byte 0 up to kTiny. Together with the size
    // check this catches a dd that truncates the image or writes at the wrong offset.
    EXPECT_EQ(cmp(image, 0, (dir / "before").string(), 0, kTiny), 0);
}

TEST_F(UpdaterTinyStorage, AShortReadLeavesTheNandAlone) {
    TinyStorage rec = updaterDefaultTinyStorage();
    rec.language = 1;
    makeImage(kTiny + 100, rec);  // the partition ends inside the record
    // Something other than the default in memory: the short read must not
    // keep it either.
    getTinyStorage()->language = 2;
    ctrl.loadTinyStorage();
    // Memory must hold the default, neither the language 2 set above nor a partly read record.
    TinyStorage def = updaterDefaultTinyStorage();
    EXPECT_EQ(memcmp(getTinyStorage(), &def, sizeof def), 0);
    // No length limit here: cmp also reports files of different length, so an image that grew
    // would fail as well.
    EXPECT_EQ(system(("cmp -s " + image + " " + (dir / "before").string()).c_str()), 0);
    EXPECT_EQ(fs::file_size(image), static_cast<uintmax_t>(kTiny + 100));
}

TEST_F(UpdaterTinyStorage, TheStoredLanguageChoosesThePictures) {
    struct Case {
        int language;
        const char *main, *up, *down;
    } cases[] = {
        {1, "share/images/eng.png", "share/images/popup/upgrade/English/sysup.png",
         "share/images/popup/upgrade/English/sysdown.png"},
        {2, "share/images/jpn.png", "share/images/popup/upgrade/Japan/sysup.png",
         "share/images/popup/upgrade/Japan/sysdown.png"},
        {0, "share/images/kor.png", "share/images/popup/upgrade/Korea/sysup.png",
         "share/images/popup/upgrade/Korea/sysdown.png"},
        {7, "share/images/kor.png", "share/images/popup/upgrade/Korea/sysup.png",
         "share/images/popup/upgrade/Korea/sysdown.png"},
    };
    // Languages 0 and 7 expect the same Korean pictures, so a value without pictures of its own
    // falls back to them. The stored number itself is not corrected: 7 must still read back as 7.
    for (const Case &c : cases) {
        TinyStorage rec = updaterDefaultTinyStorage();
        rec.language = c.language;
        rec.ispMajorVersion = 3;  // a byte the updater does not use, kept as read
        makeImage(kBoot + 1024, rec);
        ASSERT_EQ(ctrl.tinyStorageToSysConfig(), 1);
        const TinyStorage *t = getTinyStorage();
        EXPECT_EQ(t->language, c.language);
        EXPECT_EQ(t->ispMajorVersion, 3);
        EXPECT_STREQ(languagePicture(t->language), c.main);
        EXPECT_STREQ(upgradePicture(t->language), c.up);
        EXPECT_STREQ(sysOffPicture(t->language), c.down);
        // A record with the right magic is only read. The whole image must equal its copy, or each
        // start would cost a flash write.
        EXPECT_EQ(system(("cmp -s " + image + " " + (dir / "before").string()).c_str()), 0) << "NAND written";
    }
}

// With no partition to read, dd leaves no working file and the load returns 0. Unlike the short
// read, which resets memory to the default, this case keeps language 2.
TEST_F(UpdaterTinyStorage, AMissingWorkingFileKeepsTheRecordInMemory) {
    boardPlaces().nandDevice = (dir / "no-such-partition").string();
    getTinyStorage()->language = 2;
    EXPECT_EQ(ctrl.loadTinyStorage(), 0);
    EXPECT_EQ(getTinyStorage()->language, 2);
    EXPECT_FALSE(fs::exists(work));
}

// The board functions: what lands in each attribute (files under a scratch
// root) and which mixer command runs (recorded).
TEST(UpdaterBoardFunctions, AttributesAndMixerCommands) {
    fs::path root = fs::temp_directory_path() / ("updui-attrs-" + std::to_string(getpid()));
    for (const char *a : {kBacklightAttr, kTouchSwitch, kFrontLedMode, kRearLedMode}) {
        // The attribute names are absolute paths, so they are appended to the root as text.
        // Cutting at the last slash gives the folder to create.
        fs::create_directories((root.string() + a).substr(0, (root.string() + a).rfind('/')));
        // The placeholder text makes a missing write visible, because a new empty file could be
        // mistaken for a result.
        std::ofstream(root.string() + a) << "untouched\n";
    }
    BoardPlaces saved = boardPlaces();
    boardPlaces().attributeRoot = root.string();
    auto read = [&](const char *a) {
        std::ifstream f(root.string() + a);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    BaseCtrl ctrl;
    // Indexes 0 to 3 have a brightness each; 4 and 255 stand for the range beyond the table and
    // must write 0.
    for (auto [index, text] : std::vector<std::pair<unsigned, const char *>>{
             {0, "500\n"}, {1, "1600\n"}, {2, "2900\n"}, {3, "5000\n"}, {4, "0\n"}, {255, "0\n"}}) {
        ctrl.setBacklight(index);
        EXPECT_EQ(read(kBacklightAttr), text) << index;
    }
    ctrl.setTouchEnable(false);
    EXPECT_EQ(read(kTouchSwitch), "d\n");
    ctrl.setTouchEnable(true);
    EXPECT_EQ(read(kTouchSwitch), "i\n");
    ctrl.setLedModes(7);
    EXPECT_EQ(read(kFrontLedMode), "7\n");
    EXPECT_EQ(read(kRearLedMode), "7\n");

    std::vector<std::string> ran;
    // A copy of the current runner, put back before ran is checked. The replacement holds a
    // reference to the local ran and must not outlive this test.
    auto runner = commandRunner();
    commandRunner() = [&](const std::string &cmd) {
        ran.push_back(cmd);
        return 0;
    };
    // Eight levels are tried but six commands are expected, so two levels must run nothing. The
    // strings are compared exactly, including the double space before the 0.
    for (int level = -1; level <= 6; ++level) ctrl.setSpeakerVolume(level);
    commandRunner() = runner;
    EXPECT_EQ(ran, (std::vector<std::string>{
                       "/usr/bin/amixer cset numid=17  0", "/usr/bin/amixer cset numid=17 15",
                       "/usr/bin/amixer cset numid=17 18", "/usr/bin/amixer cset numid=17 21",
                       "/usr/bin/amixer cset numid=17 24", "/usr/bin/amixer cset numid=17 26"}));
    boardPlaces() = saved;
    fs::remove_all(root);
}

// mmc_mounted on the real /proc/mounts of a mount namespace of the test's
// own, where /mnt is a scratch tmpfs.
int mountedIn(const std::vector<const char *> &mounts, std::string *output) {
    std::string out = (fs::temp_directory_path() / ("updui-mounts-" + std::to_string(getpid()))).string();
    int rc = fixture::with_private_mounts(
        [&mounts] {
            if (mount("scratch", "/mnt", "tmpfs", 0, nullptr) != 0) return false;
            for (const char *m : mounts) {
                // The result is ignored on purpose: when a mount point is listed twice the folder
                // already exists, and the second tmpfs is simply stacked on the first.
                mkdir(m, 0755);
                if (mount("card", m, "tmpfs", 0, nullptr) != 0) return false;
            }
            return true;
        },
        [&out] {
            if (!freopen(out.c_str(), "w", stdout)) return 90;
            return mmc_mounted() ? 1 : 0;
        });
    std::ifstream f(out);
    *output = std::string(std::istreambuf_iterator<char>(f), {});
    fs::remove(out);
    return rc;
}

TEST(UpdaterCard, OnlyTheExactMountPointCounts) {
    std::string out;
    // Two mounts on the same point give two table lines and two messages, so the scan goes on
    // after its first match.
    EXPECT_EQ(mountedIn({"/mnt/SD0", "/mnt/SD0"}, &out), 1);
    EXPECT_EQ(out, "sdcard exist\nsdcard exist\n");
    // A longer name that merely starts with the mount point must not match.
    EXPECT_EQ(mountedIn({"/mnt/SD0x"}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(mountedIn({"/mnt/SD0x", "/mnt/SD0"}, &out), 1);
    EXPECT_EQ(out, "sdcard exist\n");
    EXPECT_EQ(mountedIn({}, &out), 0);
    // A table that cannot be opened counts as no card.
    EXPECT_FALSE(mmc_mounted("/no/such/table"));
}

}  // namespace
