// What a benchmark program prints at its end: the real time per iteration
// of every run, kept while the console shows the runs, and a line for each
// pair of our code against its peer from that same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReport : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // "WHAT: PEER-NAME P ms, ours O ms, ratio PEER-NAME/ours = P/O" for the
    // first runs whose names start with peer and ours; nothing when either
    // did not run.
    void ratio(const char *peer, const char *ours, const char *what, const char *peerName) const {
        double p = find(peer), o = find(ours);
        if (p <= 0 || o <= 0) return;
        printf("%s: %s %.1f ms, ours %.1f ms, ratio %s/ours = %.2f\n", what, peerName, p, o, peerName, p / o);
    }

private:
    double find(const std::string &prefix) const {
        for (const auto &[name, t] : ms_)
            if (name.rfind(prefix, 0) == 0) return t;
        return -1.0;
    }
    std::map<std::string, double> ms_;
};
