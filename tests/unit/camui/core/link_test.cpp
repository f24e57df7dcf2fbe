// The recorder link: the report table against a Python peer on a real queue
// (a private IPC namespace), the settings handed to the recorder, and the
// dispatcher's routing of the kit events.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <mutex>
#include <tuple>
#include <vector>

#include "camui_test.h"
#include "core/BaseCtrl.h"
#include "core/DebugConfig.h"
#include "core/Globals.h"
#include "core/NandRecords.h"
#include "core/SysCtrl.h"
#include "core/SysInfo.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmsevent.h"
#include "guikit/mmstestkit.h"
#include "private_ns.h"
#include "screens/LiveCtrl.h"

using namespace camtest;

namespace {

// The peer: the recorder's side, written from the queue's layout alone.
const char *kPeer = R"PY(
import ctypes, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.msgrcv.restype = ctypes.c_ssize_t
libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
q = libc.msgget(4753, 0o1000 | 0o600)
buf = ctypes.create_string_buffer(8 + 76)
n = libc.msgrcv(q, buf, 76, 200, 0o4000)
cmd, text, param, param2 = struct.unpack("<i64sii", buf.raw[8:84])
print("got", n, cmd, len(text.split(b"\0")[0]), param, param2)
for rid, p in [(2001, 0), (9999, 0), (2044, 1), (2057, 0), (7013, 5), (7015, 0), (2012, 0), (2001, 0)]:
    m = struct.pack("<q", 2000) + struct.pack("<i64sii", rid, b"", p, 0)
    if libc.msgsnd(q, m, 76, 0o4000) != 0:
        print("send failed", rid)
)PY";

TEST(RecorderLink, EveryReportBecomesItsEventAndTheThreadEndsAfterTheRecorderClosed) {
    // This comes before the queues are opened, so that the fixed key the peer uses belongs to this
    // test's own namespace.
    fixture::private_ipc();
    MMSTestKit kit;
    ASSERT_TRUE(kit.ok());
    // The handler can run on another thread than the test, so it appends under the lock. The test
    // reads `got` without it, after the queue's thread has ended and the dispatcher is idle.
    std::mutex m;
    std::vector<std::tuple<std::string, std::string, std::string>> got;
    MMSEventSignup signup("VEXAINPUTEVENT");
    signup.onEvent.connect([&](MMSEvent *ev) {
        std::lock_guard<std::mutex> g(m);
        got.emplace_back(ev->getHeading(), ev->getData("status"), ev->getData("value"));
    });
    // The signup is in place before the queue's thread starts, so even the first report has a
    // listener.
    ASSERT_TRUE(signup.executeSignup());

    SystemMsgQ q(false);
    ASSERT_EQ(1, q.openQueues());
    // a player start with a path of 100 characters: 63 of them go
    ASSERT_TRUE(q.sendQ(MSGQ_APP, MSG_UI_PLAYER_START, std::string(100, 'p').c_str()));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(q.start());
    // The peer receives without waiting, so the player start has to be in the queue by now. The
    // script is passed between single quotes and must not contain one itself.
    std::string peer = run(std::string(kPython) + " -c '" + kPeer + "'");
    // The 76 bytes are a 4-byte command, 64 bytes of text and two 4-byte parameters. Of the 100
    // characters 63 arrive, because the last byte of the text field is the terminator.
    EXPECT_EQ("got 76 2042 63 0 0\n", peer);
    // First the thread must end, then the dispatcher must work off what the thread queued.
    // Comparing earlier could miss the last events.
    ASSERT_TRUE(eventually([&] { return !q.isRunning(); }));
    ASSERT_TRUE(mmsEventDispatcher->waitIdle(5000));
    std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::tuple<std::string, std::string, std::string>> want = {
        {"VEXAINPUTEVENT.RECORDER", "initialize", ""}, {"VEXAINPUTEVENT.PLAYER", "switch", "1"},
        {"VEXAINPUTEVENT.RECORDER", "rec", "nor"},     {"VEXAINPUTEVENT.LDWS", "ldwarning", "5"},
        {"VEXAINPUTEVENT.RECORDER", "crash", ""},      {"VEXAINPUTEVENT.SHUTDOWN", "", ""},
    };
    // Eight reports were sent and six events are expected: 9999 has no event, and the second 2001
    // comes after the 2012 that ends the thread.
    EXPECT_EQ(want, got);
    // the names of 2001 and 2012 are logged, nothing of the unknown id
    EXPECT_NE(std::string::npos, err.find("MSG_UI_RECORDER_INITIALIZE"));
    EXPECT_NE(std::string::npos, err.find("MSG_UI_CLOSED_TRACOR"));
    EXPECT_EQ(std::string::npos, err.find("9999"));
    EXPECT_EQ(std::string::npos, err.find("MSG_UI_PLAYER_CHANNEL"));
    // the report after 2012 is not read
    system_msg_t left;
    EXPECT_GE(q.recvQ(&left, MSGQ_UI, true), 0);
    EXPECT_EQ(MSG_UI_RECORDER_INITIALIZE, left.command);
}

