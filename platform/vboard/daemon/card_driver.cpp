/*
 * Plays the board's card: its slot, device nodes, mount and boot sectors, and the misc device that
 * hands out the area table. Requests come as daemon commands (ctl), as mount and umount requests
 * from board programs, and as ioctls; the last two reach the started Driver through g_driver. A
 * change of the mount goes through the change_mount callback, after which sync_mounts rewrites the
 * mounts text from what the mount point then shows. The slot's state is a word in the run folder,
 * so a new start finds the card where it was left.
 */
#include "card_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "card_node.h"
#include "fat_boot.h"
#include "ffat_card.h"
#include "linux/vkernel.h"
#include "procfiles.h"

namespace ffat_card {

namespace {

class Driver;
// Set by start() and cleared by stop(); it does not own the driver. While it is null, ioctls get
// -ENODEV and mount requests an error answer.
std::atomic<Driver *> g_driver{nullptr};

// Declared ahead because kFops needs its address, while its body needs the complete Driver.
long card_ioctl(struct file *, unsigned int cmd, unsigned long arg);

const struct file_operations kFops = {.owner = nullptr, .read = nullptr, .write = nullptr, .poll = nullptr,
                                      .unlocked_ioctl = card_ioctl, .mmap = nullptr, .open = nullptr,
                                      .release = nullptr};

class Driver : public board::Service {
public:
    // The misc device's initializer leaves the operations null, so they are filled in before
    // start() can register it.
    explicit Driver(DriverOptions opt) : opt_(std::move(opt)) { misc_.fops = &kFops; }

    const char *name() const override { return "card"; }

    void start() override {
        Driver *none = nullptr;
        // Only one driver can be active: a second one finds the pointer taken and leaves device,
        // nodes and mount table alone.
        if (!g_driver.compare_exchange_strong(none, this)) return;
        set_refused_mount(0);  // power-on: the card's mount is a new one
        if (misc_register(&misc_) < 0) printk(KERN_ERR "ffat: no card device\n");
        make_nodes(in_slot());
        // the board's init mounted a card in the slot from its partition
        std::string why;
        // Naming the device overwrites whatever device an older table gave for the card. If the
        // card is not mounted, the same call removes its line.
        if (!sync_mounts(&why, vboard::kCardDevices[0])) printk(KERN_ERR "ffat: %s\n", why.c_str());
    }

    void stop() override {
        Driver *self = this;
        // A driver that lost the race in start() does not match here and so deregisters nothing.
        // The pointer is cleared before the device goes, so an ioctl that comes in between is
        // refused.
        if (g_driver.compare_exchange_strong(self, nullptr)) misc_deregister(&misc_);
    }

