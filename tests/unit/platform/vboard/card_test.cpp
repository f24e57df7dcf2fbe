// The board's card: the formatter's command line, the layout file, the
// format, the mount table's card line, and the card driver's device as a
// program reaches it (the area table measured from the card's folders,
// the notices, the faults).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "card_driver.h"
#include "ffat_card.h"
#include "procfiles.h"
#include "vkernel_host.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MiB = 1048576;

// mkdtemp replaces the X's of its argument in place, so the template has to be a writable array
// and not a string literal. The destructor removes the whole tree, including a layout file written
// beside the card's folder.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/vboard-card-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { fs::remove_all(path); }
};

// ftruncate gives the file its length without writing data, so a 10 MiB recording takes next to no
// disk space while its reported size is right. Missing parent folders are created first. A failed
// ASSERT here returns from this helper but not from the calling test.
void sparse_file(const std::string &path, uint64_t size) {
    fs::create_directories(fs::path(path).parent_path());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
}

// Splits on white space and knows no quotes, so an argument with a blank in it cannot be passed
// through this helper.
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

}  // namespace

TEST(FormatterCommandLine, TheUserInterfacesCommandsAndBadOnes) {
    ffat_card::FormatRequest r;
    std::string why;
    // as the memory card page builds it: device before -P
    ASSERT_TRUE(ffat_card::parse_format_args(words("-n ROADLENS -F 32 -s 128 /dev/mmcblk0p1 -P 20/60/10/5/4/1"), &r,
                                             &why))
        << why;
    // The device stands between the options here, so the parser has to go on reading options after
    // it.
    EXPECT_EQ(r.label, "ROADLENS");
    EXPECT_EQ(r.device, "/dev/mmcblk0p1");
    // 128 sectors of 512 bytes are 65536.
    EXPECT_EQ(r.cluster_size(), 65536u);
    EXPECT_EQ(std::vector<int>(r.percent, r.percent + 6), (std::vector<int>{20, 60, 10, 5, 4, 1}));
    // The same request object is parsed into again, now without -P or -n. The shares must come
    // back as 50/30/10/5/4/1 and not stay at 20/60 from the first line, so parsing has to start
    // from its defaults each time.
    ASSERT_TRUE(ffat_card::parse_format_args(words("/dev/mmcblk0 -s 64"), &r, &why)) << why;
    EXPECT_EQ(r.cluster_size(), 32768u);
    EXPECT_EQ(std::vector<int>(r.percent, r.percent + 6), (std::vector<int>{50, 30, 10, 5, 4, 1}));

    // Each line breaks one rule and is otherwise acceptable, so a rejection points at that rule.
    // The uncommented ones are a cluster of 256 sectors, a share with a letter behind its number,
    // an unknown option, two devices, and -P without a value.
    const char *bad[] = {
        "-n ROADLENS -F 32 -s 128 -P 20/60/10/5/4/1",  // no device
        "-F 16 /dev/mmcblk0p1",                        // FAT16
        "-s 96 /dev/mmcblk0p1",                        // not a power of two
        "-s 256 /dev/mmcblk0p1",
        "-P 50/30/10/5/4/2 /dev/mmcblk0p1",            // 101 per cent
        "-P 50/30/20 /dev/mmcblk0p1",                  // three shares
        "-P 60/-10/30/10/5/5 /dev/mmcblk0p1",          // a negative share
        "-P 50/30/10/5/4/1x /dev/mmcblk0p1",
        "-n ROADLENS_CARD /dev/mmcblk0p1",             // label of 13 characters
        "-q /dev/mmcblk0p1",
        "/dev/mmcblk0p1 /dev/mmcblk0",
        "/dev/mmcblk0p1 -P",
    };
    for (const char *line : bad) {
        // Cleared before each line, as a reason left by the previous one would otherwise satisfy
        // the check that a refusal explains itself.
        why.clear();
        EXPECT_FALSE(ffat_card::parse_format_args(words(line), &r, &why)) << line;
        EXPECT_FALSE(why.empty()) << line;
    }
}

