// The QIS5831 image processor: opened read-only once, its registers written
// by requests whose number is the register.
#include <fcntl.h>

#include <cstdio>

#include "devio/devio.h"
#include "venctool.h"

namespace {

constexpr const char *kSrc = "pearl/sensor/hal_isp.c";
constexpr const char *kIspDevice = "/dev/kc_qis5831";
int g_isp = -1;

int isp_init() {
    // An open device counts as a failure here, so a second isp_setup prints its message and writes
    // no register.
    if (g_isp >= 0) return -1;
    int fd = devio_open(kIspDevice, O_RDONLY);
    if (fd < 0) {
        printf("Can't open %s.\n", kIspDevice);
        return -1;
    }
    g_isp = fd;
    return 0;
}

}  // namespace

int isp_write(unsigned reg, uint32_t value) {
    // A closed device is refused before any request is made.
    if (g_isp < 0) return -1;
    if (devio_ioctl(g_isp, reg, &value) < 0) printf(">>>>> app[%s:%d] write failed.\n", kSrc, __LINE__);
    return 1;
}

void isp_setup(const stream_config_t table[kStreamRecords]) {
    if (isp_init() != 0) {
        printf(">>>>> app[%s:%d] Failed ISP init\n", kSrc, __LINE__);
        return;
    }
    const int pal = table[0].isPal;
    isp_write(6, 1);
    // The register takes the inverse of isPal: 0 writes 1 and 1 writes 0. Values other than these
    // two write 0 as well.
    isp_write(7, pal == 0 || pal == 1 ? uint32_t(1 - pal) : 0);
}
