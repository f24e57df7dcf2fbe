// /bin/mount and /bin/umount of the board, for its one removable file
// system, the card:
//
//   mount /dev/mmcblk0p1|/dev/mmcblk0 /mnt/SD0
//   umount [-l] /mnt/SD0
//
// The board's programs have no capability to mount anything; the board's
// daemon changes the card's mount for all of them and rewrites /proc/mounts.
// Failures are reported as util-linux reports them, with status 32.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_layout.h"
#include "control.h"

namespace {

int ask(const char *prog, const std::vector<std::string> &req) {
    std::vector<std::string> ans;
    std::string ctl = std::string(vboard::kRunDir) + "/" + vboard::kCtlSocketName;
    if (!vboard::ctl_call(ctl, req, &ans) || ans.empty()) {
        fprintf(stderr, "%s: the board's daemon does not answer\n", prog);
        return 32;
    }
    if (ans.size() > 1) fputs(ans[1].c_str(), stderr);
    return atoi(ans[0].c_str());
}

}  // namespace

int main(int argc, char **argv) {
    const char *slash = strrchr(argv[0], '/');
    std::string prog = slash ? slash + 1 : argv[0];
    std::vector<std::string> args(argv + 1, argv + argc);
    if (prog == "umount") {
        bool lazy = !args.empty() && args[0] == "-l";
        if (lazy) args.erase(args.begin());
        if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
            fprintf(stderr, "usage: umount [-l] %s\n", vboard::kCardMount);
            return 1;
        }
        return ask("umount", {"umount", lazy ? "-l" : "", args[0]});
    }
    if (args.size() != 2 || args[0][0] == '-' || args[1][0] == '-') {
        fprintf(stderr, "usage: mount DEVICE %s\n", vboard::kCardMount);
        return 1;
    }
    return ask("mount", {"mount", args[0], args[1]});
}
