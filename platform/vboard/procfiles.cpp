/*
 * Supplies a table of entry names with starting texts, all fixed but one, which board::pmap_text()
 * builds on each call, and a writer that puts one such text on disk. The table itself touches no
 * file, and the writer reports failure by throwing std::runtime_error.
 */
#include "procfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "board_services.h"

namespace vboard {

std::vector<std::pair<std::string, std::string>> default_proc_files() {
    return {
        {"mounts",
         "rootfs / rootfs rw 0 0\n"
         "proc /proc proc rw,relatime 0 0\n"
         "sysfs /sys sysfs rw,relatime 0 0\n"
         "tmpfs /dev tmpfs rw,relatime,mode=755 0 0\n"
         "/dev/ndda1 /nand1 yaffs2 rw,relatime 0 0\n"
         "/dev/mmcblk0p1 /mnt/SD0 vfat rw,relatime,fmask=0022,dmask=0022,codepage=cp437,iocharset=iso8859-1,"
         "shortname=mixed,errors=remount-ro 0 0\n"},
        {"modules", ""},
        {"pmap", board::pmap_text()},
        {"clocks",
         "cpu        : 996000000 Hz\n"
         "memory bus : 600000000 Hz\n"
         "VPU        : 399000000 Hz\n"
         "display    : 166000000 Hz\n"},
        // touch switch of the touch driver: "d" stops, "i" resumes reporting
        {"tcc_ts", ""},
        // debug switch of the display-mux module, served once it is loaded
        {"mux_message", ""},
    };
}

void write_file_atomic(const std::string &dir, const std::string &name, const std::string &text) {
    // The temporary file sits in the same directory as the target, so rename() stays within one
    // file system and can replace it in one step.
    std::string tmp = dir + "/." + name + ".new", path = dir + "/" + name;
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + tmp);
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose() comes first in the condition so that it runs even after a short write; it also
    // reports errors in flushing buffered text.
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace vboard
