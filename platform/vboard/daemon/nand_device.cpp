/*
 * Stands in for the board's NAND and SD/MMC boot-area drivers by keeping each flash area as an
 * image file in dev_dir. A request enters through the ioctl function of its device, goes through
 * dispatch() to the running service, and is checked and written by nand_request() or
 * mmc_request(). Service::ioctl() holds m_ throughout, so writes, fault counters and log lines
 * keep one order across the three devices. The `nand fault` verbs make later requests fail or set
 * the ECC word, which lives in a file mapping that other processes can share.
 */
#include "nand_device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "linux/vkernel.h"
#include "shared/fwup_requests.h"

namespace nand {

namespace {

class Service;
// Claimed by start() when empty and cleared by stop(), so one service at a time answers the
// devices.
std::atomic<Service *> g_service{nullptr};

enum Device { kNdda = 0, kMmc0 = 1, kMmc1 = 2 };
const char *const kDeviceNames[] = {"ndda", "mmcblk0", "mmcblk1"};

// One function per device, because the handlers ignore the file argument and the function called
// is what tells the device. They are declared here for the tables below and defined after Service,
// which they need.
long ndda_ioctl(struct file *, unsigned int cmd, unsigned long arg);
long mmc0_ioctl(struct file *, unsigned int cmd, unsigned long arg);
long mmc1_ioctl(struct file *, unsigned int cmd, unsigned long arg);

constexpr struct file_operations fops_of(long (*ioctl)(struct file *, unsigned int, unsigned long)) {
    return {.owner = nullptr, .read = nullptr, .write = nullptr, .poll = nullptr, .unlocked_ioctl = ioctl,
            .mmap = nullptr, .open = nullptr, .release = nullptr};
}
const struct file_operations kNddaFops = fops_of(ndda_ioctl);
const struct file_operations kMmc0Fops = fops_of(mmc0_ioctl);
const struct file_operations kMmc1Fops = fops_of(mmc1_ioctl);

// Takes a result as the handlers return it, 0 or a negative errno, and covers the codes they use.
const char *errno_name(long rc) {
    switch (-rc) {
    case 0: return "0";
    case EINVAL: return "-EINVAL";
    case EIO: return "-EIO";
    case EFAULT: return "-EFAULT";
    case ENOTTY: return "-ENOTTY";
    default: return "-ERR";
    }
}

double seconds_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Writes the whole buffer at off; false on any failure.
bool pwrite_all(const std::string &path, const uint8_t *p, size_t n, off_t off, bool truncate = false) {
    // Truncates only for a file written whole; a page or block write must leave the rest of the
    // area as it is.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, p + done, n - done, off + static_cast<off_t>(done));
        // A return of 0 ends the loop as well, since retrying it could spin forever.
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    // close() stands first so that the descriptor is closed even when bytes are missing, and its
    // own error counts as a failed write.
    return close(fd) == 0 && done == n;
}

class Service : public board::Service {
public:
    explicit Service(Options opt) : opt_(std::move(opt)) {
        misc_[kNdda] = {MISC_DYNAMIC_MINOR, "ndda", &kNddaFops};
        misc_[kMmc0] = {MISC_DYNAMIC_MINOR, ".mmcblk0_boot", &kMmc0Fops};
        misc_[kMmc1] = {MISC_DYNAMIC_MINOR, ".mmcblk1_boot", &kMmc1Fops};
    }

    const char *name() const override { return "nand"; }

