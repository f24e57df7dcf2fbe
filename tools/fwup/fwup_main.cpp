// qmr7720_fwup -f <file> -t <type> [-k <size>] [-s <dev>] [--snor]
// Exit status 0 only when the image was written.
#include <cstdio>

#include "fwup.h"

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fwup_request req;
    if (!fwup_parse(argc, argv, &req)) return 1;
    return firmware_update(req) == 0 ? 0 : 1;
}
