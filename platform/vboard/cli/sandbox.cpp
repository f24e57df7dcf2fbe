#include "sandbox.h"

#include "card.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vboard {

namespace {

void add(std::vector<std::string> &v, std::initializer_list<std::string> items) {
    v.insert(v.end(), items);
}

// /sbin: the host's /usr/sbin, except where the board has a tool of its own
// (its hardware clock, module loading): programs call those by that path.
void add_sbin(std::vector<std::string> &a, const BuildTree &build) {
    namespace fs = std::filesystem;
    add(a, {"--dir", "/sbin"});
    std::set<std::string> own;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(build.libexec / "bin", ec)) {
        const std::string name = e.path().filename();
        own.insert(name);
        add(a, {"--symlink", std::string(kToolsDir) + "/bin/" + name, "/sbin/" + name});
    }
    for (const auto &e : fs::directory_iterator("/usr/sbin", ec)) {
        const std::string name = e.path().filename();
        if (!own.count(name)) add(a, {"--symlink", "/usr/sbin/" + name, "/sbin/" + name});
    }
}

}  // namespace

std::vector<std::string> board_environment(const SandboxOptions &opt) {
    std::vector<std::string> env = {
        std::string("PATH=") + kToolsDir + "/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "HOME=/tmp",
        "LANG=C.UTF-8",
        // The board's clock holds local time (the recorder sets it to GPS time
        // plus the user's zone), so its programs run with a zero offset.
        "TZ=UTC0",
    };
    // Diagnostics settings of the caller (sanitizer builds, terminals) pass.
    static const char *pass[] = {"TERM", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
    for (const char *name : pass)
        if (const char *v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    env.insert(env.end(), opt.extra_env.begin(), opt.extra_env.end());
    return env;
}

std::vector<std::string> sandbox_argv(const Board &board, const BuildTree &build, const SandboxOptions &opt,
                                      int info_fd) {
    std::vector<std::string> a = {"bwrap"};
    add(a, {"--unshare-user", "--cap-drop", "ALL", "--unshare-ipc", "--unshare-pid", "--unshare-uts",
            "--unshare-net", "--hostname", "board", "--die-with-parent", "--new-session"});
    // A bench unit configures its Ethernet interface and sends raw frames:
    // these two capabilities are its user namespace's own, so they reach
    // only the board's network namespace (eth0, wire0), never the host's.
    if (board.bench()) add(a, {"--cap-add", "CAP_NET_ADMIN", "--cap-add", "CAP_NET_RAW"});
    // The host's system, read-only; the board has no writable path of the host.
    // The board's own system programs (build/lib/vboard/usr) lie over it.
    if (std::filesystem::exists(build.libexec / "usr"))
        add(a, {"--overlay-src", "/usr", "--overlay-src", (build.libexec / "usr").string(), "--ro-overlay", "/usr"});
    else
        add(a, {"--ro-bind", "/usr", "/usr"});
    add(a, {"--symlink", "usr/bin", "/bin", "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64"});
    add_sbin(a, build);
    add(a, {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
    add(a, {"--bind", board.etc().string(), "/etc"});
    add(a, {"--bind", board.sys().string(), "/sys"});
    add(a, {"--bind", (board.proc() / "sys/vm").string(), "/proc/sys/vm"});
    for (const auto &name : kProcSysKernel)
        add(a, {"--bind", (board.proc() / "sys/kernel" / name).string(), "/proc/sys/kernel/" + name});
    add(a, {"--bind", (board.root / "mnt").string(), "/mnt"});
    // Below the card's mount lies an empty folder that takes no writes: what
    // /mnt/SD0 is while the card is unmounted. The card's files are also at
    // a path of their own, where a mount finds them.
    add(a, {"--tmpfs", kCardMount, "--remount-ro", kCardMount});
    add(a, {"--bind", board.card().string(), kCardFiles});
    // The board mounts a card in its slot at power-on. The card is a mount
    // of its own, so that it can be switched read-only (vboard ctl DIR card
    // ro) or unmounted while the board runs; its devices read its partition.
    if (board.card_in_slot()) {
        add(a, {board.card_readonly() ? "--ro-bind" : "--bind", board.card().string(), kCardMount});
        for (const char *dev : kCardDevices) add(a, {"--symlink", kCardBoot, dev});
    }
    add(a, {"--bind", board.nand().string(), "/nand1"});
    add(a, {"--bind", board.run().string(), kRunDir});
    // Files of the board folder's dev/ are the board's devices of that name
    // (the NAND partition /dev/ndda1).
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(board.dev(), ec))
        if (e.is_regular_file()) add(a, {"--bind", e.path().string(), "/dev/" + e.path().filename().string()});
    if (std::filesystem::exists(board.sound())) add(a, {"--bind", board.sound().string(), sound::kSoundDir});
    // The daemon's NAND device writes the areas into the folder itself.
    add(a, {"--bind", board.dev().string(), kBoardDevDir});
    if (std::filesystem::exists(build.libexec)) add(a, {"--ro-bind", build.libexec.string(), kToolsDir});
    add(a, {"--chdir", opt.workdir});
    add(a, {"--clearenv"});
    for (const auto &kv : board_environment(opt)) {
        auto eq = kv.find('=');
        add(a, {"--setenv", kv.substr(0, eq), kv.substr(eq + 1)});
    }
    if (info_fd >= 0) add(a, {"--info-fd", std::to_string(info_fd)});
    a.push_back("--");
    a.insert(a.end(), opt.command.begin(), opt.command.end());
    return a;
}

namespace {

volatile sig_atomic_t g_init_pid = 0;

// bubblewrap's own init is pid 1 of the board; the command is its child. A
// signal for `vboard run` is meant for the command, so it goes there.
void forward_signal(int sig) {
    pid_t init = g_init_pid;
    if (init <= 0) return;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", init, init);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return;
    buf[n] = 0;
    for (char *p = buf; *p;) {
        long pid = strtol(p, &p, 10);
        if (pid > 0) kill(static_cast<pid_t>(pid), sig);
        while (*p == ' ' || *p == '\n') ++p;
    }
}

}  // namespace

pid_t read_sandbox_pid(int info_fd) {
    // {"child-pid": N, ...}
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(info_fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.find('}') != std::string::npos) break;
    }
    std::smatch m;
    if (std::regex_search(text, m, std::regex("\"child-pid\"\\s*:\\s*([0-9]+)"))) return std::stoi(m[1]);
    return 0;
}

void exec_bwrap(std::vector<std::string> argv) {
    std::vector<char *> cargv;
    for (auto &s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    execvp("bwrap", cargv.data());
    fprintf(stderr, "vboard: cannot start bwrap: %s (install bubblewrap: scripts/deps)\n", strerror(errno));
    _exit(127);
}

int run_sandboxed(const Board &board, const BuildTree &build, const SandboxOptions &opt) {
    int info[2];
    if (pipe2(info, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    board.power_on_card();
    auto argv = sandbox_argv(board, build, opt, info[1]);

    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork: " + std::string(strerror(errno)));
    if (child == 0) {
        fcntl(info[1], F_SETFD, 0);  // bubblewrap writes the init's pid here
        exec_bwrap(std::move(argv));
    }
    close(info[1]);

    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &sa, nullptr);

    g_init_pid = read_sandbox_pid(info[0]);
    close(info[0]);

    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid: " + std::string(strerror(errno)));
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace vboard
