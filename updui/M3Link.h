// The updater's link with the power micro-controller (the micom) on
// /dev/ttyTCC2: a heartbeat that polls after every wait of at most a second
// and gathers the micom's 7-byte status frames, and the send operation the
// update flow asks for its reset with. The frames are kept, not
// interpreted.
//
// Threads: heartbeat (and openPort, pollOnce) on the controller's own
// thread; send from any thread. The link mutex keeps a packet's four bytes
// and the read of the port apart; the descriptor and the error flag are
// atomics read without it.
#pragma once

#include <termios.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/MicomLink.h"  // the port set-up and the frame receiver camui uses
#include "shared/micom_packets.h"

namespace updui {

// Opens the port for reading and writing without blocking, keeps its old
// settings in *saved and sets 8N1 raw at `speed` (VMIN 7, VTIME 0); the
// descriptor (after "Handle = %d"), or the negative result of the open.
int serial_open(const char *path, speed_t speed, termios *saved);

class M3Link {
public:
    // `mute` silences the speaker; it runs before commands 2 and 3.
    M3Link(std::string port, std::function<void()> mute, std::string logName = "SysCtrl");

    // Opens the port (every 500 ms until it opens), polls, then waits and
    // polls for ever.
    [[noreturn]] void heartbeat();
    // One open attempt, logged "Open Serial (%s) Port = %d"; true when open.
    bool openOnce();
    // One wait of at most timeoutMs for the micom's bytes (gathered into
    // frames), then the poll.
    void pollOnce(int timeoutMs);

    // The packet 32 CMD ARG SUM, one write a byte. Nothing goes out while
    // the port is not open; after a link error only the reset still does.
    void send(uint8_t cmd, uint8_t arg);

    int fd() const { return fd_.load(); }
    bool linkError() const { return linkError_.load(); }
    // Whole frames gathered so far, and the last one.
    unsigned framesRead() const { return frames_.load(); }
    std::array<uint8_t, 7> lastFrame();

private:
    bool readPort();

    std::string port_;
    std::function<void()> mute_;
    std::string name_;
    std::atomic<int> fd_{-1};
    std::atomic<bool> linkError_{false};
    std::atomic<unsigned> frames_{0};
    termios saved_{};
    std::mutex linkMutex_;
    M3TxPacket tx_{};
    std::array<uint8_t, 7> rx_{};  // the last whole frame
    M3Receiver receiver_;          // bytes read, not yet a frame
};

}  // namespace updui
