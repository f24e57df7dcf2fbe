// The writers: each checks its image, then hands it to the NAND driver
// ("/dev/ndda") or the SD/MMC boot area page by page, or (the NAND image)
// writes the NAND partitions through their devices. One progress line ends
// in "SUCCESS" or "FAIL".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "devio.h"
#include "fwup.h"
#include "fwup_print.h"
#include "shared/fwup_requests.h"

namespace {

// The NAND image update puts its nand<i>.dat and erase_<i>.dat files here, so the directory has to
// exist and have room for them.
const char *const kCard = "/mnt/SD0";
// Serves two ways: as it stands it is the driver opened through devio, and with a number appended
// (partition_device) it names a partition's block device.
const char *const kNand = "/dev/ndda";
// Bytes of 0xFF laid on a partition before its record is copied. It is 22500 pieces of 4096, and
// it ends 1163264 bytes short of the settings records (0x5900000 is 93323264), so erasing
// partition 1 leaves those records alone. A larger value must stay below that offset.
constexpr long kEraseBytes = 92160000;
// TinyStorage and BootStorage lie at this byte of partition 1.
constexpr uint64_t kSettingsRecords = 0x5900000;
constexpr size_t kPiece = 4096;

// Reads n bytes (fewer only at the end of the file): the count, -1 on error.
ssize_t read_full(int fd, void *buf, size_t n) {
    // A single read may return less than asked, so the parts are joined until n bytes are in or
    // read returns 0. Callers can therefore take a short count to mean the end of the file.
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, static_cast<uint8_t *>(buf) + got, n - got);
        // A signal that interrupts the call is no error; the same range is asked for again.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Writes all n bytes or returns false. After false, part of the data may already be in the target.
bool write_full(int fd, const void *buf, size_t n) {
    size_t put = 0;
    while (put < n) {
        ssize_t r = write(fd, static_cast<const uint8_t *>(buf) + put, n - put);
        if (r < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as a failure too, otherwise the loop could spin
        // without progress.
        if (r <= 0) return false;
        put += static_cast<size_t>(r);
    }
    return true;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    // Any negative value means that nothing is held, so the result of a failed open can be passed
    // straight in and tested with the bool operator.
    int fd = -1;
    // Selects the closing call: a descriptor from devio_open has to go back through devio_close,
    // so it must be wrapped with true as the second argument.
    bool board = false;  // opened through devio
    Fd() = default;
    Fd(int f, bool b = false) : fd(f), board(b) {}
    // Copying is ruled out because two owners would close the same number twice, and by then it
    // might belong to another file.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    // Can be called early and again by the destructor: fd becomes -1 after the first close, which
    // makes the second call do nothing.
    void reset() {
        if (fd >= 0) board ? devio_close(fd) : close(fd);
        fd = -1;
    }
    explicit operator bool() const { return fd >= 0; }
};

// Meant for regular files. For a block device st_size is 0 on Linux, which is why records_fit
// finds a partition's size by seeking instead. A failed fstat also gives 0.
off_t size_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

// Prints its own message on failure, so callers just test the descriptor and return -1.
int open_image(const fwup_request &req) {
    int fd = open(req.rom_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) printf("[%s] cannot open file.\n", req.rom_type.c_str());
    return fd;
}

// Returns -1 so that a caller can report and leave in one statement.
int crc_error(const fwup_request &req) {
    printf("[%s] %s file CRC error\n", req.rom_type.c_str(), req.rom_file.c_str());
    return -1;
}

// The result belongs in an Fd marked as a board descriptor. The updates call this after their
// image check, so a rejected image never gets as far as the driver.
int open_nand(const fwup_request &req) {
    int fd = devio_open(kNand, O_RDWR | O_NONBLOCK);
    if (fd < 0) printf("[%s] cannot open nand driver.\n", req.rom_type.c_str());
    return fd;
}

// Reads the next piece of an image into the zeroed buffer: the part of the
// file that is left must arrive whole, or the piece fails.
bool next_piece(int fd, uint8_t *buf, size_t piece, off_t left) {
    // Clearing first makes the rest of a short last piece zeros instead of bytes of the piece
    // before. With piece 4096 and left 100, 100 bytes are read and 3996 zeros follow.
    memset(buf, 0, piece);
    size_t want = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(piece)));
    return read_full(fd, buf, want) == static_cast<ssize_t>(want);
}

