// The GPS thread on a real pty: the port's settings, the fix and its loss
// counted in passes, the line buffer, a reopen, the simulation and the
// clock set once per fix.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event/event.gps.h"
#include "system/system.app.h"
#include "system/system.config.h"

namespace {

using clk = std::chrono::steady_clock;

std::mutex g_clock_m;
std::vector<time_t> g_clock_sets;

int record_clock(time_t local) {
    std::lock_guard<std::mutex> g(g_clock_m);
    g_clock_sets.push_back(local);
    return 0;
}

std::vector<time_t> clock_sets() {
    std::lock_guard<std::mutex> g(g_clock_m);
    return g_clock_sets;
}

std::string sentence(const std::string &body) {
    char cs[4];
    snprintf(cs, sizeof cs, "%02X", nmea_checksum(body.c_str()));
    return "$" + body + "*" + cs;
}

const std::string kFix = sentence("GPRMC,013000.00,A,3723.2475,N,12158.3416,W,10.0,45.0,020114,,,A");
const std::string kVoid = sentence("GPRMC,,V,,,,,,,,,,N");
const std::string kGga = sentence("GPGGA,013000.00,3723.2475,N,12158.3416,W,1,08,0.9,545.4,M,46.9,M,,");

class GpsThread : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, name_, nullptr, nullptr), 0);
        // The port as a driver leaves it: raw, another speed (a pty keeps
        // no parity, it always has 8 data bits).
        struct termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        t.c_cflag |= CRTSCTS;
        tcsetattr(slave_, TCSANOW, &t);
        before_ = t;
        snprintf(attr_, sizeof attr_, "/tmp/gps-report-XXXXXX");
        int fd = mkstemp(attr_);
        ASSERT_GE(fd, 0);
        close(fd);
        unlink(attr_);
        gps_port_path = name_;
        gps_report_attr = attr_;
        gps_set_clock_setter(record_clock);
        g_clock_sets.clear();
        config_init();
        config_get()->nTimeZone = 81;
        // Values stay away from the host's capture devices.
        modeChangeBusy = 1;
    }

    void TearDown() override {
        gps_stop();
        gps_set_clock_setter(nullptr);
        gps_set_wait_ms(1000);
        modeChangeBusy = 0;
        config_get()->bDebugGps = 0;
        unlink(attr_);
        close(slave_);
        close(master_);
    }

    // Starts the thread and waits until it has set the port up; a long wait
    // for input unless told, so that a pass is a line.
    void start(int wait_ms = 10000, bool port = true) {
        gps_set_wait_ms(wait_ms);
        gps_start();
        if (port) {
            ASSERT_TRUE(wait_for([&] { return port_set_up(); }));
        }
    }

    bool port_set_up() const {
        struct termios t;
        return tcgetattr(master_, &t) == 0 && t.c_lflag == ICANON;
    }

    template <class F>
    static bool wait_for(F done, int ms = 5000) {
        const auto end = clk::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (clk::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // One line, one pass: written whole, then waited for.
    void line(const std::string &text, const char *end = "\n") {
        const unsigned before = gps_pass_count();
        std::string bytes = text + end;
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_TRUE(wait_for([&] { return gps_pass_count() > before; })) << "no pass for " << text;
        take_report();
    }

    // The report attribute's writes so far (each taken away when seen).
    void take_report() {
        std::ifstream f(attr_);
        if (!f) return;
        std::stringstream ss;
        ss << f.rdbuf();
        reports_ += ss.str();
        unlink(attr_);
    }

    void wait_passes(unsigned n) {
        const unsigned target = gps_pass_count() + n;
        ASSERT_TRUE(wait_for([&] { return gps_pass_count() >= target; }, 20000));
        take_report();
    }

    int master_ = -1, slave_ = -1;
    char name_[64] = {};
    char attr_[64] = {};
    struct termios before_;
    std::string reports_;
};

}  // namespace

TEST_F(GpsThread, PortSettingsAndTheirRestore) {
    start();
    line(kGga);
    struct termios t;
    ASSERT_EQ(tcgetattr(master_, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR | ICRNL));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, static_cast<tcflag_t>(ICANON));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cflag & (CRTSCTS | PARENB), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    gps_stop();
    ASSERT_EQ(tcgetattr(master_, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200)) << "the old settings back at the close";
    EXPECT_EQ(t.c_cflag & (CRTSCTS | HUPCL), static_cast<tcflag_t>(CRTSCTS | HUPCL));
    EXPECT_EQ(t.c_lflag, before_.c_lflag);
}

