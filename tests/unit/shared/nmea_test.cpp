// The NMEA parser over the sentences of tests/data/nmea: one table of
// single sentences (each parsed into a record that already holds a fix),
// the rules that span sentences, and two outside readings: python3-nmea2
// parsing the same files, gpsbabel writing sentences from a made-up track.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "h264_fixture.h"
#include "shared/nmea.h"

namespace {

const std::string kData = std::string(DVR_SOURCE_DIR) + "/tests/data/nmea/";
const std::string kOracle = std::string(DVR_SOURCE_DIR) + "/tests/support/nmea_oracle.py";

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string &path) {
    std::vector<std::string> out;
    std::string text = slurp(path), line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// The table's sentences by the name on the comment line above each.
std::map<std::string, std::string> cases() {
    std::map<std::string, std::string> out;
    std::string id;
    for (const auto &line : lines_of(kData + "cases.nmea")) {
        if (line.rfind("# ", 0) == 0) {
            id = line.substr(2, line.find(' ', 2) - 2);
        } else if (!line.empty() && !id.empty()) {
            out[id] = line;
            id.clear();
        }
    }
    return out;
}

std::string utc_text(const struct tm &t) {
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    return buf;
}

constexpr double kLat = 37.387458, kLon = -121.972360, kKmh = 18.52;
constexpr unsigned O = NMEA_ONLINE, T = NMEA_TIME, L = NMEA_LATLON, S = NMEA_SPEED | NMEA_COURSE,
                   ST = NMEA_STATUS | NMEA_MODE, G = NMEA_MODE | NMEA_DOP | NMEA_SATELLITES;
const double kSeed = NAN;  // the value the seed sentence left

struct Case {
    const char *id;
    unsigned set;
    double lat, lon, kmh;
    int status;
    const char *utc;  // null: as the seed left it (no date)
};

// Each sentence is parsed after the seed (a fix without a date: 10.5 N,
// 20.25 E, 1.852 km/h, status 1, mode 2).
const Case kCases[] = {
    {"rmc_gp", O | T | L | S, kLat, kLon, kKmh, 1, "2014-01-02 01:30:00"},
    {"rmc_gn", O | T | L | S, kLat, kLon, kKmh, 1, "2014-01-02 01:30:00"},
    {"rmc_gl", O | T | L | S, kLat, kLon, kKmh, 1, "2014-01-02 01:30:00"},
    {"rmc_ga", O | T | L | S, kLat, kLon, kKmh, 1, "2014-01-02 01:30:00"},
    {"rmc_gb", O | T | L | S, kLat, kLon, kKmh, 1, "2014-01-02 01:30:00"},
    {"rmc_bd", O | T | L | S, kLat, kLon, kKmh, 1, "2014-01-02 01:30:00"},
    // Without a date field nothing sets the time; a missing course is empty.
    {"rmc_8_fields", O | L | S, kLat, kLon, kKmh, 1, nullptr},
    {"rmc_9_fields", O | L | S, kLat, kLon, kKmh, 1, nullptr},
    {"rmc_10_fields", O | T | L | S, kLat, kLon, kKmh, 1, "2014-01-02 01:30:03"},
    {"rmc_12_fields", O | T | L | S, kLat, kLon, kKmh, 1, "2014-01-02 01:30:04"},
    {"rmc_14_fields", O | T | L | S, kLat, kLon, kKmh, 1, "2014-01-02 01:30:05"},
    {"rmc_no_checksum", O | T | L | S, kLat, kLon, kKmh, 1, "2014-01-02 01:30:06"},
    {"rmc_lower_checksum", O | T | L | S, kLat, kLon, kKmh, 1, "2014-01-02 01:30:07"},
    {"rmc_south_east", O | T | L | S, -33.85, 151.2, 0.926, 1, "2014-01-02 01:30:08"},
    // "V" ends the fix and keeps the last position and speed.
    {"rmc_void_empty", O | ST, kSeed, kSeed, kSeed, 0, nullptr},
    {"rmc_void_with_position", O | ST, kSeed, kSeed, kSeed, 0, nullptr},
    {"rmc_active_no_date", O | L | S, kLat, kLon, kKmh, 1, nullptr},
    {"rmc_empty_position", O | T | S, kSeed, kSeed, kKmh, 1, "2014-01-02 01:30:11"},
    {"rmc_unknown_status", O, kSeed, kSeed, kSeed, 1, nullptr},
    // Numbers the C library would read as NaN, infinity or hexadecimal read as 0.
    {"rmc_nan_speed", O | T | L | S, kLat, kLon, 0, 1, "2014-01-02 01:30:13"},
    {"rmc_inf_latitude", O | T | L | S, 0, kLon, kKmh, 1, "2014-01-02 01:30:14"},
    {"rmc_hex_speed", O | T | L | S, kLat, kLon, 0, 1, "2014-01-02 01:30:15"},
    // A coordinate out of range keeps the old one.
    {"rmc_latitude_9960", O | T | L | S, kSeed, kLon, kKmh, 1, "2014-01-02 01:30:16"},
    {"rmc_minutes_60", O | T | S, kSeed, kSeed, kKmh, 1, "2014-01-02 01:30:17"},
    {"rmc_longitude_181", O | T | L | S, kLat, kSeed, kKmh, 1, "2014-01-02 01:30:18"},
    // A malformed time or date sets neither.
    {"rmc_bad_hour", O | L | S, kLat, kLon, kKmh, 1, nullptr},
    {"rmc_bad_day", O | L | S, kLat, kLon, kKmh, 1, nullptr},
    {"rmc_bad_month", O | L | S, kLat, kLon, kKmh, 1, nullptr},
    {"rmc_short_time", O | L | S, kLat, kLon, kKmh, 1, nullptr},
    {"rmc_leap_second", O | T | L | S, kLat, kLon, kKmh, 1, "2016-12-31 23:59:60"},
    // Ignored: a wrong or malformed checksum, too few fields, a byte outside
    // the printable range, a name that is not in the table.
    {"rmc_wrong_checksum", 0, kSeed, kSeed, kSeed, 1, nullptr},
    {"rmc_one_digit_checksum", 0, kSeed, kSeed, kSeed, 1, nullptr},
    {"rmc_checksum_trailing", 0, kSeed, kSeed, kSeed, 1, nullptr},
    {"rmc_7_fields", 0, kSeed, kSeed, kSeed, 1, nullptr},
    {"rmc_high_byte", 0, kSeed, kSeed, kSeed, 1, nullptr},
    {"rmc_control_byte", 0, kSeed, kSeed, kSeed, 1, nullptr},
    {"short_name", 0, kSeed, kSeed, kSeed, 1, nullptr},
    {"two_letter_name", 0, kSeed, kSeed, kSeed, 1, nullptr},
    {"unknown_name", 0, kSeed, kSeed, kSeed, 1, nullptr},
    {"long_name", 0, kSeed, kSeed, kSeed, 1, nullptr},
    {"proprietary_unknown", 0, kSeed, kSeed, kSeed, 1, nullptr},
    {"ais_line", 0, kSeed, kSeed, kSeed, 1, nullptr},
    {"length_165", O, kSeed, kSeed, kSeed, 1, nullptr},
    {"length_164", O | T | L | S, kLat, kLon, kKmh, 1, "2014-01-02 01:30:32"},
    // Recognised, changing nothing the recorder reads.
    {"proprietary_known", O, kSeed, kSeed, kSeed, 1, nullptr},
    {"gga", O, kSeed, kSeed, kSeed, 1, nullptr},
    {"gsa_3d", O | G, kSeed, kSeed, kSeed, 1, nullptr},
    {"gsa_empty", O | G, kSeed, kSeed, kSeed, 1, nullptr},
    {"gsa_16_fields", 0, kSeed, kSeed, kSeed, 1, nullptr},
    {"gsa_80_fields", O | G, kSeed, kSeed, kSeed, 1, nullptr},
};

void expect_near(double want, double seed, double got, const char *what) {
    EXPECT_NEAR(std::isnan(want) ? seed : want, got, 5e-7) << what;
}

}  // namespace