TEST(RecorderLink, SettingsGoInTheirOrderWithValuesTheRecorderAccepts) {
    using S = std::vector<std::pair<int, int>>;
    struct Case {
        const char *what;
        std::function<void(SysInfo &, TinyStorage &, DebugConfig &)> set;
        bool rear;
        S head, tail;  // the first seven settings, and the last one
    } cases[] = {
        {"defaults", [](SysInfo &, TinyStorage &, DebugConfig &) {}, true,
         {{2003, 83}, {2016, 1}, {2017, 30}, {2018, 30}, {2028, 2}, {2002, 0}, {2013, 3}}, {{7002, 0}}},
        {"time zone 97, frame rates 0, no rear camera",
         [](SysInfo &s, TinyStorage &t, DebugConfig &) { t.utcOffset = 97, s.fFrame = s.rFrame = 0; }, false,
         {{2003, 83}, {2016, 1}, {2017, 15}, {2018, 15}, {2028, 1}, {2002, 0}, {2013, 3}}, {{7002, 0}}},
        {"negative time zone, voltage cut off, LDWS at speed 2",
         [](SysInfo &s, TinyStorage &t, DebugConfig &) { t.utcOffset = -1, s.cutVoltage = 4, s.ldwsOnOff = 1, s.ldwsSpeed = 2; },
         true, {{2003, 83}, {2016, 1}, {2017, 30}, {2018, 30}, {2028, 2}, {2002, 1}, {2013, 3}}, {{7002, 3}}},
        {"debug switches",
         [](SysInfo &, TinyStorage &t, DebugConfig &d) { t.utcOffset = 96, d.debugGensor = d.debugGps = true; }, true,
         {{2003, 96}, {607, 0}, {2019, 1}, {2016, 1}, {2017, 30}, {2018, 30}, {2028, 2}}, {{7002, 0}}},
    };
    // The rows pin how values are replaced. Time zones 97 and -1 both go out as 83 while 96 passes
    // unchanged, and a frame rate of 0 becomes 15. Setting 2028 is 2 with a rear camera and 1
    // without.
    for (const auto &c : cases) {
        SysInfo s = defaultSysInfo();
        TinyStorage t = defaultTinyStorage();
        DebugConfig d;
        // This is a global, so it is set again for each case and put to 1 after the loop for the
        // tests that follow.
        accState = 0;
        c.set(s, t, d);
        S out = recorderSettings(s, t, d, c.rear);
        EXPECT_EQ(c.head, S(out.begin(), out.begin() + 7)) << c.what;
        EXPECT_EQ(c.tail, S(out.end() - 1, out.end())) << c.what;
        // The function also writes to the settings it is given: the LDWS value it sends last, 3
        // for speed 2 when switched on and 0 when off, must be found in `s` afterwards.
        EXPECT_EQ(s.ldwsOnSwitch, out.back().second) << c.what << ": stored back";
        // Each debug switch adds one setting to the 17, so the last case expects 19. The additions
        // sit right after 2003, which shifts the rest of that case's head.
        size_t n = 17 + (d.debugGensor ? 1 : 0) + (d.debugGps ? 1 : 0);
        EXPECT_EQ(n, out.size()) << c.what;
    }
    accState = 1;
}

