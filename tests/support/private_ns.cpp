/*
 * Gives a test its own kernel namespaces, either for the running process (IPC) or for a forked
 * child (network, mounts). Both ways go through enter(), which falls back to a user namespace when
 * privileges are lacking. The child enters its namespaces, runs the set-up and then the body, and
 * its exit status carries the result back.
 */
#include "private_ns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace fixture {

namespace {

bool write_text(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The text must go in one write, because the kernel accepts a uid or gid map only once.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Without privileges a user namespace comes first; the test keeps its own
// identity inside it.
bool enter(int flags) {
    if (unshare(flags) == 0) return true;
    if (errno != EPERM) return false;
    // Read before unshare: inside the new user namespace the ids are unmapped until the maps are
    // written.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | flags) != 0) return false;
    // The kernel refuses an unprivileged gid map until setgroups is denied.
    write_text("/proc/self/setgroups", "deny");
    return write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

}  // namespace

void private_ipc() {
    static bool done = false;
    // A second unshare would give a new, empty namespace and lose sight of the queues made so far.
    if (done) return;
    if (!enter(CLONE_NEWIPC)) throw std::runtime_error(std::string("no private IPC namespace: ") + strerror(errno));
    done = true;
}

namespace {

int in_child(int flags, const std::function<bool()> &setup, const std::function<int()> &body) {
    // Text still buffered at the fork would otherwise be printed by both processes.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return 100;
    if (pid == 0) {
        if (!enter(flags)) _exit(101);
        if (!setup()) _exit(102);
        int rc = body();
        fflush(stdout);
        // Only the low 8 bits reach the parent, so a body returning 256 looks like 0.
        _exit(rc);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // 200 stands for a child ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

}  // namespace

int with_private_network(const std::function<int()> &body) {
    return in_child(CLONE_NEWNET, [] { return true; }, body);
}

int with_private_mounts(const std::function<bool()> &setup, const std::function<int()> &body) {
    return in_child(
        CLONE_NEWNS, [&setup] { return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && setup(); },
        body);
}

int with_readonly_mount(const std::string &dir, const std::function<int()> &body) {
    return in_child(
        CLONE_NEWNS,
        [&dir] {
            // Propagation is cut first so the host never sees these mounts. Read-only takes a
            // second call, because a plain bind ignores that flag.
            return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                   mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        },
        body);
}

}  // namespace fixture
