/*
 * Carries messages between this program and others over one System V queue. Senders fill a
 * fixed-size message and put it on the queue without blocking. The thread waits for messages of
 * type MSGQ_UI, looks each command up in a table and passes it on as a named event with a status
 * and sometimes a value; commands outside the table are dropped. A closing message ends the loop,
 * after which a shutdown event is sent.
 */
#include "SystemMsgQ.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CamLog.h"
#include "guikit/mmsevent.h"

namespace {

constexpr int kQueueMode = 0600;

// Where reportEvent() takes the value from: nowhere, the message's param, or the fixed text in the
// row.
enum ValueKind { NONE, PARAM, TEXT };
// One row turns a command into an event. MSG_UI_PLAYER_POS with param 42 becomes heading
// "VEXAINPUTEVENT.PLAYER", status "pos", value "42"; MSG_UI_REC_EVT becomes status "rec" with
// value "evt", whatever its param.
struct Report {
    int id;
    const char *name;
    const char *heading;
    const char *status;
    ValueKind kind;
    const char *value;  // TEXT: the value
    bool logged;
};

const Report kReports[] = {
    {MSG_UI_RECORDER_INITIALIZE, "MSG_UI_RECORDER_INITIALIZE", "RECORDER", "initialize", NONE, nullptr, true},
    {MSG_UI_ACC_NOTEQUAL, "MSG_UI_ACC_NOTEQUAL", "RECORDER", "accnotequal", NONE, nullptr, true},
    {MSG_UI_REC_STOP_CFM, "MSG_UI_REC_STOP_CFM", "RECORDER", "stopcfm", NONE, nullptr, true},
    {MSG_UI_REC_RESTART_CFM, "MSG_UI_REC_RESTART_CFM", "RECORDER", "startcfm", NONE, nullptr, true},
    {MSG_UI_SET_TVOUT_CFM, "MSG_UI_SET_TVOUT_CFM", "RECORDER", "tvoutcfm", NONE, nullptr, true},
    {MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM, "MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM", "RECORDER", "rrestartcfm",
     NONE, nullptr, true},
    {MSG_UI_SWITCH_PARK_CFM, "MSG_UI_SWITCH_PARK_CFM", "RECORDER", "parking", NONE, nullptr, true},
    {MSG_UI_SWITCH_NOR_CFM, "MSG_UI_SWITCH_NOR_CFM", "RECORDER", "drive", NONE, nullptr, true},
    {MSG_UI_PLAYER_CHANNEL, "MSG_UI_PLAYER_CHANNEL", "PLAYER", "switch", PARAM, nullptr, false},
    {MSG_UI_PLAYER_STOP, "MSG_UI_PLAYER_STOP", "PLAYER", "stop", NONE, nullptr, false},
    {MSG_UI_PLAYER_QUIT, "MSG_UI_PLAYER_QUIT", "PLAYER", "quit", NONE, nullptr, false},
    {MSG_UI_PLAYER_POS, "MSG_UI_PLAYER_POS", "PLAYER", "pos", PARAM, nullptr, false},
    {MSG_UI_PLAYER_FPS, "MSG_UI_PLAYER_FPS", "PLAYER", "fps", PARAM, nullptr, false},
    {MSG_UI_PLAYER_FRAMES, "MSG_UI_PLAYER_FRAMES", "PLAYER", "frames", PARAM, nullptr, false},
    {MSG_UI_PLAYER_CAPTURE_CFM, "MSG_UI_PLAYER_CAPTURE_CFM", "PLAYER", "capture", NONE, nullptr, false},
    {MSG_UI_DISK_READONLY, "MSG_UI_DISK_READONLY", "RECORDER", "readonly", NONE, nullptr, true},
    {MSG_UI_REC_READY, "MSG_UI_REC_READY", "RECORDER", "ready", NONE, nullptr, true},
    {MSG_UI_REC_NOR, "MSG_UI_REC_NOR", "RECORDER", "rec", TEXT, "nor", false},
    {MSG_UI_REC_NOR_END, "MSG_UI_REC_NOR_END", "RECORDER", "rec", TEXT, "norend", false},
    {MSG_UI_REC_MOT, "MSG_UI_REC_MOT", "RECORDER", "rec", TEXT, "mot", false},
    {MSG_UI_REC_MOT_END, "MSG_UI_REC_MOT_END", "RECORDER", "rec", TEXT, "motend", false},
    {MSG_UI_REC_EVT, "MSG_UI_REC_EVT", "RECORDER", "rec", TEXT, "evt", false},
    {MSG_UI_REC_EVT_END, "MSG_UI_REC_EVT_END", "RECORDER", "rec", TEXT, "evtend", false},
    {MSG_UI_REC_CAP_END, "MSG_UI_REC_CAP_END", "RECORDER", "rec", TEXT, "capend", false},
    {MSG_UI_LDWS_ENABLE, "MSG_UI_LDWS_ENABLE", "LDWS", "ldenable", PARAM, nullptr, false},
    {MSG_UI_LDWS_WARNING, "MSG_UI_LDWS_WARNING", "LDWS", "ldwarning", PARAM, nullptr, false},
    {MSG_UI_FC_WARNING, "MSG_UI_FC_WARNING", "LDWS", "fcwarning", PARAM, nullptr, false},
    {MSG_UI_GSENSOR_CRASH, "MSG_UI_GSENSOR_CRASH", "RECORDER", "crash", NONE, nullptr, false},
};

}  // namespace

