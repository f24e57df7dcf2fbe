// vboardd: the board daemon. Runs inside the board's sandbox (started by
// `vboard up`, stopped by `vboard down`): it hosts the kernel stand-in and
// every loaded module, makes the device sockets under /dev, keeps the board's
// /proc files, and starts the programs that `vboard run` asks for, so that
// every program of the board shares one IPC and PID namespace.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "board_layout.h"
#include "board_services.h"
#include "boot.h"
#include "card.h"
#include "card_driver.h"
#include "card_mount.h"
#include "control.h"
#include "devio_proto.h"
#include "devserver.h"
#include "micom_service.h"
#include "nand_device.h"
#include "gps_peer.h"
#include "ether.h"
#include "procfiles.h"
#include "served_attrs.h"
#include "service.h"
#include "vkernel_host.h"

extern char **environ;

namespace {

using vboard::ctl_recv;
using vboard::ctl_send;

const std::string kRun = vboard::kRunDir;
const std::string kProc = kRun + "/proc";

std::atomic<bool> g_stopping{false};
int g_stop_fd = -1;  // eventfd-like pipe: a "down" wakes the main loop
vboard::DeviceServer *g_devs = nullptr;

std::mutex g_spawn_m;
std::condition_variable g_spawn_cv;
std::set<pid_t> g_spawned;

FILE *g_klog = nullptr;

// ---- /proc files -----------------------------------------------------------------
std::mutex g_proc_m;
std::set<std::string> g_module_entries;

void refresh_proc() {
    std::lock_guard<std::mutex> g(g_proc_m);
    try {
        vboard::write_file_atomic(kProc, "modules", vk::proc_modules_text());
        for (const auto &name : g_module_entries) {
            std::string text;
            if (vk::proc_read(name, &text)) vboard::write_file_atomic(kProc, name, text);
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "vboardd: %s\n", e.what());
    }
}

void proc_created(const std::string &name) {
    std::lock_guard<std::mutex> g(g_proc_m);
    g_module_entries.insert(name);
    // A new entry starts empty: what a program wrote to an earlier one (a
    // module loaded before, the board's last boot) is gone with it.
    vboard::write_file_atomic(kProc, name, "");
}

void proc_removed(const std::string &name) {
    std::lock_guard<std::mutex> g(g_proc_m);
    g_module_entries.erase(name);
    for (const auto &d : vboard::default_proc_files())
        if (d.first == name) {
            vboard::write_file_atomic(kProc, name, d.second);
            return;
        }
    unlink((kProc + "/" + name).c_str());
}

// A program wrote /proc/<name>: the module's write handler gets the bytes.
void proc_watch() {
    int in = inotify_init1(IN_CLOEXEC);
    if (in < 0 || inotify_add_watch(in, kProc.c_str(), IN_CLOSE_WRITE) < 0) {
        fprintf(stderr, "vboardd: cannot watch %s: %s\n", kProc.c_str(), strerror(errno));
        return;
    }
    alignas(inotify_event) char buf[4096];
    while (!g_stopping) {
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = read(in, buf, sizeof buf);
        for (ssize_t i = 0; i < n;) {
            auto *ev = reinterpret_cast<inotify_event *>(buf + i);
            i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (!ev->len || ev->name[0] == '.') continue;
            std::string name = ev->name;
            bool served;
            {
                std::lock_guard<std::mutex> g(g_proc_m);
                served = g_module_entries.count(name) != 0;
            }
            if (!served) continue;
            std::ifstream f(kProc + "/" + name, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            if (!ss.str().empty()) vk::proc_write(name, ss.str());
            refresh_proc();
        }
    }
    close(in);
}

// ---- programs of the board ---------------------------------------------------------------
int status_of(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return 1;
}

// Starts a program of the board in a session of its own with the three
// descriptors as its standard input, output and error; its pid, -1 when no
// process could be made, -2 while the board goes down.
pid_t start_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &cwd, const std::vector<int> &fds) {
    std::lock_guard<std::mutex> g(g_spawn_m);
    if (g_stopping) return -2;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        for (int i = 0; i < 3; ++i) dup2(fds[static_cast<size_t>(i)], i);
        syscall(SYS_close_range, 3, ~0U, 0);
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
        if (chdir(cwd.c_str()) != 0) {
            fprintf(stderr, "vboard: cannot enter %s: %s\n", cwd.c_str(), strerror(errno));
            _exit(127);
        }
        std::vector<char *> a, e;
        for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        for (auto &s : env) e.push_back(const_cast<char *>(s.c_str()));
        e.push_back(nullptr);
        environ = e.data();
        execvp(a[0], a.data());
        fprintf(stderr, "vboard: cannot run %s: %s\n", a[0], strerror(errno));
        _exit(127);
    }
    if (pid > 0) g_spawned.insert(pid);
    return pid;
}

