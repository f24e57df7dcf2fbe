// The board's NAND and SD/MMC boot areas as a program's requests reach
// them: what flash refuses is refused, and the area files hold what was
// written where it was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nand_device.h"
#include "shared/fwup_requests.h"
#include "vkernel_host.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// A path that cannot be opened gives an empty vector, not an error, so a missing area file shows
// up as a mismatch in the caller's comparison.
Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The parentheses pick the count-and-value constructor; braces would be taken as a list of two
// elements.
Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// Copies like a program's memory, except the bytes at one address, which
// are not there (a bad pointer in a record).
struct User : vk::LocalUserAccess {
    // Zero refuses nothing. Otherwise only a copy that starts exactly at this address fails, so a
    // request record stored elsewhere still arrives while the data it points to does not.
    unsigned long bad = 0;
    unsigned long copy_in(void *to, unsigned long from, unsigned long n) override {
        if (bad && from == bad) return n;
        return vk::LocalUserAccess::copy_in(to, from, n);
    }
};

// Gives each test its own temporary folder and a running service on it. Requests go in through the
// device nodes under `user`, while results are read straight from the area files, so a wrong write
// cannot be hidden by the service's own answers.
struct Nand : testing::Test {
    std::string dir;
    std::unique_ptr<board::Service> nand;
    User user;

    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/vboard-nand-XXXXXX";
        dir = mkdtemp(t);
        fs::create_directories(dir + "/dev");
        nand::lay_out(dir + "/dev");
        // The second path is the folder where the ECC fault word is later read; the area files
        // live in its dev subfolder.
        nand = nand::make_service({dir + "/dev", dir, ""});
        nand->start();
    }
    void TearDown() override {
        // Stopped first, so the service is not running while its files are deleted.
        nand->stop();
        fs::remove_all(dir);
    }

    // Returns the negative error of the open, or else the result of the ioctl. Each request opens
    // the node anew, so what carries over between requests, such as the blocks written since an
    // erase, cannot live in the open file.
    long request(const char *node, unsigned cmd, void *arg) {
        std::unique_ptr<vk::OpenFile> f;
        int rc = vk::OpenFile::open(node, O_RDWR, &f);
        if (rc < 0) return rc;
        vk::ScopedUser su(&user);
        long r = f->ioctl(cmd, reinterpret_cast<unsigned long>(arg));
        // Locals are destroyed in reverse order, so without this reset `su` would be gone before
        // the file is released.
        f.reset();  // released as the user too
        return r;
    }
    // The defaults describe one whole page: 8 sectors of 512 bytes are 4096 bytes. Count and bytes
    // are passed apart from the data's real size so that a case can state wrong ones.
    long page(const char *node, unsigned cmd, uint32_t area, uint32_t sector, Bytes *data, uint32_t count = 8,
              uint32_t bytes = 4096) {
        boot_page_req r{area, sector, count, data->data(), bytes};
        return request(node, cmd, &r);
    }
    long mtd(unsigned cmd, uint32_t payload, uint32_t block, Bytes *data) {
        mtd_block_req r{data->data(), payload, block};
        return request("ndda", cmd, &r);
    }
    // Puts the service's own word in front and expects success; a command that should fail has to
    // call nand->ctl directly.
    std::string ctl(std::vector<std::string> words) {
        words.insert(words.begin(), "nand");
        board::CtlResult r;
        // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(nand->ctl(words, &r));
        EXPECT_EQ(r.rc, 0) << r.out;
        return r.out;
    }
    Bytes area(const std::string &name) { return read_file(dir + "/dev/" + name); }
    // The buffer starts as zeros, so the check on pread's count matters: without it a short read
    // would pass for an area that was never written.
    Bytes area(const std::string &name, off_t at, size_t n) {
        Bytes b(n);
        int fd = open((dir + "/dev/" + name).c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), n, at), ssize_t(n));
        close(fd);
        return b;
    }
};

}  // namespace

TEST_F(Nand, TheBootLoaderAreaHoldsTheLastImageAtItsLength) {
    Bytes big = filled(1000, 0xA5), small = filled(300, 0x3C), huge(nand::kBootAreaBytes + 1);
    // The order carries the test: 300 bytes after 1000 must leave no old tail, and the image one
    // byte too long must leave those 300 bytes alone.
    for (auto &[image, rc] : std::vector<std::pair<Bytes *, long>>{{&big, 0}, {&small, 0}, {&huge, -EINVAL}}) {
        boot_image_req r{image->data(), uint32_t(image->size())};
        EXPECT_EQ(request("ndda", NAND_WRITE_BOOTLOADER, &r), rc);
    }
    boot_image_req empty{big.data(), 0};
    EXPECT_EQ(request("ndda", NAND_WRITE_BOOTLOADER, &empty), -EINVAL);
    EXPECT_EQ(area("ndda-boot.bin"), small);
    // Only the image data is missing; the record itself is still copied in, so the request gets as
    // far as fetching the image.
    user.bad = reinterpret_cast<unsigned long>(big.data());
    boot_image_req r{big.data(), 1000};
    EXPECT_EQ(request("ndda", NAND_WRITE_BOOTLOADER, &r), -EFAULT);
    EXPECT_EQ(area("ndda-boot.bin"), small) << "nothing written from memory that is not there";
}