SystemMsgQ::SystemMsgQ(bool detach) : MMSThread("SystemMsgQ", 0, detach) {}

// Joins the queue when it exists, else creates it. If msgget() fails, id_ is -1; the next receive
// then fails too, and threadMain() calls this again after its pause.
int SystemMsgQ::openQueues() {
    id_ = msgget(SYSTEM_MSGQ_KEY, IPC_CREAT | kQueueMode);
    return 1;
}

bool SystemMsgQ::send(system_msg_t *m) {
    std::lock_guard<std::mutex> g(sendMutex_);
    // IPC_NOWAIT makes a full queue an immediate failure. Blocking here would hold sendMutex_ and
    // stop every other sender with it. The message is not kept for a retry.
    if (msgsnd(id_, m, SYSTEM_MSG_BODY_SIZE, IPC_NOWAIT) == 0) return true;
    CAMLOG(name_.c_str(), "msgsnd error");
    return false;
}

bool SystemMsgQ::sendQ(long mtype, int command, int param) {
    system_msg_t m;
    // The whole body is sent whatever the command uses, so unused bytes must not carry stack
    // contents.
    memset(&m, 0, sizeof m);
    m.mtype = mtype;
    m.command = command;
    m.param = param;
    return send(&m);
}

bool SystemMsgQ::sendQ(long mtype, int command, const char *text) {
    system_msg_t m;
    memset(&m, 0, sizeof m);
    m.mtype = mtype;
    m.command = command;
    // Copies at most size - 1 characters; the last byte stays 0 from the memset, so a longer text
    // is cut but still terminated. A null text sends an empty one.
    if (text) strncpy(m.text, text, sizeof m.text - 1);
    return send(&m);
}

void SystemMsgQ::sendQOnChange(int value, unsigned char &last) {
    // The byte is shared by every sender: compared and set under a lock of
    // its own (the send mutex is taken by the send itself).
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    // Nothing is sent for a value that is already current: the shutdown paths ask for 0 and cause
    // no message when the last value was 0.
    if (static_cast<unsigned char>(value) == last) return;
    sendQ(MSGQ_APP, MSG_UI_SET_ALPHABLEND, value);
    last = static_cast<unsigned char>(value);
}

ssize_t SystemMsgQ::recvQ(system_msg_t *buf, long mtype, bool noWait) {
    // MSG_NOERROR cuts an oversized message to the body size. Without it the call would fail and
    // leave that message in the queue, to fail again on each receive.
    ssize_t n = msgrcv(id_, buf, SYSTEM_MSG_BODY_SIZE, mtype, MSG_NOERROR | (noWait ? IPC_NOWAIT : 0));
    // Terminates the text whatever the sender put there. On failure the buffer is left alone, and
    // errno is still the one from msgrcv().
    if (n >= 0) buf->text[sizeof buf->text - 1] = 0;
    return n;
}

bool SystemMsgQ::reportEvent(const system_msg_t &m, std::string *heading, std::string *status, std::string *value,
                             const char **logName) {
    // The output strings are written only on a match; on false they keep what the caller had in
    // them.
    for (const auto &r : kReports) {
        if (r.id != m.command) continue;
        *heading = std::string("VEXAINPUTEVENT.") + r.heading;
        *status = r.status;
        *value = r.kind == PARAM ? std::to_string(m.param) : r.kind == TEXT ? r.value : "";
        *logName = r.logged ? r.name : nullptr;
        return true;
    }
    return false;
}

void SystemMsgQ::threadMain() {
    CAMLOG(name_.c_str(), "SystemMsgQ Running");
    bool errorLogged = false;
    // The receive blocks, so quit_ set from elsewhere is noticed only after a message arrives or
    // the call fails.
    while (!quit_) {
        system_msg_t m;
        ssize_t n = recvQ(&m, MSGQ_UI, false);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A queue that is gone or was never had: say so once, pause, and
            // take the queue again instead of spinning.
            if (!errorLogged) CAMLOG(name_.c_str(), "msgrcv error: %s", strerror(errno));
            errorLogged = true;
            usleep(100 * 1000);
            openQueues();
            continue;
        }
        errorLogged = false;
        // A message with an empty body has no command to look at.
        if (n < 1) continue;
        if (m.command == MSG_UI_CLOSED_TRACOR) {
            CAMLOG(name_.c_str(), "MSG_UI_CLOSED_TRACOR");
            quit_ = true;
            break;
        }
        std::string heading, status, value;
        const char *logName = nullptr;
        if (!reportEvent(m, &heading, &status, &value, &logName)) continue;
        if (logName) CAMLOG(name_.c_str(), "%s", logName);
        MMSEvent ev(heading);
        ev.setData("status", status);
        // A param of 0 arrives as the text "0" and is still sent; only rows of kind NONE leave the
        // value out.
        if (!value.empty()) ev.setData("value", value);
        ev.send();
    }
    // Sent however the loop ended, by the closing message or by quit_.
    MMSEvent("VEXAINPUTEVENT.SHUTDOWN").send();
}
