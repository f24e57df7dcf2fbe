// What the board's GPS receiver sends: its epochs read back by the
// system's parser, the position moving along a course, and a log split into
// epochs for a replay.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "nmea_out.h"
#include "shared/nmea.h"

namespace {

// Takes the calendar month and year as written and reads them as UTC. timegm ignores the local
// time zone, so the result is the same on any machine.
time_t at(int y, int mo, int d, int h, int mi, int s) {
    struct tm t = {};
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
    return timegm(&t);
}

}  // namespace

TEST(GpsSentences, EpochsReadBackAsSent) {
    // Besides ordinary places on both sides of the equator, the cases hold values at the edge of
    // rounding: a longitude just below zero, and 89.9999999 degrees, whose 59.999994 minutes would
    // print as 60.0000 with four decimals.
    struct {
        double lat, lon, kmh;
        const char *talker;
    } cases[] = {{37.387458, -121.972360, 18.52, "GP"}, {-33.85, 151.2, 0, "GN"}, {0.0, -0.0000008, 999, "GL"},
                 {89.9999999, 179.9999999, 5, "BD"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon);
        vgps::Fix f;
        f.lat = c.lat, f.lon = c.lon, f.kmh = c.kmh, f.talker = c.talker;
        const auto lines = vgps::fix_epoch(f, at(2014, 1, 2, 1, 30, 0));
        ASSERT_EQ(lines.size(), 6u);
        const char *types[] = {"GGA", "GSA", "GSV", "GSV", "RMC", "VTG"};
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].substr(1, 5), std::string(c.talker) + types[i]);
            gps_state_t st;
            // Cleared for each sentence, so nothing parsed from an earlier one can be seen in this
            // one.
            memset(&st, 0, sizeof st);
            EXPECT_NE(nmea_parse(lines[i].c_str(), &st), 0u) << lines[i] << ": a known type with a good checksum";
        }
        gps_state_t st;
        memset(&st, 0, sizeof st);
        // Masked with both flags and compared with both: a sentence that gave just the time or
        // just the position would fail.
        ASSERT_EQ(nmea_parse(lines[4].c_str(), &st) & (NMEA_TIME | NMEA_LATLON), NMEA_TIME | NMEA_LATLON);
        // A millionth of a degree of latitude is about 11 cm. The speed travels in knots, so 18.52
        // km/h goes out as 10 and is turned back by the parser.
        EXPECT_NEAR(st.latitude, c.lat, 1e-6);
        EXPECT_NEAR(st.longitude, c.lon, 1e-6);
        EXPECT_NEAR(st.speed, c.kmh, 0.01);
        EXPECT_EQ(st.utc.tm_hour, 1);
        EXPECT_EQ(st.utc.tm_min, 30);
        EXPECT_EQ(st.utc.tm_mday, 2);
    }
    // Without a fix there is a single RMC with the status V and empty fields, and no time either.
    EXPECT_EQ(vgps::nofix_epoch("GP"), std::vector<std::string>{"$GPRMC,,V,,,,,,,,,,N*53"});
}

// 18.52 km/h is 5.144 m a second; north-east moves both ways, a fix without
// a course stays.
TEST(GpsSentences, PositionMovesAlongTheCourse) {
    vgps::Fix f;
    f.lat = 37.387458, f.lon = -121.972360, f.kmh = 18.52;
    vgps::advance(&f, 1);
    // An exact comparison is right here: without a course the position must not be touched at all.
    EXPECT_EQ(f.lat, 37.387458);
    f.has_course = true, f.course = 45;
    vgps::advance(&f, 10);
    // A degree of latitude is taken as 111320 m; a degree of longitude shrinks with the cosine of
    // the latitude. Ten seconds give 51.44 m in all, and a course of 45 degrees splits them into
    // about 36.4 m north and the same east.
    const double north = (f.lat - 37.387458) * 111320;
    const double east = (f.lon + 121.972360) * 111320 * std::cos(f.lat * M_PI / 180);
    EXPECT_NEAR(std::hypot(north, east), 51.44, 0.05);
    EXPECT_NEAR(north, east, 0.01);
}

TEST(GpsSentences, LogsSplitIntoEpochs) {
    // The log mixes both kinds of line end, a comment and a blank line. A sentence with a new time
    // opens an epoch, and one without a time, such as GSV or GSA, joins the epoch that is open.
    const std::string log =
        "# a comment\r\n"
        "$GPGGA,235958.00,3723.2475,N,12158.3416,W,1,08,0.9,15.0,M,-29.9,M,,*54\r\n"
        "$GPGSV,1,1,01,02,45,120,38*43\r\n"
        "$GPRMC,235958.00,A,3723.2475,N,12158.3416,W,10.00,,311213,,,A*6E\n"
        "\r\n"
        "$GPRMC,235959.50,A,3723.2475,N,12158.3416,W,10.00,,311213,,,A*6A\n"
        "$GPGLL,3723.2475,N,12158.3416,W,000001.00,A,A*74\n"
        "$GPGSA,A,3,02,,,,,,,,,,,,1.6,0.9,1.3*3C\n"
        "$GPRMC,000031.00,A,3723.2475,N,12158.3416,W,10.00,,010114,,,A*6A\n";
    const auto e = vgps::replay_epochs(log);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].lines.size(), 3u) << "GGA, GSV and RMC of 23:59:58";
    EXPECT_EQ(e[0].lines[0].back(), '4') << "line ends removed";
    // From 23:59:58.00 to 23:59:59.50. The next step, to 00:00:01.00, is also 1.5 s once a day is
    // added to the later time.
    EXPECT_DOUBLE_EQ(e[1].delay, 1.5);
    EXPECT_EQ(e[1].lines.size(), 1u);
    EXPECT_DOUBLE_EQ(e[2].delay, 1.5) << "past midnight";
    EXPECT_EQ(e[2].lines.size(), 2u) << "GLL's time and the GSA that follows";
    EXPECT_DOUBLE_EQ(e[3].delay, 10) << "30 s apart: at most 10 s";

    const auto untimed = vgps::replay_epochs("$GPGSA,A,1,,,,,,,,,,,,,,,*1E\n$GPGSV,1,1,00*79\n");
    ASSERT_EQ(untimed.size(), 2u) << "without times a line a second";
    EXPECT_DOUBLE_EQ(untimed[1].delay, 1);
    EXPECT_TRUE(vgps::replay_epochs("# nothing\n\n").empty());
    // Two digits are not a full time of day, so the answer is -1 and not 12 hours.
    EXPECT_EQ(vgps::time_of("$GPRMC,12,A"), -1) << "a short time field";
}
