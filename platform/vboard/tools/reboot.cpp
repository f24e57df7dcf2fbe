// /sbin/reboot of the board: asks the board's daemon to reboot the board
// (every program stops, the daemon starts afresh, the start-up runs again)
// and waits to be stopped with the rest. Options are accepted and ignored.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board_layout.h"
#include "control.h"

int main() {
    std::vector<std::string> ans;
    std::string ctl = std::string(vboard::kRunDir) + "/" + vboard::kCtlSocketName;
    if (!vboard::ctl_call(ctl, {"reboot", "reboot"}, &ans)) {
        fprintf(stderr, "reboot: the board's daemon does not answer\n");
        return 1;
    }
    if (ans.size() > 1) fputs(ans[1].c_str(), stderr);
    // The board takes this program down with the others.
    sleep(60);
    fprintf(stderr, "reboot: the board did not go down\n");
    return 1;
}
