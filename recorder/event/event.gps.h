// The GPS receiver: gps_thread reads NMEA 0183 sentences from the serial
// port at 9600 baud, parses each line into the fix record, decides whether
// the receiver has a fix (six passes in a row with a fix gain it, eleven
// without lose it; a pass is one wake-up of the port's wait, and a wait
// that times out counts with the record's last status), and feeds the live
// speed and fix flag of the configuration, the fix handed to the capture
// layer for the frame headers, the board's GPS report attribute and, once
// per fix, the system clock (GPS time plus the time zone).
//
// Threads: gps_thread owns the port, the record, the block and the counts;
// gps_request_reopen is called from the command loop (a flag the thread
// takes); the record may be read by any thread without a lock.
#pragma once

#include <cstdint>
#include <ctime>

#include "shared/nmea.h"

// The fix as the GPS thread hands it to the capture layer after each parsed
// line (28 bytes; times UTC).
struct gps_block_t {
    uint8_t hour, minute, second;
    uint8_t reserved0;  // 0
    float latitude;     // degrees, negative south
    int32_t north;      // 1 north or 0, else 0
    float longitude;    // degrees, negative west
    int32_t east;       // 1 east or 0, else 0
    float speed;        // km/h
    uint8_t day, month;  // month 1..12; both 0 while the record has no date
    uint8_t year;        // year - 2000
    uint8_t reserved1;
};
static_assert(sizeof(gps_block_t) == 28);

// Starts gps_thread; 0, or -1 after "Error. Create GPS Check Thread~!!".
int gps_start();
// Ends the thread and closes the port (tests; the recorder never stops it).
void gps_stop();
// Opens the port read-write and non-blocking; a terminal gets 9600 baud,
// 8 data bits, no parity, canonical input (its old settings are kept for
// gps_close). The descriptor, or -1 (nothing left open).
int gps_open(const char *path);
// Puts the old settings back (with hang-up on close) and closes the port.
void gps_close();
// The port is closed and opened again at the thread's next pass, the
// record cleared; the fix flag stays.
void gps_request_reopen();
const gps_state_t *gps_get_data();

// Offset from UTC in seconds of a time-zone index (0..96, the index the
// user interface sends with 2003); any other index reads as 83.
int gps_zone_offset(int index);
// The block for a record: UTC time, position and speed in single precision,
// the direction flags from the signs, the date (0s without one).
void gps_fill_block(const gps_state_t &st, gps_block_t *b);

// ---- seams for the tests --------------------------------------------------------
// The port ("/dev/ttyTCC1") and the report attribute
// ("/sys/devices/platform/report/gps").
extern const char *gps_port_path;
extern const char *gps_report_attr;
// How the clock is set once per fix (local time in seconds); the default
// sets the system clock and writes the hardware clock ("hwclock -wu").
// Null restores the default.
void gps_set_clock_setter(int (*set)(time_t local));
// The wait for input and the pause of a pass without a port (1000 ms).
void gps_set_wait_ms(int ms);
// Passes made since the thread started.
unsigned gps_pass_count();
// The block of the last parsed line (handed to the capture layer unless a
// mode change was under way).
gps_block_t gps_last_block();