    // False means that the request is not for the card. A card command that fails still returns
    // true and tells of its failure in r->rc and r->out.
    bool ctl(const std::vector<std::string> &a, board::CtlResult *r) override {
        if (a.empty() || a[0] != "card") return false;
        // Held for the whole command, so a mount request from a program cannot come between the
        // slot change, the nodes and the mount table.
        std::lock_guard<std::mutex> g(op_m_);
        std::string why;
        if (a.size() == 2 && (a[1] == "ro" || a[1] == "rw")) {
            bool ro = a[1] == "ro";
            // Taken before the change, because afterwards the same path may lead to a new mount
            // and the old one's id could no longer be asked for.
            const uint64_t before = mount_id();
            bool changed = change(ro ? vboard::CardMountOp::ReadOnly : vboard::CardMountOp::ReadWrite, &why);
            // A mount left to files open for writing: their writes fail from
            // now on, as on a card the kernel turned read-only.
            if (changed && ro && before && mount_id() != before) set_refused_mount(before);
            if (changed && !ro) set_refused_mount(0);
            std::string sync_why;
            // Runs even when the change failed, so the table follows the real mount either way. If
            // both fail, the answer gives the reason of the change.
            bool synced = sync_mounts(&sync_why);
            if (!changed || !synced) return failed(r, a[1], changed ? sync_why : why);
            printk(KERN_INFO "ffat: the card is %s\n", ro ? "read-only" : "writable");
            return true;
        }
        if (a.size() == 2 && a[1] == "remove") {
            if (!in_slot()) return failed(r, a[1], "the card is out of its slot already");
            // The slot's word is written before anything else is touched, so a failure here leaves
            // the mount and the nodes as they were.
            if (!set_slot(false, &why)) return failed(r, a[1], why);
            // Pulled out while mounted: the mount goes at once, programs
            // that use it keep what they hold.
            bool unmounted = !mounted() || change(vboard::CardMountOp::UnmountLazy, &why);
            // The nodes go even if the unmount failed, since the card already counts as out. That
            // failure is answered only after the table and the report are up to date.
            make_nodes(false);
            std::string sync_why;
            sync_mounts(&sync_why);
            printk(KERN_INFO "ffat: the card was taken out\n");
            report();
            if (!unmounted) return failed(r, a[1], "the card is out, but its mount stays: " + why);
            return true;
        }
        if (a.size() == 2 && a[1] == "insert") {
            if (in_slot()) return failed(r, a[1], "a card is in the slot already");
            // The order matters: the slot and the nodes are in place before the mount is asked
            // for. A mount that fails does not take the card out again.
            if (!set_slot(true, &why)) return failed(r, a[1], why);
            make_nodes(true);
            // The board's hotplug mounts a card that goes in.
            bool on = mounted() || change(vboard::CardMountOp::Mount, &why);
            std::string sync_why;
            sync_mounts(&sync_why, vboard::kCardDevices[0]);
            printk(KERN_INFO "ffat: a card was put in\n");
            report();
            if (!on) return failed(r, a[1], "the card is in, but it was not mounted: " + why);
            return true;
        }
        if (a.size() >= 2 && a.size() <= 3 && a[1] == "foreign-write") {
            if (!foreign_write(a.size() == 3 ? a[2] : "", &why)) return failed(r, a[1], why);
            return true;
        }
        if (a.size() == 3 && a[1] == "boot-image") {
            // The image arrives as an open descriptor with the request; its name in a[2] serves
            // only the error message.
            if (r->fds.size() != 1) return failed(r, a[1], "no file came with the request");
            if (!boot_image(r->fds[0], &why)) return failed(r, a[1], a[2] + ": " + why);
            return true;
        }
        if (a.size() == 1 || (a.size() == 2 && a[1] == "status")) {
            r->out = status();
            return true;
        }
        // Code 2 marks a command that was not understood, 1 (in failed) one that could not be
        // carried out.
        r->rc = 2;
        r->out = "usage: card ro|rw|remove|insert|status | card foreign-write [PATH] | card boot-image FILE\n";
        return true;
    }

    std::string help() const override {
        return "card ro|rw                      the card read-only or writable for the board's programs\n"
               "card remove|insert              the card out of its slot (unmounted lazily) or into it (mounted)\n"
               "card foreign-write [PATH]       another system writes to the card (its FS information\n"
               "                                fields change; with PATH a small file is written there)\n"
               "card boot-image FILE            the first 64 KiB of FILE become the card's boot sectors\n"
               "card status                     the card's slot, mount, boot sectors, areas and their use\n";
    }

    // mount DEVICE MOUNT_POINT / umount -l|"" TARGET, from the board's programs
    std::vector<std::string> mount_request(const std::vector<std::string> &f) {
        // The answer is an exit status as text and the message to print. 32 is the status mount(8)
        // itself gives for a failed mount. The lock is the one ctl holds, so a program's request
        // waits for a running card command.
        std::lock_guard<std::mutex> g(op_m_);
        std::string why;
        const std::string target = vboard::kCardMount;
        if (f.size() == 3 && f[0] == "mount") {
            const std::string &dev = f[1];
            if (f[2] != target) return {"32", "mount: " + f[2] + ": only the card is mounted here, on " + target + "\n"};
            // A card out of its slot has no device nodes, so it gets the same answer as an unknown
            // device.
            if (!card_device(dev) || !in_slot())
                return {"32", "mount: " + target + ": special device " + dev + " does not exist.\n"};
            if (mounted()) return {"32", "mount: " + target + ": " + dev + " already mounted on " + target + ".\n"};
            if (!change(vboard::CardMountOp::Mount, &why)) return {"32", "mount: " + target + ": " + why + ".\n"};
            // The table names the device the program asked for, which may be any of the card's
            // names. The mount is already made, so trouble in writing the table does not turn the
            // answer into a failure.
            sync_mounts(&why, dev);
            return {"0", ""};
        }
        if (f.size() == 3 && f[0] == "umount") {
            bool lazy = f[1] == "-l";
            // Either the mount point or one of the card's device names will do; the device need
            // not be the one in the mount table.
            if (f[2] != target && !card_device(f[2])) return {"32", "umount: " + f[2] + ": not mounted.\n"};
            if (!mounted()) return {"32", "umount: " + target + ": not mounted.\n"};
            if (!change(lazy ? vboard::CardMountOp::UnmountLazy : vboard::CardMountOp::Unmount, &why))
                return {"32", "umount: " + target + ": " + why + ".\n"};
            sync_mounts(&why);
            return {"0", ""};
        }
        return {"1", "bad mount request\n"};
    }