// A registered object that writes down what reaches it as name, status and value. It adds a mark
// once `recorderReady` is 0, which the live screen causes, so the text also shows whether a call
// came before or after the live screen's turn.
class Probe : public BaseCtrl {
public:
    Probe(const std::string &n, std::vector<std::string> *seen) : seen_(seen) { ctrlName = n; }
    void runRecordEvent(const std::string &status, const std::string &value) override {
        seen_->push_back(ctrlName + ":" + status + ":" + value + (recorderReady ? "" : ":after-live"));
    }
    void runShutDownEvent() override { seen_->push_back(ctrlName + ":shutdown"); }

private:
    std::vector<std::string> *seen_;
};

TEST(Dispatcher, EventsGoToTheRegisteredObjectsInListOrderAndTheLiveScreenLast) {
    std::vector<std::string> seen;
    static Probe a("a", &seen), b("b", &seen), c("c", &seen);
    // Each probe signs up for different kinds, so an event delivered to the wrong object shows up
    // as an extra entry.
    a.recordEvent = REG_RECORD_EVENT, a.shutDownEvent = REG_SHUTDOWN_EVENT;
    b.playerEvent = REG_PLAYER_EVENT;
    c.recordEvent = REG_RECORD_EVENT;
    ctrlListAppend(&a), ctrlListAppend(&b), ctrlListAppend(&c);
    static LiveCtrl live;  // no kit: no window, but registered for recorder events
    recorderReady = 1;

    MMSEvent rec("VEXAINPUTEVENT.RECORDER");
    rec.setData("status", "stopcfm");  // the live screen clears recorderReady
    dispatchInputEvent(rec);
    MMSEvent player("VEXAINPUTEVENT.PLAYER");
    player.setData("status", "switch");
    player.setData("value", "1");
    dispatchInputEvent(player);
    // No probe is registered for this kind, so it must leave no entry in the list.
    dispatchInputEvent(MMSEvent("VEXAINPUTEVENT.LDWS"));
    dispatchInputEvent(MMSEvent("VEXAINPUTEVENT.SHUTDOWN"));
    // `a` and `c` carry no mark although the same event clears `recorderReady`, so both ran before
    // the live screen. The mark on `b`, one event later, shows that the live screen did get its
    // turn.
    std::vector<std::string> want = {"a:stopcfm:", "c:stopcfm:", "b:switch:1:after-live", "a:shutdown"};
    EXPECT_EQ(want, seen);
    EXPECT_EQ(0, recorderReady);
    recorderReady = 1;
    // The probes are static and this test doesn't take them off the list, while `seen` ends with
    // the test. With their registrations at 0, later events no longer lead them to a vector that
    // is gone.
    a.recordEvent = c.recordEvent = 0, a.shutDownEvent = 0, b.playerEvent = 0;
}

}  // namespace

TEST(RecorderLink, ClosingAllPagesStopsPlaybackAndRestoresTheLiveLayoutOnlyFromTheBrowser) {
    fixture::private_ipc();
    SystemMsgQ q(false);
    ASSERT_EQ(1, q.openQueues());
    struct Page : BaseCtrl {};
    Page browser, caller;
    SystemMsgQ *oldQ = systemMsgQ;
    BaseCtrl *oldBrowser = browserCtrl;
    // The globals point at objects on this test's stack from here on, so the old values must be
    // back before it returns.
    systemMsgQ = &q;
    browserCtrl = &browser;
    // A layout other than 0, so that the 3 in the expected message must have come from this
    // global.
    liveLayout = 3;
    for (bool open : {true, false}) {
        SCOPED_TRACE(open);
        // The browser counts as open by its timeout registration, and the close is called on
        // another page. The outcome must depend on the browser's state, not on who closes.
        browser.timeOutEvent = open ? REG_TIMEOUT_EVENT : 0;
        caller.closeAllWindows();
        std::vector<std::pair<int, int>> sent;
        system_msg_t m;
        while (q.recvQ(&m, MSGQ_APP, true) >= 0) sent.emplace_back(m.command, m.param);
        std::vector<std::pair<int, int>> want;
        // The order matters in the comparison: the player quits before the live layout is set.
        // With the browser closed, nothing at all may be sent.
        if (open) want = {{MSG_UI_PLAYER_QUIT, 0}, {MSG_UI_SET_DISP_MODE, 3}};
        EXPECT_EQ(want, sent);
    }
    systemMsgQ = oldQ;
    browserCtrl = oldBrowser;
    liveLayout = 0;
}
