// Names of new recordings, the settling of closed ones, and the start-up
// recovery of recordings a power loss left unfinished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "card_double.h"
#include "disk/disk.filename.h"
#include "disk/disk.manager.h"
#include "private_ns.h"
#include "recording_sim.h"
#include "riff_check.h"
#include "system/system.msgq.h"

using namespace fixture;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t MiB = 1048576;

// Notices the user interface would get (mtype 2000), oldest first.
std::vector<int> notices() {
    // Reading takes the messages off the queue, so a second call sees just what arrived since the
    // first. The tests rely on this to tie a notice to the step that caused it.
    std::vector<int> ids;
    system_msg_t m;
    while (msgq_recv(&m, MSGQ_UI, 1) >= 0) ids.push_back(m.command);
    return ids;
}

// Gives the file its length through ftruncate, without writing data, so a test can have a 5 MB
// recording at once; its content reads as zeros. A failed ASSERT in here returns from this helper
// but does not stop the calling test.
void make_file(const std::string &path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
}

// Walks the area's groups and the files in each group, in list order. The paths are copied into
// strings while the list lock is held, so the result stays usable after the unlock.
std::vector<std::string> listed(int area) {
    std::vector<std::string> out;
    disk_list_lock();
    for (disk_file_group_t *g = disk_manager_get()->area[area].first; g; g = g->next)
        for (disk_file_t *e = g->first; e; e = e->next) out.push_back(e->path);
    disk_list_unlock();
    return out;
}

// Starts the disk manager on a temporary card before each test. `root` is initialised from `dir`,
// so `dir` has to stay declared first.
struct Files : testing::Test {
    TempDir dir{"card"};
    std::string root = dir.path;
    void SetUp() override {
        // The tests compare file names with fixed or gmtime_r clock times, so local time has to
        // equal UTC; tzset makes the C library take up the new value.
        setenv("TZ", "UTC0", 1);
        tzset();
        private_ipc();
        ASSERT_EQ(msgq_open(), 1);
        // Leftover messages would break the exact comparisons of notices in the tests, so the
        // queue is emptied before the manager starts.
        notices();
        // Sizes in bytes, one per partition. The card layout must be in place before
        // rl_disk_manage_init starts on the same root.
        uint64_t sizes[FFAT_PARTS] = {MiB, 400 * MiB, 400 * MiB, 400 * MiB, 400 * MiB, 400 * MiB, MiB};
        card_double::set_card(root, card_double::byte_layout(sizes));
        ASSERT_EQ(rl_disk_manage_init(root.c_str(), 1), 1);
    }
    void TearDown() override { disk_ffat_close(); }
    std::string in(const char *folder, const std::string &name) const { return root + "/" + folder + "/" + name; }
};

}  // namespace

TEST_F(Files, ManualNameCarriesThePreEventTimeAndSettlesUnderscored) {
    // 1394705462 is 36662 seconds after midnight UTC on 13 March 2014: 10 hours, 11 minutes and 2
    // seconds, hence 20140313-101102 in the expected name.
    char name[DISK_NAME_SIZE];
    // The key picture waiting for the event writer was taken at 10:11:02.
    ASSERT_EQ(disk_make_manual_name(name, 1394705462), 1);
    EXPECT_EQ(std::string(name), in("MANUAL", "20140313-101102_A1.avi"));
    EXPECT_EQ(notices(), std::vector<int>{MSG_UI_REC_EVT});
    // 102400 bytes is the smallest size that settling keeps; the table further down has 102399
    // deleted.
    make_file(name, 102400);
    rl_file_created_manual(name);
    EXPECT_FALSE(fs::exists(name));
    EXPECT_TRUE(fs::exists(in("MANUAL", "20140313_101102_A1.avi")));
    // Comparing the whole list also shows that the file was entered once, and under its finished
    // name instead of the open one.
    EXPECT_EQ(listed(DISK_AREA_USR), std::vector<std::string>{in("MANUAL", "20140313_101102_A1.avi")});
    EXPECT_TRUE(notices().empty());  // the record manager reports the end of event files
}