// A program of the board has been reaped.
void forget_program(pid_t pid) {
    std::lock_guard<std::mutex> g(g_spawn_m);
    g_spawned.erase(pid);
    g_spawn_cv.notify_all();
}

void spawn(int conn, const std::vector<std::string> &f, std::vector<int> fds) {
    // {"spawn", cwd, argc, argv..., env...} with stdin, stdout, stderr
    size_t argc = f.size() >= 3 ? std::strtoul(f[2].c_str(), nullptr, 10) : 0;
    if (fds.size() != 3 || argc == 0 || f.size() < 3 + argc) {
        ctl_send(conn, {"2", "bad spawn request"});
        for (int fd : fds) close(fd);
        return;
    }
    std::vector<std::string> argv(f.begin() + 3, f.begin() + 3 + static_cast<long>(argc));
    std::vector<std::string> env(f.begin() + 3 + static_cast<long>(argc), f.end());
    pid_t pid = start_program(argv, env, f[1], fds);
    for (int fd : fds) close(fd);
    if (pid == -2) {
        ctl_send(conn, {"1", "the board is going down"});
        return;
    }
    if (pid < 0) {
        ctl_send(conn, {"1", std::string("fork: ") + strerror(errno)});
        return;
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ctl_send(conn, {"started", std::to_string(pid)});
    int st = 0;
    bool reaped = false;
    while (!reaped) {
        pollfd p[2] = {{pidfd, POLLIN, 0}, {conn, POLLIN, 0}};
        if (poll(p, 2, pidfd < 0 ? 100 : -1) < 0 && errno != EINTR) break;
        if (pidfd < 0 || (p[0].revents & POLLIN)) {
            pid_t r = waitpid(pid, &st, pidfd < 0 ? WNOHANG : 0);
            if (r == pid) reaped = true;
        }
        if (!reaped && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            std::vector<std::string> msg;
            if (!ctl_recv(conn, &msg)) {
                // The caller went away: its command goes too.
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                reaped = true;
                break;
            }
            if (msg.size() == 2 && msg[0] == "signal") kill(pid, std::atoi(msg[1].c_str()));
        }
    }
    if (pidfd >= 0) close(pidfd);
    ctl_send(conn, {"exit", std::to_string(status_of(st))});
    forget_program(pid);
}

// ---- boot, reboot, power (boot.h) ------------------------------------------------------------
std::mutex g_boot_m;
pid_t g_startup = 0;  // the start-up's program while it runs
int g_boot_n = 0;
std::atomic<int> g_exit_status{0};  // 0 (down), kExitReboot or kExitPowerOn
std::atomic<bool> g_orderly{true};

// The board's power as the micom left it: a cut stops every program and
// unloads the modules while the daemon stays; the next boot is a power-on.
enum class Power { On, Cutting, Off };
std::atomic<Power> g_power{Power::On};
std::mutex g_power_m;
std::condition_variable g_power_cv;

std::string run_file(const char *name) { return kRun + "/" + name; }

void append_text(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, text.data(), text.size());
    (void)w;
    close(fd);
}

int boots_so_far() {
    std::ifstream f(run_file(vboard::kBootLog));
    int n = 0;
    for (std::string line; std::getline(f, line);) n += !line.empty();
    return n;
}

