// The board's hardware clock (RTC) stand-in, /sbin/hwclock and first on
// the board's PATH. The RTC is a file of the board, /run/vboard/rtc: the
// time last written into it and the host's time at that moment, so it runs
// on from what was written, also while the board is down.
//
//   hwclock -w|--systohc    the board clock into the RTC
//   hwclock -s|--hctosys    the RTC into the board clock
//   hwclock [-r|--show]     prints the RTC as "YYYY-MM-DD HH:MM:SS"
//   -u|--utc, -l|--localtime are taken and change nothing: the RTC holds what
//   the board clock holds (the board keeps local time).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const char *const kRunDir = "/run/vboard";
const char *const kRtc = "/run/vboard/rtc";

int64_t ns_of(const timespec &t) { return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// The host's time, past the board clock the C library reports here.
int64_t host_ns() {
    timespec t;
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &t);
    return ns_of(t);
}

int64_t board_ns() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

bool read_rtc(int64_t *now) {
    FILE *f = fopen(kRtc, "r");
    if (!f) return false;
    int64_t written = 0, host_at = 0;
    bool ok = fscanf(f, "%" SCNd64 " %" SCNd64, &written, &host_at) == 2;
    fclose(f);
    if (ok) *now = written + (host_ns() - host_at);
    return ok;
}

int write_rtc() {
    const std::string tmp = std::string(kRtc) + ".new";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) {
        fprintf(stderr, "hwclock: %s: %s\n", tmp.c_str(), strerror(errno));
        return 1;
    }
    fprintf(f, "%" PRId64 " %" PRId64 "\n", board_ns(), host_ns());
    if (fclose(f) != 0 || rename(tmp.c_str(), kRtc) != 0) {
        fprintf(stderr, "hwclock: %s: %s\n", kRtc, strerror(errno));
        return 1;
    }
    return 0;
}

int usage() {
    fprintf(stderr, "usage: hwclock [-r|--show] [-w|--systohc] [-s|--hctosys] [-u|--utc] [-l|--localtime]\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    char op = 'r';
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--show") a = "-r";
        else if (a == "--systohc") a = "-w";
        else if (a == "--hctosys") a = "-s";
        else if (a == "--utc") a = "-u";
        else if (a == "--localtime") a = "-l";
        if (a.size() < 2 || a[0] != '-' || a[1] == '-') return usage();
        for (size_t k = 1; k < a.size(); ++k) {
            if (a[k] == 'r' || a[k] == 'w' || a[k] == 's') op = a[k];
            else if (a[k] != 'u' && a[k] != 'l') return usage();
        }
    }
    // Only a board has an RTC: never a file of the host's.
    struct stat st;
    if (stat(kRunDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "hwclock: Cannot access the Hardware Clock via any known method.\n");
        return 1;
    }
    if (op == 'w') return write_rtc();
    int64_t rtc;
    if (!read_rtc(&rtc)) {
        fprintf(stderr, "hwclock: the Hardware Clock was never set (%s)\n", kRtc);
        return 1;
    }
    if (op == 's') {
        timespec t = {static_cast<time_t>(rtc / 1000000000LL), static_cast<long>(rtc % 1000000000LL)};
        if (clock_settime(CLOCK_REALTIME, &t) != 0) {
            fprintf(stderr, "hwclock: settimeofday() failed: %s\n", strerror(errno));
            return 1;
        }
        return 0;
    }
    time_t sec = static_cast<time_t>(rtc / 1000000000LL);
    struct tm t;
    gmtime_r(&sec, &t);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
    printf("%s\n", text);
    return 0;
}
