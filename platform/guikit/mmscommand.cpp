/*
 * Splits a command line into words without a shell, prepares the argument and environment arrays,
 * then forks a child that turns into the program while the parent returns its pid without waiting.
 */
#include "mmscommand.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mmslog.h"

extern char **environ;

std::vector<std::string> MMSCommand::split(const std::string &line) {
    std::vector<std::string> out;
    std::string cur;
    // Tells a word that has begun from no word at all, so a bare pair of quotes still yields an
    // empty argument. Quotes may also sit inside a word: a"b c"d gives the single argument ab cd.
    // A quote left open runs to the end of the line.
    bool inWord = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote) quote = 0;
            else cur += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) out.push_back(cur), cur.clear(), inWord = false;
        } else {
            cur += c;
            inWord = true;
        }
    }
    if (inWord) out.push_back(cur);
    return out;
}

pid_t MMSCommand::execute(const std::string &commandLine) {
    std::vector<std::string> args = split(commandLine);
    if (args.empty()) {
        MMS_LOG("empty command line");
        return -1;
    }
    // Everything the child needs is built before the fork: after it, in a
    // program with many threads, the child may only make plain system calls.
    std::vector<char *> argv;
    // The pointers borrow the strings' own storage, so args must not change from here on.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; e && *e; e++)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    std::string failure = "\nError while exec: " + args[0] + " " + (args.size() > 1 ? args[1] : "") + "\n";

    pid_t pid = fork();
    if (pid < 0) {
        MMS_LOG("cannot start %s: %s", args[0].c_str(), std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        syscall(SYS_close_range, 3u, ~0u, 0u);
        execvpe(argv[0], argv.data(), envp.data());
        ssize_t ignored = write(STDERR_FILENO, failure.data(), failure.size());
        (void)ignored;
        // _exit skips the exit handlers and the unflushed stdio buffers the child inherited from
        // the parent.
        _exit(1);
    }
    return pid;
}