std::string board_time_text() {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

bool end_board(int status, bool orderly);

// Runs the board's start-up: its output goes to the console log. On a board
// whose power was cut, the daemon ends instead and a fresh one (new IPC, PID
// and mount namespaces, an empty /tmp, the micom powered on) is asked again.
std::vector<std::string> boot(const std::string &cause) {
    if (g_power != Power::On) {
        std::unique_lock<std::mutex> g(g_power_m);
        if (!g_power_cv.wait_for(g, std::chrono::seconds(15), [] { return g_power == Power::Off; }))
            return {"1", "vboard boot: the board's power is still going off\n"};
        if (!end_board(vboard::kExitPowerOn, false)) return {"1", "vboard boot: the board is going down\n"};
        return {vboard::kPowerOnAnswer};
    }
    std::lock_guard<std::mutex> g(g_boot_m);
    if (g_startup > 0) return {"1", "vboard boot: boot " + std::to_string(g_boot_n) + " runs already\n"};
    if (g_stopping) return {"1", "vboard boot: the board is going down\n"};
    const int n = boots_so_far() + 1;
    int out = open(run_file(vboard::kConsoleLog).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        if (out >= 0) close(out);
        if (in >= 0) close(in);
        return {"1", "vboard boot: cannot open the console log\n"};
    }
    std::string banner = "--- boot " + std::to_string(n) + " (" + cause + ") ---\n";
    ssize_t w = write(out, banner.data(), banner.size());
    (void)w;
    // Every boot finds the codec as it powers up, whatever the last run left.
    if (auto card = sound::Card::open()) card->boot();
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) env.push_back(*e);
    // The board clock starts from the RTC once one was written ("hwclock
    // -s", as the board's start-up scripts do).
    if (access((kRun + "/rtc").c_str(), F_OK) == 0) {
        pid_t rtc = start_program({"/sbin/hwclock", "-s"}, env, "/", {in, out, out});
        if (rtc > 0) {
            int st;
            while (waitpid(rtc, &st, 0) < 0 && errno == EINTR) {
            }
            forget_program(rtc);
        }
    }
    const vboard::Startup su = vboard::startup_command();
    pid_t pid = start_program(su.argv, env, su.cwd, {in, out, out});
    close(in);
    close(out);
    if (pid < 0) return {"1", pid == -2 ? "vboard boot: the board is going down\n" : "vboard boot: cannot start\n"};
    append_text(run_file(vboard::kBootLog), std::to_string(n) + " " + board_time_text() + " " + cause + "\n");
    g_startup = pid;
    g_boot_n = n;
    std::thread([pid] {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard<std::mutex> g(g_boot_m);
            if (g_startup == pid) g_startup = 0;
        }
        forget_program(pid);
    }).detach();
    return {"0", "boot " + std::to_string(n) + "\n"};
}

// The daemon ends (the supervisor looks at the status); false when it ends
// already.
bool end_board(int status, bool orderly) {
    if (g_stopping.exchange(true)) return false;
    g_exit_status = status;
    g_orderly = orderly;
    char c = 1;
    ssize_t r = write(g_stop_fd, &c, 1);
    (void)r;
    return true;
}

void kill_programs_now();
void wait_files_closed();
void refresh_proc();

// What the board's RAM held goes with the power: the System V queues,
// segments and semaphores of its programs and the files of its /tmp (a
// tmpfs of the sandbox). Only inside a board's sandbox (its own IPC
// namespace and /tmp, the board folder at /run/vboard), never on a host.
void forget_memory() {
    if (access((kRun + "/board.id").c_str(), F_OK) != 0) return;
    msqid_ds mq{};
    for (int i = 0, top = msgctl(0, MSG_INFO, &mq); i <= top; ++i) {
        int id = msgctl(i, MSG_STAT, &mq);
        if (id >= 0) msgctl(id, IPC_RMID, nullptr);
    }
    shmid_ds sh{};
    for (int i = 0, top = shmctl(0, SHM_INFO, &sh); i <= top; ++i) {
        int id = shmctl(i, SHM_STAT, &sh);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    union {
        int val;
        semid_ds *buf;
        unsigned short *array;
        seminfo *info;
    } arg{};
    seminfo si{};
    semid_ds se{};
    arg.info = &si;
    const int top = semctl(0, 0, SEM_INFO, arg);
    arg.buf = &se;
    for (int i = 0; i <= top; ++i) {
        int id = semctl(i, 0, SEM_STAT, arg);
        if (id >= 0) semctl(id, 0, IPC_RMID);
    }
    struct statfs fs;
    if (statfs("/tmp", &fs) == 0 && fs.f_type == TMPFS_MAGIC) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/tmp", ec)) std::filesystem::remove_all(e.path(), ec);
    }
}

