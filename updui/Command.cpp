/*
 * Runs a command line through a replaceable std::function, which by default starts the program and
 * blocks in waitpid until it can return the raw wait status.
 */
#include "Command.h"

#include <sys/wait.h>

#include <cerrno>

#include "guikit/mmscommand.h"

namespace updui {

namespace {

int startAndWait(const std::string &commandLine) {
    pid_t pid = MMSCommand::execute(commandLine);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

std::function<int(const std::string &)> &commandRunner() {
    static std::function<int(const std::string &)> run = startAndWait;
    return run;
}

int runCommand(const std::string &commandLine) { return commandRunner()(commandLine); }

// Exit code 1 arrives as status 256, so WEXITSTATUS has to unpack it; a program killed by a signal
// fails WIFEXITED.
bool commandSucceeded(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace updui