    // Does not take op_m_, so a program asking for the areas does not wait for a mount change in
    // progress; layout() takes the lock it needs.
    long ioctl(unsigned cmd, unsigned long arg) {
        switch (cmd) {
        case FFAT_IOC_GET_PARTS: {
            Layout l;
            if (!layout(&l)) return -ENODEV;
            // Only the layout is cached; the table is built anew for each request.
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
        // The mutex is not recursive, so no caller may hold m_ already. It covers the cached
        // layout, its stat data and the last noted trouble.
        std::lock_guard<std::mutex> g(m_);
        std::string path = table_file(opt_.card_root);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            note("the card has no area table (mkfs.ffat lays one out)");
            have_ = false;
            return false;
        }
        // The inode tells a file replaced by rename from the old one; size and the time to the
        // nanosecond tell one rewritten in place.
        if (!have_ || st.st_ino != st_.st_ino || st.st_size != st_.st_size ||
            st.st_mtim.tv_sec != st_.st_mtim.tv_sec || st.st_mtim.tv_nsec != st_.st_mtim.tv_nsec) {
            Layout fresh;
            if (!load(path, &fresh)) {
                note("the card's area table cannot be read");
                // Forgetting the cache makes the next request try the file again, even if it has
                // not changed since.
                have_ = false;
                return false;
            }
            layout_ = fresh;
            st_ = st;
            have_ = true;
            // After a good read the same trouble counts as new and is logged again when it
            // returns.
            noted_ = nullptr;
        }
        *out = layout_;
        return true;
    }

    // Each trouble is logged once, not at every request.
    void note(const char *what) {
        // Compares addresses, not text, and keeps the pointer, so callers must pass string
        // literals. Only the last trouble is remembered: missing, missing, unreadable, missing
        // gives three log lines.
        if (what == noted_) return;
        printk(KERN_WARNING "ffat: %s\n", what);
        noted_ = what;
    }

    // The id of the card's mount at its mount point, 0 when unknown.
    uint64_t mount_id() const {
        // A kernel that does not know mount ids succeeds but leaves the bit out of stx_mask, hence
        // the second test. The result 0 also keeps ctl from refusing writes on a mount it cannot
        // name.
        struct statx st;
        if (statx(AT_FDCWD, opt_.card_root.c_str(), 0, STATX_MNT_ID, &st) != 0 || !(st.stx_mask & STATX_MNT_ID))
            return 0;
        return st.stx_mnt_id;
    }

    // The word every board process reads (the preload): writes through
    // descriptors on mount `id` fail with EROFS; 0 for none. Written in
    // place, since the processes have the file mapped.
    void set_refused_mount(uint64_t id) {
        if (opt_.run_dir.empty()) return;
        const std::string path = opt_.run_dir + "/" + vboard::kCardRefusedMountFile;
        // No O_TRUNC here: shortening a mapped file makes a process that reads the word at that
        // moment die of SIGBUS. A new file put in place by rename would not be seen through the
        // old mappings.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || pwrite(fd, &id, sizeof id, 0) != static_cast<ssize_t>(sizeof id))
            printk(KERN_ERR "ffat: %s: %s\n", path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
    }

    // On failure *ro stays as it was and errno still holds the reason, which sync_mounts puts into
    // its message.
    bool card_readonly(bool *ro) const {
        struct statvfs sv;
        if (statvfs(opt_.card_root.c_str(), &sv) != 0) return false;
        *ro = (sv.f_flag & ST_RDONLY) != 0;
        return true;
    }

    // The card is mounted when its mount point is its files' folder (an
    // empty folder lies below the mount).
    bool mounted() const { return same_folder(opt_.card_root, opt_.card_files); }

    // Full names are compared, so another path that leads to the same node is not accepted.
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
        // Only the word "out" means out. A missing or empty file counts as in, so a board folder
        // without the file starts with its card in the slot, as does a board without a run folder.
        return !(f >> word) || word != "out";
    }

    bool set_slot(bool in, std::string *why) {
        if (opt_.run_dir.empty()) {
            *why = "this board has no slot";
            return false;
        }
        try {
            // Replaced in one step, so in_slot() cannot meet a half-written word and take it for
            // "in".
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
            // Removed first in both cases, because symlink fails on a name that exists; this also
            // makes repeated calls harmless. Each name must contain a slash: "/dev/NAME" becomes
            // NAME in dev_dir, and all of them link to the same boot file.
            unlink(node.c_str());
            if (present && symlink(opt_.card_boot.c_str(), node.c_str()) != 0)
                printk(KERN_ERR "ffat: cannot make %s: %s\n", node.c_str(), strerror(errno));
        }
    }

    // Leaves a reason in *why whenever it returns false, even if the callback gave none, so
    // callers can build their message from it without a test.
    bool change(vboard::CardMountOp op, std::string *why) {
        if (!opt_.change_mount) {
            *why = "this board cannot change its card's mount (no supervisor)";
            return false;
        }
        if (opt_.change_mount(op, why)) return true;
        if (why->empty()) *why = "the change of the card's mount failed";
        return false;
    }

    // Returns true because the request was handled, which lets ctl end with "return failed(...)".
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
        // A board without a proc folder has no table to keep, which counts as success.
        if (opt_.proc_dir.empty()) return true;
        bool ro = false, on = mounted();
        // The mode is asked for only while the card is mounted; otherwise statvfs would describe
        // the file system of the empty folder below.
        if (on && !card_readonly(&ro)) {
            *why = opt_.card_root + ": " + strerror(errno);
            return false;
        }
        // Covers reading and writing back, so that two updates cannot overwrite each other's
        // result or share the temporary file. The calls of mounted() and card_readonly() above
        // need no lock.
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

    // The card's size as its partition's file has it (else as the layout says).
    uint64_t card_bytes() {
        struct stat st;
        if (stat(opt_.card_boot.c_str(), &st) == 0 && st.st_size > 0) return static_cast<uint64_t>(st.st_size);
        Layout l;
        // Reached only if the boot file is missing or empty. layout() locks m_, so this must not
        // be called with m_ held.
        return layout(&l) && l.card_bytes ? l.card_bytes : kDefaultCardBytes;
    }

    // Another system wrote to the card: as a PC's FAT driver does, it took
    // clusters (a folder takes one, a file its size in them) and changed the
    // FS information sector's free count and hint, not the formatter's
    // copies. With a path, a small file is written there on the card.
    bool foreign_write(const std::string &path, std::string *why) {
        std::vector<uint8_t> boot;
        if (!read_boot(opt_.card_boot, &boot, why)) return false;
        BootInfo info = read_info(boot);
        // 512-byte sectors at 8 per cluster give 4096. Boot sectors without usable values give 0,
        // which the call below replaces by the default, since the size is used as a divisor.
        uint32_t cluster = info.bytes_per_sector * info.sectors_per_cluster;
        uint32_t clusters = 1;  // without a path: one, as for a file it wrote and removed
        // The file comes before the allocation, so a path that is refused leaves the boot sectors
        // unchanged.
        if (!path.empty() && !write_foreign_file(path, cluster ? cluster : kDefaultClusterSize, &clusters, why))
            return false;
        if (!foreign_allocation(&boot, clusters, why) || !write_boot(opt_.card_boot, boot, card_bytes(), why))
            return false;
        printk(KERN_INFO "ffat: another system wrote %u clusters to the card%s%s\n", clusters, path.empty() ? "" : ": ",
               path.c_str());
        return true;
    }

    // The file at `path` below the card's root, its missing folders made on
    // the way; nothing is followed out of the card.
    bool write_foreign_file(const std::string &path, uint32_t cluster, uint32_t *clusters, std::string *why) {
        std::vector<std::string> parts;
        std::stringstream in(path);
        for (std::string p; std::getline(in, p, '/');) parts.push_back(p);
        // "A/B" splits into A and B. "/A" yields an empty first part and is refused below, but
        // getline drops the empty part after a final slash, so "A/" needs its own test. An empty
        // path has no parts, and back() is then not reached.
        bool bad = parts.empty() || path.back() == '/';
        for (const auto &p : parts) bad = bad || p.empty() || p == "." || p == "..";
        if (bad) {
            *why = "'" + path + "' is no file's path below the card's root (NAME/NAME..., no '.' or '..')";
            return false;
        }
        // Goes to the folder of the card's files and not to the mount point, so the card need not
        // be mounted.
        int dir = open(opt_.card_files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            *why = opt_.card_files + ": " + strerror(errno);
            return false;
        }
        // Counts the folders made here, each worth one cluster. The text has 29 bytes, so at 4096
        // per cluster the file takes (29 + 4095) / 4096 = 1, and two new folders bring the total
        // to 3.
        uint32_t made = 0;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            // A failure is not looked at, because the folder may simply exist; if it is really
            // missing or is no folder, the openat below reports it. O_NOFOLLOW there refuses a
            // symbolic link that could lead off the card.
            if (mkdirat(dir, parts[i].c_str(), 0755) == 0) ++made;
            int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                *why = parts[i] + ": " + strerror(errno);
                close(dir);
                return false;
            }
            // One descriptor is held at a time: the parent is closed once its child is open, so
            // after the loop dir is the folder for the file.
            close(dir);
            dir = next;
        }
        static const char kText[] = "{written by another system}\r\n";
        int fd = openat(dir, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && write(fd, kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1);
        if (!ok) *why = path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        close(dir);
        *clusters = made + (sizeof kText - 1 + cluster - 1) / cluster;
        return ok;
    }

