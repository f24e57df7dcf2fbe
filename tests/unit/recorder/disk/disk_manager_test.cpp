// The disk manager: lists of finished recordings, area quotas from the card
// driver's table, oldest-first removal, the driver's faults, the read-only
// card and the thread's messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "card_double.h"
#include "common/kca_time.h"
#include "disk/disk.filename.h"
#include "disk/disk.manager.h"
#include "h264_fixture.h"
#include "private_ns.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

using namespace fixture;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t MiB = 1048576;

void make_file(const std::string &path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: only the size matters to the card model
    close(fd);
}

std::string stamp(int n, char sep = '_') {
    char b[32];
    snprintf(b, sizeof b, "20140313%c%02d%02d%02d", sep, 10 + n / 3600, (n / 60) % 60, n % 60);
    return b;
}

std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> s;
    for (auto &e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
    return s;
}

uint64_t folder_bytes(const std::string &dir) {
    uint64_t n = 0;
    for (auto &e : fs::directory_iterator(dir))
        if (e.is_regular_file()) n += e.file_size();
    return n;
}

struct Card : testing::Test {
    TempDir dir{"card"};
    std::string root = dir.path;
    // Byte-sized clusters: CFT, NOR, PRK, EVT, USR, KEP, LOG.
    uint64_t sizes[FFAT_PARTS] = {MiB, 300 * MiB, 200 * MiB, 150 * MiB, 120 * MiB, 200 * MiB, MiB};

