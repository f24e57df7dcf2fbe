// The report reader against a device that carries the kernel's own input
// records (a pipe behind devio's backend hook): the bits in table order, what
// is ignored, the grab, and a close that ends a blocked read.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/input.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "camui_test.h"
#include "core/DeviceHelpers.h"
#include "core/Globals.h"
#include "core/ReportHandlers.h"
#include "core/ReporterCtrl.h"
#include "devio.h"

using namespace camtest;

namespace {

// Stands in for /dev/input/event1 while it lives. The backend is a table of plain function
// pointers without a context argument, so the state has to be static, and only one object may
// exist at a time.
struct FakeEvent1 {
    static inline int readEnd = -1, writeEnd = -1;
    // Atomic because the reader's thread writes them while the test polls them. grabArg stays at
    // -1 until a grab succeeds.
    static inline std::atomic<int> opens{0}, closes{0}, grabArg{-1}, openFlags{0};
    static inline bool failOpen = false, failGrab = false;

    static int open(const char *path, int flags) {
        // Other paths still reach the real devices through the default backend.
        if (std::string(path) != "/dev/input/event1") return devio_default_backend()->open(path, flags);
        if (failOpen) {
            errno = ENOENT;
            return -1;
        }
        ++opens;
        openFlags = flags;
        // The reader gets its own descriptor for the same pipe. It can close that one while
        // readEnd stays open for the test to inspect and for the destructor to close.
        return dup(readEnd);
    }
    static int close(int fd) {
        ++closes;
        return ::close(fd);
    }
    static int ioctl(int, unsigned long request, void *arg) {
        if (request != EVIOCGRAB) return -1;
        if (failGrab) {
            errno = EBUSY;
            return -1;
        }
        // EVIOCGRAB carries its value in the pointer argument itself, so it is converted and not
        // dereferenced.
        grabArg = static_cast<int>(reinterpret_cast<intptr_t>(arg));
        return 0;
    }
    static inline const devio_backend backend{&FakeEvent1::open, &FakeEvent1::close, &FakeEvent1::ioctl};

    FakeEvent1() {
        int p[2];
        // EXPECT and not ASSERT: a fatal assertion returns from the function with a value, which a
        // constructor cannot do.
        EXPECT_EQ(pipe(p), 0);
        readEnd = p[0];
        writeEnd = p[1];
        // Static values survive the previous object, so counts and failure switches have to be set
        // back here.
        opens = closes = 0;
        grabArg = -1;
        failOpen = failGrab = false;
        devio_set_backend(&backend);
    }
    ~FakeEvent1() {
        // The hook goes first, so that no open can duplicate a descriptor that is already closed.
        devio_set_backend(nullptr);
        ::close(readEnd);
        ::close(writeEnd);
    }
    void send(uint16_t type, uint16_t code, int32_t value) {
        input_event e{};
        e.type = type;
        e.code = code;
        e.value = value;
        // A pipe write this small is atomic, so the reader never finds half a record.
        ASSERT_EQ(write(writeEnd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
    }
};

// Notes the handlers' calls in order. They come from the reader's thread while the test polls,
// hence the lock around each access.
struct Calls {
    std::mutex m;
    std::vector<std::string> v;
    void add(const std::string &s) {
        std::lock_guard<std::mutex> g(m);
        v.push_back(s);
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m);
        return v.size();
    }
    std::string joined() {
        std::lock_guard<std::mutex> g(m);
        std::string s;
        for (const auto &x : v) s += x + ";";
        return s;
    }
};

void connectAll(ReporterCtrl &r, Calls &c) {
    // Makes a handler that notes its name with + for true and - for false. It holds a reference to
    // c, so c must outlive the last report.
    auto flag = [&c](const char *name) { return [&c, name](bool on) { c.add(std::string(name) + (on ? "+" : "-")); }; };
    r.rearCameraReport.connect(flag("rear"));
    r.cardReport.connect([&c] { c.add("card"); });
    r.gpsReport.connect(flag("gps"));
    r.uartOeReport.connect([&c] { c.add("uart"); });
    r.naviReport.connect(flag("navi"));
    r.gpsPowerReport.connect(flag("gpspower"));
}

TEST(Reporter, BitsInTableOrderAndOthersIgnored) {
    // A value can carry several bits: 0x22 is 0x02 (rear+) and 0x20 (gps+); 0x844 is 0x004, 0x040
    // and 0x800. In 0x780 both navigation bits are set, and both calls come, 0x100 before 0x200.
    const struct {
        int value;
        const char *calls;
        std::vector<const char *> logs;  // in this order
    } rows[] = {
        {0x22, "rear+;gps+;", {"REPORT_RCAMINSERT", "REPORT_GPSCONN"}},
        {0x001, "", {"REPORT_NOCAPTURE"}},
        {0x010, "card;", {}},
        {0x844, "rear-;gps-;gpspower-;", {"REPORT_RCAMREMOVE", "REPORT_GPSDISCONN"}},
        {0x780, "uart;navi+;navi-;gpspower+;", {"REPORT_UARTOE", "REPORT_NAVIINDET", "REPORT_NAVIOUTDET"}},
        {0x1008, "", {}},  // bits outside the table
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value);
        ReporterCtrl rep;
        Calls c;
        connectAll(rep, c);
        testing::internal::CaptureStderr();
        rep.dispatchReport(r.value);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.joined(), r.calls);
        size_t at = 0;
        for (const char *l : r.logs) {
            size_t p = log.find(l, at);
            ASSERT_NE(p, std::string::npos) << l << " in " << log;
            // The next search starts behind this hit, so the right messages in the wrong order
            // fail too.
            at = p + 1;
        }
        if (r.logs.empty()) {
            EXPECT_EQ(log.find("REPORT_"), std::string::npos);
        }
    }

