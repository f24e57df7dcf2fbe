// Runs one of the flashing tool's image checks on a file of the host and
// prints its outcome: "STATUS stored computed" (hex), STATUS one of good,
// short, bad-length, bad-crc, read-error. Only reads the file.
//   fwup_check rom|mtd|fai FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fwup.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: fwup_check rom|mtd|fai FILE\n");
        return 2;
    }
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[2]);
        return 2;
    }
    // the check's own lines go to stderr; stdout carries the outcome
    fflush(stdout);
    int out = dup(1);
    dup2(2, 1);
    fwup_image_info info;
    fwup_image_status s = strcmp(argv[1], "rom") == 0   ? fwup_check_rom(fd, &info)
                          : strcmp(argv[1], "mtd") == 0 ? fwup_check_mtd(fd, &info)
                                                        : fwup_check_fai(fd, &info);
    fflush(stdout);
    dup2(out, 1);
    static const char *const kNames[] = {"good", "short", "bad-length", "bad-crc", "read-error"};
    printf("%s %08X %08X %lld\n", kNames[s], info.stored_crc, info.computed_crc,
           static_cast<long long>(lseek(fd, 0, SEEK_CUR)));
    return 0;
}
