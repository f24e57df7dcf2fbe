// insmod and rmmod of the virtual board (in /opt/vboard/bin, first on the
// board's PATH): the board daemon loads the module into its kernel
// stand-in. Messages and exit codes as the board's own tools give them.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board_layout.h"
#include "control.h"

int main(int argc, char **argv) {
    std::string tool = argv[0];
    tool = tool.substr(tool.find_last_of('/') + 1);
    const bool remove = tool == "rmmod";
    if (argc < 2) {
        fprintf(stderr, remove ? "Usage: rmmod MODULE\n" : "Usage: insmod FILE [ARGS...]\n");
        return 1;
    }
    std::string what = argv[1];
    std::vector<std::string> req;
    if (remove) {
        std::string name = what.substr(what.find_last_of('/') + 1);
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ko") == 0) name.resize(name.size() - 3);
        req = {"rmmod", name};
        what = name;
    } else {
        if (what[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd)) what = std::string(cwd) + "/" + what;
        }
        req = {"insmod", what};
        for (int i = 2; i < argc; ++i) req.push_back(argv[i]);
    }
    std::vector<std::string> ans;
    std::string sock = std::string(vboard::kRunDir) + "/" + vboard::kCtlSocketName;
    if (!vboard::ctl_call(sock, req, &ans)) {
        fprintf(stderr, "%s: ERROR: no board daemon is up (vboard up DIR)\n", tool.c_str());
        return 1;
    }
    if (ans[0] == "0") return 0;
    const std::string why = ans.size() > 1 ? ans[1] : "failed";
    if (remove)
        fprintf(stderr, "rmmod: ERROR: could not remove module %s: %s\n", what.c_str(), why.c_str());
    else
        fprintf(stderr, "insmod: ERROR: could not insert module %s: %s\n", argv[1], why.c_str());
    return 1;
}
