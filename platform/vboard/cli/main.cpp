// vboard: the virtual board's control program.
//
//   vboard create DIR [--card-size SIZE] [--card-ro] [--bench]
//                                lay out a fresh board folder (--bench: the
//                                technician's bench unit)
//   vboard up DIR                start the board's daemon (kernel, devices, peers)
//   vboard boot DIR              boot the board: its start-up runs camui (the
//                                daemon comes up first when it is not)
//   vboard down DIR              stop it and everything it started
//   vboard run DIR [--] CMD...   run one command on the board, in its sandbox
//   vboard ctl DIR WORDS...      control the running board (vboard ctl DIR help)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "board_layout.h"
#include "daemon_client.h"
#include "sandbox.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: vboard create DIR [--card-size SIZE[K|M|G]] [--card-ro] [--bench]\n"
            "       vboard up DIR\n"
            "       vboard boot DIR\n"
            "       vboard down DIR\n"
            "       vboard run DIR [--env NAME=VALUE]... [--cwd PATH] [--] CMD [ARGS...]\n"
            "       vboard ctl DIR WORDS...   (vboard ctl DIR help)\n");
    return 2;
}

// "8G", "512M", "4096K" or bytes; 0 when the text is no size.
uint64_t parse_size(const std::string &text) {
    char *end = nullptr;
    unsigned long long n = strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || text[0] == '-') return 0;
    int shift = 0;
    if (*end == 'K' || *end == 'k') shift = 10, ++end;
    else if (*end == 'M' || *end == 'm') shift = 20, ++end;
    else if (*end == 'G' || *end == 'g') shift = 30, ++end;
    if (*end || n > (~0ull >> shift)) return 0;
    return static_cast<uint64_t>(n) << shift;
}

int cmd_create(const std::vector<std::string> &args) {
    if (args.empty()) return usage();
    vboard::CreateOptions opt;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--card-ro") {
            opt.card_readonly = true;
        } else if (args[i] == "--bench") {
            opt.bench = true;
        } else if (args[i] == "--card-size" && i + 1 < args.size()) {
            opt.card_bytes = parse_size(args[++i]);
            if (!opt.card_bytes) {
                fprintf(stderr, "vboard create: bad card size '%s'\n", args[i].c_str());
                return 2;
            }
        } else {
            return usage();
        }
    }
    vboard::Board board{std::filesystem::absolute(args[0])};
    board.create(vboard::BuildTree::locate(), opt);
    printf("board laid out in %s\n", board.root.c_str());
    return 0;
}

int cmd_run(const std::vector<std::string> &args) {
    if (args.empty()) return usage();
    vboard::Board board{std::filesystem::absolute(args[0])};
    if (!board.exists()) {
        fprintf(stderr, "vboard: %s is not a board folder (vboard create it first)\n", args[0].c_str());
        return 2;
    }
    vboard::SandboxOptions opt;
    size_t i = 1;
    for (; i < args.size(); ++i) {
        if (args[i] == "--") {
            ++i;
            break;
        }
        if (args[i] == "--env" && i + 1 < args.size()) {
            opt.extra_env.push_back(args[++i]);
        } else if (args[i] == "--cwd" && i + 1 < args.size()) {
            opt.workdir = args[++i];
        } else {
            break;
        }
    }
    opt.command.assign(args.begin() + static_cast<long>(i), args.end());
    if (opt.command.empty()) return usage();
    // With the board's daemon up the command joins the board's programs;
    // without it, it gets a sandbox of its own.
    int status = vboard::run_on_daemon(board, opt);
    if (status >= 0) return status;
    return vboard::run_sandboxed(board, vboard::BuildTree::locate(), opt);
}

bool open_board(const std::vector<std::string> &args, size_t min_args, vboard::Board *board) {
    if (args.size() < min_args) return false;
    board->root = std::filesystem::absolute(args[0]);
    if (!board->exists()) {
        fprintf(stderr, "vboard: %s is not a board folder (vboard create it first)\n", args[0].c_str());
        exit(2);
    }
    return true;
}

int cmd_up(const std::vector<std::string> &args) {
    vboard::Board board;
    if (args.size() != 1 || !open_board(args, 1, &board)) return usage();
    return vboard::board_up(board, vboard::BuildTree::locate());
}

int cmd_boot(const std::vector<std::string> &args) {
    vboard::Board board;
    if (args.size() != 1 || !open_board(args, 1, &board)) return usage();
    return vboard::board_boot(board, vboard::BuildTree::locate());
}

int cmd_down(const std::vector<std::string> &args) {
    vboard::Board board;
    if (args.size() != 1 || !open_board(args, 1, &board)) return usage();
    return vboard::board_down(board);
}

int cmd_ctl(const std::vector<std::string> &args) {
    vboard::Board board;
    if (!open_board(args, 2, &board)) return usage();
    return vboard::board_ctl(board, std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::string verb = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (verb == "create") return cmd_create(args);
        if (verb == "run") return cmd_run(args);
        if (verb == "up") return cmd_up(args);
        if (verb == "boot") return cmd_boot(args);
        if (verb == "down") return cmd_down(args);
        if (verb == "ctl") return cmd_ctl(args);
    } catch (const std::exception &e) {
        fprintf(stderr, "vboard %s: %s\n", verb.c_str(), e.what());
        return 1;
    }
    return usage();
}
