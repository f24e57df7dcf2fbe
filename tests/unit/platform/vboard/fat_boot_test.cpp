// The card's FAT32 boot sectors: what the area formatter writes, read back
// by dosfstools' fsck.fat and mtools' minfo; a real mkfs.fat image read by
// our reader; another system's allocation; FS information sectors that a
// geometry places out of reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "fat_boot.h"
#include "h264_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MiB = 1048576;

using fixture::TempDir;

// A tool's output, standard output and errors.
std::string output_of(const std::string &command) {
    // The command's result is dropped on purpose of comparing text: the tests judge what a tool
    // prints, not how it exits.
    std::string out;
    fixture::run(command, &out);
    return out;
}

// The number after `key` in a tool's output; -1 when it does not print one.
long long number_after(const std::string &text, const std::string &pattern) {
    // The pattern's first group has to be the digits, wherever they stand: "(\d+) data clusters"
    // and "free clusters=(\d+)" both work. A line that is missing gives -1, which matches none of
    // the expected counts, so the comparison fails and prints the tool's output.
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return -1;
    return std::stoll(m[1]);
}

// Lowest byte first, as FAT stores its numbers: 0x12345678 becomes 78 56 34 12. The buffer must
// already reach at + 3.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

TEST(FormatterBoot, DosfstoolsAndMtoolsReadWhatTheFormatterWrites) {
    TempDir d;
    // Two card sizes with 64 KiB clusters and one with 32 KiB clusters and no label. The sizes go
    // down and up again on one image path, so a length left over from the previous image would
    // show in the file size check.
    struct Case {
        uint64_t bytes;
        int spc;
        const char *label;
    } cases[] = {{8192 * MiB, 128, "ROADLENS"}, {4096 * MiB, 128, "ROADLENS"}, {7580 * MiB, 64, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes / MiB) + " MiB, " + std::to_string(c.spc) + " sectors per cluster");
        std::string img = d.path + "/card.boot", why;
        ASSERT_TRUE(ffat_card::write_boot(img, ffat_card::formatter_boot(c.bytes, c.spc, c.label), c.bytes, &why)) << why;
        // The image is as long as the card, although just its boot sectors are of interest, so the
        // sector total inside agrees with the file around it.
        EXPECT_EQ(fs::file_size(img), c.bytes);

        std::vector<uint8_t> boot;
        ASSERT_TRUE(ffat_card::read_boot(img, &boot, &why)) << why;
        ffat_card::BootInfo b = ffat_card::read_info(boot);
        EXPECT_TRUE(b.signature);
        EXPECT_EQ(b.bytes_per_sector, 512u);
        EXPECT_EQ(b.sectors_per_cluster, static_cast<uint32_t>(c.spc));
        EXPECT_EQ(b.reserved, 32u);
        EXPECT_EQ(b.fats, 2u);
        EXPECT_TRUE(b.fat32);
        // For the first case that is 8192 MiB / 512 = 16777216 sectors.
        EXPECT_EQ(b.total_sectors, c.bytes / 512);
        EXPECT_EQ(b.fs_label, "VEXATOPZ");
        // An empty label is stored as "NO NAME", the usual filler of the FAT label field.
        EXPECT_EQ(b.volume_label, *c.label ? c.label : "NO NAME");
        EXPECT_TRUE(b.fsinfo_standard);
        EXPECT_TRUE(b.fsinfo_match());
        // One cluster is taken by the root directory, which FAT32 keeps in the data area. It is
        // cluster 2, the first data cluster, and minfo reports the same number below as the last
        // one allocated.
        EXPECT_EQ(b.free_clusters, b.clusters - 1);
        // the FAT has an entry for every data cluster and no sector more
        EXPECT_GE(b.fat_sectors * 128, b.clusters + 2);
        // A sector holds 128 entries of 4 bytes, and the first two entries belong to no cluster.
        // With 130000 clusters, 130002 entries need 1016 sectors: 1016 * 128 = 130048 is enough
        // and 1015 * 128 = 129920 is not.
        EXPECT_LT((b.fat_sectors - 1) * 128, b.clusters + 2);

        // -n keeps fsck.fat from changing the image, so minfo afterwards reads the same bytes.
        std::string fsck = output_of("fsck.fat -n -v " + img);
        EXPECT_EQ(number_after(fsck, R"((\d+) data clusters)"), static_cast<long long>(b.clusters)) << fsck;
        EXPECT_EQ(number_after(fsck, R"((\d+) sectors total)"), static_cast<long long>(c.bytes / 512)) << fsck;
        EXPECT_EQ(number_after(fsck, R"((\d+) reserved sectors)"), 32) << fsck;
        EXPECT_EQ(number_after(fsck, R"((\d+) bytes per cluster)"), c.spc * 512) << fsck;
        std::string info = output_of("minfo -i " + img + " ::");
        EXPECT_NE(info.find("disk type=\"VEXATOPZ\""), std::string::npos) << info;
        EXPECT_EQ(number_after(info, R"(free clusters=(\d+))"), static_cast<long long>(b.free_clusters)) << info;
        EXPECT_EQ(number_after(info, R"(last allocated cluster=(\d+))"), 2) << info;
        EXPECT_EQ(number_after(info, R"(infoSector location=(\d+))"), 1) << info;
    }
}

