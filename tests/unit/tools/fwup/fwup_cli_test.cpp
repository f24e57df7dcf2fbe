// The flashing tool's command line against util-linux getopt's split of the
// same words (a getopt_long parser: glued arguments, abbreviations, moved
// operands, "--"), its checks and messages, and the dispatch of the targets
// that write nothing.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fwup.h"

// Puts word lists through two parsers: getopt_split spawns getopt(1), and parse calls fwup_parse
// with stdout captured. expected_from turns getopt's words into the request fwup_parse should have
// filled, so the expected fields come from a second parser, while the tables hold just the verdict
// and the first message. The dispatch test then hands requests that parse accepted to
// firmware_update and compares its whole output. Each case starts from a fresh fwup_request, so no
// state passes between them.
extern char **environ;

namespace {

using Words = std::vector<std::string>;

// getopt(1)'s output for the words, split back into words; false when it
// refused them.
bool getopt_split(const Words &words, Words *out) {
    // The closing "--" ends getopt's own options, so the words under test are split and not taken
    // as options of getopt itself. The option lists must match those of fwup_parse, or the
    // comparison means nothing.
    Words argv = {"getopt", "-o", "f:t:k:s:", "-l", "snor,rom_file:,rom_type:,kernel_size:,sdmmc_boot:", "--"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char *> a;
    // These pointers lead into the strings of argv, which must not change or grow until the spawn
    // is done.
    for (auto &w : argv) a.push_back(w.data());
    a.push_back(nullptr);
    int p[2];
    if (pipe(p) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 1, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "getopt", &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to go before the read loop; while it is open, read would never
    // report end of file. After a failed spawn this also makes the loop end at once.
    close(p[1]);
    std::string text;
    char buf[512];
    // The pipe is drained before waitpid, so a child with much output cannot block on a full pipe
    // while the parent waits for it.
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    if (rc != 0 || waitpid(pid, &st, 0) != pid) return false;
    // " -f 'a' -t 'b' -- 'x'": words, quoted ones without their quotes
    out->clear();
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ' || text[i] == '\n') {
            ++i;
        } else if (text[i] == '\'') {
            // A quoted word runs to the next quote, so words under test must not contain a quote
            // themselves. An empty argument, '', gives an empty word.
            size_t end = text.find('\'', i + 1);
            out->push_back(text.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            size_t end = text.find_first_of(" \n", i);
            out->push_back(text.substr(i, end - i));
            i = end;
        }
    }
    // getopt exits nonzero when it refuses a word; out may still hold the words it could split.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// What the request should hold, from getopt's words.
fwup_request expected_from(const Words &split) {
    // Untouched fields keep the struct's own defaults, which are therefore compared as well.
    fwup_request r;
    static const Words kTypes = {"bootloader", "kernel", "ramdisk", "mtd", "nand1", "nand2", "micom"};
    // Operands come after "--" in getopt's output, so stopping there drops them, wherever they
    // stood in the input.
    for (size_t i = 0; i < split.size() && split[i] != "--"; ++i) {
        const std::string &w = split[i];
        // Abbreviations arrive written out: "--sn" is already "--snor" here. It is the one option
        // without an argument.
        if (w == "--snor") {
            r.target_kind = FWUP_TARGET_SNOR;
            r.target_device = "/dev/spidev0.0";
            continue;
        }
        // The argument is consumed for long options too, though the lines below act on the short
        // letters alone. "--rom_type mtd -t micom" thus expects micom, and "--rom_file x" leaves
        // have_file unset.
        const std::string v = split[++i];
        if (w == "-f") r.rom_file = v, r.have_file = true;
        // atoi stops at the first character that is no digit, so "0x10" gives 0 and is refused as
        // size 0.
        if (w == "-k") r.kernel_size = atoi(v.c_str());
        if (w == "-t") {
            r.rom_type = v;
            // The code is the index in kTypes, bootloader 0 to micom 6. An unknown name leaves the
            // earlier code in place: "-t kernel -t foo" ends with rom_type "foo" and type_code 1,
            // and still counts as valid.
            for (size_t k = 0; k < kTypes.size(); ++k)
                if (v == kTypes[k]) r.type_code = int(k);
        }
        if (w == "-s") {
            r.target_kind = FWUP_TARGET_SDMMC;
            // Any other device name becomes empty, which the checks refuse. Since -s and --snor
            // write the same two fields, the later one wins: "-s /dev/mmcblk1 --snor" targets
            // /dev/spidev0.0.
            r.target_device = v == "/dev/mmcblk0" || v == "/dev/mmcblk1" ? v : "";
        }
    }
    return r;
}

// Takes the words by value because the program name goes in front as argv[0] and the parser gets
// writable strings. printed receives the captured text whether or not the parse succeeded.
bool parse(Words words, fwup_request *req, std::string *printed) {
    words.insert(words.begin(), "./qmr7720_fwup");
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    // The count leaves out the terminating null pointer.
    bool ok = fwup_parse(int(words.size()), argv.data(), req);
    *printed = testing::internal::GetCapturedStdout();
    return ok;
}

// Compared as a prefix only, so the rest of the usage text can change without breaking the tests
// that use it.
const char *const kUsageHead = "\n  Usage:\n    ./qmr7720_fwup -f <file> -t <type> [-k <size>] [-s <dev>]\n";

}  // namespace

TEST(FwupCommandLine, SplitsAsGetoptLongDoesAndChecksInOrder) {
    struct Case {
        Words words;
        bool valid;
        std::string message;  // the line before the usage text ("" none; "usage" the usage text alone)
    };
    // The sizes mark both edges of the accepted range: 2047 passes, while 0, -3 and 2048 fail. "-k
    // -3" also shows that an argument may begin with a dash.
    const std::vector<Case> cases = {
        {{"-f", "/mnt/SD0/L.rom", "-t", "bootloader"}, true, ""},
        // the updater's three command lines, as its shell splits them
        {{"-f", "/mnt/SD0/RLX700_FS.bin", "-t", "nand1"}, true, ""},
        {{"-f", "/mnt/SD0/RLX700_LOADER.bin", "-t", "bootloader"}, true, ""},
        {{"-f", "/mnt/SD0/RLX700_OS.bin", "-t", "mtd"}, true, ""},
        {{"-f/mnt/SD0/k.rom", "-tkernel"}, true, ""},
        {{"-t", "kernel", "-t", "foo", "-f", "a"}, true, ""},
        {{"operand", "-f", "a", "-t", "mtd", "other"}, true, ""},
        {{"-f", "a", "-t", "mtd", "--", "-t", "kernel"}, true, ""},
        {{"-f", "a", "-t", "ramdisk", "-k", "2047"}, true, ""},
        {{"-f", "a", "-t", "nand2"}, true, ""},
        {{"-f", "a", "-t", "kernel", "-s", "/dev/mmcblk1", "--snor"}, true, ""},
        {{"--sn", "-f", "a", "-t", "bootloader", "-s", "/dev/mmcblk0"}, true, ""},
        {{"--rom_type", "mtd", "--kernel_size=4", "-f", "a", "-t", "micom", "--sdmmc_boot", "x"}, true, ""},
        {{"-f", "a"}, false, "invalid type(-t) argument\n"},
        {{"-f", "a", "-t", "Kernel"}, false, "invalid type(-t) argument\n"},
        {{"-f", "a", "-t", "ramdisk", "-k", "0"}, false, "invalid kernel size (0)\n"},
        {{"-f", "a", "-t", "ramdisk", "-k", "0x10"}, false, "invalid kernel size (0)\n"},
        {{"-f", "a", "-t", "ramdisk", "-k", "-3"}, false, "invalid kernel size (-3)\n"},
        {{"-f", "a", "-t", "kernel", "-k", "2048"}, false, "invalid kernel size (2048)\n"},
        {{"-f", "a", "-t", "kernel", "-s", "/dev/sda"}, false, "invalid target SD/MMC device name\n"},
        {{"--snor", "-s", "/dev/mmcblk2", "-t", "mtd", "-f", "a"}, false, "invalid target SD/MMC device name\n"},
        {{"--rom_file", "x", "-t", "kernel"}, false, "usage"},
        {{"-t", "kernel"}, false, "usage"},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &w : c.words) line += " " + w;
        SCOPED_TRACE(line);
        Words split;
        // getopt must accept even the lists marked invalid: those fail on their values, not on how
        // they are split.
        ASSERT_TRUE(getopt_split(c.words, &split));
        fwup_request want = expected_from(split), got;
        std::string printed;
        // The fields below are compared for refused lists too, so the request must be filled
        // before the checks reject it.
        EXPECT_EQ(parse(c.words, &got, &printed), c.valid);
        EXPECT_EQ(got.rom_file, want.rom_file);
        EXPECT_EQ(got.rom_type, want.rom_type);
        EXPECT_EQ(got.type_code, want.type_code);
        EXPECT_EQ(got.kernel_size, want.kernel_size);
        EXPECT_EQ(got.target_kind, want.target_kind);
        EXPECT_EQ(got.target_device, want.target_device);
        if (c.valid) {
            EXPECT_EQ(printed, "");
        } else {
            // For "usage" the head is empty, so the output has to begin with the usage text and no
            // message before it.
            std::string head = c.message == "usage" ? "" : c.message;
            EXPECT_EQ(printed.substr(0, head.size() + strlen(kUsageHead)), head + kUsageHead);
        }
    }
}

TEST(FwupCommandLine, AWordGetoptRefusesStopsTheRun) {
    // One list for each kind of refusal: an unknown letter, a missing argument, an abbreviation
    // that fits both rom_file and rom_type, and a value given to an option that takes none.
    for (const Words &words : {Words{"-x", "-f", "a", "-t", "mtd"}, Words{"-f", "a", "-t", "mtd", "-k"},
                               Words{"--rom", "x", "-f", "a", "-t", "mtd"}, Words{"-f", "a", "-t", "mtd", "--snor=1"}}) {
        Words split;
        EXPECT_FALSE(getopt_split(words, &split));
        fwup_request req;
        std::string printed;
        EXPECT_FALSE(parse(words, &req, &printed));
        // 17 is the length of "invalid argument" with its line feed.
        EXPECT_EQ(printed.substr(0, 17 + strlen(kUsageHead)), std::string("invalid argument\n") + kUsageHead);
    }
}

TEST(FwupCommandLine, TheUsageTextNamesTheProgramFiveTimes) {
    std::string printed;
    fwup_request req;
    parse({}, &req, &printed);
    size_t n = 0;
    // The step by one moves past the start of the last match, or find would return the same place
    // forever.
    for (size_t i = 0; (i = printed.find("./qmr7720_fwup", i)) != std::string::npos; ++i) ++n;
    EXPECT_EQ(n, 5u);
    EXPECT_NE(printed.find("                nand       : update nand image( nand1.fai )\n"), std::string::npos);
    EXPECT_NE(printed.find("    - update kernel from /mnt/SD0/mtd.rom/\n"), std::string::npos);
    EXPECT_EQ(printed.substr(printed.size() - 2), "\n\n");
}

TEST(FwupDispatch, TargetsWithoutAWriterWriteNothingAndFail) {
    struct Case {
        Words words;
        std::string tail;  // what follows the header lines
    };
    const std::vector<Case> cases = {
        {{"-f", "/mnt/SD0/n.fai", "-t", "nand2"}, ""},
        {{"-f", "/mnt/SD0/L.rom", "-t", "bootloader", "--snor"}, "failed to update_snor_boot_area\n"},
        {{"-f", "/mnt/SD0/k.rom", "-t", "kernel", "--snor"}, ""},
    };
    for (const auto &c : cases) {
        fwup_request req;
        std::string printed;
        // The parse must succeed, so that the -1 below comes from firmware_update and not from a
        // bad command line.
        ASSERT_TRUE(parse(c.words, &req, &printed));
        testing::internal::CaptureStdout();
        EXPECT_EQ(firmware_update(req), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "firmware_update..\n\n source rom : " + req.rom_file + "\n rom type : " + req.rom_type + "\n" + c.tail);
    }
}