    bool boot_image(int fd, std::string *why) {
        std::vector<uint8_t> boot;
        size_t got = 0;
        if (!read_boot_fd(fd, &boot, &got, why)) return false;
        // The test uses the count of bytes the file supplied, not the size of the buffer. The
        // descriptor is not closed here.
        if (got < 512) {
            *why = std::to_string(got) + " bytes; boot sectors need at least one sector of 512";
            return false;
        }
        if (!write_boot(opt_.card_boot, boot, card_bytes(), why)) return false;
        printk(KERN_INFO "ffat: new boot sectors from an image (%zu bytes taken)\n", got);
        return true;
    }

    // A part that cannot be read becomes a line of the answer and not an error, so the slot and
    // the mount are told even for a card without boot sectors or areas.
    std::string status() {
        bool ro = false;
        std::string out = std::string("slot ") + (in_slot() ? "in" : "out") + "\n";
        // card_readonly sets ro before the inner choice reads it; "unknown" stands for a mounted
        // card whose mode cannot be asked for.
        out += std::string("mount ") + (!mounted() ? "none" : card_readonly(&ro) ? (ro ? "ro" : "rw") : "unknown") + "\n";
        std::vector<uint8_t> boot;
        std::string why;
        if (read_boot(opt_.card_boot, &boot, &why)) {
            BootInfo info = read_info(boot);
            out += "label " + info.fs_label + "\nvolume " + info.volume_label + "\n";
            out += std::string("fsinfo ") + (info.fsinfo_match() ? "match" : "differ") + "\n";
        } else {
            out += "no boot sectors (" + why + ")\n";
        }
        // A copy of the cached layout, so emptying its label below does not touch what later
        // requests get.
        Layout l;
        if (!layout(&l)) return out + "no area table\n";
        // Looks at the files' folder, where the ioctl uses the mount point, so the areas can be
        // described while the card is unmounted.
        FfatAreaTable t = area_table(l, opt_.card_files);
        // the layout's own label is the volume's, given above
        l.label.clear();
        return out + format(l) + describe(l, &t);
    }

