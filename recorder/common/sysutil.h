// Small system services of the recorder: sysfs attributes, shell commands,
// the speaker set-up and shared memory made by other programs.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Reads at most size - 1 bytes of the file and NUL-terminates them; 0, or -1
// (with a line naming the path) when the file cannot be opened or read.
int sysfs_read(const char *path, char *buf, size_t size);
// Writes the text (without its NUL); 1, or 0 when open, write, flush or close
// fails (sysfs refuses a value at flush time).
int file_write_string(const char *path, const char *text);
// 1 when stat() can examine the path.
int file_exists(const char *path);
// Runs the command through /bin/sh and returns 0 whatever happens. The child
// starts with no blocked signals, whatever this process blocks.
int system_cmd(const char *cmd);
// Sets up the audio output and prints its state.
void speaker_apply();
// Attaches an existing System V segment (never creates it); null on failure.
void *get_shm(key_t key, size_t size);

// Access rights of the segments and the queue shared with the user
// interface: both programs run as the board's one user, nobody else may
// command the recorder or read what it shares.
inline constexpr int kSharedIpcMode = 0600;