// The power cut: every program ends at once, the modules are unloaded,
// the board's memory is forgotten; the daemon stays and answers.
void cut_power() {
    kill_programs_now();
    wait_files_closed();
    vk::module_unload_all();
    refresh_proc();
    forget_memory();
    board::power_off();
    try {
        vboard::write_file_atomic(kRun, vboard::kPowerFile, "off\n");
    } catch (const std::exception &e) {
        fprintf(stderr, "vboardd: %s\n", e.what());
    }
    {
        std::lock_guard<std::mutex> g(g_power_m);
        g_power = Power::Off;
    }
    g_power_cv.notify_all();
    printf("vboardd: board powered off\n");
}

}  // namespace

namespace vboard {

std::mutex g_end_m;  // one ending at a time, with its cause

void board_reboot(const std::string &cause, Stop how) {
    std::lock_guard<std::mutex> g(g_end_m);
    // The cause goes first: the supervisor reads it once the daemon ended.
    if (g_stopping || g_power != Power::On) return;
    write_file_atomic(kRun, kNextBootFile, cause + "\n");
    end_board(kExitReboot, how == Stop::Orderly);
}

void board_power_off() {
    std::lock_guard<std::mutex> g(g_end_m);
    Power on = Power::On;
    if (g_stopping || !g_power.compare_exchange_strong(on, Power::Cutting)) return;
    append_text(run_file(kConsoleLog), "--- power off ---\n");
    std::thread(cut_power).detach();
}

}  // namespace vboard

namespace {

// ---- control requests ----------------------------------------------------------------------
std::string log_text(bool levels) {
    std::string out;
    for (const auto &l : vk::log_since(0)) {
        if (levels) out += "<" + std::to_string(l.level) + ">";
        out += l.text + "\n";
    }
    return out;
}

// `timers advance SECONDS`: the GUI kit's timers of every board process see
// that much more time pass (run/timers, milliseconds); `timers` the total.
std::vector<std::string> timers(const std::vector<std::string> &a) {
    static const char *usage = "usage: vboard ctl DIR timers [advance SECONDS]\n";
    double s = 0;
    char *end = nullptr;
    if (a.size() == 3) s = a[1] == "advance" ? strtod(a[2].c_str(), &end) : -1;
    if ((a.size() != 1 && a.size() != 3) || (a.size() == 3 && (a[2].empty() || *end || !(s >= 0 && s <= 3.2e8))))
        return {"2", usage};
    const std::string path = run_file(vboard::kTimersFile);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, sizeof(int64_t)) != 0) {
        if (fd >= 0) close(fd);
        return {"1", "vboard ctl: timers: " + path + ": " + strerror(errno) + "\n"};
    }
    void *p = mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return {"1", std::string("vboard ctl: timers: ") + strerror(errno) + "\n"};
    auto *ms = static_cast<int64_t *>(p);
    int64_t total = a.size() == 3 ? __atomic_add_fetch(ms, int64_t(s * 1000 + 0.5), __ATOMIC_ACQ_REL)
                                  : __atomic_load_n(ms, __ATOMIC_ACQUIRE);
    munmap(p, sizeof(int64_t));
    char line[64];
    snprintf(line, sizeof line, "timers advanced %.3f s\n", double(total) / 1000);
    return {"0", line};
}

