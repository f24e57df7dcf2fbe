// How the updater starts other programs: never through a shell. A command
// is the text the log shows ("/usr/bin/amixer cset numid=17 21"), split at
// blanks into the program and its arguments (two blanks are one break),
// started with fork and exec and waited for.
//
// Threads: any; the call blocks until the program has ended.
#pragma once

#include <functional>
#include <string>

namespace updui {

// The wait status of the program (as waitpid gives it), or -1 when no
// program could be started.
int runCommand(const std::string &commandLine);
// True for a program that ran and exited with status 0.
bool commandSucceeded(int status);

// What runCommand hands the command to: the program starter by default;
// tests put a recorder here. Set it before the threads that run commands
// start.
std::function<int(const std::string &)> &commandRunner();

}  // namespace updui
