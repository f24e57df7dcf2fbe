/*
 * Changes the card's bind mount inside a running sandbox from a process outside it. A request goes
 * from ask_card_mount over the socket to serve_card_request, which calls change_card_mount; that
 * forks a child which enters the sandbox's namespaces, does the mount work and hands back an errno
 * value as its exit status. The supervisor's side turns this number into the answer "0", or "1"
 * with a reason. Both ends take the request words from one table, so a new operation needs its
 * word there and a case in the child.
 */
#include "card_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "board_layout.h"
#include "control.h"
#include "ffat_card.h"

namespace vboard {

namespace {

constexpr const char *kRequest = "card-mount";

struct OpName {
    CardMountOp op;
    const char *word;
};
constexpr OpName kOps[] = {{CardMountOp::ReadOnly, "ro"},
                           {CardMountOp::ReadWrite, "rw"},
                           {CardMountOp::Mount, "mount"},
                           {CardMountOp::Unmount, "umount"},
                           {CardMountOp::UnmountLazy, "umount-lazy"}};

// The card is mounted when /mnt/SD0 is its files' folder, not the empty one below.
bool card_mounted() { return ffat_card::same_folder(kCardMount, kCardFiles); }

int remount(bool readonly) {
    struct statvfs sv;
    if (statvfs(kCardMount, &sv) != 0) return errno;
    // A bind remount must repeat the flags the mount has (some are locked).
    unsigned long flags = MS_REMOUNT | MS_BIND | (readonly ? MS_RDONLY : 0);
    // Flags left out of a bind remount would be cleared, or the call refused where they are
    // locked. A mount with nosuid and nodev that turns read-only is therefore remounted with
    // MS_RDONLY, MS_NOSUID and MS_NODEV together.
    const std::pair<unsigned long, unsigned long> keep[] = {
        {ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
        {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
    for (const auto &k : keep)
        if (sv.f_flag & k.first) flags |= k.second;
    return mount(nullptr, kCardMount, nullptr, flags, nullptr) == 0 ? 0 : errno;
}

// Ends the child on every path and never returns into the caller's code. The exit status is 0 or
// an errno value, which fits the 8 bits a status carries.
[[noreturn]] void change_in_child(pid_t pid, CardMountOp op) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(pid));
    // Both namespace files are opened before either is joined: once inside the sandbox's mount
    // namespace, /proc is the sandbox's own and `pid` need not name the same process there.
    int user = open(path, O_RDONLY | O_CLOEXEC);
    snprintf(path, sizeof path, "/proc/%d/ns/mnt", static_cast<int>(pid));
    int mnt = open(path, O_RDONLY | O_CLOEXEC);
    if (user < 0 || mnt < 0) _exit(errno ? errno : ESRCH);
    // The user namespace comes first, as joining it gives the child the capabilities that joining
    // the mount namespace and mounting need.
    if (setns(user, CLONE_NEWUSER) != 0 || setns(mnt, CLONE_NEWNS) != 0 || chdir("/") != 0) _exit(errno);
    switch (op) {
    case CardMountOp::ReadOnly:
    case CardMountOp::ReadWrite: {
        if (!card_mounted()) _exit(EINVAL);
        int err = remount(op == CardMountOp::ReadOnly);
        // Only a busy read-only remount goes on to the replacement below; success and other errors
        // end here.
        if (err != EBUSY || op != CardMountOp::ReadOnly) _exit(err);
        // Files on the card are open for writing, which a read-only
        // remount refuses: the mount is left to them and the card mounted
        // afresh, read-only (the daemon then makes their writes fail).
        if (umount2(kCardMount, MNT_DETACH) != 0) _exit(errno);
        // A plain bind ignores a read-only flag given with it, so the fresh mount becomes
        // read-only in a second step.
        if (mount(kCardFiles, kCardMount, nullptr, MS_BIND, nullptr) != 0) _exit(errno);
        _exit(remount(true));
    }
    case CardMountOp::Mount:
        // Without this check a second bind would stack on the first, and one unmount would only
        // uncover the card again.
        if (card_mounted()) _exit(EEXIST);
        _exit(mount(kCardFiles, kCardMount, nullptr, MS_BIND, nullptr) == 0 ? 0 : errno);
    case CardMountOp::Unmount:
    case CardMountOp::UnmountLazy:
        if (!card_mounted()) _exit(EINVAL);
        _exit(umount2(kCardMount, op == CardMountOp::UnmountLazy ? MNT_DETACH : 0) == 0 ? 0 : errno);
    }
    _exit(EINVAL);
}

// The same errno value has different causes for different operations, so the operation is looked
// at too; pairs without a text of their own get the system's.
std::string reason(CardMountOp op, int err) {
    if (err == EINVAL && op != CardMountOp::Mount) return "the card is not mounted";
    if (err == EEXIST && op == CardMountOp::Mount) return "the card is mounted already";
    if (err == EBUSY && op == CardMountOp::ReadOnly) return "a file on the card is open for writing";
    if (err == EBUSY && op == CardMountOp::Unmount) return "target is busy";
    return strerror(err);
}

}  // namespace

int change_card_mount(pid_t sandbox_pid, CardMountOp op) {
    if (sandbox_pid <= 0) return ESRCH;
    pid_t child = fork();
    if (child < 0) return errno;
    if (child == 0) change_in_child(sandbox_pid, op);
    int st = 0;
    // These 5 s stay below the 10 s ask_card_mount waits for its answer, so a timeout here can
    // still be reported to the daemon.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        pid_t r = waitpid(child, &st, WNOHANG);
        if (r == child) break;
        if (r < 0 && errno != EINTR) return ECHILD;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // The killed child must still be collected, or it would remain as a zombie.
            waitpid(child, &st, 0);
            return ETIMEDOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : EIO;
}

bool serve_card_request(int fd, pid_t sandbox_pid) {
    std::vector<std::string> req;
    if (!ctl_recv(fd, &req)) return false;
    const OpName *op = nullptr;
    for (const auto &o : kOps)
        if (req.size() == 2 && req[0] == kRequest && req[1] == o.word) op = &o;
    // A malformed request is answered too and the connection kept: false is left for a receive
    // that failed.
    if (!op) {
        ctl_send(fd, {"2", "unknown request"});
        return true;
    }
    int err = change_card_mount(sandbox_pid, op->op);
    if (err == 0) ctl_send(fd, {"0"});
    else ctl_send(fd, {"1", reason(op->op, err)});
    return true;
}

bool ask_card_mount(int fd, CardMountOp op, std::string *why) {
    // Messages carry no number to match an answer to its request, so the threads of a process take
    // turns here.
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    const char *word = nullptr;
    for (const auto &o : kOps)
        if (o.op == op) word = o.word;
    pollfd p{fd, POLLIN, 0};
    std::vector<std::string> ans;
    // an answer that came after an earlier request gave up is not this one's
    while (fd >= 0 && poll(&p, 1, 0) > 0 && ctl_recv(fd, &ans)) {
    }
    if (fd < 0 || !word || !ctl_send(fd, {kRequest, word})) {
        *why = "the board's supervisor does not answer";
        return false;
    }
    ans.clear();
    int n;
    while ((n = poll(&p, 1, 10000)) < 0 && errno == EINTR) {
    }
    if (n <= 0 || !ctl_recv(fd, &ans) || ans.empty()) {
        *why = "the board's supervisor does not answer";
        return false;
    }
    if (ans[0] == "0") return true;
    *why = ans.size() > 1 ? ans[1] : "the change of the card's mount failed";
    return false;
}

}  // namespace vboard
