// /dev/kc_qis5831: the bench unit's image processor. A register write is a
// request whose number is the register (6 and 7) with a pointer to its
// 32-bit value; the board keeps the last value and the count of writes of
// each, which `isp regs` shows. `isp off` takes the node away (a unit
// without the chip), `isp on` brings it back.
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "board_services.h"
#include "internal.h"
#include "linux/vkernel.h"
#include "vkernel_host.h"

namespace board {

namespace {

constexpr unsigned kFirstReg = 6, kLastReg = 7;

std::mutex g_m;
std::map<unsigned, std::pair<uint32_t, unsigned long>> g_regs;  // register: value, writes
bool g_present = false;

long isp_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
    if (cmd < kFirstReg || cmd > kLastReg) return -EINVAL;
    uint32_t v;
    if (copy_from_user(&v, reinterpret_cast<void *>(arg), sizeof v)) return -EFAULT;
    std::lock_guard<std::mutex> g(g_m);
    auto &r = g_regs[cmd];
    r.first = v;
    r.second++;
    return 0;
}

const file_operations g_isp_fops = {nullptr, nullptr, nullptr, nullptr, isp_ioctl, nullptr, nullptr, nullptr};
miscdevice g_isp_dev{MISC_DYNAMIC_MINOR, "kc_qis5831", &g_isp_fops};

void set_present(bool on) {
    std::lock_guard<std::mutex> g(g_m);
    if (on == g_present) return;
    if (on) misc_register(&g_isp_dev);
    else misc_deregister(&g_isp_dev);
    g_present = on;
}

class IspService : public Service {
public:
    const char *name() const override { return "isp"; }
    void start() override { set_present(true); }
    void stop() override { set_present(false); }

    bool ctl(const std::vector<std::string> &a, CtlResult *r) override {
        if (a.empty() || a[0] != "isp") return false;
        if (a.size() == 2 && a[1] == "regs") {
            std::lock_guard<std::mutex> g(g_m);
            for (const auto &kv : g_regs) {
                char line[64];
                snprintf(line, sizeof line, "%u %u %lu\n", kv.first, kv.second.first, kv.second.second);
                r->out += line;
            }
            return true;
        }
        if (a.size() == 2 && (a[1] == "on" || a[1] == "off")) {
            set_present(a[1] == "on");
            return true;
        }
        return ctl_usage(r, "isp regs|on|off");
    }

    std::string help() const override {
        return "isp regs                        the image processor's registers: REG VALUE COUNT (writes)\n"
               "isp off|on                      removes or restores /dev/kc_qis5831\n";
    }
};

}  // namespace

void isp_init() { add_service(std::make_unique<IspService>()); }

}  // namespace board