    void start() override {
        Service *none = nullptr;
        // The slot is claimed before the devices are registered, so the first request already
        // finds the service. stop() goes the other way round, and a request arriving in between
        // gets -ENODEV.
        if (!g_service.compare_exchange_strong(none, this)) return;
        map_ecc_word();
        // The second SD/MMC device's node: the boot-area request needs a node
        // to be made on. The card's (mmcblk0) is there while a card is in
        // its slot (the card driver's).
        for (const char *name : {"mmcblk1"}) {
            // An existing node is left alone, and an empty node_dir makes none.
            std::string node = opt_.node_dir + "/" + name;
            struct stat st;
            if (!opt_.node_dir.empty() && stat(node.c_str(), &st) != 0)
                close(open(node.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        }
        for (auto &m : misc_)
            if (misc_register(&m) < 0) printk(KERN_ERR "nand: no device %s\n", m.name);
    }

    void stop() override {
        Service *self = this;
        if (!g_service.compare_exchange_strong(self, nullptr)) return;
        for (auto &m : misc_) misc_deregister(&m);
    }

    bool ctl(const std::vector<std::string> &a, board::CtlResult *r) override {
        if (a.empty() || a[0] != "nand") return false;
        if (a.size() == 2 && a[1] == "log") {
            std::ifstream f(opt_.run_dir + "/nand.log");
            std::stringstream ss;
            ss << f.rdbuf();
            r->out = ss.str();
            return true;
        }
        long n = 0, after = 0;
        if (a.size() >= 4 && a.size() <= 5 && a[1] == "fault" && a[2] == "bad-block" && number(a[3], &n) &&
            (a.size() == 4 || number(a[4], &after))) {
            std::lock_guard<std::mutex> g(m_);
            // Replaces an earlier setting. "bad-block 2 3" lets three requests through and fails
            // the next two; without AFTER the failures start at once.
            bad_after_ = after;
            bad_count_ = n;
            return true;
        }
        if (a.size() == 4 && a[1] == "fault" && a[2] == "ecc" && number(a[3], &n)) {
            // Null when map_ecc_word() couldn't create, size or map the file.
            if (!ecc_) {
                r->rc = 1;
                r->out = "vboard ctl: nand: no ECC fault word in " + opt_.run_dir + "\n";
                return true;
            }
            // Atomic because m_ can't guard the word against another process that maps the same
            // file.
            __atomic_store_n(ecc_, static_cast<int32_t>(n), __ATOMIC_RELEASE);
            return true;
        }
        r->rc = 2;
        r->out = "usage: nand log | nand fault bad-block N [AFTER] | nand fault ecc N\n";
        return true;
    }

    std::string help() const override {
        return "nand log                        the NAND and boot-area requests, one line each\n"
               "nand fault bad-block N [AFTER]  after AFTER good requests the next N answer -EIO\n"
               "nand fault ecc N                the next N 4096-byte partition reads have one bit flipped\n";
    }

    long ioctl(Device dev, unsigned cmd, unsigned long arg) {
        std::lock_guard<std::mutex> g(m_);
        std::string fields;
        long rc = dev == kNdda ? nand_request(cmd, arg, &fields) : mmc_request(dev, cmd, arg, &fields);
        // The handlers fill in fields before they check them, so a refused request is logged with
        // its values too. They stay empty for an unknown command or an unreadable request.
        log(dev, cmd, fields, rc);
        return rc;
    }

private:
    static bool number(const std::string &s, long *out) {
        char *end = nullptr;
        long v = strtol(s.c_str(), &end, 10);
        // Digits must run to the end of the word and the value can't be negative: "12x" and "-1"
        // are refused, 0 is accepted.
        if (s.empty() || *end || v < 0) return false;
        *out = v;
        return true;
    }

    void map_ecc_word() {
        std::string path = opt_.run_dir + "/" + kEccFaultFile;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // Sizing keeps a word that is already there and makes a new file read as 0. The mapping
        // stays valid after the close below.
        if (ftruncate(fd, sizeof(int32_t)) == 0) {
            void *p = mmap(nullptr, sizeof(int32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) ecc_ = static_cast<int32_t *>(p);
        }
        close(fd);
    }

    // A bad block answers -EIO and takes nothing: true when this request
    // meets one.
    bool bad_block() {
        // Called once the request's fields have been accepted and before any data is written, so a
        // refused request uses up neither counter. With an AFTER of 1 and an N of 2 the answers
        // go: good, -EIO, -EIO, good.
        if (bad_count_ <= 0) return false;
        if (bad_after_ > 0) {
            --bad_after_;
            return false;
        }
        --bad_count_;
        return true;
    }

    std::string file(const std::string &name) const { return opt_.dev_dir + "/" + name; }

    // One page of an area whose file holds sector s at byte 512 s.
    long write_page(const boot_page_req &r, const std::string &path, long long area_bytes) {
        // Widened before multiplying, so a high sector can't wrap round to a low offset. Sector 16
        // starts at byte 8192.
        long long at = static_cast<long long>(r.sector) * FWUP_SECTOR_BYTES;
        // Exactly one page, starting on a page boundary; the last one may end right at the end of
        // the area.
        if (r.count != FWUP_PAGE_SECTORS || r.bytes != FWUP_PAGE_BYTES || r.sector % FWUP_PAGE_SECTORS ||
            at + FWUP_PAGE_BYTES > area_bytes)
            return -EINVAL;
        if (bad_block()) return -EIO;
        uint8_t page[FWUP_PAGE_BYTES];
        // The page is copied in full before the file is touched, so a bad pointer leaves the area
        // unchanged.
        if (copy_from_user(page, r.page, sizeof page)) return -EFAULT;
        return pwrite_all(path, page, sizeof page, static_cast<off_t>(at)) ? 0 : -EIO;
    }

    long nand_request(unsigned cmd, unsigned long arg, std::string *fields) {
        switch (cmd) {
        case NAND_WRITE_BOOTLOADER: {
            boot_image_req r;
            // arg is the address of the request in the caller's memory, and the request holds a
            // second address for the data, so there are two copies, each of which can fail with
            // -EFAULT.
            if (copy_from_user(&r, reinterpret_cast<void __user *>(arg), sizeof r)) return -EFAULT;
            *fields = "length=" + std::to_string(r.length);
            // The limit comes before the buffer, so the caller's length can't ask for more memory
            // than the area's size.
            if (r.length == 0 || r.length > kBootAreaBytes) return -EINVAL;
            if (bad_block()) return -EIO;
            std::vector<uint8_t> image(r.length);
            if (copy_from_user(image.data(), r.image, r.length)) return -EFAULT;
            // the area holds the last boot loader, at its exact length
            std::string tmp = file(".ndda-boot.bin.new");
            // Written beside the old image and renamed over it, so a failed write leaves the last
            // boot loader in place.
            if (!pwrite_all(tmp, image.data(), image.size(), 0, true) || rename(tmp.c_str(), file("ndda-boot.bin").c_str()))
                return -EIO;
            return 0;
        }
        case NAND_WRITE_KERNEL_PAGE: {
            boot_page_req r;
            if (copy_from_user(&r, reinterpret_cast<void __user *>(arg), sizeof r)) return -EFAULT;
            *fields = page_fields(r);
            // The area number is logged but doesn't choose the file here, as it does in
            // mmc_request().
            return write_page(r, file("ndda-kernel.bin"), kKernelAreaBytes);
        }
        case NAND_INIT_MTD_AREA: {
            mtd_block_req r;
            if (copy_from_user(&r, reinterpret_cast<void __user *>(arg), sizeof r)) return -EFAULT;
            *fields = "payload=" + std::to_string(r.payload) + " block=" + std::to_string(r.number);
            if (r.payload == 0 || r.payload > kMtdAreaBytes) return -EINVAL;
            if (bad_block()) return -EIO;
            // erased flash reads 0xFF; the area is as long as the payload
            std::vector<uint8_t> erased(r.payload, 0xFF);
            if (!pwrite_all(file("ndda-mtd.bin"), erased.data(), erased.size(), 0, true)) return -EIO;
            // The new payload bounds the block writes that follow, and clearing the set lets each
            // block be written once more.
            mtd_payload_ = r.payload;
            mtd_written_.clear();
            return 0;
        }
        case NAND_WRITE_MTD_BLOCK: {
            mtd_block_req r;
            if (copy_from_user(&r, reinterpret_cast<void __user *>(arg), sizeof r)) return -EFAULT;
            *fields = "payload=" + std::to_string(r.payload) + " block=" + std::to_string(r.number);
            // flash takes a block once after its erase
            uint64_t at = uint64_t(r.number) * FWUP_MTD_BLOCK_BYTES;
            // Refused before the first init, past the end of the payload, and for a block already
            // written since the last init.
            if (mtd_payload_ == 0 || at >= mtd_payload_ || mtd_written_.count(r.number)) return -EINVAL;
            if (bad_block()) return -EIO;
            std::vector<uint8_t> block(FWUP_MTD_BLOCK_BYTES);
            if (copy_from_user(block.data(), r.block, block.size())) return -EFAULT;
            // The last block is cut to the payload so the file doesn't grow: with a payload of 2.5
            // blocks, block 2 writes half a block. The caller must still supply a whole block,
            // since the copy above reads all of it.
            size_t n = static_cast<size_t>(std::min<uint64_t>(FWUP_MTD_BLOCK_BYTES, mtd_payload_ - at));
            if (!pwrite_all(file("ndda-mtd.bin"), block.data(), n, static_cast<off_t>(at))) return -EIO;
            // Marked only after the write succeeded, so a block that got -EIO can be tried again
            // without a new init.
            mtd_written_.insert(r.number);
            return 0;
        }
        default: return -ENOTTY;
        }
    }

    long mmc_request(Device dev, unsigned cmd, unsigned long arg, std::string *fields) {
        if (cmd != SDMMC_WRITE_BOOT_PAGE) return -ENOTTY;
        boot_page_req r;
        if (copy_from_user(&r, reinterpret_cast<void __user *>(arg), sizeof r)) return -EFAULT;
        *fields = page_fields(r);
        // The area picks both the file and its size limit, so other values are refused first. The
        // kernel area of the second device, for example, is mmcblk1-kernel.bin.
        if (r.area != FWUP_AREA_BOOT && r.area != FWUP_AREA_KERNEL) return -EINVAL;
        std::string name = std::string(kDeviceNames[dev]) + (r.area == FWUP_AREA_BOOT ? "-boot.bin" : "-kernel.bin");
        return write_page(r, file(name), r.area == FWUP_AREA_BOOT ? kBootAreaBytes : kKernelAreaBytes);
    }

    static std::string page_fields(const boot_page_req &r) {
        return "area=" + std::to_string(r.area) + " sector=" + std::to_string(r.sector) + " count=" +
               std::to_string(r.count) + " bytes=" + std::to_string(r.bytes);
    }

    // Runs under m_, from ioctl(). A command without a name here is shown in hex, as in "12.345
    // mmcblk0 0x1234 -> -ENOTTY".
    void log(Device dev, unsigned cmd, const std::string &fields, long rc) {
        const char *name = cmd == NAND_WRITE_BOOTLOADER   ? "NAND_WRITE_BOOTLOADER"
                           : cmd == NAND_WRITE_KERNEL_PAGE ? "NAND_WRITE_KERNEL_PAGE"
                           : cmd == NAND_WRITE_MTD_BLOCK   ? "NAND_WRITE_MTD_BLOCK"
                           : cmd == NAND_INIT_MTD_AREA     ? "NAND_INIT_MTD_AREA"
                           : cmd == SDMMC_WRITE_BOOT_PAGE  ? "SDMMC_WRITE_BOOT_PAGE"
                                                           : nullptr;
        char head[96];
        if (name) snprintf(head, sizeof head, "%.3f %s %s", seconds_now(), kDeviceNames[dev], name);
        else snprintf(head, sizeof head, "%.3f %s 0x%X", seconds_now(), kDeviceNames[dev], cmd);
        std::string line = std::string(head) + (fields.empty() ? "" : " " + fields) + " -> " + errno_name(rc) + "\n";
        // Each line is one append to a file opened just for it; if the open fails, the line is
        // lost and the request's result stands.
        int fd = open((opt_.run_dir + "/nand.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        ssize_t w = write(fd, line.data(), line.size());
        (void)w;
        close(fd);
    }

    Options opt_;
    // Indexed by Device, in the order of kDeviceNames.
    miscdevice misc_[3];
    std::mutex m_;
    // Good requests still to pass, then failures still to give; bad_block() counts them down in
    // that order.
    long bad_after_ = 0, bad_count_ = 0;
    int32_t *ecc_ = nullptr;
    uint32_t mtd_payload_ = 0;  // since the last init; 0: not erased
    // Blocks written since the last init. Like mtd_payload_ it is kept in memory only, so a new
    // service refuses block writes until the next init.
    std::set<uint32_t> mtd_written_;
};

long dispatch(Device dev, unsigned int cmd, unsigned long arg) {
    // Without a running service the answer is -ENODEV, and nothing is logged.
    Service *s = g_service.load();
    return s ? s->ioctl(dev, cmd, arg) : -ENODEV;
}

long ndda_ioctl(struct file *, unsigned int cmd, unsigned long arg) { return dispatch(kNdda, cmd, arg); }
long mmc0_ioctl(struct file *, unsigned int cmd, unsigned long arg) { return dispatch(kMmc0, cmd, arg); }
long mmc1_ioctl(struct file *, unsigned int cmd, unsigned long arg) { return dispatch(kMmc1, cmd, arg); }

}  // namespace

std::unique_ptr<board::Service> make_service(Options opt) { return std::make_unique<Service>(std::move(opt)); }

}  // namespace nand