// The page loop of the kernel area (NAND) and of the SD/MMC boot areas.
int page_loop(const fwup_request &req, int img, int dev, unsigned long request, uint32_t area, uint32_t start,
              const char *head) {
    // The loop reads on from the descriptor's current position and never seeks, so img has to
    // stand at the first byte to be written.
    off_t size = size_of(img);
    // Rounds up, so a partly filled last page still gets its own write; an exact multiple adds
    // none.
    off_t pages = size / FWUP_PAGE_BYTES + (size % FWUP_PAGE_BYTES ? 1 : 0);
    // A kernel of uneven length is still written; this only warns.
    if (size % FWUP_PAGE_BYTES && req.type_code == FWUP_KERNEL) printf("WARNING: Ckeck Kernel size !!!\n");
    uint8_t page[FWUP_PAGE_BYTES];
    printf("%sUpdate %s from %s (%d bytes) --> ", head, req.rom_type.c_str(), req.rom_file.c_str(), static_cast<int>(size));
    // The first page is read before any request is sent, so an empty or unreadable image fails
    // with nothing written.
    if (pages == 0 || !next_piece(img, page, sizeof page, size)) {
        printf("FAIL\n");
        return -1;
    }
    for (off_t i = 0; i < pages; ++i) {
        // Each page moves the target on by FWUP_PAGE_SECTORS. The request points at the one page
        // buffer, which the next read overwrites, so read and ioctl must keep alternating.
        boot_page_req r{area, static_cast<uint32_t>(start + FWUP_PAGE_SECTORS * i), FWUP_PAGE_SECTORS, page, FWUP_PAGE_BYTES};
        int rc = devio_ioctl(dev, request, &r);
        if (rc != 0) {
            printf("FAIL (page addr 0x%08x)\n", r.sector);
            // The driver's own code is passed up. Pages sent before the failing one are not
            // undone.
            return rc;
        }
        // Fetches the page for the next round, and is skipped after the last. The amount left is
        // the size less the i + 1 pages already read: after page 0 of a file of two and a half
        // pages, one and a half remain.
        if (i + 1 < pages && !next_piece(img, page, sizeof page, size - (i + 1) * static_cast<off_t>(FWUP_PAGE_BYTES))) {
            printf("FAIL\n");
            return -1;
        }
    }
    printf("SUCCESS\n");
    return 0;
}

// First sector of the ramdisk. kernel_size counts units of 1048576 bytes, and the kernel itself
// starts one page into the area, so the ramdisk lies one page plus the reserved kernel size in.
// With kernel_size 8 that is 8388608 bytes past the kernel's start. The product is 32 bits wide,
// so kernel_size has to stay below 4096.
uint32_t ramdisk_sector(const fwup_request &req) {
    uint32_t kernel_bytes = static_cast<uint32_t>(req.kernel_size) * 1048576u;
    return FWUP_PAGE_SECTORS + kernel_bytes / FWUP_SECTOR_BYTES;
}

// For callers that need the verdict alone; the details in info are dropped.
bool rom_good(int fd) {
    fwup_image_info info;
    return fwup_check_rom(fd, &info) == FWUP_IMAGE_GOOD;
}

