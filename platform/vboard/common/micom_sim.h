// The micom (the board's power micro-controller) as the virtual board plays
// it: the application's status link on ttyTCC2, its 0x5A packets and the
// serial bootloader on ttyTCC3, and the program flash. Plain logic over
// bytes with their arrival times: the service (micom_service.cpp) moves the
// bytes between the ptys and this, writes the log and carries out power-off
// and resets.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace micom {

enum Port { kStatusPort = 0, kPacketPort = 1 };  // ttyTCC2, ttyTCC3
extern const char *const kPortNames[2];

// What the car and the micom's settings are; kept in the board folder, so
// it outlives the daemon's restarts.
struct State {
    bool power = true;
    bool acc = true, dc = true;
    int voltage_mv = 12600;
    double temp_c = 35;
    bool silent = false;   // commands acted on, never answered
    bool key = false;      // the power key in the next status frame
    int major = 1, minor = 0;
    double version_after = 0;  // seconds after the first request; < 0: never
    bool bootloader = false;   // the bootloader runs (ttyTCC2 is silent)
    bool plugged = true;
    int watchdog_s = 0;        // armed with these seconds; 0: off
    long polls = 0, resets = 0, power_offs = 0;
    int boot_silent = 0, boot_bad_answer = 0, crc_reply = 0;  // fault counts

    std::string save() const;
    void load(const std::string &text);
};

// 4096 14-bit words, low byte first; the bootloader's rows from 0x0E40 up
// never change.
class Flash {
public:
    static constexpr unsigned kWords = 4096, kRowWords = 32, kBootloader = 0x0E40, kAppWords = 0x0E40;
    Flash();
    static Flash factory();  // what a new board's micom holds
    std::vector<uint8_t> bytes() const;
    bool set_bytes(const std::vector<uint8_t> &b);
    // Rows of 32 words from the row of `word` downwards.
    void erase_rows(unsigned word, unsigned rows);
    // Flash can only clear bits: each word is ANDed into its cell.
    void program(unsigned word, const uint16_t *words, unsigned n);
    void erase_application();
    bool application_erased() const;
    uint16_t word(unsigned i) const { return w_[i]; }
    // Intel HEX: a type-04 record 0000, 16-byte data records, EOF; LF ends.
    std::string intel_hex() const;

private:
    std::array<uint16_t, kWords> w_;
};

// The status frame's raw values nearest to degrees C and millivolts.
uint16_t raw_temperature(double c);
uint16_t raw_voltage(int mv);

enum class Action { none, reset, power_off, heat, watchdog };

struct Output {
    std::vector<std::string> log;                    // lines without the time
    std::vector<std::pair<Port, std::vector<uint8_t>>> tx;
    std::vector<Action> actions;
    bool state_changed = false;  // save the state
    bool flash_changed = false;  // save the flash
};

// The micom's side of both ports.
class Micom {
public:
    Micom(State *state, Flash *flash) : s_(state), f_(flash) {}
    // Bytes a program wrote, with the time they were read.
    void received(Port p, const uint8_t *b, size_t n, double t);
    // Handles what is complete (and what has waited too long) at `now`.
    // ok[p]: the port's settings are the micom's (19200 / 9600 8N1);
    // settings[p] describes them for the log.
    void process(double now, const bool ok[2], const std::string settings[2], Output *out);
    // When process() should run again without new bytes (or 0: no need).
    double deadline() const;
    // A valid packet on the status link came at this time (the watchdog).
    double last_valid() const { return last_valid_; }

    struct Byte {
        uint8_t v;
        double t;
    };

private:
    void status_link(double now, bool ok, const std::string &settings, Output *out);
    void packet_link(double now, bool ok, const std::string &settings, Output *out);
    void bootloader(double now, bool ok, const std::string &settings, Output *out);
    void boot_frame(const std::vector<uint8_t> &payload, Output *out, std::string *name);
    std::string rx_line(Port p, size_t n, const std::string &name) const;
    // Lines up a packet of `size` bytes that starts with `head` at the front
    // of the port's bytes, logging and dropping stray bytes and packets that
    // came too slowly: 1 a packet is there, 0 wait for more, -1 dropped some.
    int front_packet(Port p, uint8_t head, size_t size, double now, Output *out);
    void drop(Port p, size_t n) { in_[p].erase(in_[p].begin(), in_[p].begin() + static_cast<long>(n)); }
    void tx(Port p, std::vector<uint8_t> b, const std::string &name, Output *out);
    void status_frame(Output *out);

    State *s_;
    Flash *f_;
    std::deque<Byte> in_[2];
    double last_valid_ = 0;
    double version_asked_ = -1;  // first version request, for `version M.N after S`
    double last_now_ = 0;
    std::vector<uint8_t> pending_answer_;  // the bootloader's answer to the frame being handled
    std::string pending_event_;            // and what it did, logged after the frame
};

std::string hex_bytes(const uint8_t *b, size_t n);

// `vboard create`: the factory flash image and a new car (ACC and DC on,
// 12600 mV, 35 degrees C).
void lay_out(const std::string &run_dir);

}  // namespace micom