TEST_F(Nand, PagesMustBeWholeAlignedAndInsideTheirArea) {
    Bytes p = filled(4096, 0x11);
    // First sector of the last whole page, so last + 8 is the first sector outside the area.
    const uint32_t last = uint32_t(nand::kKernelAreaBytes / 512) - 8;
    struct Case {
        const char *what;
        const char *node;
        unsigned cmd;
        uint32_t area, sector, count, bytes;
        long rc;
    };
    // The refused kernel writes at sector 16 aim at a page no accepted case touches, which lets
    // the check below tell a refusal from a write.
    const std::vector<Case> cases = {
        {"kernel page", "ndda", NAND_WRITE_KERNEL_PAGE, 0, 8, 8, 4096, 0},
        {"the kernel area's last page", "ndda", NAND_WRITE_KERNEL_PAGE, 0, last, 8, 4096, 0},
        {"past the kernel area", "ndda", NAND_WRITE_KERNEL_PAGE, 0, last + 8, 8, 4096, -EINVAL},
        {"a sector inside a page", "ndda", NAND_WRITE_KERNEL_PAGE, 0, 12, 8, 4096, -EINVAL},
        {"seven sectors", "ndda", NAND_WRITE_KERNEL_PAGE, 0, 16, 7, 4096, -EINVAL},
        {"half a page", "ndda", NAND_WRITE_KERNEL_PAGE, 0, 16, 8, 2048, -EINVAL},
        {"boot area page", ".mmcblk0_boot", SDMMC_WRITE_BOOT_PAGE, 0, 0, 8, 4096, 0},
        {"kernel area page", ".mmcblk0_boot", SDMMC_WRITE_BOOT_PAGE, 1, 8, 8, 4096, 0},
        {"past the boot area", ".mmcblk0_boot", SDMMC_WRITE_BOOT_PAGE, 0, 2048, 8, 4096, -EINVAL},
        {"no such area", ".mmcblk1_boot", SDMMC_WRITE_BOOT_PAGE, 2, 0, 8, 4096, -EINVAL},
        {"the other device", ".mmcblk1_boot", SDMMC_WRITE_BOOT_PAGE, 0, 8, 8, 4096, 0},
        {"an unknown request", "ndda", SDMMC_WRITE_BOOT_PAGE, 0, 8, 8, 4096, -ENOTTY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(page(c.node, c.cmd, c.area, c.sector, &p, c.count, c.bytes), c.rc);
    }
    // The page map: sector s at byte 512 s of each area's file.
    EXPECT_EQ(fs::file_size(dir + "/dev/ndda-kernel.bin"), uint64_t(nand::kKernelAreaBytes));
    // Sector 8 starts at byte 8 x 512 = 4096.
    EXPECT_EQ(area("ndda-kernel.bin", 4096, 4096), p);
    EXPECT_EQ(area("ndda-kernel.bin", nand::kKernelAreaBytes - 4096, 4096), p);
    EXPECT_EQ(area("ndda-kernel.bin", 8192, 4096), filled(4096, 0)) << "a refused page writes nothing";
    // Unlike the kernel area of ndda, which has its full size from the start, this file is only as
    // long as what was written.
    EXPECT_EQ(area("mmcblk0-boot.bin"), p);
    Bytes mmc_kernel = area("mmcblk0-kernel.bin");
    // Fatal, because the iterator arithmetic below would run past the end of a shorter file. One
    // page at sector 8 ends at 4096 + 4096 = 8192.
    ASSERT_EQ(mmc_kernel.size(), 8192u);
    EXPECT_EQ(Bytes(mmc_kernel.begin() + 4096, mmc_kernel.end()), p);
    EXPECT_EQ(area("mmcblk1-boot.bin").size(), 8192u);
    EXPECT_FALSE(fs::exists(dir + "/dev/mmcblk1-kernel.bin"));
}

TEST_F(Nand, MtdBlocksAreWrittenOnceAfterTheErase) {
    Bytes a = filled(16384, 0xAA), b = filled(16384, 0xBB);
    struct Step {
        const char *what;
        unsigned cmd;
        uint32_t payload, block;
        Bytes *data;
        long rc;
    };
    // The steps share one device and depend on their order. A payload of 20000 covers block 0
    // (16384 bytes) and the first 3616 bytes of block 1; block 2 would start at 32768.
    const std::vector<Step> steps = {
        {"a block before any erase", NAND_WRITE_MTD_BLOCK, 20000, 0, &a, -EINVAL},
        {"an erase of nothing", NAND_INIT_MTD_AREA, 0, 0, &a, -EINVAL},
        {"an erase larger than the area", NAND_INIT_MTD_AREA, uint32_t(nand::kMtdAreaBytes + 1), 0, &a, -EINVAL},
        {"the erase", NAND_INIT_MTD_AREA, 20000, 0, &a, 0},
        {"block 1", NAND_WRITE_MTD_BLOCK, 20000, 1, &b, 0},
        {"block 1 again", NAND_WRITE_MTD_BLOCK, 20000, 1, &a, -EINVAL},
        {"block 2, past the payload", NAND_WRITE_MTD_BLOCK, 20000, 2, &a, -EINVAL},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(mtd(s.cmd, s.payload, s.block, s.data), s.rc);
    }
    // Block 0 has not been written since the erase, so only the 3616 bytes from block 1 differ
    // from 0xFF.
    Bytes want = filled(20000, 0xFF);
    std::fill(want.begin() + 16384, want.end(), 0xBB);
    EXPECT_EQ(area("ndda-mtd.bin"), want) << "erased flash reads 0xFF; the area is the payload long";
    // Blocks may come in any order: block 0 is still writable after block 1.
    EXPECT_EQ(mtd(NAND_WRITE_MTD_BLOCK, 20000, 0, &a), 0);
    // a new erase makes every block writable again, for the new payload
    EXPECT_EQ(mtd(NAND_INIT_MTD_AREA, 100, 0, &a), 0);
    // Block 0 was used up just before the second erase. Of the 16384 bytes offered, only the 100
    // of the payload are kept.
    EXPECT_EQ(mtd(NAND_WRITE_MTD_BLOCK, 100, 0, &b), 0);
    EXPECT_EQ(area("ndda-mtd.bin"), filled(100, 0xBB));
}

TEST_F(Nand, BadBlocksAnswerEioAndTheLogHasEveryRequest) {
    Bytes p = filled(4096, 0x5A);
    ctl({"fault", "bad-block", "2", "1"});
    std::vector<long> got;
    // These sectors are bytes 4096, 8192, 12288 and 16384; the fault hits the middle two and the
    // neighbours on both sides still work.
    for (uint32_t s : {8u, 16u, 24u, 32u}) got.push_back(page("ndda", NAND_WRITE_KERNEL_PAGE, 0, s, &p));
    EXPECT_EQ(got, (std::vector<long>{0, -EIO, -EIO, 0}));
    EXPECT_EQ(area("ndda-kernel.bin", 8192, 8192), filled(8192, 0)) << "a bad block takes nothing";
    EXPECT_EQ(area("ndda-kernel.bin", 16384, 4096), p);

    std::istringstream log(ctl({"log"}));
    std::vector<std::string> lines;
    // Drops the first word of each line, which is not compared. A line without a space stays
    // whole, since npos + 1 wraps to 0.
    for (std::string l; std::getline(log, l);) lines.push_back(l.substr(l.find(' ') + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ndda NAND_WRITE_KERNEL_PAGE area=0 sector=8 count=8 bytes=4096 -> 0",
                         "ndda NAND_WRITE_KERNEL_PAGE area=0 sector=16 count=8 bytes=4096 -> -EIO",
                         "ndda NAND_WRITE_KERNEL_PAGE area=0 sector=24 count=8 bytes=4096 -> -EIO",
                         "ndda NAND_WRITE_KERNEL_PAGE area=0 sector=32 count=8 bytes=4096 -> 0"}));

    // the ECC fault is a shared word the board's programs count down
    ctl({"fault", "ecc", "3"});
    // Starts at 0 so that a missing or empty file cannot pass for the expected 3.
    int32_t word = 0;
    std::ifstream(dir + "/" + nand::kEccFaultFile, std::ios::binary).read(reinterpret_cast<char *>(&word), 4);
    EXPECT_EQ(word, 3);
    board::CtlResult r;
    // The command is still recognised as the service's own, hence true; the bad argument shows
    // only in rc.
    EXPECT_TRUE(nand->ctl({"nand", "fault", "bad-block", "x"}, &r));
    EXPECT_EQ(r.rc, 2);
}
