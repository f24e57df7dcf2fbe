#include "card_driver.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "card_node.h"
#include "ffat_card.h"
#include "linux/vkernel.h"
#include "procfiles.h"

namespace ffat_card {

namespace {

class Driver;
std::atomic<Driver *> g_driver{nullptr};

long card_ioctl(struct file *, unsigned int cmd, unsigned long arg);

const struct file_operations kFops = {.owner = nullptr, .read = nullptr, .write = nullptr, .poll = nullptr,
                                      .unlocked_ioctl = card_ioctl, .mmap = nullptr, .open = nullptr,
                                      .release = nullptr};

class Driver : public board::Service {
public:
    explicit Driver(DriverOptions opt) : opt_(std::move(opt)) { misc_.fops = &kFops; }

    const char *name() const override { return "card"; }

    void start() override {
        Driver *none = nullptr;
        if (!g_driver.compare_exchange_strong(none, this)) return;
        if (misc_register(&misc_) < 0) printk(KERN_ERR "ffat: no card device\n");
        std::string why;
        if (!sync_mounts(&why)) printk(KERN_ERR "ffat: %s\n", why.c_str());
    }

    void stop() override {
        Driver *self = this;
        if (g_driver.compare_exchange_strong(self, nullptr)) misc_deregister(&misc_);
    }

    bool ctl(const std::vector<std::string> &a, board::CtlResult *r) override {
        if (a.empty() || a[0] != "card") return false;
        if (a.size() == 2 && (a[1] == "ro" || a[1] == "rw")) {
            bool ro = a[1] == "ro";
            std::string why;
            if (!opt_.remount) why = "this board cannot switch its card (no supervisor)";
            else if (opt_.remount(ro, &why)) why.clear();
            else if (why.empty()) why = "the remount failed";
            std::string sync_why;
            bool synced = sync_mounts(&sync_why);
            if (!why.empty() || !synced) {
                r->rc = 1;
                r->out = "vboard ctl: card " + a[1] + ": " + (why.empty() ? sync_why : why) + "\n";
                return true;
            }
            printk(KERN_INFO "ffat: the card is %s\n", ro ? "read-only" : "writable");
            return true;
        }
        if (a.size() == 1 || (a.size() == 2 && a[1] == "status")) {
            r->out = status();
            return true;
        }
        r->rc = 2;
        r->out = "usage: card ro|rw|status\n";
        return true;
    }

    std::string help() const override {
        return "card ro|rw                      the card read-only or writable for the board's programs\n"
               "card status                     the card's mount, areas and their use\n";
    }

    long ioctl(unsigned cmd, unsigned long arg) {
        switch (cmd) {
        case FFAT_IOC_GET_PARTS: {
            Layout l;
            if (!layout(&l)) return -ENODEV;
            FfatAreaTable t = area_table(l, opt_.card_root);
            if (copy_to_user(reinterpret_cast<void __user *>(arg), &t, sizeof t)) return -EFAULT;
            return 0;
        }
        case FFAT_IOC_NOTIFY_START: printk(KERN_INFO "ffat: start notice\n"); return 0;
        case FFAT_IOC_NOTIFY_CLOSE: printk(KERN_INFO "ffat: close notice\n"); return 0;
        case FFAT_IOC_NOTIFY_UPDATER: printk(KERN_INFO "ffat: updater notice\n"); return 0;
        default: return -ENOTTY;
        }
    }

private:
    // The layout as the formatter last wrote it, read again whenever the
    // file changed. A card without one is not formatted into areas.
    bool layout(Layout *out) {
        std::lock_guard<std::mutex> g(m_);
        std::string path = table_file(opt_.card_root);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            note("the card has no area table (mkfs.ffat lays one out)");
            have_ = false;
            return false;
        }
        if (!have_ || st.st_ino != st_.st_ino || st.st_size != st_.st_size ||
            st.st_mtim.tv_sec != st_.st_mtim.tv_sec || st.st_mtim.tv_nsec != st_.st_mtim.tv_nsec) {
            Layout fresh;
            if (!load(path, &fresh)) {
                note("the card's area table cannot be read");
                have_ = false;
                return false;
            }
            layout_ = fresh;
            st_ = st;
            have_ = true;
            noted_ = nullptr;
        }
        *out = layout_;
        return true;
    }

    // Each trouble is logged once, not at every request.
    void note(const char *what) {
        if (what == noted_) return;
        printk(KERN_WARNING "ffat: %s\n", what);
        noted_ = what;
    }

    bool card_readonly(bool *ro) const {
        struct statvfs sv;
        if (statvfs(opt_.card_root.c_str(), &sv) != 0) return false;
        *ro = (sv.f_flag & ST_RDONLY) != 0;
        return true;
    }

    // /proc/mounts tells what the card's mount really is.
    bool sync_mounts(std::string *why) {
        if (opt_.proc_dir.empty()) return true;
        bool ro;
        if (!card_readonly(&ro)) {
            *why = opt_.card_root + ": " + strerror(errno);
            return false;
        }
        std::lock_guard<std::mutex> g(m_);
        std::ifstream f(opt_.proc_dir + "/mounts");
        std::stringstream text;
        text << f.rdbuf();
        try {
            vboard::write_file_atomic(opt_.proc_dir, "mounts", vboard::with_card_mount(text.str(), ro));
        } catch (const std::exception &e) {
            *why = e.what();
            return false;
        }
        return true;
    }

    std::string status() {
        bool ro = false;
        std::string out = std::string("mount ") + (card_readonly(&ro) ? (ro ? "ro" : "rw") : "unknown") + "\n";
        Layout l;
        if (!layout(&l)) return out + "no area table\n";
        FfatAreaTable t = area_table(l, opt_.card_root);
        return out + format(l) + describe(l, &t);
    }

    DriverOptions opt_;
    miscdevice misc_{MISC_DYNAMIC_MINOR, ffat_card::kDriverName, nullptr};
    std::mutex m_;
    Layout layout_;
    struct stat st_ {};
    bool have_ = false;
    const char *noted_ = nullptr;
};

long card_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
    Driver *d = g_driver.load();
    return d ? d->ioctl(cmd, arg) : -ENODEV;
}

}  // namespace

std::unique_ptr<board::Service> make_driver(DriverOptions opt) { return std::make_unique<Driver>(std::move(opt)); }

}  // namespace ffat_card
