// The micom on the far end of a host pty for the user interface's tests:
// the virtual board's simulator logic, answering while the line's settings
// are the micom's; every byte it got kept with its time (seconds since the
// peer began). Link vboard_micom_sim.
#pragma once

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "micom_sim.h"

namespace fixture {

class PtyMicom {
public:
    PtyMicom() : start_(realNow()) {
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) slaveName = name;
        thread_ = std::thread([this] { loop(); });
    }
    ~PtyMicom() {
        quit_ = true;
        thread_.join();
        close(master_);
        close(slave_);
    }
    PtyMicom(const PtyMicom &) = delete;
    PtyMicom &operator=(const PtyMicom &) = delete;

    void setSilent(bool on) {
        change([on](micom::State &s) { s.silent = on; });
    }
    // Any change of the car or the micom's settings.
    void change(const std::function<void(micom::State &)> &f) {
        std::lock_guard<std::mutex> g(m_);
        f(state_);
    }
    // Raw bytes to the program, as if the micom had sent them.
    void send(const std::vector<uint8_t> &bytes) {
        std::lock_guard<std::mutex> g(m_);
        if (write(master_, bytes.data(), bytes.size()) < 0) return;
    }
    std::vector<std::pair<double, uint8_t>> received() {
        std::lock_guard<std::mutex> g(m_);
        return rx_;
    }
    double now() const { return realNow() - start_; }
    std::string slaveName;

private:
    static double realNow() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void loop() {
        while (!quit_) {
            struct pollfd p = {master_, POLLIN, 0};
            int r = poll(&p, 1, 5);
            std::lock_guard<std::mutex> g(m_);
            double t = now();
            if (r > 0 && (p.revents & POLLIN)) {
                uint8_t b[256];
                ssize_t n = read(master_, b, sizeof b);
                for (ssize_t i = 0; i < n; ++i) {
                    rx_.push_back({t, b[i]});
                    sim_.received(micom::kStatusPort, &b[i], 1, t);
                }
            }
            struct termios tio;
            bool ok[2] = {false, false};
            if (tcgetattr(slave_, &tio) == 0)
                ok[0] = cfgetospeed(&tio) == B19200 && (tio.c_cflag & CSIZE) == CS8 && !(tio.c_cflag & PARENB) &&
                        !(tio.c_cflag & CSTOPB);
            std::string settings[2] = {"", ""};
            micom::Output out;
            sim_.process(t, ok, settings, &out);
            for (const auto &tx : out.tx)
                if (tx.first == micom::kStatusPort && write(master_, tx.second.data(), tx.second.size()) < 0) break;
        }
    }

    double start_;
    int master_ = -1, slave_ = -1;
    std::mutex m_;
    micom::State state_;
    micom::Flash flash_;
    micom::Micom sim_{&state_, &flash_};
    std::vector<std::pair<double, uint8_t>> rx_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

}  // namespace fixture