// Copies a file onto another that exists (a partition device), without
// truncating it, as a copy onto a block device does.
bool copy_onto(const std::string &from, const std::string &to) {
    Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    // Without O_CREAT a missing device node is an error; with it, a plain file would be made in
    // its place and the copy would seem to work.
    Fd out(open(to.c_str(), O_WRONLY | O_CLOEXEC));
    if (!in || !out) return false;
    uint8_t buf[65536];
    // read_full gives 0 only at the end of the file, so a short count in between cannot end the
    // copy early.
    for (ssize_t n; (n = read_full(in.fd, buf, sizeof buf)) != 0;)
        if (n < 0 || !write_full(out.fd, buf, static_cast<size_t>(n))) return false;
    return true;
}

// Partition 1 gives "/mnt/SD0/nand1.dat", and partition_device(1) gives "/dev/ndda1". Extraction,
// copy, verify and cleanup all build their names here, so they stay in step.
std::string partition_file(int i) { return std::string(kCard) + "/nand" + std::to_string(i) + ".dat"; }
std::string partition_device(int i) { return std::string(kNand) + std::to_string(i); }

// Compares every partition written with its file on the card.
int verify_partitions(const fwup_request &req, int n) {
    // Returns at the first difference or error, so later partitions are then not looked at. It
    // changes nothing on flash, which lets update_nand_image run it twice.
    for (int p = 1; p <= n; ++p) {
        // Partition 2 is neither erased nor written by this update, so comparing it with its file
        // would prove nothing about the copy.
        if (p == 2) continue;
        std::string file = partition_file(p), dev = partition_device(p);
        Fd f(open(file.c_str(), O_RDONLY | O_CLOEXEC));
        Fd d(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
        if (!f || !d) {
            printf("[%s] cannot open file.\n", req.rom_type.c_str());
            return -1;
        }
        // The length comes from the file, so what lies on the partition beyond the record is not
        // compared. An empty record has no blocks and passes.
        off_t total = size_of(f.fd);
        printf(">>>>>>>>>>>>>>>>>> total size : %ld <<<<<<<<<<<<<<<<<<<<\n", static_cast<long>(total));
        uint8_t a[kPiece], b[kPiece];
        long block = 0;
        // A file of 10000 bytes is compared as blocks of 4096, 4096 and 1808.
        for (off_t at = 0; at < total; at += kPiece, ++block) {
            // the last block is what is left of the file
            int want = static_cast<int>(std::min<off_t>(total - at, kPiece));
            ssize_t ra = read_full(f.fd, a, static_cast<size_t>(want));
            if (ra != want) {
                printf(">>>>> app[%s:%d] 1.size %d:%d\n", FWUP_HERE, static_cast<int>(ra), want);
                return -1;
            }
            // A plain read here: a short count from the device is not continued but fails this
            // pass.
            ssize_t rb = read(d.fd, b, static_cast<size_t>(want));
            if (rb != want) {
                printf(">>>>> app[%s:%d] 2.size %d:%d\n", FWUP_HERE, static_cast<int>(rb), want);
                return -1;
            }
            if (memcmp(a, b, static_cast<size_t>(want)) != 0) {
                printf(">>>>> it's different betwwen rom buffer and ndda buffer\n");
                return -1;
            }
            // Progress once per 100 blocks, that is per 409600 bytes, starting with block 0.
            if (block % 100 == 0) printf(" %6ld : compare to nand OK!\n", block);
        }
        fsync(d.fd);
        f.reset();
        d.reset();
        printf(">>>>> app[%s:%d] close file : %s\n", FWUP_HERE, file.c_str());
        printf(">>>>> app[%s:%d] close file : %s\n", FWUP_HERE, dev.c_str());
    }
    return 0;
}

// Before anything is written: every record must fit its partition, and
// partition 1's must end before the settings records.
bool records_fit(const fwup_image_info &info) {
    for (int p = 1; p <= info.records; ++p) {
        // No data goes to partition 2, so its record size does not matter here.
        if (p == 2) continue;
        // Sizes are indexed from 0 while partitions count from 1: partition 3 uses sizes[2].
        uint32_t n = info.sizes[static_cast<size_t>(p - 1)];
        std::string dev = partition_device(p);
        Fd d(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
        // Seeking to the end yields the capacity of a block device. A device that cannot be opened
        // takes the same -1 path as a failed seek.
        off_t room = d ? lseek(d.fd, 0, SEEK_END) : -1;
        if (room < 0) {
            printf(">>>>> app[%s:%d] partition %s is missing\n", FWUP_HERE, dev.c_str());
            return false;
        }
        if (n > static_cast<uint64_t>(room)) {
            printf(">>>>> app[%s:%d] nand%d record of %u bytes does not fit %s (%ld bytes)\n", FWUP_HERE, p, n, dev.c_str(),
                   static_cast<long>(room));
            return false;
        }
        // The limit is the first byte of the settings records, so a record of exactly that many
        // bytes still passes: its last byte lies just before them.
        if (p == 1 && n > kSettingsRecords) {
            printf(">>>>> app[%s:%d] nand1 record of %u bytes reaches the settings records at 0x%llX of %s\n", FWUP_HERE, n,
                   static_cast<unsigned long long>(kSettingsRecords), dev.c_str());
            return false;
        }
    }
    return true;
}

// Copies one record's data (size bytes) from the image into out.
bool copy_record(const fwup_request &req, int img, int out, const std::string &name, uint32_t size) {
    uint8_t piece[kPiece];
    // Reads from the image's current position and leaves it right behind the data, where extract
    // expects the next record's head. A size of 0 copies nothing and succeeds.
    for (uint32_t left = size; left > 0;) {
        size_t k = std::min<size_t>(left, kPiece);
        if (read_full(img, piece, k) != static_cast<ssize_t>(k)) {
            printf(">>>>> app[%s:%d] cannot read %s\n", FWUP_HERE, req.rom_file.c_str());
            return false;
        }
        if (!write_full(out, piece, k)) {
            printf(">>>>> app[%s:%d] cannot write %s: %s\n", FWUP_HERE, name.c_str(), strerror(errno));
            return false;
        }
        left -= static_cast<uint32_t>(k);
    }
    return true;
}

// The partition records of the image into nand<i>.dat on the card.
bool extract(const fwup_request &req, int img, int n) {
    // The records start at byte 0x60. This seek also makes the result independent of where the
    // earlier check left the file position.
    if (lseek(img, 0x60, SEEK_SET) != 0x60) return false;
    // Partition 2 is not skipped here: its data has to be read past to reach record 3, and its
    // file is deleted with the others at the end.
    for (int i = 1; i <= n; ++i) {
        std::string name = partition_file(i);
        // O_TRUNC drops a file left by an earlier run; a longer old one would otherwise keep its
        // tail, and that would be copied to the partition.
        Fd out(open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out) {
            printf("[%s] cannot open nand rom file.\n", name.c_str());
            return false;
        }
        printf(">>>>> app[%s:%d] open file  : %s\n", FWUP_HERE, name.c_str());
        // On the first round the reads step over record 0, a 16-byte head and 512 bytes of data.
        // The head for partition 1 is thus at 0x60 + 16 + 512 = 0x270 and its data at 0x280.
        uint8_t head[16], record0[512];
        // record 0 (512 bytes) is never written to flash
        bool ok = i > 1 || (read_full(img, head, 16) == 16 && read_full(img, record0, 512) == 512);
        if (!ok || read_full(img, head, 16) != 16) {
            printf(">>>>> app[%s:%d] cannot read %s\n", FWUP_HERE, req.rom_file.c_str());
            return false;
        }
        uint32_t dest, size;
        // A head holds the destination at byte 0 and the data size at byte 8, both taken in the
        // host's byte order. The destination is just printed; the record's position in the image
        // decides its partition.
        memcpy(&dest, head, 4);
        memcpy(&size, head + 8, 4);
        printf(">>>>> app[%s:%d] DATA info => destination : 0x%08X(%ld), datasize : 0x%08X(%ld)\n", FWUP_HERE, dest,
               static_cast<long>(dest), size, static_cast<long>(size));
        if (!copy_record(req, img, out.fd, name, size)) return false;
        printf(">>>>> app[%s:%d] make nand%d.dat file into => Firmware data size  : %ld\n", FWUP_HERE, i,
               static_cast<long>(size));
        // The descriptor is taken out of its owner so that close can be checked here without the
        // destructor closing it again. Some file systems report a failed write only at close.
        int fd = out.fd;
        out.fd = -1;
        if (close(fd) != 0) {
            printf(">>>>> app[%s:%d] cannot write %s: %s\n", FWUP_HERE, name.c_str(), strerror(errno));
            return false;
        }
        printf(">>>>> app[%s:%d] close file : %s\n", FWUP_HERE, name.c_str());
    }
    return true;
}

// Fills partition p with erased bytes from an erase file on the card.
void erase_partitions(int n) {
    std::unique_ptr<uint8_t[]> ff(new uint8_t[kPiece]);
    memset(ff.get(), 0xFF, kPiece);
    for (int p = 1; p <= n; ++p) {
        if (p == 2) continue;
        // The file number is one less than the partition's: erase_0.dat serves partition 1 and
        // erase_2.dat partition 3.
        std::string name = std::string(kCard) + "/erase_" + std::to_string(p - 1) + ".dat";
        Fd out(open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out) {
            printf("[%s] cannot open file.\n", name.c_str());
            // Gives up on the remaining partitions too. The function returns nothing, so the
            // update goes on and its result rests on the verify.
            return;
        }
        std::string label = "/nand" + std::to_string(p);
        printf(">>>>>>>>>> [%s:%d] total nand size of %s : %ld\n", FWUP_HERE, label.c_str(), kEraseBytes);
        bool written = true;
        for (long left = kEraseBytes; left > 0 && written; left -= static_cast<long>(kPiece))
            written = write_full(out.fd, ff.get(), std::min<size_t>(static_cast<size_t>(left), kPiece));
        // Closed before copy_onto opens the same file for reading.
        out.reset();
        // Text for the log; no shell runs it. copy_onto does the work.
        std::string cmd = "cp " + name + " " + partition_device(p);
        printf(">>>>> app[%s:%d] Not broken partition : erase flash memory : %s\n", FWUP_HERE, cmd.c_str());
        if (!written || !copy_onto(name, partition_device(p)))
            printf(">>>>> app[%s:%d] %s failed: %s\n", FWUP_HERE, cmd.c_str(), strerror(errno));
        // Removed within the round, so the card holds no more than one erase file at a time.
        unlink(name.c_str());
    }
}

}  // namespace

// Unlike the page-wise updates, the bootloader goes to the driver as one buffer in one request, so
// the whole image is held in memory.
int update_bootloader(const fwup_request &req) {
    Fd img(open_image(req));
    if (!img) return -1;
    if (!rom_good(img.fd)) return crc_error(req);
    off_t size = size_of(img.fd);
    // The buffer comes from malloc, so the pointer carries free as its deleter and every return
    // releases it.
    std::unique_ptr<uint8_t, decltype(&free)> buf(static_cast<uint8_t *>(malloc(static_cast<size_t>(size))), free);
    if (!buf) {
        printf("[%s] cannot allocate memory.\n", req.rom_type.c_str());
        return -1;
    }
    // Anything short of the full size stops the update before the driver is opened.
    if (read_full(img.fd, buf.get(), static_cast<size_t>(size)) != size) {
        printf("[%s] cannot read rom file.\n", req.rom_type.c_str());
        return -1;
    }
    Fd nand(open_nand(req), true);
    if (!nand) return -1;
    printf("Update %s from %s (%d bytes) --> ", req.rom_type.c_str(), req.rom_file.c_str(), static_cast<int>(size));
    // The request borrows the buffer, which therefore has to outlive the ioctl.
    boot_image_req r{buf.get(), static_cast<uint32_t>(size)};
    int rc = devio_ioctl(nand.fd, NAND_WRITE_BOOTLOADER, &r);
    printf(rc != 0 ? "FAIL\n" : "SUCCESS\n");
    return rc;
}

// Serves the kernel and the ramdisk, which share one driver request and differ in start sector and
// in whether the image is checked.
int update_kernel_area(const fwup_request &req) {
    Fd img(open_image(req));
    if (!img) return -1;
    // the ramdisk carries no header
    if (req.type_code == FWUP_KERNEL && !rom_good(img.fd)) return crc_error(req);
    Fd nand(open_nand(req), true);
    if (!nand) return -1;
    // The kernel starts one page into the area. The ramdisk's place depends on kernel_size, so
    // that has to match the space reserved for the kernel.
    uint32_t start = req.type_code == FWUP_RAMDISK ? ramdisk_sector(req) : FWUP_PAGE_SECTORS;
    return page_loop(req, img.fd, nand.fd, NAND_WRITE_KERNEL_PAGE, 0, start, "");
}

int update_sdmmc_boot_area(const fwup_request &req) {
    Fd img(open_image(req));
    if (!img) return -1;
    // The ramdisk goes unchecked as in update_kernel_area; bootloader and kernel must pass.
    if (req.type_code != FWUP_RAMDISK && !rom_good(img.fd)) return crc_error(req);
    Fd dev(devio_open(req.target_device.c_str(), O_RDWR | O_NONBLOCK), true);
    if (!dev) {
        printf("[%s] cannot open %s.\n", req.rom_type.c_str(), req.target_device.c_str());
        return -1;
    }
    bool loader = req.type_code == FWUP_BOOTLOADER;
    // The bootloader fills its own area from sector 0. Kernel and ramdisk share the kernel area,
    // with the same start sectors as on NAND.
    uint32_t start = loader ? 0 : req.type_code == FWUP_RAMDISK ? ramdisk_sector(req) : FWUP_PAGE_SECTORS;
    return page_loop(req, img.fd, dev.fd, SDMMC_WRITE_BOOT_PAGE, loader ? FWUP_AREA_BOOT : FWUP_AREA_KERNEL, start,
                     "1111");
}

int update_mtd_area(const fwup_request &req) {
    Fd img(open_image(req));
    if (!img) return -1;
    fwup_image_info info;
    if (fwup_check_mtd(img.fd, &info) != FWUP_IMAGE_GOOD) return crc_error(req);
    // The first 64 bytes are a header that is checked but not written, so sizes and block counts
    // below are those of the payload.
    off_t payload = size_of(img.fd) - 64;
    off_t blocks = payload / FWUP_MTD_BLOCK_BYTES + (payload % FWUP_MTD_BLOCK_BYTES ? 1 : 0);
    if (payload % FWUP_MTD_BLOCK_BYTES) printf("WARNING: Check MTD Image size !!!\n");
    Fd nand(open_nand(req), true);
    if (!nand) return -1;
    std::unique_ptr<uint8_t[]> block(new uint8_t[FWUP_MTD_BLOCK_BYTES]);
    // One request serves the init call and the block writes. The buffer address and the full
    // payload size stay the same; the loop changes the number and refills the buffer in place.
    mtd_block_req r{block.get(), static_cast<uint32_t>(payload), 0};
    // The init request comes before the first block and carries the payload size. If it fails, no
    // block is sent.
    int rc = devio_ioctl(nand.fd, NAND_INIT_MTD_AREA, &r);
    if (rc != 0) {
        printf("Error: MTD Area Init Frail !! \n      Update Fail !! \n");
        return rc;
    }
    printf("Update %s from %s (%d bytes) --> ", req.rom_type.c_str(), req.rom_file.c_str(), static_cast<int>(payload));
    uint8_t header[64];
    // Reading the header moves the file on to the payload; without it the first block would begin
    // with header bytes.
    if (read_full(img.fd, header, sizeof header) != sizeof header ||
        !next_piece(img.fd, block.get(), FWUP_MTD_BLOCK_BYTES, payload)) {
        printf("FAIL\n");
        return -1;
    }
    for (off_t b = 0; b < blocks; ++b) {
        r.number = static_cast<uint32_t>(b);
        rc = devio_ioctl(nand.fd, NAND_WRITE_MTD_BLOCK, &r);
        if (rc != 0) {
            printf("FAIL (page addr 0x%08x)\n", r.number);
            return rc;
        }
        // With a payload of two and a half blocks, one and a half are left after block 0 and half
        // a block after block 1; next_piece then fills the rest of block 2 with zeros.
        off_t left = payload - (b + 1) * static_cast<off_t>(FWUP_MTD_BLOCK_BYTES);
        if (b + 1 < blocks && !next_piece(img.fd, block.get(), FWUP_MTD_BLOCK_BYTES, left)) {
            printf("FAIL\n");
            return -1;
        }
    }
    printf("SUCCESS\n");
    return 0;
}

// Everything that can be refused is refused first: image check, record sizes and extraction all
// come before erase_partitions, the first step that changes flash. From there on errors are logged
// and the verify decides the result.
int update_nand_image(const fwup_request &req) {
    Fd img(open_image(req));
    if (!img) return -1;
    printf(">>>>> app[%s:%d] analysis file name : %s, size:%ldbytes \n", FWUP_HERE, req.rom_file.c_str(),
           static_cast<long>(size_of(img.fd)));
    fwup_image_info info;
    if (fwup_check_fai(img.fd, &info) != FWUP_IMAGE_GOOD) return crc_error(req);
    printf(">>>>> app[%s:%d] success CRC\n", FWUP_HERE);
    const int n = info.records;
    if (!records_fit(info)) return -1;
    if (!extract(req, img.fd, n)) return -1;
    // The image is no longer needed: the copies below read the extracted files.
    img.reset();
    printf(">>>>> app[%s:%d] close file : %s\n", FWUP_HERE, req.rom_file.c_str());
    erase_partitions(n);
    for (int p = 1; p <= n; ++p) {
        if (p == 2) continue;
        std::string cmd = "cp " + partition_file(p) + " " + partition_device(p);
        printf(">>>>> app[%s:%d] Not broken partition : %s \n", FWUP_HERE, cmd.c_str());
        // A failed copy does not end the loop, so the other partitions are still written;
        // verify_partitions then finds the difference.
        if (!copy_onto(partition_file(p), partition_device(p)))
            printf(">>>>> app[%s:%d] %s failed: %s\n", FWUP_HERE, cmd.c_str(), strerror(errno));
    }
    int result = verify_partitions(req, n);
    if (result == -1) {
        printf(">>>>> app[%s:%d] verify nand again : remain %d\n", FWUP_HERE, 1);
        // The second pass only compares again and rewrites nothing, so it helps when a read failed
        // and not when the data is wrong.
        result = verify_partitions(req, n);
        if (result == -1) printf(">>>>> app[%s:%d] verify nand again : remain %d\n", FWUP_HERE, 0);
    }
    // Runs after a failed verify as well, and includes partition 2, whose file was extracted but
    // never copied.
    for (int i = 1; i <= n; ++i) {
        std::string name = partition_file(i);
        unlink(name.c_str());
        printf(">>>>> app[%s:%d] delete file : %s\n", FWUP_HERE, ("/bin/rm -rf " + name).c_str());
        sync();
        printf(">>>>> app[%s:%d] and sync\n", FWUP_HERE);
    }
    return result;
}