TEST(CardLayout, SharesFollowThePercentagesAndTheFileRoundTrips) {
    ffat_card::Layout l;
    int percent[6];
    ASSERT_TRUE(ffat_card::parse_percent("20/60/10/5/4/1", percent));
    ASSERT_TRUE(ffat_card::layout_from_percent(4096 * MiB, 65536, percent, &l));
    // 4 GiB in clusters of 64 KiB is 65536 clusters.
    uint64_t total = 4096 * MiB / 65536;
    for (int p = 1; p < FFAT_PARTS; ++p) {
        // Both ends belong to the area, hence the + 1. Area 0 has no percentage of its own, so the
        // loop starts at 1 and area p takes percent[p - 1]. The tolerance of 0.006 leaves room for
        // rounding and for what area 0 takes: about 393 of the 65536 clusters.
        uint64_t n = l.end[p] - l.start[p] + 1;
        EXPECT_NEAR(static_cast<double>(n) / static_cast<double>(total), percent[p - 1] / 100.0, 0.006) << p;
        EXPECT_EQ(l.start[p], l.end[p - 1] + 1) << "areas follow each other";
    }
    // FAT numbers its data clusters from 2, so a card of 65536 clusters ends at number 65537 at
    // the latest.
    EXPECT_LT(l.end[FFAT_PART_LOG], total + 2);
    // A label with a blank shows that the layout file keeps the whole label and not just its first
    // word.
    l.label = "ROAD LENS";
    ffat_card::Layout back;
    ASSERT_TRUE(ffat_card::parse(ffat_card::format(l), &back));
    EXPECT_EQ(back.card_bytes, 4096 * MiB);
    EXPECT_EQ(back.label, "ROAD LENS");
    // Comparing the written text covers each value the file holds without a comparison operator
    // for Layout.
    EXPECT_EQ(ffat_card::format(back), ffat_card::format(l));
    // a file without an area, or with an area ending before it starts, is refused
    std::string text = ffat_card::format(l);
    // Cutting the text at the LOG area's name leaves the areas before it intact, so the refusal
    // comes from the missing area. This needs a label that does not contain "LOG" itself.
    EXPECT_FALSE(ffat_card::parse(text.substr(0, text.find("LOG")), &back));
    EXPECT_FALSE(ffat_card::parse(text + "NOR 20 10\n", &back));
    EXPECT_FALSE(ffat_card::default_layout(MiB, &back)) << "a card of 16 clusters has no room for areas";
}

TEST(CardLayout, FormatClearsTheCardAndWritesTheTableBesideIt) {
    TempDir d;
    std::string card = d.path + "/SD0";
    // A recording in a subfolder, a settings file and a loose file in the top folder: formatting
    // has to remove nested and plain entries alike.
    sparse_file(card + "/NORMAL/20140313_101112_N2.avi", 3 * MiB);
    sparse_file(card + "/SYSTEM/sysenv.cfg", 100);
    sparse_file(card + "/notes.txt", 10);
    ffat_card::Layout l;
    ASSERT_TRUE(ffat_card::default_layout(1024 * MiB, &l));
    std::string why;
    ASSERT_TRUE(ffat_card::format_card(card, l, &why)) << why;
    // The folder itself must survive, since it stands for the card; just its contents go. The
    // table is saved as SD0.ffat next to the folder, so clearing the card does not take the table
    // with it.
    EXPECT_TRUE(fs::is_directory(card));
    EXPECT_TRUE(fs::is_empty(card));
    ffat_card::Layout back;
    ASSERT_TRUE(ffat_card::load(d.path + "/SD0.ffat", &back));
    EXPECT_EQ(ffat_card::format(back), ffat_card::format(l));
    // A card folder that does not exist is a failure; it is not created on the way.
    EXPECT_FALSE(ffat_card::format_card(d.path + "/none", l, &why));
}

TEST(MountTable, TheCardsLineSwitchesBetweenRoAndRw) {
    // The tests start from the mount table the board serves by default, so they follow a change of
    // that text.
    std::string mounts;
    for (const auto &e : vboard::default_proc_files())
        if (e.first == "mounts") mounts = e.second;
    ASSERT_FALSE(vboard::card_mount_readonly(mounts));
    std::string ro = vboard::with_card_mount(mounts, true);
    EXPECT_TRUE(vboard::card_mount_readonly(ro));
    EXPECT_NE(ro.find("/dev/mmcblk0p1 /mnt/SD0 vfat ro,relatime,fmask=0022"), std::string::npos) << ro;
    // other lines (the NAND is "rw" too) are left as they are
    EXPECT_NE(ro.find("/dev/ndda1 /nand1 yaffs2 rw,relatime"), std::string::npos);
    // Going to ro and back has to restore the text byte for byte, which also proves that no option
    // was lost or moved.
    EXPECT_EQ(vboard::with_card_mount(ro, false), mounts);
    // "errors=remount-ro" is an option, not the mode
    EXPECT_FALSE(vboard::card_mount_readonly("/dev/mmcblk0p1 /mnt/SD0 vfat rw,errors=remount-ro 0 0\n"));
    // The mode may stand anywhere among the options, so they have to be compared one by one
    // between the commas and not by position or by a search for "ro".
    EXPECT_TRUE(vboard::card_mount_readonly("/dev/mmcblk0p1 /mnt/SD0 vfat relatime,ro 0 0\n"));
}

