#include "procfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "board_layout.h"
#include "board_services.h"

namespace vboard {

namespace {

std::string card_line(const std::string &device, bool readonly) {
    // The mode comes first among the options because with_card_mount looks for it there. The line
    // has no newline; callers add it.
    return device + " " + kCardMount + " vfat " + (readonly ? "ro" : "rw") +
           ",relatime,fmask=0022,dmask=0022,codepage=cp437,iocharset=iso8859-1,shortname=mixed,errors=remount-ro 0 0";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> default_proc_files() {
    return {
        {"mounts",
         "rootfs / rootfs rw 0 0\n"
         "proc /proc proc rw,relatime 0 0\n"
         "sysfs /sys sysfs rw,relatime 0 0\n"
         "tmpfs /dev tmpfs rw,relatime,mode=755 0 0\n"
         "/dev/ndda1 /nand1 yaffs2 rw,relatime 0 0\n" +
             card_line(kCardDevices[0], false) + "\n"},
        {"modules", ""},
        {"pmap", board::pmap_text()},
        {"clocks",
         "cpu        : 996000000 Hz\n"
         "memory bus : 600000000 Hz\n"
         "VPU        : 399000000 Hz\n"
         "display    : 166000000 Hz\n"},
        // touch switch of the touch driver: "d" stops, "i" resumes reporting
        {"tcc_ts", ""},
        {"ak4184", ""},  // the same switch under the updater's name
        // debug switch of the display-mux module, served once it is loaded
        {"mux_message", ""},
    };
}

void write_file_atomic(const std::string &dir, const std::string &name, const std::string &text) {
    // The temporary file lies in the same folder, since rename replaces a file in one step only
    // within one file system. Its name is fixed per entry, so writers of the same entry must take
    // turns.
    std::string tmp = dir + "/." + name + ".new", path = dir + "/" + name;
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + tmp);
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered text may reach the file only at fclose, so its result counts too. It stands first
    // in the condition so that the file is closed even after a short write.
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

namespace {

// Fields of a mount table line: device, mount point, type, options, ...
std::vector<std::string> fields_of(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    return f;
}

}  // namespace

bool card_mount_readonly(const std::string &mounts) {
    std::istringstream in(mounts);
    for (std::string line; std::getline(in, line);) {
        auto f = fields_of(line);
        if (f.size() < 4 || f[1] != kCardMount) continue;
        // Options are compared whole, so "errors=remount-ro" in a writable card's line is not
        // taken for "ro".
        std::istringstream opts(f[3]);
        for (std::string o; std::getline(opts, o, ',');)
            if (o == "ro") return true;
    }
    return false;
}

// With readonly set, "rw,relatime" becomes "ro,relatime", and options without a leading mode, such
// as "relatime", become "ro,relatime" as well. Other lines keep their text.
std::string with_card_mount(const std::string &mounts, bool readonly, const std::string &device) {
    std::istringstream in(mounts);
    std::string out;
    bool seen = false;
    for (std::string line; std::getline(in, line);) {
        auto f = fields_of(line);
        if (f.size() >= 4 && f[1] == kCardMount) {
            seen = true;
            if (!device.empty()) f[0] = device;
            std::string opts = f[3], rest;
            size_t comma = opts.find(',');
            std::string first = opts.substr(0, comma);
            rest = comma == std::string::npos ? "" : opts.substr(comma);
            // the mode is the first option, as the kernel lists it
            if (first == "ro" || first == "rw") opts = std::string(readonly ? "ro" : "rw") + rest;
            else opts = std::string(readonly ? "ro," : "rw,") + opts;
            f[3] = opts;
            line.clear();
            for (size_t i = 0; i < f.size(); ++i) line += (i ? " " : "") + f[i];
        }
        out += line + "\n";
    }
    // An empty table therefore comes back as the card's line alone.
    if (!seen) out += card_line(device.empty() ? kCardDevices[0] : device, readonly) + "\n";
    return out;
}

std::string card_mount_device(const std::string &mounts) {
    std::istringstream in(mounts);
    for (std::string line; std::getline(in, line);) {
        auto f = fields_of(line);
        if (f.size() >= 4 && f[1] == kCardMount) return f[0];
    }
    return "";
}

std::string without_card_mount(const std::string &mounts) {
    std::istringstream in(mounts);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        // Two fields are enough here, as the options are not read; each line at the card's mount
        // point goes.
        auto f = fields_of(line);
        if (f.size() >= 2 && f[1] == kCardMount) continue;
        out += line + "\n";
    }
    return out;
}

}  // namespace vboard
