// The NAND's files in a new board folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "nand_layout.h"

namespace nand {

namespace {

void sparse_file(const std::string &path, long long bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, bytes) != 0) {
        int e = errno;
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot lay out " + path + ": " + strerror(e));
    }
    close(fd);
}

}  // namespace

void lay_out(const std::string &dev_dir) {
    for (int p = 1; p <= kPartitions; ++p) {
        std::string path = dev_dir + "/ndda" + std::to_string(p);
        struct stat st;
        // the start-up's partition 1 may be there already
        if (stat(path.c_str(), &st) != 0) sparse_file(path, kPartitionBytes);
    }
    sparse_file(dev_dir + "/ndda-kernel.bin", kKernelAreaBytes);
}

}  // namespace nand