TEST(FormatterBoot, AnotherSystemsWriteChangesTheStandardFieldsOnly) {
    TempDir d;
    std::string img = d.path + "/card.boot", why;
    std::vector<uint8_t> boot = ffat_card::formatter_boot(8192 * MiB, 128, "ROADLENS");
    // Taken before the call, because foreign_allocation changes the boot sectors in place.
    const ffat_card::BootInfo before = ffat_card::read_info(boot);
    ASSERT_TRUE(ffat_card::foreign_allocation(&boot, 3, &why)) << why;
    ASSERT_TRUE(ffat_card::write_boot(img, boot, 8192 * MiB, &why)) << why;
    const ffat_card::BootInfo after = ffat_card::read_info(boot);
    // Three clusters taken lower the free count by 3 and move the next-free hint up by 3. The
    // formatter's own copies keep the old numbers, and that difference is what makes fsinfo_match
    // false while the formatter's signatures are still found.
    EXPECT_EQ(after.free_clusters, before.free_clusters - 3);
    EXPECT_EQ(after.next_free, before.next_free + 3);
    EXPECT_EQ(after.free_copy, before.free_copy);
    EXPECT_EQ(after.next_copy, before.next_copy);
    EXPECT_TRUE(after.formatter_signatures);
    EXPECT_FALSE(after.fsinfo_match());
    // minfo reads the standard count, so it confirms from outside that the right field was
    // changed.
    std::string info = output_of("minfo -i " + img + " ::");
    EXPECT_EQ(number_after(info, R"(free clusters=(\d+))"), static_cast<long long>(after.free_clusters)) << info;

    // a count the driver does not know stays unknown; the hint moves on
    put32(boot, 512 + 488, 0xFFFFFFFFu);
    ASSERT_TRUE(ffat_card::foreign_allocation(&boot, 1, &why));
    // Byte 488 of the FS information sector is the free count, and all ones mean that it is not
    // known. Subtracting 1 would turn it into 0xFFFFFFFE, which reads as a real count.
    EXPECT_EQ(ffat_card::read_info(boot).free_clusters, 0xFFFFFFFFu);
    // The buffer still carries the first allocation, so the hint is compared with the value after
    // it and not with the formatter's.
    EXPECT_EQ(ffat_card::read_info(boot).next_free, after.next_free + 1);
}