TEST_F(Files, EachKindHasItsFolderLetterAndNotice) {
    struct Case {
        // A function pointer does not carry default arguments, so a maker with an optional time
        // parameter is wrapped in a lambda that calls it with the buffer alone.
        int (*make)(char *);
        const char *folder;
        char letter;
        int notice;
    } cases[] = {
        {disk_make_normal_name, "NORMAL", 'N', MSG_UI_REC_NOR},
        {[](char *b) { return disk_make_event_name(b); }, "EVENT", 'E', MSG_UI_REC_EVT},
        {[](char *b) { return disk_make_park_name(b); }, "PARK", 'P', MSG_UI_REC_MOT},
        {[](char *b) { return disk_make_manual_name(b); }, "MANUAL", 'A', MSG_UI_REC_EVT},
    };
    for (const Case &c : cases) {
        char name[DISK_NAME_SIZE];
        // The clock may tick while the name is made, so the time is taken on both sides of the
        // call and a stamp from any second in between is accepted.
        time_t before = time(nullptr);
        ASSERT_EQ(c.make(name), 1) << c.folder;
        time_t after = time(nullptr);
        std::string dirpart = root + "/" + c.folder + "/";
        std::string s = name;
        // rfind with start position 0 can match only at the beginning, which makes it a prefix
        // test.
        ASSERT_EQ(s.rfind(dirpart, 0), 0u) << s;
        std::string base = s.substr(dirpart.size());
        EXPECT_EQ(disk_name_matches(base.c_str(), '-', c.letter), 1) << base;
        // Eight date digits, the dash, six time digits and an underscore fill positions 0 to 15,
        // so the kind letter is at 16 and the camera digit at 17.
        EXPECT_EQ(base.substr(16, 2), std::string(1, c.letter) + "1");  // no rear camera on this machine
        // Stamped with the current time when no key picture time is given.
        bool in_range = false;
        for (time_t t = before; t <= after; ++t) {
            struct tm tm;
            gmtime_r(&t, &tm);
            char want[32];
            strftime(want, sizeof want, "%Y%m%d-%H%M%S", &tm);
            in_range = in_range || base.rfind(want, 0) == 0;
        }
        EXPECT_TRUE(in_range) << base;
        EXPECT_EQ(notices(), std::vector<int>{c.notice}) << c.folder;
    }
}

