// linkprobe: restarts the whole board through the micom by sending its
// reset command once on the micom's status link, then exits.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "shared/micom_packets.h"

namespace {

// Raw 8N1 at the given speed; reads return after at most 0.1 s.
int serial_setup_tio(int fd, speed_t speed) {
    termios t{};
    t.c_cflag = speed | CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcflush(fd, TCIFLUSH);
    return tcsetattr(fd, TCSANOW, &t);
}

int serial_open(const char *path, termios *saved, speed_t speed) {
    int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fd;
    tcgetattr(fd, saved);
    serial_setup_tio(fd, speed);
    return fd;
}

void serial_close(int fd, const termios *saved) {
    // The command must leave the line before the old settings return.
    tcdrain(fd);
    tcsetattr(fd, TCSANOW, saved);
    close(fd);
}

}  // namespace

int main() {
    printf("System Rebooting\n");
    fflush(stdout);
    termios saved{};
    int fd = serial_open("/dev/ttyTCC2", &saved, B19200);
    if (fd < 0) {
        perror("Open Error");
        return 1;
    }
    M3TxPacket reset = m3_tx_packet(M3_CMD_RESET, 0);
    ssize_t n = write(fd, &reset, sizeof reset);
    if (n != static_cast<ssize_t>(sizeof reset)) {
        perror("Write Error");
        serial_close(fd, &saved);
        return 1;
    }
    serial_close(fd, &saved);
    return 0;
}
