// The NMEA 0183 parser shared by the recorder's GPS reader and the user
// interface's factory screen: one sentence at a time into the fix record.
// The parser keeps no state besides the record; a record belongs to one
// thread (others may read its fields without a lock).
#pragma once

#include <termios.h>

#include <cstdint>
#include <ctime>

inline constexpr int kNmeaMaxSentence = 164;  // longer sentences are ignored
inline constexpr int kNmeaMaxFields = kNmeaMaxSentence + 1;
inline constexpr int kNmeaMaxSatellites = 20;

// The fix record. Cleared as a whole (memset) by its owner; the parser never
// clears it.
struct gps_state_t {
    // UTC of the last RMC sentence with a valid fix, date and time: years
    // since 1900, month 0..11, day, hour, minute, second; the other members 0.
    struct tm utc;
    double latitude;   // degrees, negative south
    double longitude;  // degrees, negative west
    double speed;      // km/h over ground
    int32_t status;    // 0 no fix, 1 fix

    // Kept for the parser's own rules; nothing else reads them.
    int32_t mode;             // 1 no fix, 2 two-dimensional, 3 three-dimensional
    double course;            // degrees over ground
    double fraction;          // of the current second
    int64_t fix_time;         // utc as seconds since 1970
    int64_t prev_fix_time;    // the one before
    int32_t satellites;       // used in the fix
    int32_t satellite_id[kNmeaMaxSatellites];
    double pdop, hdop, vdop;
};

// What a sentence set (the result of nmea_parse).
enum nmea_set : unsigned {
    NMEA_ONLINE = 0x001,  // a sentence of a known type (also one that was too long)
    NMEA_TIME = 0x002,    // utc holds the GPS date and time
    NMEA_LATLON = 0x004,
    NMEA_SPEED = 0x008,
    NMEA_COURSE = 0x010,
    NMEA_STATUS = 0x020,
    NMEA_MODE = 0x040,
    NMEA_DOP = 0x080,
    NMEA_SATELLITES = 0x100,
};

// Parses one sentence ("$" up to its end, the line end optional) into the
// record and returns what it set: NMEA_ONLINE alone for a sentence longer
// than kNmeaMaxSentence, 0 for an unknown type, a wrong checksum or a
// malformed or short sentence (the record is left as it was).
unsigned nmea_parse(const char *sentence, gps_state_t *st);

// The recorder's name for the same call; its result is not used there.
inline void gps_parse_sentence(const char *sentence, gps_state_t *st) { (void)nmea_parse(sentence, st); }

// The sentence's checksum: XOR of the bytes between '$' and '*' (or the end).
unsigned nmea_checksum(const char *sentence);

// The receiver's line as its readers set it on `t`: 9600 baud both ways,
// 8 data bits, no parity, no hardware flow control, receiver on, modem lines
// ignored; parity errors ignored, CR read as NL; no output processing;
// canonical (line) input, at least one byte, no time-out.
void nmea_port_settings(struct termios *t);