std::vector<std::string> control(const std::vector<std::string> &f, const std::vector<int> &fds) {
    const std::string &verb = f[0];
    if (verb == "ping") return {"0", "board daemon up\n"};
    if (verb == "insmod" && f.size() >= 2) {
        std::string why;
        int rc = vk::module_load(f[1], std::vector<std::string>(f.begin() + 2, f.end()), &why);
        refresh_proc();
        return rc == 0 ? std::vector<std::string>{"0"} : std::vector<std::string>{"1", why};
    }
    if (verb == "rmmod" && f.size() == 2) {
        std::string why;
        int rc = vk::module_unload(f[1], &why);
        refresh_proc();
        return rc == 0 ? std::vector<std::string>{"0"} : std::vector<std::string>{"1", why};
    }
    if (verb == "down") {
        end_board(0, true);
        return {"0"};
    }
    if (verb == "boot" && f.size() == 2) return boot(f[1]);
    if (verb == "reboot" && f.size() == 2) {
        if (g_stopping) return {"0", "reboot: the board is going down already\n"};
        vboard::board_reboot(f[1], vboard::Stop::Orderly);
        return {"0"};
    }
    // the board's mount and umount programs
    if (verb == "mount" || verb == "umount") return ffat_card::mount_request(f);
    if (verb != "ctl" || f.size() < 2) return {"2", "unknown request\n"};
    std::vector<std::string> a(f.begin() + 1, f.end());
    if (a[0] == "log") return {"0", log_text(a.size() > 1 && a[1] == "--levels")};
    if (a[0] == "boots" && a.size() == 1) {
        std::ifstream f(run_file(vboard::kBootLog));
        std::stringstream ss;
        ss << f.rdbuf();
        return {"0", ss.str()};
    }
    if (a[0] == "modules") return {"0", vk::proc_modules_text()};
    if (a[0] == "timers") return timers(a);
    if (a[0] == "modinfo" && a.size() == 2) {
        if (!vk::module_loaded(a[1])) return {"1", "vboard ctl: module " + a[1] + " is not loaded\n"};
        return {"0", vk::module_info(a[1])};
    }
    if (a[0] == "fault" && a.size() == 3 && a[1] == "copy-fail") {
        vk::fault_copy_fail(std::atoi(a[2].c_str()));
        return {"0"};
    }
    if (a[0] == "help")
        return {"0", "log [--levels]                  the kernel log\n"
                     "modules                         loaded modules\n"
                     "modinfo NAME                    parameters of a loaded module\n"
                     "fault copy-fail N               the next N user copies fail\n"
                     "boots                           the boots so far: N BOARD-TIME CAUSE\n"
                     "timers [advance SECONDS]        the GUI kit's timers of the board see that much more time pass\n" +
                         board::ctl_help()};
    board::CtlResult r;
    r.fds = fds;
    if (board::ctl(a, &r)) {
        // the peers' state outlives the daemon (a reboot keeps it)
        if (r.rc == 0) board::save_state(kRun + "/peers");
        return {std::to_string(r.rc), r.out};
    }
    return {"2", "vboard ctl: unknown command '" + a[0] + "' (vboard ctl DIR help)\n"};
}

void serve_control(int conn) {
    std::vector<std::string> f;
    std::vector<int> fds;
    if (ctl_recv(conn, &f, &fds) && !f.empty()) {
        if (f[0] == "spawn") {
            spawn(conn, f, std::move(fds));
        } else {
            auto answer = control(f, fds);
            for (int fd : fds) close(fd);
            ctl_send(conn, answer);
        }
    }
    close(conn);
}

// ---- going down ------------------------------------------------------------------------------
void stop_programs() {
    std::unique_lock<std::mutex> g(g_spawn_m);
    for (pid_t p : g_spawned) kill(-p, SIGTERM), kill(p, SIGTERM);
    if (!g_spawn_cv.wait_for(g, std::chrono::seconds(3), [] { return g_spawned.empty(); })) {
        for (pid_t p : g_spawned) kill(-p, SIGKILL), kill(p, SIGKILL);
        g_spawn_cv.wait_for(g, std::chrono::seconds(2), [] { return g_spawned.empty(); });
    }
}

// Every program ends at once (a reset or a power cut).
void kill_programs_now() {
    std::unique_lock<std::mutex> g(g_spawn_m);
    for (pid_t p : g_spawned) kill(-p, SIGKILL), kill(p, SIGKILL);
    g_spawn_cv.wait_for(g, std::chrono::seconds(5), [] { return g_spawned.empty(); });
}

