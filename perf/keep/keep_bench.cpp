// The player's keep and the browser's All tab against the shell tools that
// do the same, both measured in this run:
//  - keep: our copy of a one-minute two-camera recording into the keep
//    folder (read/write into a temporary name, fsync, rename, folder
//    fsync) against "/bin/cp SOURCE TARGET && /bin/sync";
//  - the All tab: the five folders read and matched (5,000 recordings and
//    some foreign names), merged and sorted by name, against
//    "find FOLDERS -maxdepth 1 -regextype posix-extended -iregex ... -type f
//    | sort" read to its end.
// Prints each as a ratio (the tool's time / ours; above 1 means we are
// faster). The tools' times include their process starts.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/SysFunc.h"
#include "h264_fixture.h"
#include "recording_sim.h"
#include "screens/KeepFolder.h"
#include "screens/RecordingList.h"
#include "ratio_report.h"

using namespace fixture;

namespace {

const char *const kFolders[] = {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"};
const char *const kKinds[] = {"N", "P", "E", "A", "M"};

struct Card {
    TempDir dir{"keepbench"};
    std::string minute;
    Card() {
        for (const char *f : kFolders) mkdir((dir / f).c_str(), 0755);
        mkdir((dir / "keep").c_str(), 0755);
        mkdir((dir / "list").c_str(), 0755);
        SimSpec spec;  // one minute, two cameras, audio
        minute = dir / "NORMAL/20240101_120000_N2.avi";
        simulate_recording(minute, spec);
        // 5,000 recordings over the five folders, and names that are not.
        for (int i = 0; i < 5000; ++i) {
            int f = i % 5;
            char name[64];
            snprintf(name, sizeof name, "%08d_%06d_%s%d.avi", 20240101 + i / 1000, i % 240000, kKinds[f], 1 + i % 2);
            std::string path = dir / (std::string("list/") + kFolders[f]);
            mkdir(path.c_str(), 0755);
            std::ofstream(path + "/" + name);
            if (i % 50 == 0) std::ofstream(path + "/" + std::to_string(i) + ".txt");
            if (i % 100 == 0) std::ofstream(path + "/" + std::string(name).replace(8, 1, "-"));
        }
    }
};

Card &card() {
    static Card c;
    return c;
}

void BM_Keep_Ours(benchmark::State &state) {
    Card &c = card();
    for (auto _ : state) {
        if (!copyIntoKeep(c.minute, c.dir / "keep", "20240101_120000_M2.avi")) state.SkipWithError("copy failed");
        state.PauseTiming();
        unlink((c.dir / "keep/20240101_120000_M2.avi").c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(getFileSize(c.minute.c_str())));
}

void BM_Keep_CpSync(benchmark::State &state) {
    Card &c = card();
    std::string target = c.dir / "keep/20240101_120000_M2.avi";
    std::string cmd = "/bin/cp '" + c.minute + "' '" + target + "' && /bin/sync";
    for (auto _ : state) {
        if (system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
        state.PauseTiming();
        unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(getFileSize(c.minute.c_str())));
}

void BM_AllTab_Ours(benchmark::State &state) {
    Card &c = card();
    size_t n = 0;
    for (auto _ : state) {
        std::vector<std::string> all;
        for (const char *f : kFolders) listRecordings(c.dir / (std::string("list/") + f), all);
        std::stable_sort(all.begin(), all.end(), compareFileName);
        n = all.size();
        benchmark::DoNotOptimize(all.data());
    }
    state.counters["entries"] = double(n);
}

void BM_AllTab_FindSort(benchmark::State &state) {
    Card &c = card();
    std::string cmd = "find";
    for (const char *f : kFolders) cmd += " '" + (c.dir / (std::string("list/") + f)) + "'";
    cmd += " -maxdepth 1 -regextype posix-extended -iregex "
           "'.*/[0-9]{8}_[0-9]{6}(_N|_P|_E|_A|_M)[0-9]{1}.avi' -type f | sort";
    size_t n = 0;
    for (auto _ : state) {
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) {
            state.SkipWithError("find failed");
            break;
        }
        char line[512];
        n = 0;
        while (fgets(line, sizeof line, p)) ++n;
        pclose(p);
    }
    state.counters["entries"] = double(n);
}

BENCHMARK(BM_Keep_Ours)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_Keep_CpSync)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_AllTab_Ours)->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();
BENCHMARK(BM_AllTab_FindSort)->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    card();  // the files are made before any timing
    RatioReport rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    rep.ratio("BM_Keep_CpSync", "BM_Keep_Ours", "keep a one-minute recording", "cp+sync");
    rep.ratio("BM_AllTab_FindSort", "BM_AllTab_Ours", "All tab over 5,000 recordings", "find|sort");
    benchmark::Shutdown();
    return 0;
}