    void SetUp() override {
        private_ipc();
        ASSERT_EQ(msgq_open(), 1);
        card_double::set_card(root, card_double::byte_layout(sizes));
        for (const char *f : {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"}) fs::create_directories(root + "/" + f);
    }
    void TearDown() override {
        disk_manager_stop(2000);
        disk_ffat_close();
    }
    // Quota of an area: its clusters minus one, minus the 100 MiB reserve.
    uint64_t quota(int part) const { return sizes[part] - 1 - 100 * MiB; }
    std::string folder(const char *name) const { return root + "/" + name; }
    void recordings(const char *folder_name, char letter, int count, uint64_t size, int first = 0) {
        for (int i = 0; i < count; ++i) {
            char name[64];
            snprintf(name, sizeof name, "%s_%c1.avi", stamp(first + i).c_str(), letter);
            make_file(folder(folder_name) + "/" + name, size);
        }
    }
};

}  // namespace

TEST_F(Card, StartupTrimsEveryAreaIntoItsQuotaOldestFirst) {
    recordings("NORMAL", 'N', 30, 10 * MiB);  // 300 MiB, quota just under 200 MiB
    recordings("PARK", 'P', 5, 10 * MiB);     // within its quota
    recordings("EVENT", 'E', 12, 10 * MiB, 100);
    recordings("MYFOLDER", 'N', 30, 10 * MiB);  // over its area: never trimmed
    make_file(folder("NORMAL") + "/notes-2014.txt", 50 * MiB);
    make_file(folder("NORMAL") + "/20140101_000000_N1;avi", MiB);  // not the recording pattern
    make_file(folder("NORMAL") + "/" + stamp(7000, '-') + "_N1.avi", 20 * MiB);  // being written
    ASSERT_EQ(rl_disk_manage_init(root.c_str(), 1), 1);

    // NOR holds 71 MiB of other files; recordings go oldest first until the
    // area is within its quota.
    std::set<std::string> left = names_in(folder("NORMAL"));
    EXPECT_TRUE(left.count("notes-2014.txt"));
    EXPECT_TRUE(left.count("20140101_000000_N1;avi"));
    EXPECT_TRUE(left.count(stamp(7000, '-') + "_N1.avi"));
    EXPECT_LE(folder_bytes(folder("NORMAL")), quota(FFAT_PART_NOR));
    int kept = 0;
    for (int i = 0; i < 30; ++i) {
        bool there = left.count(stamp(i) + "_N1.avi") > 0;
        kept += there;
        if (i < 30 - 12) EXPECT_FALSE(there) << i;  // 71 + 12 x 10 MiB < 200 MiB <= 71 + 13 x 10 MiB
        else EXPECT_TRUE(there) << i;
    }
    EXPECT_EQ(kept, 12);
    EXPECT_EQ(names_in(folder("PARK")).size(), 5u);
    EXPECT_EQ(names_in(folder("EVENT")).size(), 4u);  // 4 x 10 MiB within a quota just under 50 MiB
    EXPECT_TRUE(names_in(folder("EVENT")).count(stamp(111) + "_E1.avi"));
    EXPECT_EQ(names_in(folder("MYFOLDER")).size(), 30u);
    disk_trim_area(DISK_AREA_KEP, 1);
    EXPECT_EQ(names_in(folder("MYFOLDER")).size(), 30u);
}

TEST_F(Card, AreaExactlyAtItsQuotaKeepsEverythingOneByteMoreLosesTheOldest) {
    recordings("EVENT", 'E', 4, 10 * MiB);
    make_file(folder("EVENT") + "/" + stamp(9) + "_E1.avi", quota(FFAT_PART_EVT) - 40 * MiB);
    ASSERT_EQ(rl_disk_manage_init(root.c_str(), 1), 1);
    EXPECT_EQ(disk_manager_get()->area[DISK_AREA_EVT].used, static_cast<int64_t>(quota(FFAT_PART_EVT)));
    EXPECT_EQ(names_in(folder("EVENT")).size(), 5u);

    make_file(folder("EVENT") + "/" + stamp(0) + "_E1.avi", 10 * MiB + 1);
    disk_update_usage();
    disk_trim_area(DISK_AREA_EVT, 0);
    std::set<std::string> left = names_in(folder("EVENT"));
    EXPECT_EQ(left.size(), 4u);
    EXPECT_FALSE(left.count(stamp(0) + "_E1.avi"));
}

TEST_F(Card, SingleModeRemovesOneFileUnlessTheRemovalGaveNothing) {
    ASSERT_EQ(rl_disk_manage_init(root.c_str(), 1), 1);
    // Listed behind the scan's back: a file listed with size 0 (removing it
    // gives 0, so the trim goes on) and one already deleted by someone else.
    recordings("PARK", 'P', 6, 40 * MiB);
    disk_list_lock();
    for (int i = 0; i < 6; ++i) {
        std::string p = folder("PARK") + "/" + stamp(i) + "_P1.avi";
        ASSERT_EQ(disk_list_add(DISK_AREA_PRK, p.c_str(), i == 0 ? 0 : 40 * MiB), 1);
    }
    disk_list_unlock();
    disk_update_usage();
    disk_trim_area(DISK_AREA_PRK, 0);  // size 0 gone, then one more
    std::set<std::string> left = names_in(folder("PARK"));
    EXPECT_EQ(left.size(), 4u);
    EXPECT_FALSE(left.count(stamp(0) + "_P1.avi"));
    EXPECT_FALSE(left.count(stamp(1) + "_P1.avi"));

    fs::remove(folder("PARK") + "/" + stamp(2) + "_P1.avi");
    disk_update_usage();  // 120 MiB: still over the 99 MiB quota
    disk_trim_area(DISK_AREA_PRK, 0);  // drops the vanished entry: its listed size counts
    EXPECT_EQ(names_in(folder("PARK")).size(), 3u);
    disk_trim_area(DISK_AREA_PRK, 0);
    EXPECT_EQ(names_in(folder("PARK")).size(), 2u);
    disk_trim_area(DISK_AREA_PRK, 0);  // 80 MiB: within the quota
    EXPECT_EQ(names_in(folder("PARK")).size(), 2u);
}

TEST_F(Card, BadAreaTablesNeverRemoveRecordings) {
    struct Case {
        const char *name;
        card_double::Fault fault;
    } cases[] = {
        {"request fails", card_double::Fault::RequestFails},
        {"more free clusters than the area has", card_double::Fault::MoreFreeThanRoom},
        {"card cannot be opened", card_double::Fault::OpenFails},
    };
    for (const Case &c : cases) {
        fs::remove_all(folder("NORMAL"));
        fs::create_directories(folder("NORMAL"));
        recordings("NORMAL", 'N', 40, 10 * MiB);
        card_double::set_fault(c.fault);
        testing::internal::CaptureStdout();
        ASSERT_EQ(rl_disk_manage_init(root.c_str(), 1), 1) << c.name;
        std::string out = testing::internal::GetCapturedStdout();
        disk_update_usage();
        for (int i = 0; i < 5; ++i) disk_trim_area(DISK_AREA_NOR, 0);
        EXPECT_EQ(names_in(folder("NORMAL")).size(), 40u) << c.name;
        EXPECT_GE(disk_manager_get()->area[DISK_AREA_NOR].used, 0) << c.name;
        if (c.fault == card_double::Fault::OpenFails) {
            EXPECT_EQ(disk_manager_get()->fd, -1);
            EXPECT_NE(out.find("\n\nFFAT DISK OPEN ERROR\n"), std::string::npos) << out;
        }
        disk_ffat_close();
    }
    // A table that arrives later is taken, and only then does the trim start.
    card_double::set_fault(card_double::Fault::RequestFails);
    ASSERT_EQ(rl_disk_manage_init(root.c_str(), 1), 1);
    card_double::set_fault(card_double::Fault::None);
    disk_update_usage();
    disk_trim_area(DISK_AREA_NOR, 1);
    EXPECT_LE(folder_bytes(folder("NORMAL")), quota(FFAT_PART_NOR));
}

// The driver answered once with the area over its quota, then stops
// answering: the figures it gave last would show the area full after every
// removal, so they must not drive any.
TEST_F(Card, ATableThatStopsAnsweringStopsTheRemovals) {
    ASSERT_EQ(rl_disk_manage_init(root.c_str(), 1), 1);
    recordings("NORMAL", 'N', 40, 10 * MiB);  // 400 MiB against a quota just under 200 MiB
    disk_list_lock();
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(disk_list_add(DISK_AREA_NOR, (folder("NORMAL") + "/" + stamp(i) + "_N1.avi").c_str(), 10 * MiB), 1);
    disk_list_unlock();
    disk_update_usage();

    card_double::set_fault(card_double::Fault::RequestFails);
    disk_trim_area(DISK_AREA_NOR, 1);  // one removal on the figures just read, then none
    EXPECT_EQ(names_in(folder("NORMAL")).size(), 39u);
    for (int cycle = 0; cycle < 5; ++cycle) {
        disk_update_usage();
        disk_trim_area(DISK_AREA_NOR, 0);
        disk_trim_area(DISK_AREA_NOR, 1);
    }
    EXPECT_EQ(names_in(folder("NORMAL")).size(), 39u);

    card_double::set_fault(card_double::Fault::None);
    disk_update_usage();
    disk_trim_area(DISK_AREA_NOR, 1);
    EXPECT_LE(folder_bytes(folder("NORMAL")), quota(FFAT_PART_NOR));
    EXPECT_GT(folder_bytes(folder("NORMAL")), quota(FFAT_PART_NOR) - 10 * MiB) << "no more than needed";
}

TEST_F(Card, DescriptorIsMinusOneAfterAFailedStartAndCloseNotifiesTheDriver) {
    std::string file = dir / "not-a-folder";
    make_file(file, 10);
    EXPECT_EQ(rl_disk_manage_init(file.c_str(), 1), 0);
    EXPECT_EQ(disk_manager_get()->fd, -1);
    disk_ffat_close();
    EXPECT_EQ(card_double::close_notices(), 0);
    EXPECT_NE(fcntl(0, F_GETFD), -1);  // standard input is never taken for the card

    ASSERT_EQ(rl_disk_manage_init(root.c_str(), 1), 1);
    int fd = disk_manager_get()->fd;
    ASSERT_GE(fd, 0);
    disk_ffat_close();
    EXPECT_EQ(card_double::close_notices(), 1);
    EXPECT_EQ(disk_manager_get()->fd, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    disk_ffat_close();
    EXPECT_EQ(card_double::close_notices(), 1);
}

TEST(DiskNames, RecordingPatternsAreDigitsOnly) {
    struct Case {
        const char *name;
        char sep, letter;
        int match;
    } cases[] = {
        {"20140313_101112_N1.avi", '_', 'N', 1}, {"20140313_101112_N2.avi", '_', 'N', 1},
        {"20140313_101112_P1.avi", '_', 'N', 0}, {"20140313_101112_N1;avi", '_', 'N', 0},
        {"20140313_101112_N1.avix", '_', 'N', 0}, {"2014031_101112_N1.avi", '_', 'N', 0},
        {"+0140313_101112_N1.avi", '_', 'N', 0}, {" 0140313_101112_N1.avi", '_', 'N', 0},
        {"20140313-101112_N1.avi", '_', 'N', 0}, {"20140313-101112_E1.avi", '-', 0, 1},
        {"20140313-101112_A2.avi", '-', 0, 1},  {"20140313-101112_X1.avi", '-', 0, 0},
        {"20140313-1011-2_N1.avi", '-', 0, 0},  {"notes-2014.txt", '-', 0, 0},
        {"20140313-101112_NN.avi", '-', 0, 0},  {"", '-', 0, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(disk_name_matches(c.name, c.sep, c.letter), c.match) << c.name;
}

TEST(DiskMounts, ReadOnlyOptionOfTheCardEntryOnly) {
    TempDir dir;
    struct Case {
        const char *table;
        int ro;
    } cases[] = {
        {"/dev/mmcblk0p1 /mnt/SD0 vfat ro,relatime 0 0\n", 1},
        {"/dev/mmcblk0p1 /mnt/SD0 vfat rw,noatime,ro 0 0\n", 1},
        {"/dev/mmcblk0p1 /mnt/SD0 vfat rw,relatime 0 0\n", 0},
        {"/dev/mmcblk0p1 /mnt/SD0/x vfat ro 0 0\n/dev/root / ext4 ro 0 0\n", 0},
        {"/dev/mmcblk0p1 /mnt/SD0 vfat rw,errors=remount-ro 0 0\n", 0},
        {"garbage\n\n/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n/dev/mmcblk0p1 /mnt/SD0 vfat ro 0 0\n", 1},
    };
    for (const Case &c : cases) {
        std::string f = dir / "mounts";
        std::string t = c.table;
        write_file(f, std::vector<uint8_t>(t.begin(), t.end()));
        EXPECT_EQ(disk_mount_is_readonly(f.c_str(), "/mnt/SD0"), c.ro) << c.table;
    }
    EXPECT_EQ(disk_mount_is_readonly((dir / "none").c_str(), "/mnt/SD0"), 0);
}

TEST_F(Card, ReadOnlyCardLosesNothingToTrimOrRecovery) {
    recordings("NORMAL", 'N', 40, 10 * MiB);
    std::string open_name = stamp(9000, '-') + "_N1.avi";
    make_file(folder("NORMAL") + "/" + open_name, 200000);
    int rc = with_readonly_mount(root, [&] {
        if (!disk_is_readonly() && !disk_mount_is_readonly("/proc/mounts", root.c_str())) return 1;
        disk_recover_folder(root.c_str(), DISK_KIND_NORMAL);
        if (!rl_disk_manage_init(root.c_str(), 1)) return 2;
        if (disk_is_readonly() != 1) return 3;
        disk_update_usage();
        for (int i = 0; i < 3; ++i) disk_trim_area(DISK_AREA_NOR, 1);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(names_in(folder("NORMAL")).size(), 41u);
    EXPECT_EQ(fs::file_size(folder("NORMAL") + "/" + open_name), 200000u);
}

TEST_F(Card, ThreadTrimsAsFilesArriveAndEndsOnItsCloseMessage) {
    ASSERT_EQ(rl_disk_manage_init(root.c_str(), 1), 1);
    ASSERT_EQ(disk_manager_start(), 1);
    recordings("MANUAL", 'A', 5, 30 * MiB);
    disk_list_lock();
    for (int i = 0; i < 5; ++i) {
        std::string p = folder("MANUAL") + "/" + stamp(i) + "_A1.avi";
        disk_list_add(DISK_AREA_USR, p.c_str(), 30 * MiB);
    }
    disk_list_unlock();
    // 150 MiB against a quota of 19 MiB: one file per 250 ms cycle.
    for (int waited = 0; names_in(folder("MANUAL")).size() > 0 && waited < 5000; waited += 50) kca_msleep(50);
    EXPECT_EQ(names_in(folder("MANUAL")).size(), 0u);

    fs::create_directories(root + "/Configs");
    msgq_post_at(__FILE__, __LINE__, MSGQ_DISK_MANAGER, MSG_UI_SET_MEMORYRATIO, 2);
    for (int waited = 0; !fs::exists(root + "/Configs/config.dat") && waited < 3000; waited += 50) kca_msleep(50);
    ASSERT_TRUE(fs::exists(root + "/Configs/config.dat"));
    int32_t normal_ratio = config_get()->inf_ratio;  // a packed field: copied before use
    EXPECT_EQ(normal_ratio, 75);
    EXPECT_EQ(disk_manager_stop(2000), 1);
}

// The card laid out with the formatter's default shares; recordings of
// every kind arrive one after another while the thread trims. Every area
// stays within its share with its oldest recordings removed first, the
// recordings being written (not settled yet) stay, MYFOLDER is not touched.
TEST_F(Card, RotationKeepsEveryAreaInItsShareOldestFirst) {
    ffat_card::Layout layout;
    int percent[6];
    ASSERT_TRUE(ffat_card::parse_percent("50/30/10/5/4/1", percent));
    ASSERT_TRUE(ffat_card::layout_from_percent(4096 * MiB, 65536, percent, &layout));
    card_double::set_card(root, layout);
    auto quota_of = [&](int part) {
        return static_cast<int64_t>(layout.end[part] - layout.start[part]) * 65536 - static_cast<int64_t>(100 * MiB);
    };
    auto share_of = [&](int part) { return static_cast<int64_t>(layout.end[part] - layout.start[part] + 1) * 65536; };
    auto in_use = [&](const char *f) {
        return static_cast<int64_t>(ffat_card::folder_clusters(folder(f), 65536)) * 65536;
    };

    recordings("MYFOLDER", 'N', 6, 50 * MiB);  // far more than its share
    struct Kind {
        const char *folder;
        char letter;
        int part;
        uint64_t size;
        int count;
        void (*settle)(const char *);
        int (*name)(char *, time_t);
        std::vector<std::string> made;
    } kinds[] = {
        {"NORMAL", 'N', FFAT_PART_NOR, 200 * MiB, 12, nullptr, nullptr, {}},
        {"PARK", 'P', FFAT_PART_PRK, 300 * MiB, 6, rl_file_created_motion, disk_make_park_name, {}},
        {"EVENT", 'E', FFAT_PART_EVT, 100 * MiB, 5, rl_file_created_event, disk_make_event_name, {}},
        {"MANUAL", 'A', FFAT_PART_USR, 40 * MiB, 4, rl_file_created_manual, disk_make_manual_name, {}},
    };
    // A recording being written in each area: counted, never removed.
    std::vector<std::string> open_files;
    for (Kind &k : kinds) {
        open_files.push_back(folder(k.folder) + "/" + stamp(20000, '-') + "_" + k.letter + "1.avi");
        make_file(open_files.back(), 20 * MiB);
    }
    ASSERT_EQ(rl_disk_manage_init(root.c_str(), 1), 1);
    ASSERT_EQ(disk_manager_start(), 1);

    for (int round = 0; round < 12; ++round) {
        for (Kind &k : kinds) {
            if (round >= k.count) continue;
            char name[DISK_NAME_SIZE];
            if (k.name) {
                ASSERT_EQ(k.name(name, 1394705472 + round), 1);
            } else {
                snprintf(name, sizeof name, "%s/%s_N1.avi", folder("NORMAL").c_str(), stamp(round, '-').c_str());
            }
            make_file(name, k.size);
            if (k.settle) k.settle(name);
            else rl_file_created_normal(name, 0);
            char done[DISK_NAME_SIZE];
            ASSERT_TRUE(disk_finished_path(name, done, sizeof done));
            k.made.push_back(done);
        }
        // Once the thread caught up every area is within its quota, which
        // leaves room for the recording in progress inside the area's share.
        for (Kind &k : kinds) {
            for (int waited = 0; in_use(k.folder) > quota_of(k.part) && waited < 3000; waited += 20) kca_msleep(20);
            EXPECT_LE(in_use(k.folder), quota_of(k.part)) << k.folder << " round " << round;
            EXPECT_LE(in_use(k.folder) + static_cast<int64_t>(100 * MiB), share_of(k.part));
        }
    }
    ASSERT_EQ(disk_manager_stop(2000), 1);
    while (true) {
        system_msg_t m;
        if (msgq_recv(&m, MSGQ_UI, 1) < 0) break;
    }
    for (Kind &k : kinds) {
        size_t left = 0;
        for (size_t i = 0; i < k.made.size(); ++i) left += fs::exists(k.made[i]);
        EXPECT_LT(left, k.made.size()) << k.folder << " never rotated";
        for (size_t i = 0; i < k.made.size(); ++i)
            EXPECT_EQ(fs::exists(k.made[i]), i >= k.made.size() - left) << k.made[i];  // the newest remain
    }
    for (const std::string &f : open_files) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(names_in(folder("MYFOLDER")).size(), 6u);
}