TEST(MountTable, TheCardsLineGoesWithAnUnmountAndComesBackWithItsDevice) {
    std::string mounts;
    for (const auto &e : vboard::default_proc_files())
        if (e.first == "mounts") mounts = e.second;
    EXPECT_EQ(vboard::card_mount_device(mounts), "/dev/mmcblk0p1");
    std::string none = vboard::without_card_mount(mounts);
    // An empty device name means that the table has no line for the card.
    EXPECT_EQ(vboard::card_mount_device(none), "");
    EXPECT_EQ(none.find("/mnt/SD0"), std::string::npos);
    EXPECT_NE(none.find("/dev/ndda1 /nand1 yaffs2 rw,relatime 0 0\n"), std::string::npos);
    // With no device given, a missing line is added for /dev/mmcblk0p1. Equality with the whole
    // original text also fixes the place and the options of the new line.
    EXPECT_EQ(vboard::with_card_mount(none, false), mounts) << "mounted again from the partition";
    std::string whole = vboard::with_card_mount(none, false, "/dev/mmcblk0");
    EXPECT_EQ(vboard::card_mount_device(whole), "/dev/mmcblk0");
    EXPECT_FALSE(vboard::card_mount_readonly(whole));
    // a line that is there keeps its device unless told
    EXPECT_EQ(vboard::card_mount_device(vboard::with_card_mount(whole, true)), "/dev/mmcblk0");
    // A device that is named explicitly replaces the one on the line, even when the card is
    // already mounted.
    EXPECT_EQ(vboard::card_mount_device(vboard::with_card_mount(whole, false, "/dev/mmcblk0p1")), "/dev/mmcblk0p1");
    // a mount below the card's folder is not the card's
    EXPECT_EQ(vboard::card_mount_device("/dev/sda1 /mnt/SD0/x vfat rw 0 0\n"), "");
}

// The driver as a program's request reaches it: the device's open file
// with the caller's memory.
struct CardDriver : testing::Test {
    // Declared first and so destroyed last: the folder is still there while the driver object goes
    // away.
    TempDir d;
    std::string card = d.path + "/SD0";
    std::unique_ptr<board::Service> driver;
    ffat_card::Layout layout;

    // The driver is started before the layout file exists, so it cannot depend on finding a table
    // at start; the table has to be picked up by a later request. 1024 MiB in 64 KiB clusters
    // gives 16384 clusters to share out.
    void SetUp() override {
        fs::create_directories(card);
        ffat_card::DriverOptions opt;
        opt.card_root = card;
        opt.card_files = card;
        driver = ffat_card::make_driver(opt);
        driver->start();
        int percent[6] = {50, 30, 10, 5, 4, 1};
        ASSERT_TRUE(ffat_card::layout_from_percent(1024 * MiB, 65536, percent, &layout));
        ASSERT_TRUE(ffat_card::save(card + ".ffat", layout));
    }
    void TearDown() override { driver->stop(); }

    // Opens the device by name, as a program would, and returns a negative open result unchanged.
    // LocalUserAccess lets the driver treat pointers of this process as the caller's memory, and
    // ScopedUser puts it in force. The file is closed by hand because f is declared before su and
    // would otherwise outlive it, closing without the caller's memory.
    long request(unsigned cmd, void *arg) {
        std::unique_ptr<vk::OpenFile> f;
        int rc = vk::OpenFile::open(".ffat_card", O_RDONLY, &f);
        if (rc < 0) return rc;
        vk::LocalUserAccess local;
        vk::ScopedUser su(&local);
        long r = f->ioctl(cmd, reinterpret_cast<unsigned long>(arg));
        f.reset();
        return r;
    }
    // An empty area reports one free cluster more than it spans. With start 100, end 199 and 101
    // free clusters the sum is 199 - 100 + 2 - 101 = 0. The cast makes the arithmetic 64 bits
    // wide, so the byte count of a large area does not overflow.
    static int64_t used(const FfatAreaTable &t, int p) {
        return (static_cast<int64_t>(t.area[p].end) - t.area[p].start + 2 - t.area[p].free_clusters) * t.cluster_size;
    }
};

