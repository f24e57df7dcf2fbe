// The board's input devices in this process: the report driver's and the
// touch panel's open files (records after the open, the exclusive grab, reads
// and polls), the panel's switch, the report verbs and the rear camera's
// reports raised by the board itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/capture.h"
#include "board_services.h"
#include "vkernel_host.h"

namespace {

namespace fs = std::filesystem;

// The constructor cannot return the result of the open, so it is kept in rc; f is used unchecked
// by read and grab, so assert rc first. The default O_NONBLOCK makes a read of an empty queue
// return at once instead of hanging the test.
struct Reader {
    std::unique_ptr<vk::OpenFile> f;
    int rc = 0;
    explicit Reader(const char *node, unsigned flags = O_RDWR | O_NONBLOCK) { rc = vk::OpenFile::open(node, flags, &f); }
    // What a read gets now: the records, or the error in *err.
    std::vector<input_event> read(long *err = nullptr, size_t room = 64) {
        // The buffer holds room whole records, so a room of 1 takes one record and leaves the rest
        // queued. The file returns bytes or a negated errno: with 24-byte records, 48 bytes become
        // 2 records, and an error becomes an empty vector.
        std::vector<input_event> buf(room);
        long n = f->read(reinterpret_cast<unsigned long>(buf.data()), room * sizeof(input_event));
        if (err) *err = n < 0 ? n : 0;
        buf.resize(n < 0 ? 0 : size_t(n) / sizeof(input_event));
        return buf;
    }
    long grab(unsigned long on) { return f->ioctl(EVIOCGRAB, on); }
};

// The returned flag says only that the words belong to a known verb; refused arguments still
// return true and show as rc 2. A test that expects a refusal therefore has to pass rc.
std::string ctl(const std::vector<std::string> &words, int *rc = nullptr) {
    board::CtlResult r;
    EXPECT_TRUE(board::ctl(words, &r)) << words[0];
    if (rc) *rc = r.rc;
    return r.out;
}

// Takes the first line without its newline, so an attribute compares equal to "1" whether or not
// its writer ended the line. A missing file reads as an empty string.
std::string read_file(const fs::path &p) {
    std::ifstream f(p);
    std::string s;
    std::getline(f, s);
    return s;
}

class Input : public ::testing::Test {
protected:
    // One board serves the whole suite, so the skew, the switch, the counters, the attributes and
    // report.log carry over from test to test. A test that changes them has to put them back or
    // compare differences.
    static void SetUpTestSuite() {
        board::init();
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a string literal.
        char dir[] = "/tmp/board-input-XXXXXX";
        root_ = mkdtemp(dir);
        fs::create_directories(root_ / "sys/devices/platform/report");
        fs::create_directories(root_ / "run");
        board::set_sysfs_root((root_ / "sys").string());
        board::set_run_dir((root_ / "run").string());
    }
    static void TearDownTestSuite() {
        // The board is turned away from the temporary directories and shut down before they are
        // deleted.
        board::set_sysfs_root("");
        board::set_run_dir("");
        board::shutdown();
        fs::remove_all(root_);
    }
    // Reads pass the buffer's address as an integer, so the access object has to be in place while
    // a test body runs. It is a member of the fixture, so TearDown unsets it before it is
    // destroyed.
    void SetUp() override { vk::set_user_access(&local_); }
    void TearDown() override { vk::set_user_access(nullptr); }

    // The stream is a temporary: it is flushed and closed at the end of the statement, so the
    // value is on disk before the next call into the board.
    static void attr(const char *name, const char *value) {
        std::ofstream(root_ / "sys/devices/platform/report" / name) << value << "\n";
    }

