/*
 * Builds NMEA sentences for a simulated receiver and cuts recorded logs into epochs. For live
 * output, fix_epoch turns a Fix and a UTC time into six sentences, and advance moves that same Fix
 * on for the next call. Replay is a separate path: replay_epochs groups a log's lines by what
 * time_of finds in them and does not verify their checksums. Nothing is kept between calls.
 */
#include "nmea_out.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vgps {

namespace {

constexpr double kKnot = 1.852;           // km/h
constexpr double kMetresPerDegree = 111320;

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// "ddmm.mmmm,N" or "dddmm.mmmm,W".
std::string coordinate(double v, bool latitude) {
    const double a = std::fabs(v);
    int deg = static_cast<int>(a);
    double min = (a - deg) * 60;
    // Rounded to four places the minutes may reach 60.
    if (min >= 59.99995) min = 0, ++deg;
    const char hemisphere = latitude ? (v < 0 ? 'S' : 'N') : (v < 0 ? 'W' : 'E');
    // Padding keeps the widths fixed: latitude -33.5 gives "3330.0000,S" and longitude 7.5 gives
    // "00730.0000,E".
    return latitude ? format("%02d%07.4f,%c", deg, min, hemisphere) : format("%03d%07.4f,%c", deg, min, hemisphere);
}

// Empty fields are kept, so an index is the field's place in the sentence. At least one field
// comes back even for an empty string, which lets time_of read f[0] unchecked.
std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> f;
    std::string cur;
    for (char c : s) {
        if (c == ',' || c == '*') {
            f.push_back(cur);
            cur.clear();
            if (c == '*') return f;
        } else {
            cur += c;
        }
    }
    f.push_back(cur);
    return f;
}

}  // namespace

std::string sentence(const std::string &body) {
    // The XOR leaves out '$' and '*': the body "AB" gives 0x41 ^ 0x42 = 0x03, hence "$AB*03".
    unsigned cs = 0;
    for (unsigned char c : body) cs ^= c;
    return "$" + body + format("*%02X", cs);
}

std::vector<std::string> fix_epoch(const Fix &f, time_t utc) {
    struct tm t;
    gmtime_r(&utc, &t);
    const std::string hms = format("%02d%02d%02d.00", t.tm_hour, t.tm_min, t.tm_sec);
    const std::string dmy = format("%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100);
    const std::string pos = coordinate(f.lat, true) + "," + coordinate(f.lon, false);
    const std::string knots = format("%.2f", f.kmh / kKnot), kmh = format("%.2f", f.kmh);
    const std::string course = f.has_course ? format("%.1f", f.course) : "";
    const std::string &tk = f.talker;
    // The satellite data is constant and must agree across sentences: GGA's count of 08, the eight
    // ids in GSA and the eight satellites listed by the two GSV.
    return {
        sentence(tk + "GGA," + hms + "," + pos + ",1,08,0.9,15.0,M,-29.9,M,,"),
        sentence(tk + "GSA,A,3,02,05,12,15,18,25,29,31,,,,,1.6,0.9,1.3"),
        sentence(tk + "GSV,2,1,08,02,45,120,38,05,60,045,41,12,30,300,35,15,20,200,30"),
        sentence(tk + "GSV,2,2,08,18,75,010,44,25,15,160,28,29,40,250,36,31,10,090,25"),
        sentence(tk + "RMC," + hms + ",A," + pos + "," + knots + "," + course + "," + dmy + ",,,A"),
        sentence(tk + "VTG," + course + ",T,,M," + knots + ",N," + kmh + ",K,A"),
    };
}

std::vector<std::string> nofix_epoch(const std::string &talker) { return {sentence(talker + "RMC,,V,,,,,,,,,,N")}; }

void advance(Fix *f, double seconds) {
    if (!f->has_course) return;
    const double metres = f->kmh / 3.6 * seconds, rad = f->course * M_PI / 180;
    f->lat += metres * std::cos(rad) / kMetresPerDegree;
    // Degrees of longitude shrink with the cosine of the latitude, so at 60 degrees the same
    // eastward distance adds twice as many degrees as at the equator.
    f->lon += metres * std::sin(rad) / (kMetresPerDegree * std::cos(f->lat * M_PI / 180));
    if (f->lat > 90) f->lat = 90;
    if (f->lat < -90) f->lat = -90;
    if (f->lon > 180) f->lon -= 360;
    if (f->lon < -180) f->lon += 360;
}

double time_of(const std::string &line) {
    if (line.size() < 6 || line[0] != '$') return -1;
    const auto f = split(line.substr(1));
    const std::string name = f[0].size() >= 5 ? f[0].substr(f[0].size() - 3) : "";
    size_t at = 0;
    if (name == "RMC" || name == "GGA" || name == "GNS" || name == "ZDA" || name == "GST" || name == "GBS" ||
        name == "GRS")
        at = 1;
    else if (name == "GLL")
        at = 5;
    if (!at || at >= f.size()) return -1;
    const std::string &v = f[at];
    if (v.size() < 6) return -1;
    for (int i = 0; i < 6; ++i)
        if (v[i] < '0' || v[i] > '9') return -1;
    double frac = 0;
    if (v.size() > 7 && v[6] == '.') frac = std::atof(v.c_str() + 6);
    // For example "123519.50" gives 43200 + 2100 + 19 + 0.5 = 45319.5. Midnight is a valid 0,
    // which is why a missing time is -1.
    return ((v[0] - '0') * 10 + (v[1] - '0')) * 3600 + ((v[2] - '0') * 10 + (v[3] - '0')) * 60 +
           (v[4] - '0') * 10 + (v[5] - '0') + frac;
}

std::vector<Epoch> replay_epochs(const std::string &text) {
    std::vector<Epoch> out;
    std::istringstream in(text);
    std::string line;
    double current = -1;  // time of the epoch being filled
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const double t = time_of(line);
        // Lines without a time, such as GSA and GSV, join the epoch that is open; those ahead of
        // the first timed line share its epoch.
        if (out.empty() || (t >= 0 && current >= 0 && t != current)) {
            Epoch e;
            if (!out.empty()) {
                double d = t - current;
                // From 23:59:59 to 00:00:00 is 0 - 86399 + 86400 = 1 second. A small step
                // backwards also lands here and ends up at the 10 second cap.
                if (d < 0) d += 86400;  // past midnight
                e.delay = std::min(d, 10.0);
                if (e.delay <= 0) e.delay = 1;
            }
            out.push_back(e);
        }
        if (t >= 0) current = t;
        out.back().lines.push_back(line);
    }
    // A log without any time: a line a second.
    if (out.size() == 1 && current < 0) {
        std::vector<Epoch> lines;
        for (const auto &l : out[0].lines) lines.push_back(Epoch{{l}, 1});
        return lines;
    }
    return out;
}

}  // namespace vgps
