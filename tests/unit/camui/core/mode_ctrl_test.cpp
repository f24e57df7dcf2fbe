// Mode control against a recorder peer on a real message queue (a private
// IPC namespace): the peer, written with python3-sysv-ipc from the queue's
// layout alone, logs every command and confirms it as the recorder does;
// its confirmations come back through the receive thread and the
// dispatcher. Every event in every state, the rear restart's continuation,
// the return to the live view, a command that cannot be sent, and events
// pushed from several threads at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "camui_test.h"
#include "core/BaseCtrl.h"
#include "core/DeviceHelpers.h"
#include "core/Globals.h"
#include "core/ModeCtrl.h"
#include "core/SysCtrl.h"
#include "core/SysFunc.h"
#include "core/SysInfo.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmsevent.h"
#include "guikit/mmstestkit.h"
#include "private_ns.h"

using namespace camtest;

namespace {

// The peer takes type 200 messages and answers with type 2000. The 76 unpacked bytes are an int,
// 64 bytes of text and two ints. A command missing from the answers is logged but gets no report;
// 2033 is confirmed by 2040 for parameter 1 and by 2039 otherwise. The log is line buffered, so a
// test can read a command as soon as it is written. The script must hold no single quote, because
// it is passed to the shell between single quotes.
const char *kPeer = R"PY(
import struct, sys, sysv_ipc
q = sysv_ipc.MessageQueue(4753, sysv_ipc.IPC_CREAT, 0o600)
log = open(sys.argv[1], "a", buffering=1)
def report(rid):
    q.send(struct.pack("<i64sii", rid, b"", 0, 0), type=2000)
answers = {2005: [2006], 2007: [2056, 2040], 2009: [2056, 2040], 2008: [2056, 2039], 2010: [2056, 2039],
           2034: [2035], 2036: [2040], 2038: [2056, 2039]}
while True:
    body, _ = q.receive(type=200)
    cmd, _, param, _ = struct.unpack("<i64sii", body[:76])
    if cmd == 9999:
        break
    log.write("%d %d\n" % (cmd, param))
    for rid in ([2040] if param == 1 else [2039]) if cmd == 2033 else answers.get(cmd, []):
        report(rid)
)PY";

using Commands = std::vector<std::pair<int, int>>;

// Queue, peer and ModeCtrl are made once for the whole suite. The peer's log, the shell list and
// the count of finished events therefore grow from test to test, and a test has to note where they
// stand before it pushes an event.
class ModeCtrlTest : public testing::Test {
protected:
    // The namespace comes first because the queue is opened, and the peer started, inside it; the
    // peer inherits it as a child process.
    static void SetUpTestSuite() {
        fixture::private_ipc();
        dir_ = new ScratchDir;
        kit_ = new MMSTestKit;
        touchControlPath() = *dir_ / "tcc_ts";
        // Nothing is run: both command hooks only append to one list, which keeps shell commands
        // and input events in the order they came.
        devices::commandRunner() = [](const char *cmd) {
            std::lock_guard<std::mutex> g(shellMutex_);
            shell_.push_back(cmd);
            return 0;
        };
        setSysCommandHook([](const std::string &cmd) {
            std::lock_guard<std::mutex> g(shellMutex_);
            shell_.push_back(cmd);
            return 0;
        });
        systemMsgQ = new SystemMsgQ();
        systemMsgQ->openQueues();
        systemMsgQ->start();
        signup_ = new MMSEventSignup("VEXAINPUTEVENT");
        signup_->onEvent.connect([](MMSEvent *ev) {
            if (ev->getHeading() == "VEXAINPUTEVENT.MODE") liveShown = 1;  // the pages close, the live view shows
            {
                std::lock_guard<std::mutex> g(shellMutex_);
                shell_.push_back("event " + ev->getHeading());
            }
            // The lock is released before this call: a shell command issued during the dispatch
            // would take the same mutex, which is not recursive.
            dispatchInputEvent(*ev);
        });
        signup_->executeSignup();
        new ModeCtrl();
        // With exec the interpreter replaces the shell, so the process pclose() waits for is the
        // peer itself.
        peer_ = popen(("exec " + std::string(kPython) + " -c '" + kPeer + "' " + (*dir_ / "peer.log")).c_str(), "w");
    }
    static void TearDownTestSuite() {
        // 9999 ends the peer's loop without being logged. It has to go out before pclose(), which
        // would otherwise wait for a process that never exits.
        systemMsgQ->sendQ(MSGQ_APP, 9999, 0);
        pclose(peer_);
        setSysCommandHook(nullptr);
    }