    // Through the device: only EV_MSC / MSC_RAW records count.
    FakeEvent1 dev;
    ReporterCtrl rep;
    Calls c;
    connectAll(rep, c);
    ASSERT_TRUE(rep.start());
    // The first three records must be skipped. The pipe keeps their order, so once the last one
    // has been handled they have been read too, and a wrongly counted one would show as additional
    // calls.
    dev.send(EV_KEY, KEY_POWER, 0x22);
    dev.send(EV_MSC, MSC_SCAN, 0x22);
    dev.send(EV_SYN, SYN_REPORT, 0);
    dev.send(EV_MSC, MSC_RAW, 0x22);
    EXPECT_TRUE(eventually([&] { return c.size() == 2; }));
    EXPECT_EQ(c.joined(), "rear+;gps+;");
    EXPECT_EQ(FakeEvent1::openFlags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(FakeEvent1::grabArg.load(), 1);
    rep.reporterClose();
    // Wait for the thread here: c is destroyed first at the end of the scope, and the handlers
    // refer to it.
    EXPECT_TRUE(eventually([&] { return !rep.isRunning(); }));
}

TEST(Reporter, CloseEndsABlockedReadAndLaterReportsAreNotHandled) {
    FakeEvent1 dev;
    ReporterCtrl rep;
    Calls c;
    connectAll(rep, c);
    ASSERT_TRUE(rep.start());
    // Without this wait the close could come before the reader has opened the device, and no
    // blocked read would be tested.
    ASSERT_TRUE(eventually([] { return FakeEvent1::opens == 1; }));
    ASSERT_TRUE(rep.isRunning());
    rep.reporterClose();  // the reader is blocked: nothing has come yet
    EXPECT_TRUE(eventually([&] { return !rep.isRunning(); }, 1000));
    EXPECT_EQ(FakeEvent1::closes.load(), 1);  // closed by the reader itself
    dev.send(EV_MSC, MSC_RAW, 0x02);
    int queued = 0;
    // Asks the pipe itself, through the fixture's own descriptor, how many bytes are unread; one
    // whole record shows that the reader took nothing.
    ASSERT_EQ(ioctl(FakeEvent1::readEnd, FIONREAD, &queued), 0);
    EXPECT_EQ(queued, static_cast<int>(sizeof(input_event)));  // nobody reads any more
    EXPECT_EQ(c.size(), 0u);
}

TEST(Reporter, OpenAndGrabFailures) {
    // The first pass fails the open, the second the grab.
    for (bool grab : {false, true}) {
        FakeEvent1 dev;
        FakeEvent1::failOpen = !grab;
        FakeEvent1::failGrab = grab;
        ReporterCtrl rep;
        testing::internal::CaptureStderr();
        EXPECT_EQ(rep.ReporterOpen(), 0);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(grab ? "could not grab device: " : "could not open device: "), std::string::npos) << log;
        // A failed grab has to give back the descriptor it opened; a failed open has none to
        // close.
        EXPECT_EQ(FakeEvent1::closes.load(), grab ? 1 : 0);
    }
}

// The unit's handlers behind the reader: after the DC supply went away the
// rear camera, GPS and navigation reports change nothing; GPS power always
// follows.
TEST(ReportHandlers, TheDcLossGuard) {
    // Each row starts from gps and navi at 0. 0x120 is 0x100 and 0x020, so both become 1, unless
    // jackLost holds them at 0.
    const struct {
        int value;
        int jackLost;
        const char *commands;
        int gps, navi;
    } rows[] = {
        {0x004, 0, "/bin/echo 0 > /sys/devices/platform/vexa-gpio/rcamenable;", 0, 0},
        {0x004, 1, "", 0, 0},
        {0x002, 1, "", 0, 0},
        {0x120, 0, "", 1, 1},
        {0x120, 1, "", 0, 0},
        {0x400, 1, "/bin/echo 1 > /sys/devices/platform/vexa-gpio/gpsenable;", 0, 0},
        {0x800, 0, "/bin/echo 0 > /sys/devices/platform/vexa-gpio/gpsenable;", 0, 0},
    };
    std::string ran;
    // Collects the shell commands instead of running them and reports success.
    devices::commandRunner() = [&ran](const char *cmd) {
        ran += std::string(cmd) + ";";
        return 0;
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.value << " jackLost " << r.jackLost);
        ReporterCtrl rep;
        reports::connectReportHandlers(rep);
        ran.clear();
        // The handlers write to program-wide values, so each row sets them anew before it
        // dispatches.
        gpsConnected = 0;
        naviDetected = 0;
        recorderReady = 0;
        jackLost = r.jackLost;
        testing::internal::CaptureStderr();
        rep.dispatchReport(r.value);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ran, r.commands);
        EXPECT_EQ(gpsConnected.load(), r.gps);
        EXPECT_EQ(naviDetected.load(), r.navi);
    }
    jackLost = 0;
    recorderReady = 1;
    // The runner above refers to the local string ran, so it has to be replaced before the test
    // returns.
    devices::commandRunner() = [](const char *) { return -1; };
}

}  // namespace
