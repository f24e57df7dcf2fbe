// The GPS reader's parsing against RTKLIB's, fed the same bytes in one run.
//
// The log is the NMEA fixtures of tests/data/nmea (a GN drive and a GP cold
// start), repeated. "ours" is the recorder's path: bytes one at a time into
// the 256-byte line buffer, each line that starts with '$' parsed by
// nmea_parse. "rtklib" is RTKLIB's byte-wise solution input, inputsol (the
// Debian package librtklib-dev), which also assembles lines and decodes RMC
// and GGA. Counters: sentences a second for each, and `ratio`, our time
// over RTKLIB's in the same iterations (below 1: faster).
//
//   build/bench/nmea_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "shared/nmea.h"

// RTKLIB ships its library without its header: the four calls used here,
// declared from its documented interface. Its solution buffer and options
// are passed as storage of their own, never looked into.
extern "C" {
struct rtklib_gtime {
    time_t time;
    double sec;
};
void initsolbuf(void *solbuf, int cyclic, int nmax);
void freesolbuf(void *solbuf);
int inputsol(unsigned char data, rtklib_gtime ts, rtklib_gtime te, double tint, int qflag, const void *opt,
             void *solbuf);
extern const unsigned char solopt_default[];
// Progress callbacks that RTKLIB leaves to its programs: none here.
int showmsg(const char *, ...) { return 0; }
void settspan(rtklib_gtime, rtklib_gtime) {}
void settime(rtklib_gtime) {}
}

namespace {

using Clock = std::chrono::steady_clock;

std::string log_text() {
    std::string one;
    for (const char *name : {"drive_gn.nmea", "cold_start_gp.nmea"}) {
        std::ifstream f(std::string(DVR_SOURCE_DIR) + "/tests/data/nmea/" + name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string line;
        while (std::getline(ss, line))
            if (!line.empty() && line[0] == '$') one += line + "\n";
    }
    std::string out;
    while (out.size() < (1u << 20)) out += one;
    return out;
}

size_t sentences(const std::string &log) {
    size_t n = 0;
    for (char c : log) n += c == '\n';
    return n;
}

// The GPS thread's line assembly: CR or LF ends a line, a line that does not
// end in time is overwritten from the start.
size_t ours(const std::string &log, gps_state_t *st) {
    char line[256];
    size_t fill = 0, fixes = 0;
    for (char c : log) {
        if (c == '\r' || c == '\n') {
            line[fill] = '\0';
            if (line[0] == '$' && (nmea_parse(line, st) & NMEA_TIME)) ++fixes;
            fill = 0;
            line[0] = '\0';
            continue;
        }
        if (fill >= sizeof line - 1) fill = 0;
        line[fill++] = c;
    }
    return fixes;
}

struct SolBuf {
    alignas(64) unsigned char mem[1 << 18] = {};
    SolBuf() { initsolbuf(mem, 1, 64); }
    ~SolBuf() { freesolbuf(mem); }
};

size_t rtklib(const std::string &log, SolBuf *sb) {
    const rtklib_gtime none = {0, 0};
    size_t solutions = 0;
    for (char c : log)
        solutions += inputsol(static_cast<unsigned char>(c), none, none, 0.0, 0, solopt_default, sb->mem) > 0;
    return solutions;
}

void BM_NmeaParse(benchmark::State &state) {
    const std::string log = log_text();
    const size_t n = sentences(log);
    gps_state_t st;
    memset(&st, 0, sizeof st);
    auto sb = std::make_unique<SolBuf>();
    double t_ours = 0, t_rtk = 0;
    size_t fixes = 0, solutions = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        fixes = ours(log, &st);
        auto t1 = Clock::now();
        solutions = rtklib(log, sb.get());
        auto t2 = Clock::now();
        t_ours += std::chrono::duration<double>(t1 - t0).count();
        t_rtk += std::chrono::duration<double>(t2 - t1).count();
        benchmark::DoNotOptimize(st);
    }
    const double iters = double(state.iterations());
    state.counters["ours_sentences_per_s"] = double(n) * iters / t_ours;
    state.counters["rtklib_sentences_per_s"] = double(n) * iters / t_rtk;
    state.counters["ratio"] = t_ours / t_rtk;
    state.counters["fixes"] = double(fixes);
    state.counters["rtklib_solutions"] = double(solutions);
    state.SetBytesProcessed(int64_t(log.size()) * state.iterations() * 2);
}
BENCHMARK(BM_NmeaParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
