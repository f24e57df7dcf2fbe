/*
 * Runs helper programs to their end and writes short values to files, printing and flushing the
 * matching line first so that it comes out ahead of the child's own output.
 */
#include "run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

extern char **environ;

int run_program(const std::vector<const char *> &argv, const char *shown) {
    std::string line;
    for (const char *a : argv) line += (line.empty() ? "" : " ") + std::string(a);
    if (shown) line = shown;
    printf("%s\n", line.c_str());
    fflush(stdout);
    std::vector<char *> args;
    for (const char *a : argv) args.push_back(const_cast<char *>(a));
    // The argument array handed to a new program must end in a null pointer.
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        // posix_spawnp returns the error number itself, so errno is not used here.
        printf("%s: %s\n", args[0], strerror(rc));
        return -1;
    }
    int st;
    // A signal can interrupt the wait, which is then taken up again.
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int write_value(const char *path, const char *text) {
    printf("echo %s > %s\n", text, path);
    fflush(stdout);
    // Without O_CREAT the path must already exist.
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    std::string v = std::string(text) + "\n";
    if (fd < 0 || write(fd, v.data(), v.size()) != ssize_t(v.size())) {
        printf("%s: %s\n", path, strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    close(fd);
    return 0;
}