TEST_F(Files, SettlingDeletesShortFilesAndNamesTheRest) {
    struct Case {
        const char *what;
        const char *folder;
        std::string name;
        int64_t size;  // -1: no file at all
        // Null selects rl_file_created_normal, which takes the remove flag as a second argument
        // and so does not fit this pointer type.
        void (*settle)(const char *);
        int remove_flag;
        bool kept;           // under its finished name
        // A removed normal recording is expected to be cut to 1024 bytes before its name goes,
        // while the short event and parking files keep their full length.
        int64_t left_behind;  // size of the removed file's data as a second link sees it (-1: no check)
        std::vector<int> notice;
        // Read only for rows with `kept` set, so the -1 of the other rows is never used as an
        // index into the area table.
        int area;
    } cases[] = {
        {"short normal", "NORMAL", "20140313-100000_N1.avi", 102399, nullptr, 0, false, 1024, {MSG_UI_REC_NOR_END}, -1},
        {"normal at the limit", "NORMAL", "20140313-100001_N1.avi", 102400, nullptr, 0, true, -1, {MSG_UI_REC_NOR_END},
         DISK_AREA_NOR},
        {"normal to drop", "NORMAL", "20140313-100002_N1.avi", 5000000, nullptr, 1, false, 1024, {MSG_UI_REC_NOR_END}, -1},
        {"normal gone", "NORMAL", "20140313-100003_N1.avi", -1, nullptr, 0, false, -1, {}, -1},
        {"normal without dash", "NORMAL", "20140313_100004_N1.avi", 200000, nullptr, 0, false, -1, {}, -1},
        {"short event", "EVENT", "20140313-100005_E1.avi", 102399, rl_file_created_event, 0, false, 102399, {}, -1},
        {"event", "EVENT", "20140313-100006_E1.avi", 300000, rl_file_created_event, 0, true, -1, {}, DISK_AREA_EVT},
        {"short parking", "PARK", "20140313-100007_P1.avi", 1000, rl_file_created_motion, 0, false, 1000, {}, -1},
        {"parking", "PARK", "20140313-100008_P1.avi", 102400, rl_file_created_motion, 0, true, -1, {}, DISK_AREA_PRK},
        {"manual", "MANUAL", "20140313-100009_A1.avi", 102400, rl_file_created_manual, 0, true, -1, {}, DISK_AREA_USR},
    };
    for (const Case &c : cases) {
        std::string path = in(c.folder, c.name);
        std::string link_path = root + "/" + c.name + ".link";
        if (c.size >= 0) {
            make_file(path, static_cast<uint64_t>(c.size));
            // The second hard link keeps the data reachable after the settling removes the first
            // name, which lets the test see what length the file had by then. It lies under the
            // same root because a hard link cannot cross file systems.
            ASSERT_EQ(link(path.c_str(), link_path.c_str()), 0);
        }
        testing::internal::CaptureStdout();
        if (c.settle) c.settle(path.c_str());
        else rl_file_created_normal(path.c_str(), c.remove_flag);
        std::string out = testing::internal::GetCapturedStdout();
        char finished[256];
        // `finished` is looked up on disk only when disk_finished_path reports success, since the
        // buffer has no initial content.
        bool renamed = disk_finished_path(path.c_str(), finished, sizeof finished) && fs::exists(finished);
        EXPECT_EQ(renamed, c.kept) << c.what;
        if (c.kept) {
            std::vector<std::string> l = listed(c.area);
            ASSERT_FALSE(l.empty()) << c.what;
            // A newly settled file is expected at the end of its area's list.
            EXPECT_EQ(l.back(), finished) << c.what;
            EXPECT_NE(out.find("[FILE  CLOSE] "), std::string::npos) << out;
        }
        if (c.left_behind >= 0) {
            EXPECT_FALSE(fs::exists(path)) << c.what;
            EXPECT_EQ(static_cast<int64_t>(fs::file_size(link_path)), c.left_behind) << c.what;
        }
        if (c.size < 0) {
            EXPECT_NE(out.find("error ENOENT"), std::string::npos) << out;
        }
        if (std::string(c.folder) == "PARK" && !c.kept) {
            EXPECT_NE(out.find("[LINE:"), std::string::npos) << out;
        }
        EXPECT_EQ(notices(), c.notice) << c.what;
    }
}

