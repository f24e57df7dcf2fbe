// The camera sensors' register devices: /dev/fio (the front sensor) and
// /dev/rio (the rear chip, behind its serializer). Each write is one 8-byte
// record, little-endian: the register address (32 bits) at 0, the value at
// byte 4; any other size is refused (EINVAL), and the rear chip does not
// answer while the rear camera is unplugged (EIO). Every accepted write is a
// line "RRRR VV" of run/fio.log or run/rio.log, in order; the sensors lose
// their registers with the board's power, and the logs are cleared then.
// `vboard ctl DIR sensor front|rear` prints each register written, in the
// order first written, with its last value.
#include <linux/vkernel.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "board_services.h"
#include "internal.h"
#include "vkernel_host.h"

namespace board {

namespace {

std::mutex g_m;  // the logs' order

const char *const kLogs[2] = {"fio.log", "rio.log"};

std::string log_path(int which) {
    const std::string dir = run_dir();
    return dir.empty() ? std::string() : dir + "/" + kLogs[which];
}

template <int Which>
ssize_t reg_write(struct file *, const char __user *buf, size_t n, long long *) {
    if (n != 8) return -EINVAL;
    uint8_t rec[8];
    if (copy_from_user(rec, buf, sizeof rec)) return -EFAULT;
    if (Which == 1 && !rear_camera_on()) return -EIO;
    const uint32_t reg = uint32_t(rec[0]) | uint32_t(rec[1]) << 8 | uint32_t(rec[2]) << 16 | uint32_t(rec[3]) << 24;
    char line[32];
    snprintf(line, sizeof line, "%04X %02X\n", reg, rec[4]);
    std::lock_guard<std::mutex> g(g_m);
    const std::string path = log_path(Which);
    if (!path.empty()) std::ofstream(path, std::ios::app) << line;
    return 8;
}

int reg_open(struct inode *, struct file *) { return 0; }

const file_operations g_fio_fops = {nullptr, nullptr, reg_write<0>, nullptr, nullptr, nullptr, reg_open, nullptr};
const file_operations g_rio_fops = {nullptr, nullptr, reg_write<1>, nullptr, nullptr, nullptr, reg_open, nullptr};
miscdevice g_fio{MISC_DYNAMIC_MINOR, "fio", &g_fio_fops};
miscdevice g_rio{MISC_DYNAMIC_MINOR, "rio", &g_rio_fops};

// The registers as the log has them: first-written order, last value.
std::string registers(int which) {
    std::vector<std::pair<std::string, std::string>> regs;
    std::lock_guard<std::mutex> g(g_m);
    std::ifstream f(log_path(which));
    for (std::string line; std::getline(f, line);) {
        if (line.size() < 7) continue;
        const std::string reg = line.substr(0, line.find(' ')), value = line.substr(line.find(' ') + 1);
        bool seen = false;
        for (auto &r : regs)
            if (r.first == reg) r.second = value, seen = true;
        if (!seen) regs.emplace_back(reg, value);
    }
    std::string out;
    for (const auto &r : regs) out += r.first + " " + r.second + "\n";
    return out;
}

class SensorRegisters : public Service {
public:
    const char *name() const override { return "sensor-registers"; }
    void start() override {
        if (misc_register(&g_fio) != 0 || misc_register(&g_rio) != 0)
            printk(KERN_ERR "sensor: cannot register the register devices\n");
    }
    void stop() override {
        misc_deregister(&g_fio);
        misc_deregister(&g_rio);
    }
    void power_off() override {
        std::lock_guard<std::mutex> g(g_m);
        for (int i = 0; i < 2; ++i)
            if (!log_path(i).empty()) std::ofstream(log_path(i), std::ios::trunc);
    }
    bool ctl(const std::vector<std::string> &a, CtlResult *r) override {
        if (a.empty() || a[0] != "sensor") return false;
        if (a.size() != 2 || (a[1] != "front" && a[1] != "rear")) return ctl_usage(r, "sensor front|rear");
        r->out = registers(a[1] == "rear");
        return true;
    }
    std::string help() const override {
        return "sensor front|rear               the registers written to /dev/fio or /dev/rio: REG VALUE (hex)\n";
    }
};

}  // namespace

void sensor_regs_init() { add_service(std::make_unique<SensorRegisters>()); }

}  // namespace board