    // Fixed once built. An empty folder name or callback switches off what depends on it, such as
    // the nodes, the slot or the mount changes.
    DriverOptions opt_;
    miscdevice misc_{MISC_DYNAMIC_MINOR, ffat_card::kDriverName, nullptr};
    std::mutex m_;     // the layout and the mount table
    // Where both locks are needed this one is taken first and m_ inside it; the opposite order
    // could deadlock.
    std::mutex op_m_;  // one change of the slot or the mount at a time
    Layout layout_;
    // Describes the file that layout_ was read from; it means something only while have_ is true.
    struct stat st_ {};
    bool have_ = false;
    const char *noted_ = nullptr;
};

long card_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
    // Loaded once into d, so the test and the call use the same pointer even if stop() clears it
    // in between.
    Driver *d = g_driver.load();
    return d ? d->ioctl(cmd, arg) : -ENODEV;
}

}  // namespace

std::unique_ptr<board::Service> make_driver(DriverOptions opt) { return std::make_unique<Driver>(std::move(opt)); }

// The way in for requests from outside the class; the answer has the same form as the driver's,
// with or without a driver.
std::vector<std::string> mount_request(const std::vector<std::string> &request) {
    Driver *d = g_driver.load();
    if (!d) return {"32", "the board has no card driver\n"};
    return d->mount_request(request);
}

}  // namespace ffat_card
