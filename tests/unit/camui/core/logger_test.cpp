// The card's system log on a scratch folder (a read-only one in a private
// mount namespace): file names, trimming against `LC_ALL=C sort`, line
// format and ends (`cat -A`), and the start and quit rules.
#include <dirent.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "camui_test.h"
#include "core/LoggerCtrl.h"
#include "private_ns.h"

using namespace camtest;

namespace {

std::set<std::string> entries(const std::string &dir) {
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    if (d) closedir(d);
    return out;
}

// n old log files, a foreign file that sorts before them and a folder among them.
void seed(const std::string &dir, int n) {
    mkdir(dir.c_str(), 0755);
    writeFile(dir + "/+foreign.txt", "x");
    mkdir((dir + "/20140101_000000.d").c_str(), 0755);
    for (int i = 0; i < n - 2; ++i) {
        char name[64];
        snprintf(name, sizeof name, "/201402%02d_%06d.SYSLOG", 1 + i % 28, i);
        writeFile(dir + name, "old\n");
    }
}

struct Log {
    std::unique_ptr<LoggerCtrl> log;
    Log(const std::string &dir, const std::string &card) {
        log = std::make_unique<LoggerCtrl>(dir + "/", card, false);
    }
    bool start() { return log->start() && eventually([&] { return log->isLogging(); }); }
    bool quit() {
        log->requestQuit();
        return eventually([&] { return log->isQuit(); });
    }
};

TEST(CardLog, FoldersAreTrimmedToTheNewest48NamesInByteOrder) {
    for (int n : {48, 50}) {
        ScratchDir d;
        std::string dir = d / "SYSLOG";
        seed(dir, n);
        // the oracle: the names that go are the first of the C locale's order
        std::string gone = run("cd '" + dir + "' && ls -1 | LC_ALL=C sort | head -n " + std::to_string(n - 48));
        std::set<std::string> seeded = entries(dir);
        testing::internal::CaptureStdout();
        Log l(dir, d.path);
        ASSERT_TRUE(l.start());
        ASSERT_TRUE(l.quit());
        std::string out = testing::internal::GetCapturedStdout();
        // what stays: everything but the names that go (a folder among them
        // stays, its deletion fails), and the new file
        std::set<std::string> want = seeded;
        std::istringstream g(gone);
        for (std::string name; std::getline(g, name);)
            if (!name.empty() && name != "20140101_000000.d") want.erase(name);
        want.insert(l.log->currentFile().substr(dir.size() + 1));
        EXPECT_EQ(want, entries(dir)) << n;
        EXPECT_EQ(n == 50, out.find("delete Error " + dir + "/20140101_000000.d") != std::string::npos) << out;
    }
}

TEST(CardLog, LinesHaveTheirFormatCutAndEndsAndNothingOutsideTheLogsLife) {
    ScratchDir d;
    std::string dir = d / "SYSLOG";
    Log l(dir, d.path);
    l.log->writeLog("MODE", "SS\r\n");  // before the thread runs: nowhere
    time_t t0 = time(nullptr);
    ASSERT_TRUE(l.start());
    std::string file = l.log->currentFile();
    struct tm tm;
    localtime_r(&t0, &tm);
    char day[16];
    strftime(day, sizeof day, "%Y%m%d_", &tm);
    EXPECT_TRUE(std::regex_match(file.substr(dir.size() + 1), std::regex(std::string(day) + "\\d{6}\\.SYSLOG")))
        << file;
    l.log->writeLog("MODE", "ENTER-DRIVE\r\n");
    l.log->writeLog("TEMP", "%s", std::string(200, 'x').c_str());
    l.log->writeLog("POWER", "TEMP-POWEROFF");
    l.log->nextHourNow();  // an hour passes: LOG-CLOSE, a new file, LOG-NEXT
    ASSERT_TRUE(eventually([&] { return run("cat " + dir + "/*.SYSLOG").find("LOG-NEXT") != std::string::npos; }));
    ASSERT_TRUE(l.quit());
    l.log->writeLog("RPT", "V:%2.1f\r\n", 12.5);  // after the quit: nowhere

    std::string all = run("cat -A " + dir + "/*.SYSLOG");
    std::string expect =
        "\\d\\d:\\d\\d:\\d\\d \\[LOG-BOOTUP\\] V:1\\.144 LOGGING START\\^M\\$\n\\$\n"
        "\\d\\d:\\d\\d:\\d\\d \\[MODE\\] ENTER-DRIVE\\^M\\$\n\\$\n"
        "\\d\\d:\\d\\d:\\d\\d \\[TEMP\\] x{127}\\$\n"
        "\\d\\d:\\d\\d:\\d\\d \\[POWER\\] TEMP-POWEROFF\\$\n"
        "\\d\\d:\\d\\d:\\d\\d \\[LOG-CLOSE\\] lOGGING CLOSE\\$\n\\$\n"
        "\\d\\d:\\d\\d:\\d\\d \\[LOG-NEXT\\] V:1\\.144 LOGGING OPEN\\^M\\$\n\\$\n"
        "\\d\\d:\\d\\d:\\d\\d \\[LOG-QUIT\\] LOGGING EXIT\\^M\\$\n\\$\n";
    EXPECT_TRUE(std::regex_match(all, std::regex(expect))) << all;
    EXPECT_EQ(std::string::npos, all.find("SS")) << "written before the start";
    EXPECT_EQ(std::string::npos, all.find("RPT")) << "written after the quit";
}

TEST(CardLog, AReadOnlyCardKeepsItsFilesAndLosesTheLines) {
    ScratchDir d;
    std::string dir = d / "SYSLOG";
    seed(dir, 50);
    auto before = entries(dir);
    int rc = fixture::with_readonly_mount(d.path, [&] {
        Log l(dir, d.path);
        if (!l.start()) return 1;
        l.log->writeLog("MODE", "SS\r\n");
        if (!l.quit()) return 2;
        return entries(dir) == before ? 0 : 3;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(before, entries(dir));
}

}  // namespace
