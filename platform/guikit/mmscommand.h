// The command runner: starts a program with its arguments, without a
// shell, and returns its process id for waitpid. The command line is split
// at blanks; single or double quotes keep blanks inside one argument. The
// child gets the parent's environment without LD_PRELOAD and none of the
// parent's descriptors beyond standard input, output and error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class MMSCommand {
public:
    // The child's pid, or -1 (with a log line) when no child could be made.
    // A program that cannot be run makes the child print
    // "\nError while exec: <program> <first argument>" and exit with 1.
    static pid_t execute(const std::string &commandLine);
    static std::vector<std::string> split(const std::string &commandLine);
};