TEST(NmeaParser, TableOfSentences) {
    const auto sentences = cases();
    ASSERT_EQ(sentences.size(), std::size(kCases) + 1) << "every sentence of cases.nmea has a row, and the seed";
    gps_state_t seeded;
    memset(&seeded, 0, sizeof seeded);
    ASSERT_EQ(nmea_parse(sentences.at("seed").c_str(), &seeded), O | L | S | ST);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(sentences.count(c.id));
        gps_state_t st = seeded;
        EXPECT_EQ(nmea_parse(sentences.at(c.id).c_str(), &st), c.set);
        expect_near(c.lat, seeded.latitude, st.latitude, "latitude");
        expect_near(c.lon, seeded.longitude, st.longitude, "longitude");
        expect_near(c.kmh, seeded.speed, st.speed, "speed");
        EXPECT_EQ(st.status, c.status);
        EXPECT_EQ(utc_text(st.utc), c.utc ? c.utc : utc_text(seeded.utc));
        if (c.set == 0) {
            EXPECT_EQ(memcmp(&st, &seeded, sizeof st), 0) << "an ignored sentence changes nothing";
        }
    }
}

TEST(NmeaParser, SatellitesFractionsAndLineEnds) {
    const auto s = cases();
    gps_state_t st;
    memset(&st, 0, sizeof st);
    nmea_parse(s.at("gsa_3d").c_str(), &st);
    EXPECT_EQ(st.mode, 3);
    ASSERT_EQ(st.satellites, 5);
    EXPECT_EQ(std::vector<int>(st.satellite_id, st.satellite_id + 5), (std::vector<int>{4, 5, 9, 12, 24}));
    EXPECT_DOUBLE_EQ(st.pdop, 2.5);
    EXPECT_DOUBLE_EQ(st.vdop, 2.1);
    nmea_parse(s.at("gsa_80_fields").c_str(), &st);
    EXPECT_EQ(st.satellites, kNmeaMaxSatellites) << "at most 20 of the 25 kept";

    // Times with no fraction, two and three digits.
    const std::pair<const char *, double> fractions[] = {
        {"rmc_10_fields", 0.0}, {"rmc_12_fields", 0.5}, {"rmc_14_fields", 0.25}};
    for (const auto &f : fractions) {
        nmea_parse(s.at(f.first).c_str(), &st);
        EXPECT_DOUBLE_EQ(st.fraction, f.second) << f.first;
    }
    // The line end may still be on the sentence, with or without the CR.
    for (const char *end : {"\r\n", "\n"}) {
        memset(&st, 0, sizeof st);
        std::string line = s.at("rmc_gp") + end;
        EXPECT_EQ(nmea_parse(line.c_str(), &st), O | T | L | S | ST) << "line end " << (end[0] == '\r' ? "CR LF" : "LF");
        line = s.at("rmc_no_checksum") + end;
        EXPECT_EQ(nmea_parse(line.c_str(), &st), O | T | L | S);
    }
    EXPECT_EQ(nmea_checksum(s.at("rmc_gp").c_str()), 0x46u);
}