// The programs' device files close with them.
void wait_files_closed() {
    for (int i = 0; i < 40 && g_devs->open_files_total() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The socket to the board's supervisor, which switches the card's mount.
    int card_fd = -1;
    std::string boot_cause;  // a fresh daemon after a reboot boots at once
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--card-fd") == 0) card_fd = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--boot") == 0) boot_cause = argv[i + 1];
    }
    if (card_fd >= 0) fcntl(card_fd, F_SETFD, FD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int sfd = signalfd(-1, &stop, SFD_CLOEXEC);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return 1;
    g_stop_fd = pipefd[1];

    mkdir(kProc.c_str(), 0755);
    g_klog = fopen((kRun + "/kernel.log").c_str(), "ae");
    vk::set_log_sink([](const vk::LogLine &l) {
        if (!g_klog) return;
        fprintf(g_klog, "<%d>%s\n", l.level, l.text.c_str());
        fflush(g_klog);
    });

    vboard::DeviceServer devs("/dev");
    g_devs = &devs;
    vk::set_node_hooks({[&devs](const std::string &n) { devs.node_created(n); },
                        [&devs](const std::string &n) { devs.node_removed(n); }});
    vk::set_module_busy_check([&devs](const std::vector<std::string> &nodes) {
        for (const auto &n : nodes)
            if (devs.open_files(n) > 0) return true;
        return false;
    });
    vk::set_proc_hooks({proc_created, proc_removed});
    try {
        for (const auto &d : vboard::default_proc_files())
            if (d.first == "modules" || d.first == "pmap" || access((kProc + "/" + d.first).c_str(), F_OK) != 0)
                vboard::write_file_atomic(kProc, d.first, d.second);
        board::set_sysfs_root("/sys");
        board::set_run_dir(kRun);
        ffat_card::DriverOptions card;
        card.card_root = vboard::kCardMount;
        card.proc_dir = kProc;
        card.run_dir = kRun;
        card.dev_dir = "/dev";
        card.change_mount = [card_fd](vboard::CardMountOp op, std::string *why) {
            return vboard::ask_card_mount(card_fd, op, why);
        };
        card.card_report = [] { board::raise_report(board::kReportCard); };
        board::add_service(ffat_card::make_driver(card));
        board::add_service(vboard::make_front_sensor("/sys"));
        board::add_service(vboard::make_rear_chip("/sys"));
        board::add_service(sound::make_service());
        board::add_service(nand::make_service({vboard::kBoardDevDir, kRun, "/dev"}));
        // The micom cuts the board's power or restarts it, as the board's own
        // reboot does but at once.
        micom::Options mo;
        mo.run_dir = kRun;
        mo.power_off = [] { vboard::board_power_off(); };
        mo.reset = [](const std::string &cause) { vboard::board_reboot(cause, vboard::Stop::Reset); };
        board::add_service(micom::make_service(std::move(mo)));
        board::add_service(vgps::make_peer());
        const bool bench = access((kRun + "/" + vboard::kBenchMark).c_str(), F_OK) == 0;
        std::string why;
        if (bench && !vboard::ether_lay_out(&why)) {
            fprintf(stderr, "vboardd: the board's Ethernet: %s\n", why.c_str());
            return 1;
        }
        board::add_service(vboard::make_ether_service(bench));
        board::init();
        board::load_state(kRun + "/peers");
        // A reboot leaves the micom powered and as it was.
        if (boot_cause.empty()) micom::power_on();
    } catch (const std::exception &e) {
        fprintf(stderr, "vboardd: %s\n", e.what());
        return 1;
    }
    std::thread watcher(proc_watch);

    std::string ctl_path = kRun + "/" + vboard::kCtlSocketName;
    int l = devproto::listen_seqpacket(ctl_path.c_str());
    if (l < 0) {
        fprintf(stderr, "vboardd: cannot listen on %s: %s\n", ctl_path.c_str(), strerror(errno));
        return 1;
    }
    printf("vboardd: board up\n");
    if (!boot_cause.empty()) {
        auto r = boot(boot_cause);
        printf("vboardd: %s", r.size() > 1 ? r[1].c_str() : "boot failed\n");
    }
    while (!g_stopping) {
        pollfd p[3] = {{l, POLLIN, 0}, {pipefd[0], POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(p, 3, -1) < 0) continue;
        if (p[1].revents || p[2].revents) break;
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) std::thread(serve_control, c).detach();
    }
    g_stopping = true;
    printf("vboardd: board going down\n");
    {
        // a power cut under way finishes first (it unloads the modules too)
        std::unique_lock<std::mutex> g(g_power_m);
        g_power_cv.wait_for(g, std::chrono::seconds(15), [] { return g_power != Power::Cutting; });
    }
    close(l);
    unlink(ctl_path.c_str());
    if (g_orderly) stop_programs();
    else kill_programs_now();
    wait_files_closed();
    vk::module_unload_all();
    board::shutdown();
    watcher.join();
    refresh_proc();
    printf("vboardd: board down\n");
    fflush(stdout);
    _exit(g_exit_status);  // detached connection threads may still sit in the kernel stand-in
}
