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

namespace vboard {

namespace {

constexpr const char *kRequest = "card-mount";

[[noreturn]] void remount_in_child(pid_t pid, bool readonly) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(pid));
    int user = open(path, O_RDONLY | O_CLOEXEC);
    snprintf(path, sizeof path, "/proc/%d/ns/mnt", static_cast<int>(pid));
    int mnt = open(path, O_RDONLY | O_CLOEXEC);
    if (user < 0 || mnt < 0) _exit(errno ? errno : ESRCH);
    if (setns(user, CLONE_NEWUSER) != 0 || setns(mnt, CLONE_NEWNS) != 0 || chdir("/") != 0) _exit(errno);
    struct statvfs sv;
    if (statvfs(kCardMount, &sv) != 0) _exit(errno);
    // A bind remount must repeat the flags the mount has (some are locked).
    unsigned long flags = MS_REMOUNT | MS_BIND | (readonly ? MS_RDONLY : 0);
    const std::pair<unsigned long, unsigned long> keep[] = {
        {ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
        {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
    for (const auto &k : keep)
        if (sv.f_flag & k.first) flags |= k.second;
    if (mount(nullptr, kCardMount, nullptr, flags, nullptr) != 0) _exit(errno);
    _exit(0);
}

}  // namespace

int remount_card(pid_t sandbox_pid, bool readonly) {
    if (sandbox_pid <= 0) return ESRCH;
    pid_t child = fork();
    if (child < 0) return errno;
    if (child == 0) remount_in_child(sandbox_pid, readonly);
    int st = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        pid_t r = waitpid(child, &st, WNOHANG);
        if (r == child) break;
        if (r < 0 && errno != EINTR) return ECHILD;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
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
    if (req.size() != 2 || req[0] != kRequest || (req[1] != "ro" && req[1] != "rw")) {
        ctl_send(fd, {"2", "unknown request"});
        return true;
    }
    int err = remount_card(sandbox_pid, req[1] == "ro");
    if (err == 0) ctl_send(fd, {"0"});
    else if (err == EBUSY) ctl_send(fd, {"1", "a file on the card is open for writing"});
    else ctl_send(fd, {"1", strerror(err)});
    return true;
}

bool ask_card_remount(int fd, bool readonly, std::string *why) {
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    pollfd p{fd, POLLIN, 0};
    std::vector<std::string> ans;
    // an answer that came after an earlier request gave up is not this one's
    while (fd >= 0 && poll(&p, 1, 0) > 0 && ctl_recv(fd, &ans)) {
    }
    if (fd < 0 || !ctl_send(fd, {kRequest, readonly ? "ro" : "rw"})) {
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
    *why = ans.size() > 1 ? ans[1] : "the remount failed";
    return false;
}

}  // namespace vboard