    static fs::path root_;
    vk::LocalUserAccess local_;
};
fs::path Input::root_;

TEST_F(Input, AReaderGetsTheReportsAfterItsOpenStampedWithTheBoardTime) {
    board::raise_report(0x10);  // before anyone listens: lost
    Reader r("input/event1");
    ASSERT_EQ(r.rc, 0);
    long err = 0;
    EXPECT_TRUE(r.read(&err).empty());
    EXPECT_EQ(err, -EAGAIN);
    EXPECT_EQ(r.f->poll(nullptr) & POLLIN, 0u);

    timeval before;
    gettimeofday(&before, nullptr);
    // The result counts the readers that got the report, the same number the log gives as
    // "readers".
    EXPECT_EQ(board::raise_report(0x22), 1u);
    EXPECT_NE(r.f->poll(nullptr) & POLLIN, 0u);
    auto recs = r.read();
    // The two bits of 0x22 do not make two reports: one MSC_RAW record carries the whole mask, and
    // SYN_REPORT closes it.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, EV_MSC);
    EXPECT_EQ(recs[0].code, MSC_RAW);
    EXPECT_EQ(recs[0].value, 0x22);
    EXPECT_EQ(recs[1].type, EV_SYN);
    EXPECT_EQ(recs[1].code, SYN_REPORT);
    // Whole seconds are compared, so a report raised just after the clock ticks over, say 9.999
    // against 10.001, differs by 1.
    EXPECT_LE(std::abs(recs[0].time.tv_sec - before.tv_sec), 1);

    // a buffer smaller than a record is refused; a larger one gets whole records only
    std::vector<char> small(sizeof(input_event) - 1);
    board::raise_report(0x80);
    // The refused read consumes nothing: both records of 0x80 are still queued, and the next two
    // reads take one each.
    EXPECT_EQ(r.f->read(reinterpret_cast<unsigned long>(small.data()), small.size()), -EINVAL);
    EXPECT_EQ(r.read(nullptr, 1).size(), 1u);
    EXPECT_EQ(r.read().size(), 1u) << "the SYN_REPORT waited";

    std::string log;
    std::ifstream f(root_ / "run/report.log");
    for (std::string line; std::getline(f, line);) log += line + "\n";
    // 4 and 3 are EV_MSC and MSC_RAW, and 0x022 is spelt out by its bits, 0x002 and 0x020. The
    // report raised before the open is logged too, with 0 readers, although nobody could read it.
    EXPECT_NE(log.find(" 4 3 0x022 REPORT_RCAMINSERT REPORT_GPSCONN readers 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" 4 3 0x010 REPORT_CARD readers 0\n"), std::string::npos) << log;
}

TEST_F(Input, ABlockingReadWaitsForTheNextReport) {
    Reader r("input/event1", O_RDWR);
    ASSERT_EQ(r.rc, 0);
    // The delay lets the main thread reach the read while the queue is empty. Should the thread
    // win the race, the test still passes, because the file is already open and the report waits
    // in it.
    std::thread t([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        board::raise_report(0x100);
    });
    auto recs = r.read();
    // The join comes before the assertions: a failed ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the process.
    t.join();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0].value, 0x100);
}

TEST_F(Input, AGrabIsExclusiveUntilReleasedOrClosed) {
    auto a = std::make_unique<Reader>("input/event1");
    Reader b("input/event1");
    ASSERT_EQ(a->rc, 0);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(a->grab(1), 0);
    EXPECT_EQ(b.grab(1), -EBUSY);
    EXPECT_EQ(a->grab(1), -EBUSY) << "grabbed already";
    EXPECT_EQ(b.grab(0), -EINVAL) << "not the grabber";
    // Two files are open, yet the count is 1, since only the grabber is served.
    EXPECT_EQ(board::raise_report(0x2), 1u);
    EXPECT_EQ(a->read().size(), 2u);
    EXPECT_TRUE(b.read().empty()) << "the grabber alone gets the reports";

    EXPECT_EQ(a->grab(0), 0);
    EXPECT_EQ(b.grab(1), 0);
    // The new file is opened before the assignment destroys the old one. That does no harm here
    // because the old file has already given up its grab.
    a = std::make_unique<Reader>("input/event1");
    EXPECT_EQ(a->grab(1), -EBUSY);
    b.f.reset();  // the close lets go
    EXPECT_EQ(a->grab(1), 0);
    // the touch panel's grab is its own
    Reader t("input/event0");
    // The first device is still grabbed through a at this point, so success here shows that grabs
    // are held per device.
    EXPECT_EQ(t.grab(1), 0);
}

TEST_F(Input, TouchReportsStopWhileTheSwitchSaysD) {
    Reader r("input/event0");
    ASSERT_EQ(r.rc, 0);
    // The counters run on from earlier tests, so only the differences between two calls mean
    // anything. stoi stops at the first character that is not a digit, so the text after each
    // number does not matter.
    auto counts = [] {
        std::string s = ctl({"touch"});
        auto at = [&](const std::string &k) { return std::stoi(s.substr(s.find(k) + k.size())); };
        return std::make_pair(at("delivered "), at("dropped "));
    };
    const auto start = counts();
    ctl({"tap", "10", "20", "0"});
    auto recs = r.read();
    ASSERT_EQ(recs.size(), 6u);
    // A tap is two packets. The press gives the position before BTN_TOUCH, so a reader knows the
    // point when contact is reported; the release carries no position.
    const std::vector<std::vector<int>> want = {{EV_ABS, ABS_X, 10}, {EV_ABS, ABS_Y, 20}, {EV_KEY, BTN_TOUCH, 1},
                                                {EV_SYN, SYN_REPORT, 0}, {EV_KEY, BTN_TOUCH, 0}, {EV_SYN, SYN_REPORT, 0}};
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ((std::vector<int>{recs[i].type, recs[i].code, recs[i].value}), want[i]) << i;

    // either name of the switch stops the panel; "i" on either resumes it
    for (const char *sw : {"tcc_ts", "ak4184"}) {
        // The status names the switch last written, so each pass also shows that its own name was
        // the one that acted.
        ASSERT_GE(vk::proc_write(sw, "d\n"), 0) << sw;
        EXPECT_NE(ctl({"touch"}).find("state off\nswitched-by " + std::string(sw)), std::string::npos);
        ctl({"tap", "10", "20", "0"});
        EXPECT_TRUE(r.read().empty()) << sw;
        // Resuming here matters beyond this pass: the drag below needs a running panel, and so do
        // later tests.
        ASSERT_GE(vk::proc_write(sw, "i\n"), 0);
    }
    EXPECT_LT(vk::proc_write("tcc_ts", "x"), 0) << "neither d nor i";
    ctl({"drag", "0", "0", "100", "50", "40"});
    recs = r.read();
    ASSERT_GE(recs.size(), 8u);
    // A drag ends with X, Y and SYN of the last move, then BTN_TOUCH 0 and SYN of the release.
    // Counted from the end, X is fifth and Y fourth, however many moves came before.
    EXPECT_EQ(recs[recs.size() - 5].value, 100) << "the last move ends at the end point";
    EXPECT_EQ(recs[recs.size() - 4].value, 50);
    const auto end = counts();
    // The counters count packets, not records: two dropped taps of a press and a release make 4,
    // although each tap is 6 records.
    EXPECT_EQ(end.second - start.second, 4) << "two taps' press and release";
    EXPECT_EQ(end.first - start.first, 2 + 4) << "a tap, and a drag of press, two moves and release";
}

TEST_F(Input, TheSkewedPanelReportsRoundedClampedRawPointsAndOutlivesAReboot) {
    Reader r("input/event0");
    ASSERT_EQ(r.rc, 0);
    // Reading all 6 records leaves the queue empty for the next call. A short read gives an empty
    // vector, so the comparison fails instead of indexing past the end.
    auto pressAt = [&](int x, int y) {
        ctl({"press", std::to_string(x), std::to_string(y)});
        ctl({"release"});
        auto recs = r.read();
        EXPECT_EQ(recs.size(), 6u);
        return recs.size() < 2 ? std::vector<int>{} : std::vector<int>{recs[0].value, recs[1].value};
    };
    // The first three numbers make x and the last three make y, each as a factor of x, a factor of
    // y and a constant. 1 0 0 0 1 0 therefore leaves points alone.
    EXPECT_EQ(ctl({"touch", "skew"}), "1 0 0 0 1 0\n");
    ctl({"touch", "skew", "0.98", "0.02", "100", "0.03", "0.95", "10"});
    EXPECT_EQ(ctl({"touch", "skew"}), "0.98 0.02 100 0.03 0.95 10\n");
    // 0.98*100 + 0.02*50 + 100 = 199, 0.03*100 + 0.95*50 + 10 = 60.5 -> 61
    EXPECT_EQ(pressAt(100, 50), (std::vector<int>{199, 61}));
    // For (3000, 100), x is 2*3000 = 6000, cut to 4095, and y is -100 + 5 = -95, raised to 0.
    ctl({"touch", "skew", "2", "0", "0", "0", "-1", "5"});
    EXPECT_EQ(pressAt(3000, 100), (std::vector<int>{4095, 0})) << "clamped to the panel";
    ctl({"drag", "10", "10", "20", "20", "20"});
    auto recs = r.read();
    ASSERT_GE(recs.size(), 8u);
    EXPECT_EQ(recs[recs.size() - 5].value, 40) << "a move is skewed too";

    // Refused words change nothing.
    for (std::vector<std::string> bad : {std::vector<std::string>{"touch", "skew", "1", "2", "3"},
                                         {"touch", "skew", "1", "0", "0", "0", "1", "nan"},
                                         {"touch", "skew", "1", "0", "0", "0", "1", "5x"}}) {
        // Too few numbers, a nan and a number with trailing letters are each refused as a whole,
        // so the five good numbers ahead of a bad sixth are not applied.
        int rc = 0;
        ctl(bad, &rc);
        EXPECT_EQ(rc, 2) << bad.back();
    }
    EXPECT_EQ(ctl({"touch", "skew"}), "2 0 0 0 -1 5\n");

    // The daemon keeps the state over a reboot; "off" replaces a skew kept.
    const fs::path peers = root_ / "peers";
    board::save_state(peers.string());
    ctl({"touch", "skew", "off"});
    // x stays 5000, above the 4095 limit, so the clamp belongs to the skew and is not applied
    // without one.
    EXPECT_EQ(pressAt(5000, 7), (std::vector<int>{5000, 7})) << "off: the point as given";
    board::load_state(peers.string());
    EXPECT_EQ(ctl({"touch", "skew"}), "2 0 0 0 -1 5\n");
    ctl({"touch", "skew", "off"});
    board::save_state(peers.string());
    // This skew is set after the save, so the load has to replace it with the saved "off". If
    // "off" were saved as nothing at all, 1 0 1 0 1 1 would survive the load.
    ctl({"touch", "skew", "1", "0", "1", "0", "1", "1"});
    board::load_state(peers.string());
    EXPECT_EQ(ctl({"touch", "skew"}), "1 0 0 0 1 0\n");
}

TEST_F(Input, ReportVerbsRaiseTheirBits) {
    struct Case {
        std::vector<std::string> words;
        int bits;
        const char *attr, *value;  // the detection attribute the verb writes
    };
    // The eleven named verbs each raise a single bit of their own; "bits" passes its mask on as
    // given. The gps and navi pairs write 1 and then 0, so the second case shows that the
    // attribute is overwritten.
    const Case cases[] = {
        {{"report", "rcam", "in"}, 0x002, nullptr, nullptr},
        {{"report", "rcam", "out"}, 0x004, nullptr, nullptr},
        {{"report", "gps", "conn"}, 0x020, "gpsdec", "1"},
        {{"report", "gps", "lost"}, 0x040, "gpsdec", "0"},
        {{"report", "navi", "in"}, 0x100, "navidec", "1"},
        {{"report", "navi", "out"}, 0x200, "navidec", "0"},
        {{"report", "uart-overrun"}, 0x080, nullptr, nullptr},
        {{"report", "nocapture"}, 0x001, nullptr, nullptr},
        {{"report", "card"}, 0x010, nullptr, nullptr},
        {{"report", "gps-power", "on"}, 0x400, nullptr, nullptr},
        {{"report", "gps-power", "off"}, 0x800, nullptr, nullptr},
        {{"report", "bits", "0x22"}, 0x22, nullptr, nullptr},
    };
    Reader r("input/event1");
    for (const auto &c : cases) {
        // Starting at -1 shows up a verb that leaves rc untouched, which a start of 0 would hide.
        int rc = -1;
        EXPECT_EQ(ctl(c.words, &rc), "readers 1\n") << c.words[1];
        EXPECT_EQ(rc, 0);
        auto recs = r.read();
        ASSERT_EQ(recs.size(), 2u) << c.words[1];
        EXPECT_EQ(recs[0].value, c.bits) << c.words[1];
        if (c.attr) {
            EXPECT_EQ(read_file(root_ / "sys/devices/platform/report" / c.attr), c.value);
        }
    }
    // 1 and 330 are EV_KEY and BTN_TOUCH, so a raw record may have a type other than the EV_MSC of
    // the reports, and no SYN_REPORT follows it.
    ctl({"report", "raw", "1", "330", "1"});
    auto recs = r.read();
    ASSERT_EQ(recs.size(), 1u) << "a raw record alone";
    EXPECT_EQ((std::vector<int>{recs[0].type, recs[0].code, recs[0].value}), (std::vector<int>{1, 330, 1}));
    for (const auto &bad : std::vector<std::vector<std::string>>{
             {"report"}, {"report", "bits", "x"}, {"report", "gps", "on"}, {"report", "raw", "1", "2"},
             {"tap", "1"}, {"tap", "1", "-2"}, {"drag", "1", "2", "3"}}) {
        int rc = 0;
        ctl(bad, &rc);
        EXPECT_EQ(rc, 2) << bad.size();
    }
    EXPECT_TRUE(r.read().empty()) << "bad words send nothing";
}

TEST_F(Input, TheBoardReportsTheRearCameraWhenArmed) {
    Reader r("input/event1");
    // Each call empties the queue and drops the SYN_REPORT records, so an expectation covers just
    // the masks raised since the previous call.
    auto bits = [&] {
        std::vector<int> out;
        for (const auto &e : r.read())
            if (e.type == EV_MSC) out.push_back(e.value);
        return out;
    };
    // removal: the watchdog's notices come every period while the camera is gone
    attr("r_out_enable", "0");
    // This notice comes while disarmed and must not use up the one report for the removal: the
    // first armed notice below still raises 0x004.
    set_rcam_remove(1);
    EXPECT_TRUE(bits().empty()) << "not armed";
    attr("r_out_enable", "1");
    set_rcam_remove(1);
    set_rcam_remove(1);
    EXPECT_EQ(bits(), std::vector<int>{0x004}) << "one report for one removal";
    // plug-in: only a change from out to in, only when armed
    ctl({"camera", "rear", "off"});
    attr("r_in_enable", "0");
    ctl({"camera", "rear", "on"});
    EXPECT_TRUE(bits().empty());
    ctl({"camera", "rear", "off"});
    attr("r_in_enable", "1");
    // The first "on" is the change from out to in; the second finds the camera already in and adds
    // nothing.
    ctl({"camera", "rear", "on"});
    ctl({"camera", "rear", "on"});
    EXPECT_EQ(bits(), std::vector<int>{0x002});
    set_rcam_remove(1);
    EXPECT_EQ(bits(), std::vector<int>{0x004}) << "a new removal after the camera came back";
    // The board is told of the write by the attribute's usual path, not by its place under the
    // temporary root.
    board::sysfs_written("/sys/devices/platform/report/clear", "1\n");
    set_rcam_remove(1);
    EXPECT_EQ(bits(), std::vector<int>{0x004}) << "reported again after a clear";
    // the rear chip's plug-in check disarmed: no plug-in report
    board::rear_plug_check(false);
    // r_in_enable is still 1 from above, so the silence comes from the disarmed plug-in check
    // alone.
    ctl({"camera", "rear", "off"});
    ctl({"camera", "rear", "on"});
    EXPECT_TRUE(bits().empty());
    // The check and both attributes outlive this test, so they are put back for whatever runs
    // next.
    board::rear_plug_check(true);
    attr("r_in_enable", "0");
    attr("r_out_enable", "0");
}

}  // namespace