// Both names lead to the same finished name. POSIX rename would silently replace the target, so
// the settling has to refuse by itself; the different sizes, 300000 and 400000, show which
// recording survived.
TEST_F(Files, SettlingNeverReplacesAnExistingRecording) {
    std::string older = in("NORMAL", "20140313_101112_N1.avi");
    make_file(older, 300000);
    std::string path = in("NORMAL", "20140313-101112_N1.avi");
    make_file(path, 400000);
    testing::internal::CaptureStdout();
    rl_file_created_normal(path.c_str(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::file_size(older), 300000u);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_NE(out.find("rl_file_created_normal file rename faileure From:" + path + " To:" + older), std::string::npos)
        << out;
    // A normal recording that could not be renamed is not announced as ended, unlike one that was
    // settled or deleted.
    EXPECT_TRUE(notices().empty());
}

namespace {

// A real two-camera recording as a power cut would leave it after `bytes`.
void unfinished_recording(const std::string &path, size_t bytes) {
    // The full recording is made in a scratch folder that disappears on return, so just the
    // shortened copy reaches the card. `bytes` must stay below the full size, because resize would
    // otherwise pad the file with zeros instead of cutting it.
    TempDir scratch;
    SimSpec spec;
    spec.seconds = 4;
    simulate_recording(scratch / "full.avi", spec);
    std::vector<uint8_t> b = read_file(scratch / "full.avi");
    b.resize(bytes);
    write_file(path, b);
}

}  // namespace

TEST_F(Files, RecoveryRemovesShortFilesRepairsTheRestAndLeavesOthersAlone) {
    std::string folder = root + "/NORMAL";
    // One byte under the removal limit. The log line gives the size in whole kilobytes: 102399 /
    // 1024 rounds down to 99.
    unfinished_recording(folder + "/20140313-100000_N2.avi", 102399);
    unfinished_recording(folder + "/20140313-100001_N2.avi", 102400);
    unfinished_recording(folder + "/20140313-100002_N2.avi", 200000);
    // Large enough to escape removal for its size, so the recovery gets as far as the repair and
    // fails there. The same bytes under two foreign names would show any change to files that are
    // not recordings.
    std::vector<uint8_t> junk(150000, 0x5A);
    write_file(folder + "/20140313-100003_N2.avi", junk);  // cannot be repaired
    write_file(folder + "/notes-2014.txt", junk);
    write_file(folder + "/2014-03-13 trip.avi", junk);
    testing::internal::CaptureStdout();
    disk_recover_folder(root.c_str(), DISK_KIND_NORMAL);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_FALSE(fs::exists(folder + "/20140313-100000_N2.avi"));
    EXPECT_NE(out.find("[FILE  Removed] " + folder + "/20140313-100000_N2.avi(99) KByte"), std::string::npos) << out;
    struct Cut {
        const char *name;
        // 102400 bytes hold one whole block, 65536; 200000 bytes hold three, 3 * 65536 = 196608.
        int64_t kept;  // the recovery keeps whole 64 KB blocks
    } cuts[] = {{"20140313_100001_N2.avi", 65536}, {"20140313_100002_N2.avi", 196608}};
    for (const Cut &c : cuts) {
        std::string p = folder + "/" + c.name;
        ASSERT_TRUE(fs::exists(p)) << c.name;
        RiffFile f = riff_read(p);
        ASSERT_FALSE(f.index.empty());
        // The 8 bytes are the chunk's id and length fields, which precede its data; the whole
        // chunk has to end inside the kept blocks.
        for (const RiffEntry &e : f.index) EXPECT_LE(e.pos + 8 + e.len, c.kept) << c.name;
        EXPECT_LE(f.idx1, c.kept);
        // Offset 48 holds the frame count in the main AVI header, which must agree with the
        // packets ffprobe finds in the first stream.
        EXPECT_EQ(f.u32(48), ffprobe(p).streams[0].packets);
        EXPECT_EQ(ffmpeg_decode_errors(p), "") << c.name;
    }
    EXPECT_NE(out.find("Recovery OK : " + folder + "/20140313_100002_N2.avi"), std::string::npos) << out;
    // Left for the user, not deleted; it is tried again at the next start.
    EXPECT_TRUE(fs::exists(folder + "/20140313-100003_N2.avi"));
    EXPECT_NE(out.find(" AVI RECIVERY FAIL!!"), std::string::npos);
    EXPECT_EQ(read_file(folder + "/notes-2014.txt"), junk);
    EXPECT_EQ(read_file(folder + "/2014-03-13 trip.avi"), junk);
}

TEST_F(Files, RecoveryDoesNotReplaceAFinishedRecordingOfTheSameName) {
    std::string folder = root + "/EVENT";
    // The older file has the same length as the unfinished one, so its content is compared byte
    // for byte; a size check could not tell them apart.
    std::vector<uint8_t> older(300000, 0x11);
    write_file(folder + "/20140313_100000_E2.avi", older);
    unfinished_recording(folder + "/20140313-100000_E2.avi", 300000);
    testing::internal::CaptureStdout();
    disk_recover_folder(root.c_str(), DISK_KIND_EVENT);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(folder + "/20140313_100000_E2.avi"), older);
    // The unfinished recording keeps its open name, so neither of the two is lost to the name
    // clash.
    EXPECT_TRUE(fs::exists(folder + "/20140313-100000_E2.avi"));
    EXPECT_NE(out.find("DiskRecoveryAVI2RebuildIndex file rename faileure"), std::string::npos) << out;
}
