// card_rotate: recordings of every kind written onto the board's card
// through the recorder's disk manager (names, settling, lists, the thread's
// trims), with the area table answered by the board's card driver. Runs on
// the board; the scenario checks the card afterwards.
//
//   card_rotate KIND:MIB:COUNT...      KIND N (normal), P (parking), E (event), A (manual)
//
// One recording of each kind is kept open (being written) for the whole run.
// Each round makes one recording of every kind that has rounds left, then
// waits until the card driver measures every area within the disk manager's
// quota. Prints
// "made PATH" for each settled recording, "round R AREA used U max M" after
// each round and "done" at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "devio/devio.h"
#include "disk/disk.filename.h"
#include "disk/disk.manager.h"
#include "shared/ffat.h"
#include "system/system.msgq.h"

namespace {

struct Kind {
    char letter;
    int area;
    const char *area_name;
    int (*make)(char *, time_t);
    void (*settle)(const char *);
    uint64_t bytes = 0;
    int count = 0;
};

int make_normal(char *buf, time_t) { return disk_make_normal_name(buf); }
void settle_normal(const char *path) { rl_file_created_normal(path, 0); }

Kind kKinds[] = {
    {'N', DISK_AREA_NOR, "NOR", make_normal, settle_normal},
    {'P', DISK_AREA_PRK, "PRK", disk_make_park_name, rl_file_created_motion},
    {'E', DISK_AREA_EVT, "EVT", disk_make_event_name, rl_file_created_event},
    {'A', DISK_AREA_USR, "USR", disk_make_manual_name, rl_file_created_manual},
};

// Normal names carry the current second: the next one waits for a new second.
void next_second() {
    time_t now = time(nullptr);
    for (int i = 0; i < 120 && time(nullptr) == now; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool sized_file(const char *path, uint64_t bytes, int *keep_open) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // sparse: only the size counts, for the card driver as for the recorder
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        perror(path);
        if (fd >= 0) close(fd);
        return false;
    }
    if (keep_open) *keep_open = fd;
    else close(fd);
    return true;
}

// Bytes in use of each area as the card driver measures them now (not the
// disk manager's last figures, which may be a cycle old).
bool measure(int card, int64_t used[DISK_AREAS]) {
    static const int part[DISK_AREAS] = {FFAT_PART_NOR, FFAT_PART_PRK, FFAT_PART_EVT, FFAT_PART_USR, FFAT_PART_KEP};
    FfatAreaTable t;
    if (devio_ioctl(card, FFAT_IOC_GET_PARTS, &t) != 0) return false;
    for (int a = 0; a < DISK_AREAS; ++a) {
        const FfatArea &p = t.area[part[a]];
        used[a] = (static_cast<int64_t>(p.end) - p.start + 2 - p.free_clusters) * t.cluster_size;
    }
    return true;
}

bool within_quotas(int card, const std::vector<Kind *> &kinds, int64_t used[DISK_AREAS]) {
    if (!measure(card, used)) return false;
    for (Kind *k : kinds)
        if (static_cast<uint64_t>(used[k->area]) > disk_manager_get()->area[k->area].max) return false;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<Kind *> kinds;
    for (int i = 1; i < argc; ++i) {
        char letter;
        unsigned mib;
        int count;
        Kind *k = nullptr;
        if (sscanf(argv[i], "%c:%u:%d", &letter, &mib, &count) == 3)
            for (Kind &c : kKinds)
                if (c.letter == letter) k = &c;
        if (!k || count < 1) {
            fprintf(stderr, "usage: card_rotate KIND:MIB:COUNT... (KIND N, P, E or A)\n");
            return 2;
        }
        k->bytes = static_cast<uint64_t>(mib) << 20;
        k->count = count;
        kinds.push_back(k);
    }
    if (kinds.empty() || msgq_open() != 1) return 2;

    // The user interface's start notice, as it sends it before the recorder runs.
    int card = devio_open("/mnt/SD0", O_RDONLY);
    if (card < 0 || devio_ioctl(card, FFAT_IOC_NOTIFY_START, nullptr) != 0) {
        perror("start notice");
        return 1;
    }

    if (!rl_disk_manage_init("/mnt/SD0", 2)) return 1;
    if (!disk_manager_get()->have_table) {
        printf("no area table\n");
        return 1;
    }
    time_t base = time(nullptr);
    std::vector<int> writing;
    for (Kind *k : kinds) {
        char name[DISK_NAME_SIZE];
        int fd = -1;
        if (!k->make(name, base - 1) || !sized_file(name, 20 << 20, &fd)) return 1;
        printf("writing %s\n", name);
        writing.push_back(fd);
        if (k->letter == 'N') next_second();
    }
    if (!disk_manager_start()) return 1;

    int rounds = 0;
    for (Kind *k : kinds) rounds = k->count > rounds ? k->count : rounds;
    for (int r = 0; r < rounds; ++r) {
        bool normal = false;
        for (Kind *k : kinds) {
            if (r >= k->count) continue;
            char name[DISK_NAME_SIZE], done[DISK_NAME_SIZE];
            if (!k->make(name, base + r) || !sized_file(name, k->bytes, nullptr)) return 1;
            k->settle(name);
            if (!disk_finished_path(name, done, sizeof done) || access(done, F_OK) != 0) {
                printf("not settled: %s\n", name);
                return 1;
            }
            printf("made %s\n", done);
            normal = normal || k->letter == 'N';
        }
        // one removal per area per 250 ms cycle: a few cycles catch up
        int64_t used[DISK_AREAS];
        for (int waited = 0; !within_quotas(card, kinds, used) && waited < 5000; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (Kind *k : kinds)
            printf("round %d %s used %lld max %llu\n", r, k->area_name, static_cast<long long>(used[k->area]),
                   static_cast<unsigned long long>(disk_manager_get()->area[k->area].max));
        if (normal) next_second();
    }
    if (!disk_manager_stop(2000)) {
        printf("the disk manager did not stop\n");
        return 1;
    }
    for (int fd : writing) close(fd);
    devio_close(card);
    disk_ffat_close();
    // the notices of the settled recordings are not read by anybody here
    system_msg_t m;
    while (msgq_recv(&m, MSGQ_UI, 1) >= 0) {
    }
    printf("done\n");
    return 0;
}
