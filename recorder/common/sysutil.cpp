/*
 * Wraps system calls for small files, shell commands, audio output and shared memory. The
 * functions share no state and do not call each other, so they need no set order. Success is 0 for
 * the sysfs read but 1 for the text write, so a caller has to check each against its own
 * convention.
 */
#include "sysutil.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "hal/hal.audio.h"
#include "system/system.config.h"

extern char **environ;

int sysfs_read(const char *path, char *buf, size_t size) {
    if (!buf || size == 0) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Error opening %s: %s\n", path, strerror(errno));
        return -1;
    }
    ssize_t n = read(fd, buf, size - 1);
    // Saved first, because close may overwrite errno before the message is printed.
    int err = errno;
    close(fd);
    if (n < 0) {
        buf[0] = 0;
        printf("Error reading %s: %s\n", path, strerror(err));
        return -1;
    }
    buf[n] = 0;
    return 0;
}

int file_write_string(const char *path, const char *text) {
    FILE *f = fopen(path, "w");
    if (!f) {
        fprintf(stderr, "FAILED: Cannot open %s for writing: %m\n", path);
        return 0;
    }
    size_t len = strlen(text);
    bool ok = fwrite(text, 1, len, f) == len;
    // Pushes the buffered bytes to the kernel, so a refused value shows up here; it runs even
    // after a short write.
    ok = (fflush(f) == 0) && ok;
    int err = errno;
    ok = (fclose(f) == 0) && ok;
    if (!ok) {
        errno = err ? err : errno;
        fprintf(stderr, "FAILED: Error writing %s to %s: %m\n", text, path);
        return 0;
    }
    return 1;
}

int file_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? 1 : 0;
}

int system_cmd(const char *cmd) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, deflt;
    sigemptyset(&none);
    sigemptyset(&deflt);
    // Ignored signals stay ignored across exec, so these are put back to their default action;
    // otherwise the command could not be ended by them.
    for (int s : {SIGINT, SIGQUIT, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGTERM, SIGPIPE}) sigaddset(&deflt, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(cmd), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ) == 0) {
        // A signal handler may interrupt the wait; it is repeated so that the child is reaped and
        // the command has ended before the return.
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawnattr_destroy(&attr);
    return 0;
}

void speaker_apply() {
    hal_audio_output_open();
    printf(">>>>> [%s:%d] audio Output status : mute:%s, volume:%d <<<<<\n", __FILE__, __LINE__,
           config_get_speaker() == 1 ? "OFF" : "ON", config_get_spk_volume());
}

void *get_shm(key_t key, size_t size) {
    int id = shmget(key, size, kSharedIpcMode);
    if (id < 0) {
        printf("%s:%d: shmget Error\n", "get_shm", __LINE__);
        return nullptr;
    }
    void *p = shmat(id, nullptr, 0);
    // shmat reports failure as the pointer -1, not null.
    if (p == reinterpret_cast<void *>(-1)) {
        printf("%s:%d: shmat Error\n", "get_shm", __LINE__);
        return nullptr;
    }
    return p;
}
