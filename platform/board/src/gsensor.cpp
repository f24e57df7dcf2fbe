// The board's G-sensor: its driver's attributes under
// /sys/devices/virtual/input/input0. "value" holds the current sample (x, y,
// z as signed 16-bit little-endian counts, 1024 = 0 g, 512 counts a g, two
// bytes unused); `vboard ctl DIR gsensor X Y Z` sets the board at rest,
// `impact G` jolts it along x for a quarter of a second.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "board_services.h"
#include "internal.h"

namespace board {

namespace {

// Keeps the sensor's attributes as files and changes them on control commands. Axis values in g
// are checked, turned into counts and packed into an 8-byte sample, which replaces the value file
// in one rename. The attitude at rest stays in memory under one mutex: a command sets it, an
// impact adds to it for a while and then writes it back, and state and restore carry it as text.
// Commands hold the mutex across their sample writes too, so samples appear in the order of the
// commands.
const std::string kInput0 = "/sys/devices/virtual/input/input0";
constexpr int kZeroG = 1024, kCountsPerG = 512, kMaxCount = 2048;
constexpr int kImpactMs = 250, kMaxImpactMs = 5000;

std::mutex g_m;
float g_rest[3] = {0.0f, 0.0f, 1.0f};  // level, gravity on z

int16_t count_of(double g) {
    // 1 g gives 1024 + 512 = 1536, and -2 g to 2 g fill 0 to 2048 exactly. The clamp matters for
    // an impact, where rest and jolt add up: 1 g + 2 g would be 2560 and is held at 2048.
    long c = std::lround(kZeroG + g * kCountsPerG);
    return static_cast<int16_t>(c < 0 ? 0 : c > kMaxCount ? kMaxCount : c);
}

bool put(const std::string &path, const std::string &bytes) {
    // Readers take the attribute whole: a new file replaces the old one.
    std::string tmp = path + ".new";
    {
        // The inner block closes the file before the rename, so the content is complete when the
        // name changes; the flush brings a failed write to light first.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!f.flush()) return false;
    }
    return rename(tmp.c_str(), path.c_str()) == 0;
}

std::string sample(const double g[3]) {
    // Zeroed so that the last two bytes stay 0. Lying level gives the counts 1024, 1024, 1536, or
    // the bytes 00 04 00 04 00 06 00 00.
    unsigned char b[8] = {};
    for (int i = 0; i < 3; ++i) {
        int16_t c = count_of(g[i]);
        b[2 * i] = static_cast<unsigned char>(c & 0xFF);
        b[2 * i + 1] = static_cast<unsigned char>((c >> 8) & 0xFF);
    }
    return std::string(reinterpret_cast<char *>(b), sizeof b);
}

bool parse_g(const std::string &s, double *out) {
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    // The finite test is needed for NaN, which would slip through both range comparisons; the
    // first two tests refuse a word without a number and one with text after it.
    if (end == s.c_str() || *end || !std::isfinite(v) || v < -2.0 || v > 2.0) return false;
    *out = v;
    return true;
}

class GsensorService : public Service {
public:
    const char *name() const override { return "gsensor"; }

    bool ctl(const std::vector<std::string> &a, CtlResult *r) override {
        if (a.empty()) return false;
        if (a[0] == "gsensor" && a.size() >= 2 && a[1] == "probing") {
            // The driver's probe result: 0 when no chip answered.
            if (a.size() != 3 || (a[2] != "0" && a[2] != "1")) return ctl_usage(r, "gsensor probing 0|1");
            // One digit, six spaces and the newline keep the attribute at 8 bytes, the same length
            // as when it was laid out.
            if (put(kInput0 + "/probing", a[2] + "      \n")) return true;
            r->rc = 1;
            r->out = "gsensor: cannot write " + kInput0 + "/probing: " + strerror(errno) + "\n";
            return true;
        }
        if (a[0] == "gsensor") {
            double g[3];
            if (a.size() != 4 || !parse_g(a[1], &g[0]) || !parse_g(a[2], &g[1]) || !parse_g(a[3], &g[2]))
                return ctl_usage(r, "gsensor X Y Z (g, -2 to 2)");
            std::lock_guard<std::mutex> l(g_m);
            for (int i = 0; i < 3; ++i) g_rest[i] = static_cast<float>(g[i]);
            return write(g, r);
        }
        if (a[0] == "impact") {
            double jolt;
            long ms = kImpactMs;
            char *end = nullptr;
            if (a.size() < 2 || a.size() > 3 || !parse_g(a[1], &jolt)) return ctl_usage(r, "impact G [MS]");
            if (a.size() == 3) {
                ms = strtol(a[2].c_str(), &end, 10);
                if (*end || ms < 1 || ms > kMaxImpactMs) return ctl_usage(r, "impact G [MS] (1 to 5000 ms)");
            }
            // The lock is held through the sleep, so a new attitude, a second impact or a call of
            // state waits until the jolt is over and the rest sample is written.
            std::lock_guard<std::mutex> l(g_m);
            double g[3] = {g_rest[0] + jolt, g_rest[1], g_rest[2]};
            if (!write(g, r)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            double rest[3] = {g_rest[0], g_rest[1], g_rest[2]};
            return write(rest, r);
        }
        return false;
    }

    // The board's attitude at rest (the "value" file keeps the last sample).
    std::string state() const override {
        std::lock_guard<std::mutex> l(g_m);
        char buf[96];
        snprintf(buf, sizeof buf, "%.4f %.4f %.4f\n", g_rest[0], g_rest[1], g_rest[2]);
        return buf;
    }

    void restore(const std::string &text) override {
        float g[3];
        // Parsed into a local array first, so text with fewer than three numbers leaves the
        // attitude untouched. Only the copy in memory is set; the value file is not written here.
        if (sscanf(text.c_str(), "%f %f %f", &g[0], &g[1], &g[2]) != 3) return;
        std::lock_guard<std::mutex> l(g_m);
        for (int i = 0; i < 3; ++i) g_rest[i] = g[i];
    }

    std::string help() const override {
        return "gsensor X Y Z                   the G-sensor at rest (g on each axis)\n"
               "gsensor probing 0|1             the driver's probe result (0: no chip)\n"
               "impact G [MS]                   a jolt of G g along x for MS ms (250)\n";
    }

private:
    static bool write(const double g[3], CtlResult *r) {
        if (put(kInput0 + "/value", sample(g))) return true;
        r->rc = 1;
        r->out = "gsensor: cannot write " + kInput0 + "/value: " + strerror(errno) + "\n";
        return true;
    }
};

}  // namespace

void gsensor_lay_out(const std::string &dir) {
    mkdir(dir.c_str(), 0755);
    // Has to agree with the initial g_rest, or the first sample would differ from the attitude an
    // impact returns to.
    const double rest[3] = {0.0, 0.0, 1.0};
    // probing is read as 8 bytes of decimal text.
    const std::pair<const char *, std::string> files[] = {
        {"name", "vboard-gsensor\n"}, {"probing", "1      \n"}, {"enable", "0\n"}, {"bandwidth", "2\n"},
        {"gather", "1\n"},            {"delay", "50\n"},       {"range", "0\n"},  {"value", sample(rest)},
    };
    for (const auto &f : files) put(dir + "/" + f.first, f.second);
}

void gsensor_init() { add_service(std::make_unique<GsensorService>()); }

}  // namespace board
