/*
 * Starts, stops and talks to a board's daemon from the host. Bringing a board up forks a
 * supervisor, which runs the daemon in a bubblewrap sandbox and starts a new one after each
 * reboot; the command itself only waits until the daemon answers a ping. The other calls send word
 * lists over the control socket and, apart from the spawn path, take the first word of the answer
 * as exit status and the rest as text. The two sides also share files in the board's run folder:
 * the supervisor's pid, the power state, the down mark and the next boot's cause.
 */
#include "daemon_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "boot.h"
#include "card_mount.h"
#include "control.h"

namespace vboard {

namespace {

std::string ctl_path(const Board &b) { return (b.run() / kCtlSocketName).string(); }
fs::path pid_path(const Board &b) { return b.run() / "daemon.pid"; }

bool ping(const Board &b) {
    std::vector<std::string> ans;
    return ctl_call(ctl_path(b), {"ping"}, &ans) && ans[0] == "0";
}

// A missing or unreadable pid file, or a number that is not positive, gives 0, which alive()
// treats as no process.
pid_t supervisor_pid(const Board &b) {
    std::ifstream f(pid_path(b));
    long pid = 0;
    return (f >> pid) && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Signal 0 only probes; EPERM still means that the process exists. Pid 0 is ruled out first
// because kill(0, 0) addresses the caller's own process group and would succeed.
bool alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// A signal handler takes no context, so the pipe's write end is a global. The handler only does a
// write(), which is async-signal-safe; the poll loop in run_on_daemon does the sending.
int g_sig_pipe = -1;
void on_signal(int sig) {
    char c = static_cast<char>(sig);
    ssize_t r = write(g_sig_pipe, &c, 1);
    (void)r;
}

}  // namespace

namespace {

void write_text(const fs::path &p, const std::string &text) {
    std::ofstream f(p, std::ios::trunc);
    f << text;
}

std::string first_line(const fs::path &p) {
    std::ifstream f(p);
    std::string line;
    std::getline(f, line);
    return line;
}

// One life of the board's daemon in its sandbox; its exit status. While it
// runs, the supervisor answers the daemon's requests to switch the card.
int run_daemon(const Board &board, const BuildTree &build, const std::string &boot_cause) {
    int info[2], card[2];
    // Every end starts close-on-exec, and the child clears that flag just on the two ends the
    // sandbox needs. Sequenced packets keep each card request a message of its own.
    if (pipe2(info, O_CLOEXEC) != 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, card) != 0) return 1;
    SandboxOptions opt;
    opt.command = {std::string(kToolsDir) + "/vboardd", "--card-fd", std::to_string(card[1])};
    if (!boot_cause.empty()) opt.command.insert(opt.command.end(), {"--boot", boot_cause});
    auto argv = sandbox_argv(board, build, opt, info[1]);
    pid_t bw = fork();
    if (bw == 0) {
        // these two pass into the sandbox; bubblewrap closes neither
        fcntl(info[1], F_SETFD, 0);
        fcntl(card[1], F_SETFD, 0);
        exec_bwrap(argv);
    }
    // The parent must drop its copies of the child's ends: otherwise read_sandbox_pid would see no
    // end of file if bubblewrap failed before reporting, and card[0] would not show that the
    // daemon has gone.
    close(info[1]);
    close(card[1]);
    pid_t sandbox = bw > 0 ? read_sandbox_pid(info[0]) : 0;
    close(info[0]);
    int st = 0;
    while (bw > 0) {
        // The wait does not block, so one loop can watch the process and serve card requests; the
        // 200 ms poll timeout bounds how late an exit is noticed.
        pid_t r = waitpid(bw, &st, WNOHANG);
        if (r == bw || (r < 0 && errno != EINTR)) break;
        pollfd p{card[0], POLLIN, 0};
        if (poll(&p, 1, 200) > 0 && !serve_card_request(card[0], sandbox)) {
            close(card[0]);
            card[0] = -1;  // the daemon went: poll only waits now
        }
    }
    if (card[0] >= 0) close(card[0]);
    // A failed fork, or a bubblewrap ended by a signal, counts as status 1.
    return bw > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

}  // namespace

int board_up(const Board &board, const BuildTree &build) {
    // The supervisor is checked as well as the ping, because between two daemons of a reboot
    // nothing answers although the board is up.
    if (ping(board) || alive(supervisor_pid(board))) {
        fprintf(stderr, "vboard: a board daemon is already up for %s\n", board.root.c_str());
        return 1;
    }
    fs::path daemon = build.libexec / "vboardd";
    if (!fs::exists(daemon)) {
        fprintf(stderr, "vboard: %s is missing (build the project first)\n", daemon.c_str());
        return 1;
    }
    std::string log = (board.run() / "daemon.log").string();
    // board_down leaves this mark behind; if it stayed, the new supervisor would stop at the first
    // reboot instead of starting another daemon.
    unlink((board.run() / kDownFile).c_str());

    pid_t sup = fork();
    if (sup < 0) {
        perror("vboard: fork");
        return 1;
    }
    if (sup == 0) {
        // The supervisor: bubblewrap's parent for the life of the board, so
        // that the sandbox outlives this command. A daemon that ends for a
        // reboot is followed by a fresh one (new namespaces, the same board
        // folder) that boots again; a power-off ends the board.
        setsid();
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // Descriptors made by dup2 do not inherit close-on-exec, so 0, 1 and 2 reach bubblewrap
        // while the originals close at exec.
        if (null >= 0) dup2(null, 0);
        if (out >= 0) dup2(out, 1), dup2(out, 2);
        // An ignored signal, such as SIGHUP under nohup, would stay ignored through fork and exec.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(s, SIG_DFL);
        write_text(board.run() / kPowerFile, "on\n");
        std::string cause;
        int status;
        for (;;) {
            status = run_daemon(board, build, cause);
            // Another round needs both the reboot status and no down mark. The first round has an
            // empty cause, so the daemon gets no --boot; later rounds pass the recorded cause, or
            // "reboot" when none is recorded.
            if (status != kExitReboot || fs::exists(board.run() / kDownFile)) break;
            cause = first_line(board.run() / kNextBootFile);
            if (cause.empty()) cause = "reboot";
        }
        write_text(board.run() / kPowerFile, "off\n");
        unlink(pid_path(board).c_str());
        // _exit leaves out the exit handlers and stdio buffers copied from the parent command.
        _exit(status == kExitPowerOff ? 0 : status);
    }
    {
        std::ofstream f(pid_path(board));
        f << sup << "\n";
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ping(board)) {
            printf("board daemon up for %s\n", board.root.c_str());
            return 0;
        }
        int st;
        // A supervisor that has already ended cannot bring the daemon up, so the wait stops before
        // the 15 seconds are over.
        if (waitpid(sup, &st, WNOHANG) == sup) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fprintf(stderr, "vboard: the board daemon did not come up (see %s)\n", log.c_str());
    kill(sup, SIGKILL);
    return 1;
}

int board_boot(const Board &board, const BuildTree &build) {
    // A board that reboots has its supervisor but no daemon for a moment.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ping(board) && alive(supervisor_pid(board)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the supervisor is still alive but silent after the 30 seconds, board_up refuses and the
    // boot fails with 1.
    if (!ping(board) && board_up(board, build) != 0) return 1;
    std::vector<std::string> ans;
    if (!ctl_call(ctl_path(board), {"boot", "boot"}, &ans) || ans.empty()) {
        fprintf(stderr, "vboard: the board daemon did not answer\n");
        return 1;
    }
    // ans[0] is the status and the rest is text, printed without added newlines: {"0", "x\n"}
    // writes x to stdout and returns 0, while {"1", "x\n"} writes it to stderr and returns 1.
    for (size_t i = 1; i < ans.size(); ++i) fputs(ans[i].c_str(), ans[0] == "0" ? stdout : stderr);
    return std::atoi(ans[0].c_str());
}

int board_down(const Board &board) {
    // Read before anything is asked to stop, since the supervisor removes its pid file when it
    // ends.
    pid_t sup = supervisor_pid(board);
    // A daemon ending for a reboot right now is not followed by another.
    write_text(board.run() / kDownFile, "down\n");
    std::vector<std::string> ans;
    // A failed call with a live supervisor means that no daemon is answering at the moment, so the
    // code goes on to wait and ask again.
    if (!ctl_call(ctl_path(board), {"down"}, &ans)) {
        if (!alive(sup)) {
            printf("no board daemon is up for %s\n", board.root.c_str());
            return 0;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (alive(sup) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctl_call(ctl_path(board), {"down"}, &ans);  // a daemon that came up meanwhile (a reboot) goes too
    }
    if (alive(sup)) {
        // bubblewrap dies with its parent, and the board with it
        kill(sup, SIGKILL);
        fprintf(stderr, "vboard: the board daemon did not stop in time; it was killed\n");
    }
    // A killed supervisor has no chance to remove the file itself.
    unlink(pid_path(board).c_str());
    printf("board daemon down for %s\n", board.root.c_str());
    return 0;
}

int board_ctl(const Board &board, const std::vector<std::string> &args) {
    std::vector<std::string> req = {"ctl"};
    req.insert(req.end(), args.begin(), args.end());
    std::vector<std::string> ans;
    // Files of the caller's travel as descriptors, as the daemon cannot see
    // the caller's folders: a screenshot, the decoder's last picture, the
    // micom's flash dump or a capture is written into one, a replayed GPS log
    // or the card's boot sectors read from one.
    std::string shot;
    int shot_fd = -1;
    const bool capture = args.size() == 4 && args[0] == "ether" && args[1] == "capture" && args[2] == "start";
    if ((args.size() >= 2 && args[0] == "screenshot") ||
        (args.size() == 3 && args[0] == "decoder" && args[1] == "last") ||
        (args.size() == 3 && args[0] == "micom" && args[1] == "flash-dump") || capture) {
        // Only files opened for writing set shot. The failure paths below unlink it when it is not
        // empty, so a caller's input file must never be put here.
        shot = args.back();
        shot_fd = open(shot.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (shot_fd < 0) {
            fprintf(stderr, "vboard: cannot write %s: %s\n", shot.c_str(), strerror(errno));
            return 1;
        }
    } else if ((args.size() >= 3 && args[0] == "gps" && args[1] == "replay") ||
               (args.size() == 3 && args[0] == "card" && args[1] == "boot-image")) {
        shot_fd = open(args[2].c_str(), O_RDONLY | O_CLOEXEC);
        if (shot_fd < 0) {
            fprintf(stderr, "vboard: cannot read %s: %s\n", args[2].c_str(), strerror(errno));
            return 1;
        }
    }
    // A microphone file of the caller's goes the same way, opened for reading.
    int mic_fd = -1;
    if (args.size() == 3 && args[0] == "mic" && args[1] == "file") {
        mic_fd = open(args[2].c_str(), O_RDONLY | O_CLOEXEC);
        if (mic_fd < 0) {
            fprintf(stderr, "vboard: cannot read %s: %s\n", args[2].c_str(), strerror(errno));
            return 1;
        }
        // From here the microphone file shares the sending and closing of the other descriptors;
        // shot stays empty, so it is not deleted on failure.
        shot_fd = mic_fd;
    }
    int c = ctl_connect(ctl_path(board));
    bool ok = c >= 0 && ctl_send(c, req, shot_fd >= 0 ? std::vector<int>{shot_fd} : std::vector<int>{}) &&
              ctl_recv(c, &ans) && !ans.empty();
    if (c >= 0) close(c);
    if (shot_fd >= 0) close(shot_fd);
    if (!ok) {
        if (!shot.empty()) unlink(shot.c_str());
        fprintf(stderr, "vboard: no board daemon is up for %s (vboard up DIR)\n", board.root.c_str());
        return 1;
    }
    // The daemon refused or failed, so the file created above is not left behind.
    if (!shot.empty() && ans[0] != "0") unlink(shot.c_str());
    for (size_t i = 1; i < ans.size(); ++i) fputs(ans[i].c_str(), ans[0] == "0" ? stdout : stderr);
    return std::atoi(ans[0].c_str());
}

// Returns -1 only while the request has not been sent, which lets cmd_run fall back to a sandbox
// of its own. Later failures return 1, so that a command that may have started is not run a second
// time.
int run_on_daemon(const Board &board, const SandboxOptions &opt) {
    int c = ctl_connect(ctl_path(board));
    if (c < 0) return -1;
    // The count marks where the command ends and the environment begins: for "echo hi" the words
    // are spawn, the folder, 2, echo, hi, then the NAME=VALUE entries.
    std::vector<std::string> req = {"spawn", opt.workdir, std::to_string(opt.command.size())};
    req.insert(req.end(), opt.command.begin(), opt.command.end());
    for (const auto &kv : board_environment(opt)) req.push_back(kv);
    // The caller's stdin, stdout and stderr go along for the command to use.
    if (!ctl_send(c, req, {0, 1, 2})) {
        close(c);
        return -1;
    }
    std::vector<std::string> ans;
    if (!ctl_recv(c, &ans) || ans.empty()) {
        close(c);
        fprintf(stderr, "vboard: the board daemon did not answer\n");
        return 1;
    }
    if (ans[0] != "started") {
        if (ans.size() > 1) fprintf(stderr, "vboard: %s\n", ans[1].c_str());
        close(c);
        return 1;
    }
    int sp[2];
    // Non-blocking on both ends: the handler cannot hang on a full pipe, and the draining read
    // below ends once the pipe is empty. The pipe must exist before the handlers are installed.
    if (pipe2(sp, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    g_sig_pipe = sp[1];
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &sa, nullptr);
    int status = 1;
    for (;;) {
        pollfd p[2] = {{c, POLLIN, 0}, {sp[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            // A signal interrupts the poll; its byte is already in the pipe and is found on the
            // next round.
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents & POLLIN) {
            char sig;
            while (read(sp[0], &sig, 1) == 1) ctl_send(c, {"signal", std::to_string(static_cast<int>(sig))});
        }
        // Any event counts, a hang-up included, so a vanished daemon shows as a failed receive and
        // the status stays 1.
        if (p[0].revents) {
            if (!ctl_recv(c, &ans)) {
                fprintf(stderr, "vboard: the board daemon went away\n");
                break;
            }
            if (ans.size() == 2 && ans[0] == "exit") {
                status = std::atoi(ans[1].c_str());
                break;
            }
        }
    }
    close(c);
    return status;
}

}  // namespace vboard