TEST_F(CardDriver, AreaTableMeasuresEachFolderAndFollowsANewFormat) {
    // 10 MiB is exactly 160 clusters. The one-byte file next to it adds a 161st, because usage is
    // counted in whole clusters per file.
    sparse_file(card + "/NORMAL/a.avi", 10 * MiB);
    sparse_file(card + "/NORMAL/b.avi", 1);            // a whole cluster
    sparse_file(card + "/MYFOLDER/kept.avi", 2 * MiB);
    sparse_file(card + "/SYSTEM/sysenv.cfg", 100);     // the configuration area
    FfatAreaTable t;
    // The pattern makes sure that the zeros expected in the reserved fields were written by the
    // driver and were not there before.
    memset(&t, 0xAB, sizeof t);
    ASSERT_EQ(request(FFAT_IOC_GET_PARTS, &t), 0);
    EXPECT_EQ(t.cluster_size, 65536u);
    for (int p = 0; p < FFAT_PARTS; ++p) {
        EXPECT_EQ(t.area[p].start, layout.start[p]);
        EXPECT_EQ(t.area[p].end, layout.end[p]);
        EXPECT_EQ(t.area[p].reserved, 0u);
    }
    // The NORMAL folder itself is not charged to its area, just its files, while the configuration
    // area below also counts a cluster for the SYSTEM folder.
    EXPECT_EQ(used(t, FFAT_PART_NOR), static_cast<int64_t>(10 * MiB + 65536));
    EXPECT_EQ(used(t, FFAT_PART_KEP), static_cast<int64_t>(2 * MiB));
    EXPECT_EQ(used(t, FFAT_PART_PRK), 0);
    EXPECT_EQ(used(t, FFAT_PART_CFT), 2 * 65536) << "the SYSTEM folder and its file";

    // The formatter writes a new layout: the next request has it.
    int percent[6] = {20, 60, 10, 5, 4, 1};
    ffat_card::Layout other;
    ASSERT_TRUE(ffat_card::layout_from_percent(1024 * MiB, 65536, percent, &other));
    std::string why;
    // format_card saves the table at the path the driver reads, and the driver is not restarted.
    // The request after it must therefore read the file again, and the NORMAL files it measured
    // before are gone.
    ASSERT_TRUE(ffat_card::format_card(card, other, &why)) << why;
    ASSERT_EQ(request(FFAT_IOC_GET_PARTS, &t), 0);
    EXPECT_EQ(t.area[FFAT_PART_PRK].end, other.end[FFAT_PART_PRK]);
    EXPECT_EQ(used(t, FFAT_PART_NOR), 0);
}

TEST_F(CardDriver, NoticesAreLoggedAndFaultsAnswerErrors) {
    uint64_t seq = 0;
    // Remembers the number of the newest log entry, so that what the driver logged while SetUp ran
    // stays out of the comparison. With an empty log it stays 0.
    for (const auto &l : vk::log_since(0)) seq = l.seq;
    EXPECT_EQ(request(FFAT_IOC_NOTIFY_START, nullptr), 0);
    EXPECT_EQ(request(FFAT_IOC_NOTIFY_UPDATER, nullptr), 0);
    EXPECT_EQ(request(FFAT_IOC_NOTIFY_CLOSE, nullptr), 0);
    std::vector<std::string> lines;
    for (const auto &l : vk::log_since(seq)) lines.push_back(l.text);
    EXPECT_EQ(lines, (std::vector<std::string>{"ffat: start notice", "ffat: updater notice", "ffat: close notice"}));

    // A command the driver does not know gets the error that ioctl callers expect for it.
    EXPECT_EQ(request(0x80017217u, nullptr), -ENOTTY);
    FfatAreaTable t;
    vk::fault_copy_fail(1);
    // The layout is still in place here, so the error can come just from copying the table to the
    // caller.
    EXPECT_EQ(request(FFAT_IOC_GET_PARTS, &t), -EFAULT);
    // A card that was never laid out has no table; the driver says so, once.
    fs::remove(card + ".ffat");
    EXPECT_EQ(request(FFAT_IOC_GET_PARTS, &t), -ENODEV);
    EXPECT_EQ(request(FFAT_IOC_GET_PARTS, &t), -ENODEV);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next request. It lacks most areas, and its one area line has no end.
    std::ofstream(card + ".ffat") << "cluster 65536\nNOR 1\n";
    EXPECT_EQ(request(FFAT_IOC_GET_PARTS, &t), -ENODEV);
    // Three refused requests give two warnings: the second one for the missing file is silent, and
    // the damaged file is a new cause. rfind with position 0 tests for the prefix alone.
    int warnings = 0;
    for (const auto &l : vk::log_since(seq)) warnings += l.text.rfind("ffat: the card", 0) == 0;
    EXPECT_EQ(warnings, 2);
}
