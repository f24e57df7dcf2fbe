#include "shared/nmea.h"

#include <cmath>
#include <cstring>

namespace {

// The sentence split at its commas, empty fields kept. A field past the end
// reads as empty, so a short sentence never reads outside its copy.
struct fields_t {
    char text[kNmeaMaxSentence + 1];
    const char *f[kNmeaMaxFields];
    int n = 0;

    const char *at(int i) const { return i < n ? f[i] : ""; }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A decimal number read as far as it goes ("12.5x" is 12.5, "" is 0), as the
// C library reads one, but never "nan", "inf" or hexadecimal: those read as 0.
double number(const char *s) {
    bool negative = false;
    if (*s == '-' || *s == '+') negative = *s++ == '-';
    double v = 0;
    while (is_digit(*s)) v = v * 10 + (*s++ - '0');
    if (*s == '.') {
        double scale = 0.1;
        for (++s; is_digit(*s); ++s, scale /= 10) v += (*s - '0') * scale;
    }
    return negative ? -v : v;
}

int integer(const char *s) {
    bool negative = false;
    if (*s == '-' || *s == '+') negative = *s++ == '-';
    long v = 0;
    while (is_digit(*s) && v < 100000000) v = v * 10 + (*s++ - '0');
    return static_cast<int>(negative ? -v : v);
}

int two_digits(const char *s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

// "hhmmss" with no fraction or a fraction of any length; false unless well
// formed (hh < 24, mm < 60, ss <= 60 for a leap second).
bool parse_time(const char *s, int *h, int *m, int *sec, double *fraction) {
    for (int i = 0; i < 6; ++i)
        if (!is_digit(s[i])) return false;
    *h = two_digits(s);
    *m = two_digits(s + 2);
    *sec = two_digits(s + 4);
    *fraction = 0;
    const char *p = s + 6;
    if (*p == '.') {
        double scale = 0.1;
        for (++p; is_digit(*p); ++p, scale /= 10) *fraction += (*p - '0') * scale;
    }
    return *p == '\0' && *h < 24 && *m < 60 && *sec <= 60;
}

// "ddmmyy"; false unless well formed (dd 1..31, mm 1..12).
bool parse_date(const char *s, int *d, int *m, int *y) {
    for (int i = 0; i < 6; ++i)
        if (!is_digit(s[i])) return false;
    *d = two_digits(s);
    *m = two_digits(s + 2);
    *y = two_digits(s + 4);
    return s[6] == '\0' && *d >= 1 && *d <= 31 && *m >= 1 && *m <= 12;
}

// "dddmm.mmmm" into degrees; false (the old value stays) beyond `limit`
// degrees, with minutes of 60 or more, or negative.
bool parse_coordinate(const char *s, double limit, double *degrees) {
    double v = number(s);
    if (v < 0) return false;
    double whole = std::floor(v / 100);
    double minutes = v - whole * 100;
    double d = whole + minutes / 60;
    if (minutes >= 60 || d > limit) return false;
    *degrees = d;
    return true;
}

// $GPRMC,123519.00,A,4807.0380,N,01131.0000,E,022.4,084.4,230394,003.1,W,A*29
// Fields: 1 time, 2 status, 3-4 latitude, 5-6 longitude, 7 speed in knots,
// 8 course, 9 date (then magnetic variation, mode and navigation status,
// which the recorder does not use).
// Sets on "A": date and time (with a date only), position, speed, course,
// status and mode; on "V": status and mode only.
unsigned handle_rmc(const fields_t &fl, gps_state_t *st) {
    unsigned set = 0;
    const char *status = fl.at(2);
    if (strcmp(status, "V") == 0) {
        if (st->status != 0) st->status = 0, set |= NMEA_STATUS;
        if (st->mode > 1) st->mode = 1, set |= NMEA_MODE;
        return set;
    }
    if (strcmp(status, "A") != 0) return set;

    int hh, mi, ss, dd, mo, yy;
    double fraction;
    // A time without its date cannot set a clock: both or neither.
    if (fl.n > 9 && parse_time(fl.at(1), &hh, &mi, &ss, &fraction) && parse_date(fl.at(9), &dd, &mo, &yy)) {
        st->utc.tm_mday = dd;
        st->utc.tm_mon = mo - 1;
        if (st->utc.tm_year == 0) st->utc.tm_year = yy + 100;
        st->utc.tm_hour = hh;
        st->utc.tm_min = mi;
        st->utc.tm_sec = ss;
        st->fraction = fraction;
        struct tm t = st->utc;
        st->prev_fix_time = st->fix_time;
        st->fix_time = static_cast<int64_t>(timegm(&t));
        set |= NMEA_TIME;
    }
    double d;
    if (*fl.at(3) && parse_coordinate(fl.at(3), 90, &d)) {
        st->latitude = strcmp(fl.at(4), "S") == 0 ? -d : d;
        set |= NMEA_LATLON;
    }
    if (*fl.at(5) && parse_coordinate(fl.at(5), 180, &d)) {
        st->longitude = strcmp(fl.at(6), "W") == 0 ? -d : d;
        set |= NMEA_LATLON;
    }
    st->speed = number(fl.at(7)) * 1.852;
    st->course = number(fl.at(8));
    set |= NMEA_SPEED | NMEA_COURSE;
    if (st->status == 0) st->status = 1, set |= NMEA_STATUS;
    if (st->mode < 2) st->mode = 2, set |= NMEA_MODE;
    return set;
}

// $GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39
// Fields: 1 selection, 2 fix mode, 3.. the satellites used, then position,
// horizontal and vertical dilution.
// Sets the mode, the three dilutions and the satellites (at most 20).
unsigned handle_gsa(const fields_t &fl, gps_state_t *st) {
    st->mode = integer(fl.at(2));
    st->pdop = number(fl.at(fl.n - 3));
    st->hdop = number(fl.at(fl.n - 2));
    st->vdop = number(fl.at(fl.n - 1));
    int count = 0;
    for (int i = 3; i <= fl.n - 4 && count < kNmeaMaxSatellites; ++i) {
        int id = integer(fl.at(i));
        if (id > 0) st->satellite_id[count++] = id;
    }
    st->satellites = count;
    return NMEA_MODE | NMEA_DOP | NMEA_SATELLITES;
}

struct sentence_type {
    const char *name;  // three letters: any two-letter talker before them
    int fields;        // needed, the name included
    unsigned (*handle)(const fields_t &, gps_state_t *);
};

// Recognised; only RMC and GSA are acted on.
const sentence_type kTypes[] = {
    {"RMC", 8, handle_rmc}, {"GGA", 0, nullptr},   {"GLL", 0, nullptr},   {"GSA", 17, handle_gsa},
    {"GSV", 0, nullptr},    {"VTG", 0, nullptr},   {"ZDA", 0, nullptr},   {"PGRMC", 0, nullptr},
    {"PGRME", 0, nullptr},  {"PGRMI", 0, nullptr}, {"PGRMO", 0, nullptr},
};

const sentence_type *find_type(const char *name) {
    // A name shorter than a talker and three letters matches nothing.
    if (strlen(name) < 3) return nullptr;
    for (const auto &t : kTypes) {
        const char *compared = strlen(t.name) == 3 ? name + 2 : name;
        if (strcmp(compared, t.name) == 0) return &t;
    }
    return nullptr;
}

// Copies the sentence's body (after '$', before '*' or the line end) and
// checks it: printable characters only, and the checksum when there is one.
bool take_body(const char *s, fields_t *fl) {
    size_t len = 0;
    const char *p = s + 1;
    for (; *p && *p != '*' && *p != '\r' && *p != '\n'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c > 126) return false;
        fl->text[len++] = *p;
    }
    fl->text[len] = '\0';
    if (*p == '*') {
        // Two hex digits (either case), then the end of the line.
        int hi = hex_value(p[1]), lo = hi < 0 ? -1 : hex_value(p[2]);
        if (hi < 0 || lo < 0) return false;
        const char *end = p + 3;
        while (*end == '\r' || *end == '\n') ++end;
        if (*end) return false;
        unsigned sum = 0;
        for (size_t i = 0; i < len; ++i) sum ^= static_cast<unsigned char>(fl->text[i]);
        if (sum != static_cast<unsigned>(hi * 16 + lo)) return false;
    }
    return true;
}

}  // namespace

unsigned nmea_checksum(const char *sentence) {
    unsigned sum = 0;
    const char *p = sentence + (*sentence == '$' ? 1 : 0);
    for (; *p && *p != '*'; ++p) sum ^= static_cast<unsigned char>(*p);
    return sum;
}

unsigned nmea_parse(const char *sentence, gps_state_t *st) {
    if (!sentence || !st || sentence[0] != '$') return 0;
    if (strnlen(sentence, kNmeaMaxSentence + 1) > static_cast<size_t>(kNmeaMaxSentence)) return NMEA_ONLINE;
    fields_t fl;
    if (!take_body(sentence, &fl)) return 0;
    fl.f[fl.n++] = fl.text;
    for (char *c = fl.text; *c; ++c)
        if (*c == ',') {
            *c = '\0';
            fl.f[fl.n++] = c + 1;
        }
    const sentence_type *t = find_type(fl.f[0]);
    if (!t) return 0;
    if (fl.n < t->fields) return 0;
    return NMEA_ONLINE | (t->handle ? t->handle(fl, st) : 0);
}

void nmea_port_settings(struct termios *t) {
    cfsetispeed(t, B9600);
    cfsetospeed(t, B9600);
    t->c_iflag = IGNPAR | ICRNL;
    t->c_oflag = 0;
    t->c_cflag &= ~(CRTSCTS | PARENB | PARODD | CSIZE);
    t->c_cflag |= CS8 | CREAD | CLOCAL;
    t->c_lflag = ICANON;
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}
