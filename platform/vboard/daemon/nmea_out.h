// What the board's GPS receiver sends: the sentences of one epoch (one
// second) with a fix or without one, and a log split into its epochs for a
// replay. Plain functions; the peer (gps_peer.cpp) paces them onto the port.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace vgps {

struct Fix {
    double lat = 0, lon = 0;  // degrees, negative south and west
    double kmh = 0;
    bool has_course = false;
    double course = 0;  // degrees; with a course the position moves
    std::string talker = "GP";
};

// "$BODY*CS" with the checksum of BODY.
std::string sentence(const std::string &body);
// GGA, GSA, GSV (two), RMC "A" and VTG for UTC time `utc`.
std::vector<std::string> fix_epoch(const Fix &f, time_t utc);
// RMC "V" with empty fields: a receiver that has no fix.
std::vector<std::string> nofix_epoch(const std::string &talker);
// The position one epoch later: `seconds` along the course at the speed.
void advance(Fix *f, double seconds);

struct Epoch {
    std::vector<std::string> lines;  // without line ends
    double delay = 1;                // seconds after the epoch before it
};
// A log's epochs: '#' lines and empty lines skipped, line ends (LF or
// CR LF) dropped. An epoch ends where the time field changes; the next one
// follows after the time difference (at most 10 s; a log without any time
// is sent a line a second).
std::vector<Epoch> replay_epochs(const std::string &text);
// The time field of a sentence as seconds of the day, or -1 without one.
double time_of(const std::string &line);

}  // namespace vgps