    // Runs one event in the given state; the commands the peer got.
    Commands runEvent(int event) {
        // The log is only appended to, so its length now is the offset at which this event's
        // commands begin.
        std::string before = readFile(*dir_ / "peer.log");
        // Read before the push; an event that finished at once would otherwise already be in the
        // count, and the wait below would time out.
        long done = modeCtrl->eventsDone();
        modeCtrl->pushModeEvent(event);
        EXPECT_TRUE(eventually([&] { return modeCtrl->eventsDone() > done; }, 10000)) << modeEventName(event);
        // What the peer has read by the time it reads a marker that was sent
        // after the event's last command.
        systemMsgQ->sendQ(MSGQ_APP, MSG_UI_SET_COLORKEY, 77);
        // The search starts at the old length, so the marker of an earlier call is not taken for
        // this one.
        EXPECT_TRUE(eventually([&] { return readFile(*dir_ / "peer.log").find("2030 77\n", before.size()) != std::string::npos; }));
        std::istringstream in(readFile(*dir_ / "peer.log").substr(before.size()));
        Commands out;
        // Only the pair 2030 77 is dropped. A 2030 sent by the event itself, such as the 2030 0 of
        // a stop, stays in the result.
        for (int c, p; in >> c >> p;)
            if (!(c == MSG_UI_SET_COLORKEY && p == 77)) out.push_back({c, p});
        return out;
    }

    // Returns a copy made under the lock, since other threads may append while the test looks
    // through it.
    static std::vector<std::string> shell() {
        std::lock_guard<std::mutex> g(shellMutex_);
        return shell_;
    }

    static ScratchDir *dir_;
    static MMSTestKit *kit_;
    static MMSEventSignup *signup_;
    static FILE *peer_;
    static std::mutex shellMutex_;
    static std::vector<std::string> shell_;
};
ScratchDir *ModeCtrlTest::dir_;
MMSTestKit *ModeCtrlTest::kit_;
MMSEventSignup *ModeCtrlTest::signup_;
FILE *ModeCtrlTest::peer_;
std::mutex ModeCtrlTest::shellMutex_;
std::vector<std::string> ModeCtrlTest::shell_;

// The case table fills these by position: {1, 2, 1, 0, 0, 0} is recorder ready, parked, ACC on, no
// rear camera for parking, rear not recording, no new frame rate.
struct State {
    int ready, drive, acc, parkRear, rearRec, frameRate;
};

// Sets every field on each call, so no row depends on what the row before left behind. A test that
// wants another liveShown must set it afterwards.
void apply(const State &s) {
    recorderReady = s.ready;
    driveMode = s.drive;
    accState = s.acc;
    rearRecording = s.rearRec;
    frameRateChanged = s.frameRate;
    getGlobalSysInfo()->parkRearRec = s.parkRear;
    alphaBlendLast = 1;  // the video blends: "alpha off" is sent
    liveShown = 1;
}

TEST_F(ModeCtrlTest, EveryEventSendsTheCommandsOfTheRecordersState) {
    ASSERT_NE(nullptr, peer_);
    // Commands are compared in order, with their parameters. In the row with 2034, the peer
    // answers 2034 with 2035, and only that confirmation leads to 2036.
    struct Case {
        const char *name;
        int event;
        State state;
        Commands commands;
    } cases[] = {
        {"stop: recorder ready", MODE_STOP, {1, 1, 1, 0, 1, 0}, {{2030, 0}, {2025, 0}, {2005, 0}}},
        {"stop: not ready", MODE_STOP, {0, 1, 1, 0, 1, 0}, {}},
        {"start: recording, no new frame rate", MODE_START, {1, 1, 1, 0, 1, 0}, {}},
        {"start: a new frame rate", MODE_START, {1, 1, 1, 0, 1, 1}, {{2007, 1}}},
        {"start: stopped for the menu", MODE_START, {0, 1, 1, 0, 1, 0}, {{2007, 0}}},
        {"drive: already driving", MODE_ACCHI, {1, 1, 1, 0, 1, 0}, {}},
        {"drive: parked with the rear camera", MODE_ACCHI, {1, 2, 1, 1, 1, 0}, {{2033, 1}}},
        {"drive: parked without it: 2034, then 2036 on rrestartcfm", MODE_ACCHI, {1, 2, 1, 0, 0, 0},
         {{2025, 0}, {2034, 0}, {2036, 0}}},
        {"drive: recorder not ready", MODE_ACCHI, {0, 2, 1, 0, 0, 0}, {{2009, 1}}},
        {"park: already parked", MODE_ACCLO, {1, 2, 0, 0, 1, 0}, {}},
        {"park: front only", MODE_ACCLO, {1, 1, 0, 0, 1, 0}, {{2023, 2}, {2038, 1}}},
        {"park: with the rear camera", MODE_ACCLO, {1, 1, 0, 1, 1, 0}, {{2033, 0}}},
        {"park: not ready, front only", MODE_ACCLO, {0, 1, 0, 0, 1, 0}, {{2038, 0}}},
        {"park: not ready", MODE_ACCLO, {0, 1, 0, 1, 1, 0}, {{2008, 1}}},
        {"acc disagrees: ACC on", MODE_ACCNOTEQUAL, {1, 1, 1, 0, 1, 0}, {}},
        {"acc disagrees: no rear camera", MODE_ACCNOTEQUAL, {1, 1, 0, 0, 1, 0}, {{2033, 0}}},
        {"rear camera out: ready", MODE_RCAMOUT, {1, 1, 1, 0, 1, 0}, {{2005, 0}, {2007, 1}}},
        {"rear camera out: not ready", MODE_RCAMOUT, {0, 1, 1, 0, 1, 0}, {{2007, 1}}},
        {"no pusher's event", MODE_RCAMIN, {1, 1, 1, 0, 1, 0}, {}},
    };
    for (const Case &c : cases) {
        apply(c.state);
        EXPECT_EQ(c.commands, runEvent(c.event)) << c.name;
        // Matters for the row that starts with 1: the new frame rate must be used up by the
        // restart.
        EXPECT_EQ(0, frameRateChanged) << c.name;
        EXPECT_FALSE(modeCtrl->isModeChanging()) << c.name;
    }
}