// Counting the first valid RMC, the sixth line in a row with a fix gains
// it; with a fix, eleven lines without lose it, ten do not. The clock is set
// once per fix: 01:30 UTC in zone 81 (+9 h) is 10:30.
TEST_F(GpsThread, FixOnTheSixthLineLossOnTheEleventh) {
    start();
    line(kFix);
    for (int i = 0; i < 4; ++i) line(kGga);
    EXPECT_EQ(config_get_gps_valid(), 0) << "five lines";
    EXPECT_EQ(reports_, "");
    line(kGga);
    EXPECT_EQ(config_get_gps_valid(), 1) << "the sixth";
    EXPECT_EQ(reports_, "0");
    line(kFix);  // the clock is set at the first line parsed with the fix
    struct tm want = {};
    want.tm_year = 114, want.tm_mon = 0, want.tm_mday = 2, want.tm_hour = 10, want.tm_min = 30;
    EXPECT_EQ(clock_sets(), std::vector<time_t>{timegm(&want)});
    for (int i = 0; i < 3; ++i) line(kFix);
    EXPECT_EQ(clock_sets().size(), 1u) << "once per fix";
    EXPECT_NEAR(config_get_gps_speed(), 18.52, 1e-9);
    gps_block_t b = gps_last_block();
    EXPECT_EQ(b.hour, 1);
    EXPECT_EQ(b.minute, 30);
    EXPECT_FLOAT_EQ(b.latitude, 37.387458f);
    EXPECT_FLOAT_EQ(b.longitude, -121.97236f);
    EXPECT_EQ(b.north, 1);
    EXPECT_EQ(b.east, 0);
    EXPECT_EQ(b.day, 2);
    EXPECT_EQ(b.month, 1);
    EXPECT_EQ(b.year, 14);

    line(kVoid);
    for (int i = 0; i < 9; ++i) line(kGga);
    EXPECT_EQ(config_get_gps_valid(), 1) << "ten lines without a fix";
    line(kGga);
    EXPECT_EQ(config_get_gps_valid(), 0) << "the eleventh";
    EXPECT_EQ(reports_, "01");
    EXPECT_EQ(config_get_gps_speed(), 0.0) << "the speed is cleared with the fix";
    EXPECT_EQ(gps_get_data()->latitude, 0.0);

    // A new fix sets the clock again.
    for (int i = 0; i < 7; ++i) line(kFix);
    EXPECT_EQ(reports_, "010");
    EXPECT_EQ(clock_sets().size(), 2u);
}

// A wait that times out counts with the record's last status: a receiver
// that falls silent after one fix sentence is FIXED after five more passes
// and lost eleven passes later.
TEST_F(GpsThread, SilenceCountsWithTheLastStatus) {
    start(20);
    line(kFix);
    wait_passes(5);
    ASSERT_TRUE(wait_for([] { return config_get_gps_valid() == 1; }));
    ASSERT_TRUE(wait_for([] { return config_get_gps_valid() == 0; }));
    take_report();
    EXPECT_EQ(reports_, "01");
}

// A line of 300 characters overruns the 256-byte buffer: the part that is
// left at the line end does not start with '$' and is dropped. A reopen
// keeps the fix flag and empties the record until the next RMC.
TEST_F(GpsThread, LongLinesAndReopen) {
    start();
    std::string longer = kFix;
    longer.resize(300, 'x');
    line(longer);
    EXPECT_EQ(gps_get_data()->status, 0);
    EXPECT_EQ(gps_get_data()->latitude, 0.0);
    line(kFix);
    EXPECT_EQ(gps_get_data()->status, 1) << "the next line is whole again";
    for (int i = 0; i < 5; ++i) line(kGga);
    ASSERT_EQ(config_get_gps_valid(), 1);

    gps_request_reopen();
    line(kGga);
    EXPECT_EQ(config_get_gps_valid(), 1) << "the flag stays";
    EXPECT_EQ(gps_get_data()->latitude, 0.0) << "the record is empty";
    struct termios t;
    tcgetattr(master_, &t);
    line(kFix, "\r\n");  // the empty line between CR and LF is dropped
    ASSERT_TRUE(wait_for([] { return gps_get_data()->latitude != 0; }));
    EXPECT_NEAR(gps_get_data()->latitude, 37.387458, 1e-6);
}

// With the simulation on and no receiver: twelve silent passes give 58 km/h
// and the fix five passes later; the speed rises by 2 every twelve passes up
// to 86, then the fix is lost and the cycle starts again.
TEST_F(GpsThread, SimulationWithoutAPort) {
    gps_port_path = "/nonexistent/ttyTCC1";
    config_get()->bDebugGps = 1;
    start(5, false);
    ASSERT_TRUE(wait_for([] { return config_get_gps_valid() == 1; }, 10000));
    const unsigned fixed_at = gps_pass_count();
    take_report();
    EXPECT_GE(fixed_at, 17u);
    EXPECT_LE(fixed_at, 19u);
    EXPECT_EQ(config_get_gps_speed(), 58.0);
    std::vector<int> speeds{58};
    ASSERT_TRUE(wait_for(
        [&] {
            int v = static_cast<int>(config_get_gps_speed());
            if (v != speeds.back() && v >= 58) speeds.push_back(v);
            return config_get_gps_valid() == 0;
        },
        20000));
    std::vector<int> want;
    for (int v = 58; v <= 86; v += 2) want.push_back(v);
    EXPECT_EQ(speeds, want);
    take_report();
    EXPECT_EQ(reports_, "01");
    ASSERT_TRUE(wait_for([] { return config_get_gps_valid() == 1; }, 10000)) << "a new cycle";
}

TEST(GpsZones, TableAndItsDefault) {
    EXPECT_EQ(gps_zone_offset(0), -39600);
    EXPECT_EQ(gps_zone_offset(15), -16200);
    EXPECT_EQ(gps_zone_offset(68), 20700);
    EXPECT_EQ(gps_zone_offset(81), 32400);
    EXPECT_EQ(gps_zone_offset(96), 43200);
    for (int outside : {-1, 97, 1000}) EXPECT_EQ(gps_zone_offset(outside), 32400) << outside << " reads as 83";
}