// The date comes from the date field alone: the second after 23:59:59 is
// the next day. Once the year is set, dates change day and month only,
// until the record is cleared.
TEST(NmeaParser, DatesAcrossSentences) {
    auto rmc = [](const char *time, const char *date) {
        std::string body = std::string("GPRMC,") + time + ",A,3723.2475,N,12158.3416,W,10.0,45.0," + date + ",,,A";
        char cs[4];
        snprintf(cs, sizeof cs, "%02X", nmea_checksum(body.c_str()));
        return "$" + body + "*" + cs;
    };
    gps_state_t st;
    memset(&st, 0, sizeof st);
    nmea_parse(rmc("235959", "010114").c_str(), &st);
    EXPECT_EQ(utc_text(st.utc), "2014-01-01 23:59:59");
    nmea_parse(rmc("000000", "020114").c_str(), &st);
    EXPECT_EQ(utc_text(st.utc), "2014-01-02 00:00:00") << "the next day";
    EXPECT_EQ(st.fix_time - st.prev_fix_time, 1);
    nmea_parse(rmc("000001", "030199").c_str(), &st);
    EXPECT_EQ(utc_text(st.utc), "2014-01-03 00:00:01") << "the year stays once set";
    memset(&st, 0, sizeof st);
    nmea_parse(rmc("000001", "030199").c_str(), &st);
    EXPECT_EQ(utc_text(st.utc), "2099-01-03 00:00:01") << "after a clear: two-digit years read 20yy";
}

