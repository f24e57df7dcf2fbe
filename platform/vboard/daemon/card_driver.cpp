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
        make_nodes(in_slot());
        std::string why;
        if (!sync_mounts(&why)) printk(KERN_ERR "ffat: %s\n", why.c_str());
    }

    void stop() override {
        Driver *self = this;
        if (g_driver.compare_exchange_strong(self, nullptr)) misc_deregister(&misc_);
    }

    bool ctl(const std::vector<std::string> &a, board::CtlResult *r) override {
        if (a.empty() || a[0] != "card") return false;
        std::lock_guard<std::mutex> g(op_m_);
        std::string why;
        if (a.size() == 2 && (a[1] == "ro" || a[1] == "rw")) {
            bool ro = a[1] == "ro";
            bool changed = change(ro ? vboard::CardMountOp::ReadOnly : vboard::CardMountOp::ReadWrite, &why);
            std::string sync_why;
            bool synced = sync_mounts(&sync_why);
            if (!changed || !synced) return failed(r, a[1], changed ? sync_why : why);
            printk(KERN_INFO "ffat: the card is %s\n", ro ? "read-only" : "writable");
            return true;
        }
        if (a.size() == 2 && a[1] == "remove") {
            if (!in_slot()) return failed(r, a[1], "the card is out of its slot already");
            if (!set_slot(false, &why)) return failed(r, a[1], why);
            // Pulled out while mounted: the mount goes at once, programs
            // that use it keep what they hold.
            if (mounted() && !change(vboard::CardMountOp::UnmountLazy, &why))
                printk(KERN_WARNING "ffat: the card's mount: %s\n", why.c_str());
            make_nodes(false);
            sync_mounts(&why);
            printk(KERN_INFO "ffat: the card was taken out\n");
            report();
            return true;
        }
        if (a.size() == 2 && a[1] == "insert") {
            if (in_slot()) return failed(r, a[1], "a card is in the slot already");
            if (!set_slot(true, &why)) return failed(r, a[1], why);
            make_nodes(true);
            // The board's hotplug mounts a card that goes in.
            if (!mounted() && !change(vboard::CardMountOp::Mount, &why))
                printk(KERN_WARNING "ffat: the card's mount: %s\n", why.c_str());
            sync_mounts(&why, vboard::kCardDevices[0]);
            printk(KERN_INFO "ffat: a card was put in\n");
            report();
            return true;
        }
        if (a.size() == 1 || (a.size() == 2 && a[1] == "status")) {
            r->out = status();
            return true;
        }
        r->rc = 2;
        r->out = "usage: card ro|rw|remove|insert|status\n";
        return true;
    }

    std::string help() const override {
        return "card ro|rw                      the card read-only or writable for the board's programs\n"
               "card remove|insert              the card out of its slot (unmounted lazily) or into it (mounted)\n"
               "card status                     the card's slot, mount, areas and their use\n";
    }

    // mount DEVICE MOUNT_POINT / umount -l|"" TARGET, from the board's programs
    std::vector<std::string> mount_request(const std::vector<std::string> &f) {
        std::lock_guard<std::mutex> g(op_m_);
        std::string why;
        const std::string target = vboard::kCardMount;
        if (f.size() == 3 && f[0] == "mount") {
            const std::string &dev = f[1];
            if (f[2] != target) return {"32", "mount: " + f[2] + ": only the card is mounted here, on " + target + "\n"};
            if (!card_device(dev) || !in_slot())
                return {"32", "mount: " + target + ": special device " + dev + " does not exist.\n"};
            if (mounted()) return {"32", "mount: " + target + ": " + dev + " already mounted on " + target + ".\n"};
            if (!change(vboard::CardMountOp::Mount, &why)) return {"32", "mount: " + target + ": " + why + ".\n"};
            sync_mounts(&why, dev);
            return {"0", ""};
        }
        if (f.size() == 3 && f[0] == "umount") {
            bool lazy = f[1] == "-l";
            if (f[2] != target && !card_device(f[2])) return {"32", "umount: " + f[2] + ": not mounted.\n"};
            if (!mounted()) return {"32", "umount: " + target + ": not mounted.\n"};
            if (!change(lazy ? vboard::CardMountOp::UnmountLazy : vboard::CardMountOp::Unmount, &why))
                return {"32", "umount: " + target + ": " + why + ".\n"};
            sync_mounts(&why);
            return {"0", ""};
        }
        return {"1", "bad mount request\n"};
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

    // The card is mounted when its mount point is its files' folder (an
    // empty folder lies below the mount).
    bool mounted() const { return same_folder(opt_.card_root, opt_.card_files); }

    static bool card_device(const std::string &dev) {
        for (const char *d : vboard::kCardDevices)
            if (dev == d) return true;
        return false;
    }

    std::string slot_file() const { return opt_.run_dir + "/" + vboard::kCardSlotFile; }

    bool in_slot() const {
        if (opt_.run_dir.empty()) return true;
        std::ifstream f(slot_file());
        std::string word;
        return !(f >> word) || word != "out";
    }

    bool set_slot(bool in, std::string *why) {
        if (opt_.run_dir.empty()) {
            *why = "this board has no slot";
            return false;
        }
        try {
            vboard::write_file_atomic(opt_.run_dir, vboard::kCardSlotFile, in ? "in\n" : "out\n");
        } catch (const std::exception &e) {
            *why = e.what();
            return false;
        }
        return true;
    }

    // The card's devices are there while it is in the slot.
    void make_nodes(bool present) {
        if (opt_.dev_dir.empty()) return;
        for (const char *dev : vboard::kCardDevices) {
            std::string node = opt_.dev_dir + "/" + (strrchr(dev, '/') + 1);
            unlink(node.c_str());
            if (present && symlink(opt_.card_boot.c_str(), node.c_str()) != 0)
                printk(KERN_ERR "ffat: cannot make %s: %s\n", node.c_str(), strerror(errno));
        }
    }

    bool change(vboard::CardMountOp op, std::string *why) {
        if (!opt_.change_mount) {
            *why = "this board cannot change its card's mount (no supervisor)";
            return false;
        }
        if (opt_.change_mount(op, why)) return true;
        if (why->empty()) *why = "the change of the card's mount failed";
        return false;
    }

    bool failed(board::CtlResult *r, const std::string &verb, const std::string &why) {
        r->rc = 1;
        r->out = "vboard ctl: card " + verb + ": " + why + "\n";
        return true;
    }

    void report() {
        if (opt_.card_report) opt_.card_report();
    }

    // /proc/mounts tells what the card's mount really is: its line while
    // it is mounted (from `device`, else the device the line names).
    bool sync_mounts(std::string *why, const std::string &device = "") {
        if (opt_.proc_dir.empty()) return true;
        bool ro = false, on = mounted();
        if (on && !card_readonly(&ro)) {
            *why = opt_.card_root + ": " + strerror(errno);
            return false;
        }
        std::lock_guard<std::mutex> g(m_);
        std::ifstream f(opt_.proc_dir + "/mounts");
        std::stringstream text;
        text << f.rdbuf();
        try {
            vboard::write_file_atomic(opt_.proc_dir, "mounts",
                                      on ? vboard::with_card_mount(text.str(), ro, device)
                                         : vboard::without_card_mount(text.str()));
        } catch (const std::exception &e) {
            *why = e.what();
            return false;
        }
        return true;
    }

    std::string status() {
        bool ro = false;
        std::string out = std::string("slot ") + (in_slot() ? "in" : "out") + "\n";
        out += std::string("mount ") + (!mounted() ? "none" : card_readonly(&ro) ? (ro ? "ro" : "rw") : "unknown") + "\n";
        Layout l;
        if (!layout(&l)) return out + "no area table\n";
        FfatAreaTable t = area_table(l, opt_.card_files);
        return out + format(l) + describe(l, &t);
    }

    DriverOptions opt_;
    miscdevice misc_{MISC_DYNAMIC_MINOR, ffat_card::kDriverName, nullptr};
    std::mutex m_;     // the layout and the mount table
    std::mutex op_m_;  // one change of the slot or the mount at a time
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

std::vector<std::string> mount_request(const std::vector<std::string> &request) {
    Driver *d = g_driver.load();
    if (!d) return {"32", "the board has no card driver\n"};
    return d->mount_request(request);
}

}  // namespace ffat_card