TEST_F(ModeCtrlTest, RearCameraOutSignalsTheLiveScreenAndResetsTheChip) {
    // 0 means no signal, 1 a signal with false, 2 a signal with true; the test expects 1.
    std::atomic<int> signalled{0};
    sigc::connection conn = modeCtrl->modeChangeSignal.connect([&](bool present) { signalled = present ? 2 : 1; });
    apply({1, 1, 1, 0, 1, 0});
    size_t from = shell().size();
    runEvent(MODE_RCAMOUT);
    // The slot holds a reference to the local variable, so it must be gone before the test
    // returns.
    conn.disconnect();
    EXPECT_EQ(1, signalled);
    std::vector<std::string> sh = shell();
    std::vector<std::string> chip;
    for (size_t i = from; i < sh.size(); ++i)
        if (sh[i].find("2-0060/disable") != std::string::npos || sh[i].find("2-0060/alive") != std::string::npos)
            chip.push_back(sh[i]);
    EXPECT_EQ((std::vector<std::string>{"/bin/echo 0 > /sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/disable",
                                        "/bin/echo 0 > /sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/alive"}),
              chip);
}

TEST_F(ModeCtrlTest, ParkingFromAPageReturnsToTheLiveViewBeforeTheCommand) {
    apply({1, 1, 0, 1, 1, 0});
    liveShown = 0;  // a settings page has the screen
    size_t from = shell().size();
    EXPECT_EQ((Commands{{2033, 0}}), runEvent(MODE_ACCLO));
    std::vector<std::string> sh = shell();
    std::vector<std::string> events;
    for (size_t i = from; i < sh.size(); ++i)
        if (sh[i].rfind("event ", 0) == 0) events.push_back(sh[i]);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ("event VEXAINPUTEVENT.MODE", events.front()) << "the pages close before the recorder parks";
    EXPECT_EQ(1, displayTimeOutStage);
}

TEST_F(ModeCtrlTest, ACommandThatCannotBeSentIsNotWaitedFor) {
    SystemMsgQ *live = systemMsgQ;
    SystemMsgQ closed(false);  // its queue was never opened: every send fails
    systemMsgQ = &closed;
    apply({0, 1, 0, 1, 1, 0});
    long done = modeCtrl->eventsDone();
    modeCtrl->pushModeEvent(MODE_ACCLO);
    EXPECT_TRUE(eventually([&] { return modeCtrl->eventsDone() > done; }));
    // Must be reached before the local queue is destroyed, which is why the wait above is an
    // EXPECT and not an ASSERT.
    systemMsgQ = live;
    apply({0, 1, 1, 0, 1, 0});
    EXPECT_EQ((Commands{{2009, 1}}), runEvent(MODE_ACCHI)) << "the next event runs";
}

TEST_F(ModeCtrlTest, EventsPushedFromSeveralThreadsAreAllHandled) {
    apply({1, 1, 1, 0, 1, 0});  // MODE_START changes nothing while recording
    long done = modeCtrl->eventsDone();
    std::vector<std::thread> pushers;
    for (int t = 0; t < 4; ++t)
        pushers.emplace_back([] {
            for (int i = 0; i < 50; ++i) modeCtrl->pushModeEvent(MODE_START);
        });
    for (auto &t : pushers) t.join();
    // Four threads with 50 pushes each make 200; a lost event would keep the count below that.
    EXPECT_TRUE(eventually([&] { return modeCtrl->eventsDone() == done + 200; }, 10000));
    EXPECT_EQ((Commands{}), runEvent(MODE_START));
}

}  // namespace