// python3-nmea2 reads every fix of the fixtures as the parser does.
TEST(NmeaParser, AgreesWithPythonNmea2) {
    const std::string files[] = {"cases.nmea:oracle", "drive_gn.nmea", "cold_start_gp.nmea"};
    int compared = 0;
    for (const auto &f : files) {
        const std::string path = kData + f.substr(0, f.find(':'));
        const auto lines = lines_of(path);
        std::string read;
        fixture::run("{ /usr/bin/python3 " + kOracle + " " + kData + f + " 2>/dev/null; }", &read);
        std::istringstream oracle(read);
        int n;
        double lat, lon, kmh;
        std::string date, time;
        while (oracle >> n >> lat >> lon >> kmh >> date >> time) {
            SCOPED_TRACE(f + " line " + std::to_string(n));
            ASSERT_LE(n, static_cast<int>(lines.size()));
            gps_state_t st;
            memset(&st, 0, sizeof st);
            EXPECT_NE(nmea_parse(lines[n - 1].c_str(), &st) & NMEA_TIME, 0u);
            EXPECT_NEAR(st.latitude, lat, 1e-7);
            EXPECT_NEAR(st.longitude, lon, 1e-7);
            EXPECT_NEAR(st.speed, kmh, 1e-4);
            EXPECT_EQ(utc_text(st.utc), date + " " + time);
            ++compared;
        }
    }
    EXPECT_EQ(compared, 12 + 20 + 8) << "python3-nmea2 read the fixtures (installed: scripts/deps)";
}

// gpsbabel writes NMEA from a made-up track; the parser reads the track back.
TEST(NmeaParser, ReadsWhatGpsbabelWrites) {
    struct Point {
        double lat, lon;
        const char *date, *time;
        double mps;
    } track[] = {
        {37.387458, -121.972360, "2014/01/02", "01:30:00", 5.144},
        {37.387490, -121.972318, "2014/01/02", "01:30:01", 5.144},
        {-33.850000, 151.200000, "2014/01/02", "23:59:59", 0.5},
        {-33.850100, 151.200000, "2014/01/03", "00:00:00", 0.5},
    };
    fixture::TempDir dir("nmea-gpsbabel");
    const std::string csv = dir / "track.csv", out = dir / "track.nmea";
    {
        std::ofstream f(csv);
        f.precision(10);
        f << "No,Latitude,Longitude,Date,Time,Speed,Course,Fix,Sats\n";
        int i = 1;
        for (const auto &p : track)
            f << i++ << "," << p.lat << "," << p.lon << "," << p.date << "," << p.time << "," << p.mps << ",45,3d,8\n";
    }
    ASSERT_EQ(fixture::run("gpsbabel -t -i unicsv -f " + csv + " -o nmea -F " + out), 0)
        << "gpsbabel (installed: scripts/deps)";
    size_t i = 0;
    for (const auto &line : lines_of(out)) {
        if (line.find("RMC,") != 3) continue;
        ASSERT_LT(i, std::size(track));
        SCOPED_TRACE(line);
        gps_state_t st;
        memset(&st, 0, sizeof st);
        EXPECT_EQ(nmea_parse(line.c_str(), &st) & (NMEA_TIME | NMEA_LATLON), NMEA_TIME | NMEA_LATLON);
        // gpsbabel writes minutes with three decimals and knots with two.
        EXPECT_NEAR(st.latitude, track[i].lat, 2e-5);
        EXPECT_NEAR(st.longitude, track[i].lon, 2e-5);
        EXPECT_NEAR(st.speed, track[i].mps * 3.6, 0.01);
        std::string when = std::string(track[i].date) + " " + track[i].time;
        for (auto &c : when)
            if (c == '/') c = '-';
        EXPECT_EQ(utc_text(st.utc), when);
        ++i;
    }
    EXPECT_EQ(i, std::size(track));
}