TEST(FormatterBoot, ARealMkfsImageIsReadAsFsckSeesItWithoutTheFormattersCopies) {
    TempDir d;
    std::string img = d.path + "/plain.img";
    // The size is in blocks of 1024 bytes: 5120000000 bytes, or about 78000 clusters of 64 KiB.
    // That stays above the 65525 clusters a FAT32 volume needs.
    std::string made = output_of("mkfs.fat -F 32 -s 128 -S 512 -n PLAIN -C " + img + " 5000000");
    ASSERT_TRUE(fs::exists(img)) << made;
    std::vector<uint8_t> boot;
    std::string why;
    ASSERT_TRUE(ffat_card::read_boot(img, &boot, &why)) << why;
    ffat_card::BootInfo b = ffat_card::read_info(boot);
    std::string fsck = output_of("fsck.fat -n -v " + img);
    // mkfs.fat chooses the reserved sectors and the FAT size itself, so the expected numbers come
    // from fsck.fat and not from constants.
    EXPECT_EQ(number_after(fsck, R"((\d+) data clusters)"), static_cast<long long>(b.clusters)) << fsck;
    EXPECT_EQ(number_after(fsck, R"((\d+) reserved sectors)"), static_cast<long long>(b.reserved)) << fsck;
    EXPECT_EQ(b.fs_label, "FAT32");
    EXPECT_EQ(b.volume_label, "PLAIN");
    EXPECT_TRUE(b.fsinfo_read && b.fsinfo_standard);
    EXPECT_EQ(b.free_clusters, b.clusters - 1);
    EXPECT_FALSE(b.formatter_signatures);
    // The standard fields are fine here; the match fails because there are no copies to compare
    // them with.
    EXPECT_FALSE(b.fsinfo_match());
}

TEST(FormatterBoot, AnFsInformationSectorOutOfReachIsNeitherReadNorChanged) {
    // "past the boot sectors" and "4096-byte sector 16" both point at byte 65536 (128 * 512 and 16
    // * 4096), just behind the boot sectors held in memory.
    struct Case {
        const char *what;
        uint16_t bytes_per_sector, fsinfo_sector;
    } cases[] = {
        {"no sector size", 0, 1},           {"256-byte sectors", 256, 1},  {"65535-byte sectors", 65535, 1},
        {"no FS information sector", 512, 0}, {"past the boot sectors", 512, 128}, {"4096-byte sector 16", 4096, 16},
        {"marked absent", 512, 0xFFFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> boot = ffat_card::formatter_boot(8192 * MiB, 128, "ROADLENS");
        // Bytes 11 and 12 hold the sector size and bytes 48 and 49 the number of the FS
        // information sector, low byte first. The rest of the boot sector stays valid, so the
        // refusal comes from these two values.
        boot[11] = static_cast<uint8_t>(c.bytes_per_sector);
        boot[12] = static_cast<uint8_t>(c.bytes_per_sector >> 8);
        boot[48] = static_cast<uint8_t>(c.fsinfo_sector);
        boot[49] = static_cast<uint8_t>(c.fsinfo_sector >> 8);
        // A refused allocation must leave the buffer exactly as it was, not half changed.
        const std::vector<uint8_t> kept = boot;
        EXPECT_FALSE(ffat_card::read_info(boot).fsinfo_read);
        EXPECT_FALSE(ffat_card::read_info(boot).fsinfo_match());
        std::string why;
        EXPECT_FALSE(ffat_card::foreign_allocation(&boot, 1, &why));
        EXPECT_EQ(boot, kept);
    }
    // the last sector that fits is read
    std::vector<uint8_t> boot = ffat_card::formatter_boot(8192 * MiB, 128, "ROADLENS");
    // 0x1000 is a sector size of 4096, and sector 15 covers bytes 61440 to 65535, ending where the
    // boot sectors end. Byte 49 is still 0 from the formatter.
    boot[11] = 0x00, boot[12] = 0x10, boot[48] = 15;
    EXPECT_TRUE(ffat_card::read_info(boot).fsinfo_read);
}
