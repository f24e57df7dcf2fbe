// The micom link: the status port "/dev/ttyTCC2" (19200 8N1) to the board's
// power micro-controller. A poll (32 01 00 33) once a second gets a 7-byte
// status frame (43 STATUS TEMP_HI TEMP_LO VOLT_HI VOLT_LO SUM); the frame's
// values are converted here and handed to the system controller's parser.
//
// Threads: threadMain is the micom thread (it also runs the parser);
// sendM3 from any thread (a busy send lock drops the command: polls may be
// lost, nothing else is sent that way); serial_m3poweroff and
// serial_m3reset from the shutdown paths wait for the lock, so the last
// command is never lost; resetFromSignal from the fatal-signal handler
// takes no lock and allocates nothing.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "guikit/mmsthread.h"
#include "shared/micom_packets.h"

inline constexpr const char *kMicomPort = "/dev/ttyTCC2";

// ---- the frame's values --------------------------------------------------------------
// Degrees C from the temperature bytes (high first): 1/32 degree steps in the
// upper 13 bits, the negative side with its own single-precision factor.
double m3Temperature(uint8_t hi, uint8_t lo);
// Volts from the voltage bytes (high first).
double m3RawVoltage(uint8_t hi, uint8_t lo);

// The voltage calibration: 201 rows of (reading, shown), readings in
// ascending order from 10.0 V to 29.4 V (the last two rows equal), shown
// 10.1 V to 30.0 V.
struct VoltageRow {
    double reading, shown;
};
inline constexpr int kVoltageRows = 201;
const VoltageRow *voltageTable();
// The shown voltage of a raw one: outside 10.1..30.0 V the raw value with
// *outOfRange 1; else the shown value of the row before the first whose
// reading is at or above it (row 0 when that is the first, the last row
// when none is).
double m3ShownVoltage(double raw, int *outOfRange);

// The checks of a frame in their order (checksum, id, error status), each
// failure logged with the frame under `who`; true for a good frame.
bool m3FrameValid(const uint8_t frame[7], const char *who);

// The video status text "V1.144   12.1V MIC ON" into all 32 bytes of out
// (zero-padded; the recorder reads the field without a lock, so it is
// copied whole).
void m3StatusText(char out[32], double shownVoltage, int micMute);

// ---- the receive buffer --------------------------------------------------------------
// Bytes as they come; frames are found by their 0x43 head.
class M3Receiver {
public:
    static constexpr size_t kCapacity = 1024;
    // False (nothing taken) when the bytes would make it hold more than
    // kCapacity.
    bool append(const uint8_t *b, size_t n);
    // While 7 or more bytes are held: the next frame (bytes before a head
    // are dropped; a buffer without any head is dropped whole and counted
    // as a failed search). False when no whole frame is left.
    bool nextFrame(uint8_t frame[7]);
    size_t held() const { return buf_.size(); }
    // Failed frame searches since a head last started the buffer.
    int searchFailures() const { return failures_; }

private:
    std::vector<uint8_t> buf_;
    int failures_ = 0;
};

// Opens the port (read-write, non-blocking), saves its settings into
// *saved, flushes both directions and sets raw 8N1 at `speed` without flow
// control, VMIN `vmin`, VTIME 0. The descriptor, or -1.
int openMicomPort(const char *path, struct termios *saved, speed_t speed, int vmin = 1);

// The link's times: the wait budget of the whole run, the poll period and
// the retry of an open that failed.
struct MicomTiming {
    int budgetMs = 5000;
    int pollPeriodMs = 1000;
    int openRetryMs = 500;
};

// What the link sends. The unit's link arms the watchdog once and polls;
// the factory screen's sends `command()` from the start (the version
// request until the micom has answered it, then the poll), waits at most
// `budgetMs` anew before every read and sends its last command without
// muting the speaker first.
struct MicomCommands {
    std::function<uint8_t()> command;  // empty: the watchdog once, then polls
    bool waitLimitPerRead = false;     // false: one wait budget for the whole run
    bool muteBeforeLast = true;
    std::string logName = "SysCtrl";
};

class MicomLink : public MMSThread {
public:
    // The frame parser: 1 when the cycle paces and polls as usual, 0 when
    // it must not.
    using Parser = std::function<int(const uint8_t *frame)>;

    explicit MicomLink(Parser parser, std::string path = kMicomPort, bool detach = true, MicomTiming timing = {},
                       MicomCommands commands = {});
    ~MicomLink() override;

    // Opens the port (every 500 ms until it opens), arms the micom's
    // watchdog (30 s) and polls once a second until requestStop. The port
    // stays open afterwards for the shutdown's last commands.
    void threadMain() override;
    void requestStop() { stop_ = true; }

    // One command, 30 ms after each byte; false without sending when the
    // port is closed or another send holds the lock.
    bool sendM3(uint8_t cmd, uint8_t arg);
    // The same for a command that must not be dropped: waits for the lock.
    bool sendM3Wait(uint8_t cmd, uint8_t arg);
    // Switch-off (32 03 00 35) and reset (32 02 00 34): wait for the lock,
    // mute the speaker, 50 ms, then the four bytes 1 us apart.
    void serial_m3poweroff();
    void serial_m3reset();
    // The reset from the fatal-signal handler: four write(2)s, no lock.
    void resetFromSignal() const;

    int fd() const { return fd_; }
    int timeoutCount() const { return timeouts_; }
    int searchFailures() const { return failures_; }

private:
    void blockingSend(uint8_t cmd, const char *what);
    bool writeSpaced(uint8_t cmd, uint8_t arg);

    uint8_t cycleCommand() const { return commands_.command ? commands_.command() : uint8_t(M3_CMD_POLL); }

    Parser parser_;
    std::string path_;
    MicomTiming timing_;
    MicomCommands commands_;
    std::atomic<int> fd_{-1};
    std::mutex sendMutex_;
    std::atomic<bool> stop_{false};
    std::atomic<int> timeouts_{0};
    std::atomic<int> failures_{0};
    struct termios saved_ {};
};
