/* tcpdump on the board: the real program, told that it does not run as
 * root. As root it would hand its capture file to its own user and switch
 * to that user, which the board's user namespace (no CAP_CHOWN, no
 * CAP_SETGID) does not allow; a bench board's CAP_NET_RAW is all the
 * capture needs. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    (void)argc;
    const char *lib = "/opt/vboard/libvboard_asuser.so";
    const char *old = getenv("LD_PRELOAD");
    char preload[512];
    snprintf(preload, sizeof preload, "%s%s%s", lib, old && *old ? " " : "", old ? old : "");
    setenv("LD_PRELOAD", preload, 1);
    argv[0] = (char *)"tcpdump";
    execv("/usr/bin/tcpdump", argv);
    perror("/usr/bin/tcpdump");
    return 127;
}
