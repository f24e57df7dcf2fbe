// The update set on a card folder: its removal without a shell, and the
// count of failed attempts that retires a set that keeps failing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <signal.h>
#include <sys/wait.h>

#include <vector>

#include "updui/Command.h"
#include "updui/UpdateSet.h"

namespace fs = std::filesystem;
using namespace updui;

namespace {

// These tests run the update set functions on a scratch folder that stands in for the card, and
// check what is left on disk. A second folder beside it holds the targets of symbolic links, so a
// removal that follows a link is noticed. Removal, the count of failures and the flashing order
// are tested apart, and flashing goes through a replaced commandRunner that only records. Both
// folders are made anew for each test and deleted after it.
class UpdaterCardFolder : public ::testing::Test {
protected:
    void SetUp() override {
        card = fs::temp_directory_path() / ("updui-card-" + std::to_string(getpid()));
        outside = card.string() + "-outside";
        fs::create_directories(card);
        fs::create_directories(outside);
    }
    void TearDown() override {
        fs::remove_all(card);
        fs::remove_all(outside);
    }
    // Creates missing parent folders first, so one call can place a deeply nested file.
    void put(const fs::path &p, const std::string &text = "x") {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // A missing file reads as an empty string, so a comparison with expected text fails instead of
    // throwing.
    std::string read(const fs::path &p) {
        std::ifstream f(p);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    fs::path card, outside;
};

TEST_F(UpdaterCardFolder, RemovalTakesTheSetAndNothingElse) {
    // The bare prefix "RLX700_" is enough to be removed. The last two names must stay: one has the
    // prefix in the middle, the other in lower case.
    for (const char *f : {"RLX700_UPDATE.bin", "RLX700_FS.bin", "RLX700_OS.bin", "RLX700_UPDATE.tries",
                          "RLX700_UPDATE.failed", "RLX700_", "KEEP_RLX700_FS.bin", "rlx700_os.bin"})
        put(card / f);
    put(card / "RLX700_DIR" / "deep" / "file");
    put(card / "SYSTEM" / "debug.xml");
    put(outside / "victim" / "file");
    // A recursive delete that followed this link would take victim/file with it, which the check
    // after the removal would show.
    fs::create_directory_symlink(outside / "victim", card / "RLX700_LINK");
    fs::create_symlink(outside / "victim" / "file", card / "RLX700_FILELINK");

    EXPECT_TRUE(removeUpdateSet(card.string()));

    // A set, because directory_iterator returns entries in no fixed order.
    std::set<std::string> left;
    for (auto &e : fs::directory_iterator(card)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"KEEP_RLX700_FS.bin", "rlx700_os.bin", "SYSTEM"}));
    // Links went as links: what they pointed at is untouched.
    EXPECT_TRUE(fs::exists(outside / "victim" / "file"));
    EXPECT_TRUE(fs::exists(card / "SYSTEM" / "debug.xml"));
    EXPECT_FALSE(removeUpdateSet((card / "missing").string()));
}

TEST_F(UpdaterCardFolder, TheThirdFailureRetiresTheMarker) {
    put(card / kMarkerFile);
    EXPECT_EQ(countFailedAttempt(card.string()), 1);
    EXPECT_EQ(read(card / kTriesFile), "1\n");
    EXPECT_EQ(countFailedAttempt(card.string()), 2);
    EXPECT_TRUE(fs::exists(card / kMarkerFile));
    // The third failure returns 0 instead of 3: the marker gives way to the failed marker and the
    // count file goes too, so a set put on the card later starts from none.
    EXPECT_EQ(countFailedAttempt(card.string()), 0);
    EXPECT_FALSE(fs::exists(card / kMarkerFile));
    EXPECT_TRUE(fs::exists(card / kFailedMarkerFile));
    EXPECT_FALSE(fs::exists(card / kTriesFile));

    // A count file that is not a number counts as none; success forgets it.
    put(card / kMarkerFile);
    put(card / kTriesFile, "garbage");
    // The unreadable count is taken as 0, so this failure becomes the first.
    EXPECT_EQ(countFailedAttempt(card.string()), 1);
    clearFailedAttempts(card.string());
    EXPECT_FALSE(fs::exists(card / kTriesFile));
}

// The flashing runs with a recording runner in place of the tool: which
// commands, in which order, and what a failed run leaves.
TEST_F(UpdaterCardFolder, TheSetIsFlashedInOrderAndAFailureStopsIt) {
    const std::string c = card.string();
    const std::vector<std::string> all = {
        "/bin/qmr7720_fwup -f " + c + "/RLX700_FS.bin -t nand1",
        "/bin/qmr7720_fwup -f " + c + "/RLX700_LOADER.bin -t bootloader",
        "/bin/qmr7720_fwup -f " + c + "/RLX700_OS.bin -t mtd",
    };
    auto saved = commandRunner();
    struct Case {
        std::vector<const char *> images;
        const char *failing;  // the image whose run fails, or null
        // A wait status as system() returns it: 1 << 8 is an exit with code 1, a bare SIGKILL is a
        // tool killed by that signal, and -1 means the command could not be started. All three
        // must count as failures.
        int status;           // of the failing run
        bool ok;
        std::vector<std::string> ran;
        int tries;
    } cases[] = {
        {{"RLX700_FS.bin", "RLX700_LOADER.bin", "RLX700_OS.bin"}, nullptr, 0, true, all, 0},
        {{"RLX700_FS.bin", "RLX700_OS.bin"}, nullptr, 0, true, {all[0], all[2]}, 0},  // a missing image is skipped
        {{"RLX700_FS.bin", "RLX700_LOADER.bin", "RLX700_OS.bin"}, "RLX700_FS.bin", 1 << 8, false, {all[0]}, 1},
        {{"RLX700_FS.bin", "RLX700_LOADER.bin", "RLX700_OS.bin"}, "RLX700_LOADER.bin", SIGKILL, false,
         {all[0], all[1]}, 1},
        {{"RLX700_FS.bin", "RLX700_LOADER.bin", "RLX700_OS.bin"}, "RLX700_OS.bin", -1, false, all, 1},
    };
    for (const Case &k : cases) {
        // Each case starts with an empty card, otherwise the tries file of a failed case would
        // still be there in the next one.
        fs::remove_all(card);
        fs::create_directories(card);
        put(card / kMarkerFile);
        for (const char *f : k.images) put(card / f);
        std::vector<std::string> ran;
        commandRunner() = [&](const std::string &cmd) {
            // Recorded before the status is chosen, so the failing command is itself in the list.
            // With the loader failing, the list is FS and LOADER, and OS never runs.
            ran.push_back(cmd);
            return k.failing && cmd.find(k.failing) != std::string::npos ? k.status : 0;
        };
        EXPECT_EQ(flashUpdateSet(c), k.ok);
        EXPECT_EQ(ran, k.ran);
        // Only the presence of the count file is compared: a failed run leaves one, a complete run
        // none.
        EXPECT_EQ(fs::exists(card / kTriesFile), k.tries > 0);
        for (const char *f : k.images) EXPECT_TRUE(fs::exists(card / f)) << "nothing is removed here";
    }
    // The runner refers to loop variables that are gone by now, so it must be replaced before
    // other code runs a command.
    commandRunner() = saved;
}

}  // namespace
