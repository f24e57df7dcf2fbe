/*
 * Records what playback asks of its devices in one process-wide board, so that a test can compare
 * calls, pictures and sound afterwards or while the player's threads still run. The table of
 * operations is handed to playback, each operation writes to the board under its mutex, and the
 * copy methods take the same mutex, so a test reads a consistent list. Reports travel apart from
 * the board, through a System V message queue that has to be opened before they are read.
 */
#include "playback_env.h"

#include <sys/msg.h>
#include <unistd.h>

#include <cstring>

#include "common/kca_time.h"
#include "private_ns.h"
#include "system/system.msgq.h"

namespace pbtest {

namespace {

constexpr int kBlock = 2048;
constexpr unsigned kBlockMs = 46;  // 1024 samples at 22050 Hz

void record(const std::string &call) {
    std::lock_guard<std::mutex> g(board().m);
    board().calls.push_back(call);
}

int start() {
    record("start");
    return board().start_result;
}
int stop() {
    record("stop");
    return 0;
}
int req44() {
    record("req44");
    return 1;
}
int debug(int v) {
    record("debug " + std::to_string(v));
    return 1;
}
unsigned queued() {
    msqid_ds ds;
    // Flags of 0 look the queue up without creating it, so a queue that does not exist counts as 0
    // waiting.
    int id = msgget(4753, 0);
    return id >= 0 && msgctl(id, IPC_STAT, &ds) == 0 ? unsigned(ds.msg_qnum) : 0;
}

int push(const uint8_t *data, int size) {
    while (board().hold_push.load()) usleep(1000);
    // Four start-code bytes and 0x67, an H.264 sequence parameter set, mark a key frame; shorter
    // data is never compared.
    bool key = size >= 5 && !memcmp(data, "\0\0\0\1\x67", 5);
    unsigned q = queued();
    std::lock_guard<std::mutex> g(board().m);
    board().pushes.push_back({get_tick_ms(), fnv(data, size_t(size)), size, key, q});
    // One mark goes in for each push under the same lock, so audio_marks[i] belongs to pushes[i].
    board().audio_marks.push_back(board().audio.size());
    return 1;
}
int source(int s) {
    record("source " + std::to_string(s));
    return 0;
}
int onoff(int on) {
    record("onoff " + std::to_string(on));
    return 0;
}
int fps(int r) {
    record("fps " + std::to_string(r));
    return 0;
}
int play(const void *data, int bytes) {
    const auto *p = static_cast<const uint8_t *>(data);
    // A tail shorter than a block is dropped: 5000 bytes play as two blocks, 4096 bytes, and take
    // 92 ms. The sleep comes after the lock is released, so pushes go on meanwhile.
    for (int done = 0; done + kBlock <= bytes; done += kBlock) {
        {
            std::lock_guard<std::mutex> g(board().m);
            board().audio.insert(board().audio.end(), p + done, p + done + kBlock);
        }
        kca_msleep(kBlockMs);
    }
    return 0;
}
void drain() {
    std::lock_guard<std::mutex> g(board().m);
    ++board().drains;
}
int run(const char *cmd) {
    record(std::string("run ") + cmd);
    return 0;
}

// The entries are matched to the fields by position, so their order must follow playback_hw_ops.
const playback_hw_ops kOps = {start, stop, req44, debug, push, source, onoff, fps, play, drain, run};

}  // namespace

void FakeBoard::reset() {
    std::lock_guard<std::mutex> g(m);
    pushes.clear();
    calls.clear();
    audio.clear();
    audio_marks.clear();
    drains = 0;
    start_result = 0;
    hold_push = false;
}

std::vector<Push> FakeBoard::pushes_copy() {
    std::lock_guard<std::mutex> g(m);
    return pushes;
}
std::vector<std::string> FakeBoard::calls_copy() {
    std::lock_guard<std::mutex> g(m);
    return calls;
}
size_t FakeBoard::push_count() {
    std::lock_guard<std::mutex> g(m);
    return pushes.size();
}
int FakeBoard::count(const std::string &call) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    // The whole text must match: "fps 3" does not count "fps 30".
    for (const auto &c : calls) n += c == call;
    return n;
}

FakeBoard &board() {
    static FakeBoard b;
    return b;
}

const playback_hw_ops *fake_ops() { return &kOps; }

uint64_t fnv(const void *data, size_t n) {
    uint64_t h = 1469598103934665603ull;
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

void open_queue() {
    static bool done = false;
    if (done) return;
    // The namespace comes first, because a queue opened before it would be the one shared with the
    // rest of the system.
    fixture::private_ipc();
    msgq_open();
    done = true;
}

// Reading takes the reports off the queue, so calling this and ignoring the result empties it
// before a step under test.
std::vector<Report> reports() {
    std::vector<Report> out;
    system_msg_t m;
    while (msgq_recv(&m, MSGQ_UI, 1) >= 0) out.push_back({m.command, m.param});
    return out;
}

}  // namespace pbtest
