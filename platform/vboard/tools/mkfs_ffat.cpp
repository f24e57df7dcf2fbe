// mkfs.ffat: the virtual board's stand-in for the card's area formatter
// (/nand1/roadlens/bin/mkfs.ffat). It lays the card out into its areas with
// the requested shares and clears it as a format does:
//
//   mkfs.ffat -n LABEL -F 32 -s 128 DEVICE -P 50/30/10/5/4/1
//
// DEVICE is the card's partition or the whole card (/dev/mmcblk0p1,
// /dev/mmcblk0); the format is of the card in the slot, mounted or not
// (its files are also at /run/vboard-card), never of another path. The
// layout is written beside the card (/mnt/SD0.ffat), where the board's card
// driver reads it, and so are the card's FAT32 boot sectors (/mnt/SD0.boot,
// which its devices read: "VEXATOPZ" and the formatter's copies of the FS
// information fields). The card's size is the one the layout file gave
// (vboard create --card-size), else the default card's. Every line
// goes to standard output, which is what the user interface reads back; a
// line with "busy" tells it the card was in use. A read-only card (a file
// system the kernel switched read-only) is made writable again through the
// board daemon, as a format repairs it.
#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board_layout.h"
#include "control.h"
#include "fat_boot.h"
#include "ffat_card.h"

namespace {

using vboard::kCardFiles;
using vboard::kCardMount;
using vboard::kRunDir;

int fail(const std::string &text) {
    printf("mkfs.ffat: %s\n", text.c_str());
    return 1;
}

bool on_card(const std::string &path) {
    for (std::string root : {kCardMount, kCardFiles})
        if (path == root || path.rfind(root + "/", 0) == 0) return true;
    return false;
}

// Another program of the board with a file or its working folder on the
// card: its pid and name, else 0.
pid_t card_user(std::string *name) {
    pid_t self = getpid();
    DIR *proc = opendir("/proc");
    if (!proc) return 0;
    pid_t found = 0;
    while (dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == self) continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::vector<std::string> links = {base + "/cwd"};
        if (DIR *fds = opendir((base + "/fd").c_str())) {
            while (dirent *f = readdir(fds))
                if (f->d_name[0] != '.') links.push_back(base + "/fd/" + f->d_name);
            closedir(fds);
        }
        for (const std::string &l : links) {
            char target[4096];
            ssize_t n = readlink(l.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (on_card(target)) {
                found = static_cast<pid_t>(pid);
                break;
            }
        }
        if (found) {
            FILE *c = fopen((base + "/comm").c_str(), "r");
            char comm[64] = "";
            if (c && fgets(comm, sizeof comm, c)) comm[strcspn(comm, "\n")] = 0;
            if (c) fclose(c);
            *name = comm;
            break;
        }
    }
    closedir(proc);
    return found;
}

// Mounted read-only (below an unmounted card's mount point lies a read-only
// empty folder, which is not the card).
bool card_readonly() {
    struct statvfs sv;
    return ffat_card::same_folder(kCardMount, kCardFiles) && statvfs(kCardMount, &sv) == 0 && (sv.f_flag & ST_RDONLY);
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Clearing a card is for the board's card only, never the host's.
    if (access(kRunDir, F_OK) != 0) return fail("runs on the virtual board only");
    ffat_card::FormatRequest req;
    std::string why;
    if (!ffat_card::parse_format_args(std::vector<std::string>(argv + 1, argv + argc), &req, &why)) {
        fail(why);
        printf("usage: mkfs.ffat [-n LABEL] [-F 32] [-s SECTORS] [-P N/N/N/N/N/N] DEVICE\n");
        return 1;
    }
    printf("mkfs.ffat 1.0 (virtual board)\n");
    // The card's devices are there while it is in the slot.
    bool card_device = false;
    for (const char *dev : vboard::kCardDevices) card_device = card_device || req.device == dev;
    if (!card_device || access(req.device.c_str(), F_OK) != 0)
        return fail("unable to open " + req.device + ": No such file or directory");
    std::string user;
    if (pid_t pid = card_user(&user))
        return fail(req.device + " is busy: the card is in use by " + user + " (pid " + std::to_string(pid) + ")");

    ffat_card::Layout old, layout;
    uint64_t bytes = ffat_card::load(ffat_card::table_file(kCardMount), &old) && old.card_bytes ? old.card_bytes
                                                                                           : ffat_card::kDefaultCardBytes;
    if (!ffat_card::layout_from_percent(bytes, req.cluster_size(), req.percent, &layout))
        return fail(req.device + ": too small for " + std::to_string(req.cluster_size()) + "-byte clusters");
    layout.label = req.label;

    if (card_readonly()) {
        std::vector<std::string> ans;
        std::string sock = std::string(kRunDir) + "/" + vboard::kCtlSocketName;
        if (!vboard::ctl_call(sock, {"ctl", "card", "rw"}, &ans) || ans.empty() || ans[0] != "0" || card_readonly())
            return fail(req.device + ": Read-only file system");
    }
    if (!ffat_card::format_card(kCardFiles, ffat_card::table_file(kCardMount), layout, &why) ||
        !ffat_card::write_boot(vboard::kCardBoot, ffat_card::formatter_boot(bytes, req.sectors_per_cluster, req.label),
                               bytes, &why))
        return fail(req.device + ": " + why);

    printf("%s: %llu MiB, FAT32, %u-byte clusters (%d sectors), volume label %s\n", req.device.c_str(),
           static_cast<unsigned long long>(bytes >> 20), req.cluster_size(), req.sectors_per_cluster,
           req.label.empty() ? "(none)" : req.label.c_str());
    fputs(ffat_card::describe(layout).c_str(), stdout);
    return 0;
}
