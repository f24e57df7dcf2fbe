/*
 * Keeps the recording areas of the card within their quotas by deleting the oldest listed files.
 * Start-up makes the folders, scans them into per-area lists, opens the device and trims fully;
 * then a thread loops with a 250 ms pause, handling a message if there is one, reading the
 * driver's area table and trimming a little. The lists are chains of fixed-size groups, oldest
 * first, and share one lock with the table and the descriptor; the list functions expect their
 * caller to hold it. Recovery repairs recordings that still carry an unfinished name, and has to
 * run before the scan if they are to be listed by it.
 */
#include "disk/disk.manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/debug.h"
#include "common/kca_malloc.h"
#include "common/kca_time.h"
#include "devio/devio.h"
#include "encoder/encoder.video.h"
#include "record/record.avilib.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.msgq.h"

namespace {

constexpr unsigned kCyclePeriodMs = 250;
constexpr int64_t kRepairBlock = 65536;

// Ties a folder to the area whose list holds its files and to that area's place in the driver's
// table. A non-zero letter restricts the scan to finished names of that kind.
struct FolderInfo {
    const char *name;
    char letter;  // 0: every entry is listed
    int area;
    int table_index;
};
// By kind - 1.
const FolderInfo kFolders[5] = {
    {"NORMAL", 'N', DISK_AREA_NOR, FFAT_PART_NOR},  {"PARK", 'P', DISK_AREA_PRK, FFAT_PART_PRK},
    {"EVENT", 'E', DISK_AREA_EVT, FFAT_PART_EVT},   {"MANUAL", 'A', DISK_AREA_USR, FFAT_PART_USR},
    {"MYFOLDER", 0, DISK_AREA_KEP, FFAT_PART_KEP},
};
const char *const kPartNames[FFAT_PARTS] = {"CFT", "NOR", "PRK", "EVT", "USR", "KEP", "LOG"};

// The mutex exists before anyone can lock it, and the descriptor reads as
// "not open" (not standard input) until the card was opened.
disk_manager_t g_disk = {.mount = "/mnt/SD0", .area = {}, .lock = PTHREAD_MUTEX_INITIALIZER, .channels = 1, .fd = -1,
                         .table = {}, .have_table = 0};

struct disk_thread_t {
    pthread_t tid;
    std::atomic<int> done;
};
disk_thread_t *g_thread = nullptr;

// Whether the last table request was answered (under the list lock). A trim
// removes only on figures just read: after a failed request the kept ones
// would still show the area as full after every removal.
bool g_table_fresh = false;

// Indexes by area, whereas the scan and the recovery index the same array by kind - 1. The order
// of kFolders therefore has to suit both numberings.
int table_index_of_area(int area) { return kFolders[area].table_index; }

// ---- area table ----

int read_table(FfatAreaTable *t) {
    if (g_disk.fd < 0) return 0;
    FfatAreaTable fresh;
    memset(&fresh, 0, sizeof fresh);
    if (devio_ioctl(g_disk.fd, FFAT_IOC_GET_PARTS, &fresh) < 0) return 0;
    *t = fresh;
    return 1;
}

// Bytes in use of one area. A driver answer with more free clusters than
// the area holds would make this negative; it counts as empty, so it never
// makes the trim remove recordings.
int64_t area_used(const FfatAreaTable &t, int part) {
    const FfatArea &a = t.area[part];
    // With start 100, end 1099 and 200 free, 1099 - 100 + 2 - 200 = 801 clusters; at 32,768 bytes
    // each that is 26,247,168 bytes. The signed cast lets an excess of free clusters show as a
    // negative number.
    auto clusters = static_cast<int32_t>(a.end - a.start + 2 - a.free_clusters);
    int64_t used = static_cast<int64_t>(clusters) * static_cast<int64_t>(t.cluster_size);
    return used < 0 ? 0 : used;
}

uint64_t area_max(const FfatAreaTable &t, int part) {
    const FfatArea &a = t.area[part];
    int64_t bytes = (static_cast<int64_t>(a.end) - static_cast<int64_t>(a.start)) * t.cluster_size;
    // An area of 100 MiB or less gives a quota that is never reached.
    return static_cast<uint64_t>(bytes - DISK_AREA_RESERVE);
}

// A failed request keeps the last figures (for the print) but stops the
// removals until a table arrives again: an unreadable table never leads to
// a removal.
void refresh_usage() {
    FfatAreaTable t;
    g_table_fresh = read_table(&t) != 0;
    if (!g_table_fresh) return;
    g_disk.table = t;
    for (int a = 0; a < DISK_AREAS; ++a) {
        g_disk.area[a].used = area_used(t, table_index_of_area(a));
        // The quota is set from the first table after start-up and then stays; have_table is
        // raised after the loop so that each area gets its quota in that pass.
        if (!g_disk.have_table) g_disk.area[a].max = area_max(t, table_index_of_area(a));
    }
    g_disk.have_table = 1;
}

void human_size(uint64_t v, char *out, size_t size) {
    static const char units[] = "KMGT";
    if (v < 1024) {
        snprintf(out, size, "%llu", static_cast<unsigned long long>(v));
        return;
    }
    double d = static_cast<double>(v);
    // u counts divisions from -1, so the first one selects K. 1,610,612,736 is divided three
    // times, giving 1.5 and u = 2, printed as 1.50G; beyond T the number just grows.
    int u = -1;
    while (d >= 1024 && u < 3) d /= 1024, ++u;
    snprintf(out, size, "%.2f%c", d, units[u]);
}

void print_table() {
    if (g_disk.fd < 0) {
        printf("\n\nFFAT DISK OPEN ERROR\n");
        return;
    }
    if (!g_disk.have_table) {
        // The driver did not answer: nothing is removed until it does.
        printf("\n\nFFAT AREA TABLE ERROR\n");
        return;
    }
    printf(GREEN);
    for (int p = 0; p < FFAT_PARTS; ++p) {
        const FfatArea &a = g_disk.table.area[p];
        printf("[PARTS_%s] start: %8d end: %8d length: %8d\n", kPartNames[p], static_cast<int>(a.start),
               static_cast<int>(a.end), static_cast<int>(a.end - a.start));
    }
    for (int a = 0; a < DISK_AREAS; ++a) {
        char used[32], max[32];
        human_size(static_cast<uint64_t>(g_disk.area[a].used), used, sizeof used);
        human_size(g_disk.area[a].max, max, sizeof max);
        printf("[PARTS_%s] used:%s max:%s\n", kPartNames[table_index_of_area(a)], used, max);
    }
    printf(NORMAL);
}

// ---- lists ----

disk_file_group_t *new_group(const char *folder) {
    auto *g = static_cast<disk_file_group_t *>(kca_malloc(sizeof(disk_file_group_t)));
    memset(g, 0, sizeof *g);
    snprintf(g->folder, sizeof g->folder, "%s", folder);
    // Threaded from the back so that the free list starts at entry 0 and hands the entries out in
    // array order.
    for (int i = DISK_GROUP_ENTRIES - 1; i >= 0; --i) {
        g->entries[i].next = g->free;
        g->free = &g->entries[i];
    }
    return g;
}

// A new newest group of the area.
void append_group(disk_area_t &a, const char *folder) {
    disk_file_group_t *g = new_group(folder);
    if (a.last) a.last->next = g;
    else a.first = g;
    a.last = g;
}

void drop_first_group(disk_area_t &a) {
    disk_file_group_t *g = a.first;
    // The entries and the folder text live inside the group, so pointers to them end with it. The
    // caller makes sure that a group exists.
    a.first = g->next;
    if (!a.first) a.last = nullptr;
    kca_free(g);
}

// Removes the oldest recording of an area; gives its listed size (0 when an
// empty group was dropped). The file is removed with unlink: a card name
// never reaches a shell.
int64_t remove_oldest(disk_area_t &a) {
    disk_file_group_t *g = a.first;
    if (!g) return 0;
    disk_file_t *e = g->first;
    if (!e) {
        drop_first_group(a);
        return 0;
    }
    struct stat st;
    // A file that cannot be examined, for instance because it is already gone, is skipped; its
    // entry still leaves the list, so it cannot hold up the next removal.
    if (stat(e->path, &st) == 0) {
        unlink(e->path);
        printf("LINE:%4d [FILE  Removed] %s\n", __LINE__, e->path);
    }
    int64_t size = e->size;
    g->first = e->next;
    if (!g->first) g->last = nullptr;
    e->next = g->free;
    g->free = e;
    // An emptied group is freed at once, even when it is also the newest; the next add or folder
    // request then builds another.
    if (--g->count == 0) drop_first_group(a);
    return size;
}

int not_dots(const struct dirent *d) { return strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0; }
int by_name(const struct dirent **x, const struct dirent **y) { return strcmp((*x)->d_name, (*y)->d_name); }

// The folder's entries without "." and "..", sorted by their bytes (names
// begin with date and time, so this is oldest first, whatever the locale).
int read_folder_sorted(const char *folder, struct dirent ***names) { return scandir(folder, names, not_dots, by_name); }

void scan_folder(int kind) {
    const FolderInfo &fi = kFolders[kind - 1];
    char folder[2 * DISK_PATH_MAX];
    snprintf(folder, sizeof folder, "%s/%s", g_disk.mount, fi.name);
    struct dirent **names = nullptr;
    int n = read_folder_sorted(folder, &names);
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
        const char *name = names[i]->d_name;
        // Unfinished names, with '-' between date and time, do not match and stay out of the list,
        // so the trim leaves them alone.
        if (!fi.letter || disk_name_matches(name, '_', fi.letter)) {
            char path[4 * DISK_PATH_MAX];
            snprintf(path, sizeof path, "%s/%s", folder, name);
            struct stat st;
            if (stat(path, &st) != 0) {
                printf("E1 (%d) = %s\n", errno, path);
            } else if (!disk_list_add(fi.area, path, st.st_size)) {
                printf("E2 (%d) = %s\n", i, path);
            }
        }
        free(names[i]);
    }
    free(names);
}

// ---- thread ----

void handle_message(const system_msg_t &m, int *quit) {
    switch (m.command) {
    case MSG_DISK_MAN_CLOSE:
        printf("%s::%d >>MSG_DISK_MAN_CLOSE\n", __FILE__, __LINE__);
        *quit = 1;
        break;
    case MSG_SDCARD_INSERT: printf("%s::%d >>MSG_SDCARD_INSERT\n", __FILE__, __LINE__); break;
    case MSG_SDCARD_EJECT:
        printf("%s::%d >>MSG_SDCARD_EJECT!! SYSTEM RESTART! RIGHT NOW!!!!\n", __FILE__, __LINE__);
        for (int ch = 0; ch < MAX_CAMERA_CHANNEL; ++ch) EncoderVideoStop(ch);
        break;
    case MSG_UI_SET_MEMORYRATIO: disk_set_memory_ratio(m.param); break;
    case MSG_UI_DISK_KEEP: printf("%s::%d >>MSG_UI_DISK_KEEP\n", __FILE__, __LINE__); break;
    default: break;
    }
}

void *t_disk_manager(void *arg) {
    auto *self = static_cast<disk_thread_t *>(arg);
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", __FILE__, __func__,
           static_cast<long>(syscall(SYS_gettid)));
    int quit = 0;
    while (!quit) {
        system_msg_t m;
        if (msgq_recv(&m, MSGQ_DISK_MANAGER, 1) >= 0) handle_message(m, &quit);
        if (quit) break;
        disk_update_usage();
        for (int a = DISK_AREA_NOR; a <= DISK_AREA_USR; ++a) disk_trim_area(a, 0);
        kca_msleep(kCyclePeriodMs);
    }
    // Last use of self: once it sees this flag, disk_manager_stop joins the thread and frees the
    // structure.
    self->done = 1;
    return nullptr;
}

const char *truncate_reason(int err) {
    switch (err) {
    case ENOENT: return "truncate error ENOENT";
    case EIO: return "truncate error EIO";
    case EACCES: return "truncate error EACCES";
    case EFAULT: return "truncate error EFAULT";
    case ENOTDIR: return "truncate error ENOTDIR";
    case EISDIR: return "truncate error EISDIR";
    case ETXTBSY: return "truncate error ETXTBSY";
    case EROFS: return "truncate error EROFS";
    case ENAMETOOLONG: return "truncate error ENAMETOOLONG";
    case ELOOP: return "truncate error ELOOP";
    default: return nullptr;
    }
}

// "/a/b.avi" gives "/a", "/b.avi" gives "/" and a bare "b.avi" gives ".".
void folder_of(const char *path, char *out, size_t size) {
    snprintf(out, size, "%s", path);
    char *slash = strrchr(out, '/');
    if (slash && slash != out) *slash = 0;
    else snprintf(out, size, "%s", slash ? "/" : ".");
}

}  // namespace

// ---- names and files ----

int disk_name_matches(const char *name, char sep, char letter) {
    auto digits = [](const char *p, int n) {
        for (int i = 0; i < n; ++i)
            if (p[i] < '0' || p[i] > '9') return false;
        return true;
    };
    // The fixed length of 22 is checked first, which keeps the indexes below inside the string: 8
    // date digits, separator, 6 time digits, '_' and letter, channel digit, ".avi".
    if (strlen(name) != 8 + 1 + 6 + 2 + 1 + 4) return 0;
    if (!digits(name, 8) || name[8] != sep || !digits(name + 9, 6) || name[15] != '_') return 0;
    char k = name[16];
    if (letter ? k != letter : (k != 'N' && k != 'P' && k != 'E' && k != 'A')) return 0;
    return digits(name + 17, 1) && strcmp(name + 18, ".avi") == 0;
}

int disk_finished_path(const char *path, char *out, size_t size) {
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    // Searched in the base name only, so a '-' in a folder name is left alone. Exchanging one
    // character keeps the length, so the size check on the input covers the result.
    const char *dash = strchr(base, '-');
    if (!dash || strlen(path) >= size) return 0;
    snprintf(out, size, "%s", path);
    out[dash - path] = '_';
    return 1;
}

int disk_rename_recording(const char *from, const char *to) {
    // Two recordings may carry the same second once the clock was set back;
    // the older one is not overwritten.
    struct stat st;
    // lstat also sees a symbolic link whose target is missing, which stat would report as a free
    // name.
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return 0;
    }
    return rename(from, to) == 0;
}

void disk_sync_path(const char *path) {
    // Works for files and folders alike, since fsync needs only a descriptor; syncing the folder
    // is what makes a rename in it last through a power loss. Failures are not reported.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// ---- start-up ----

int rl_disk_manage_init(const char *mount, int channels) {
    // May be run again: old lists, descriptor and figures are dropped first. The descriptor and
    // figures are replaced without the lock, so the disk thread must not be running during this
    // call.
    pthread_mutex_lock(&g_disk.lock);
    for (disk_area_t &a : g_disk.area)
        while (a.first) drop_first_group(a);
    pthread_mutex_unlock(&g_disk.lock);
    if (g_disk.fd >= 0) devio_close(g_disk.fd);
    // Clear the record (the lock stays as it is).
    for (disk_area_t &a : g_disk.area) a = disk_area_t{};
    memset(&g_disk.table, 0, sizeof g_disk.table);
    g_disk.have_table = 0;
    g_table_fresh = false;
    g_disk.fd = -1;
    snprintf(g_disk.mount, sizeof g_disk.mount, "%s", mount);
    g_disk.channels = channels;

    for (const FolderInfo &fi : kFolders) {
        char folder[2 * DISK_PATH_MAX];
        snprintf(folder, sizeof folder, "%s/%s", mount, fi.name);
        struct stat st;
        if (stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (mkdir(folder, 0775) != 0) {
            printf("%s:%d:: mkdir %s failed: %s\n", __FILE__, __LINE__, folder, strerror(errno));
            return 0;
        }
    }
    for (disk_area_t &a : g_disk.area) a.used = 0;
    for (int kind = DISK_KIND_NORMAL; kind <= DISK_KIND_MYFOLDER; ++kind) {
        pthread_mutex_lock(&g_disk.lock);
        scan_folder(kind);
        pthread_mutex_unlock(&g_disk.lock);
    }
    // If this gives a negative descriptor, the lists still work, but no table is read and so
    // nothing is trimmed.
    g_disk.fd = devio_open(mount, O_RDONLY);
    disk_update_usage();
    print_table();
    // The full trim works through any backlog now, before the thread starts with its smaller
    // steps.
    for (int a = DISK_AREA_NOR; a <= DISK_AREA_USR; ++a) disk_trim_area(a, 1);
    return 1;
}

int init_disk_manager() {
    // The thread is started even after a failed set-up; with no descriptor it gets no table and
    // removes nothing.
    if (!rl_disk_manage_init("/mnt/SD0", device_config()->rear.enable ? 2 : 1)) printf("rl_disk_manage_init() :: failed\n");
    return disk_manager_start();
}

int disk_manager_start() {
    auto *t = static_cast<disk_thread_t *>(kca_malloc(sizeof(disk_thread_t)));
    if (!t) {
        printf("%s:%d::init_disk_manager() FAIL!!\n", __FILE__, __LINE__);
        return 0;
    }
    if (pthread_create(&t->tid, nullptr, t_disk_manager, t) != 0) {
        printf("%s:%d:: ERROR. t_disk_manager Loop : TH_CREATE\n", __FILE__, __LINE__);
        kca_free(t);
        return 0;
    }
    g_thread = t;
    return 1;
}

int disk_manager_close() { return msgq_post_at(__FILE__, __LINE__, MSGQ_DISK_MANAGER, MSG_DISK_MAN_CLOSE); }

int disk_manager_stop(int timeout_ms) {
    disk_thread_t *t = g_thread;
    if (!t) return 1;
    disk_manager_close();
    for (int waited = 0; !t->done && waited < timeout_ms; waited += 10) kca_msleep(10);
    // On a timeout the thread may still use its structure, so nothing is freed and g_thread stays
    // set; a later call can finish the job. A timeout of 500 allows 50 waits of 10 ms, while one
    // pause of the thread alone takes 250 ms.
    if (!t->done) return 0;
    pthread_join(t->tid, nullptr);
    g_thread = nullptr;
    kca_free(t);
    return 1;
}

void disk_ffat_close() {
    pthread_mutex_lock(&g_disk.lock);
    if (g_disk.fd >= 0) {
        // The notice needs the descriptor, so it goes out before the close. The -1 then makes
        // later table requests fail, which ends the trimming.
        devio_ioctl(g_disk.fd, FFAT_IOC_NOTIFY_CLOSE, nullptr);
        devio_close(g_disk.fd);
        g_disk.fd = -1;
    }
    pthread_mutex_unlock(&g_disk.lock);
}

int disk_mount_is_readonly(const char *mounts_file, const char *mount) {
    FILE *f = fopen(mounts_file, "r");
    if (!f) return 0;
    char line[1024];
    int ro = 0;
    while (!ro && fgets(line, sizeof line, f)) {
        char dev[256], dir[512], type[64], opts[512];
        if (sscanf(line, "%255s %511s %63s %511s", dev, dir, type, opts) != 4 || strcmp(dir, mount) != 0) continue;
        // Options are compared whole, so "errors=remount-ro" does not count as "ro".
        for (char *save = nullptr, *o = strtok_r(opts, ",", &save); o; o = strtok_r(nullptr, ",", &save))
            if (strcmp(o, "ro") == 0) ro = 1;
    }
    fclose(f);
    return ro;
}

int disk_is_readonly() { return disk_mount_is_readonly("/proc/mounts", g_disk.mount); }

// ---- quota work ----

// The descriptor is used and closed under the list lock, so an exit that
// closes it never meets a request of the thread.
void disk_update_usage() {
    pthread_mutex_lock(&g_disk.lock);
    refresh_usage();
    pthread_mutex_unlock(&g_disk.lock);
}

// Deletes the oldest files until the area is within its quota. With `full` zero it stops after the
// first removal with a non-zero listed size; dropping an empty group frees no space, so the loop
// then goes on.
void disk_trim_area(int area, int full) {
    if (area < 0 || area > DISK_AREA_USR) return;  // MYFOLDER is never trimmed
    disk_area_t &a = g_disk.area[area];
    for (;;) {
        if (static_cast<uint64_t>(a.used) <= a.max) return;
        // On a read-only card the unlink would fail while the entry still left the list.
        if (disk_is_readonly()) return;
        pthread_mutex_lock(&g_disk.lock);
        if (!g_table_fresh || !a.first) {
            pthread_mutex_unlock(&g_disk.lock);
            return;
        }
        int64_t removed = remove_oldest(a);
        // Read again after each removal, so the next round judges by the driver's figures and not
        // by the listed size.
        refresh_usage();
        pthread_mutex_unlock(&g_disk.lock);
        if (!full && removed != 0) return;
    }
}

void disk_list_lock() { pthread_mutex_lock(&g_disk.lock); }
void disk_list_unlock() { pthread_mutex_unlock(&g_disk.lock); }

int disk_list_add(int area, const char *path, int64_t size) {
    if (area < 0 || area >= DISK_AREAS || strlen(path) >= DISK_PATH_MAX) return 0;
    disk_area_t &a = g_disk.area[area];
    // A new group is begun when there is none or the newest is full, and takes its folder from
    // this path. Entries go to the end of the newest group, which keeps the first one added at the
    // front for the trim.
    if (!a.last || a.last->count >= DISK_GROUP_ENTRIES || !a.last->free) {
        char folder[DISK_PATH_MAX];
        folder_of(path, folder, sizeof folder);
        append_group(a, folder);
    }
    disk_file_group_t *g = a.last;
    disk_file_t *e = g->free;
    g->free = e->next;
    snprintf(e->path, sizeof e->path, "%s", path);
    e->size = size;
    e->next = nullptr;
    if (g->last) g->last->next = e;
    else g->first = e;
    g->last = e;
    g->count++;
    return 1;
}

const char *disk_list_folder(int area, const char *mount, const char *folder) {
    if (area < 0 || area >= DISK_AREAS) return nullptr;
    disk_area_t &a = g_disk.area[area];
    if (!a.last || a.last->count >= DISK_GROUP_ENTRIES) {
        char path[DISK_PATH_MAX];
        if (snprintf(path, sizeof path, "%s/%s", mount, folder) >= static_cast<int>(sizeof path)) return nullptr;
        append_group(a, path);
    }
    // The text belongs to the group, so it is valid only while the caller holds the lock. A group
    // made here may still be empty when the trim reaches it, which remove_oldest allows for.
    return a.last->folder;
}

void disk_set_memory_ratio(int index) {
    config_t *cfg = config_get();
    config_set_memory_ratio(cfg, index);
    config_save(cfg, g_disk.mount);
}

disk_manager_t *disk_manager_get() { return &g_disk; }

// ---- recovery ----

void disk_recover_folder(const char *mount, int kind) {
    if (kind < DISK_KIND_NORMAL || kind > DISK_KIND_MYFOLDER) return;
    if (disk_mount_is_readonly("/proc/mounts", mount)) return;
    char folder[2 * DISK_PATH_MAX];
    snprintf(folder, sizeof folder, "%s/%s", mount, kFolders[kind - 1].name);
    struct dirent **names = nullptr;
    int n = read_folder_sorted(folder, &names);
    if (n < 0) return;
    bool readonly = false;
    for (int i = 0; i < n; ++i) {
        if (!readonly && disk_name_matches(names[i]->d_name, '-', 0)) {
            DiskRecoveryAVI2RebuildIndex(folder, names[i]->d_name, kind);
            // A repair may run into card errors that make the kernel remount it read-only; the
            // remaining names are then only freed.
            readonly = disk_mount_is_readonly("/proc/mounts", mount);
        }
        free(names[i]);
    }
    free(names);
}

int DiskRecoveryAVI2RebuildIndex(const char *folder, const char *name, int kind) {
    (void)kind;
    char path[512];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    long size = static_cast<long>(st.st_size);
    printf("=======================================================STAT.SIZE= %ld B\n", size);
    if (st.st_size < DISK_MIN_RECORDING) {
        unlink(path);
        disk_sync_path(folder);
        printf("LINE:%4d [FILE  Removed] %s(%ld) KByte\n", __LINE__, path, size / 1024);
        return 0;
    }
    // The tail of a file cut by a power loss may hold data that never
    // arrived; only whole 64 KB blocks are kept.
    off_t keep = static_cast<off_t>(st.st_size / kRepairBlock * kRepairBlock);
    // 1,000,000 bytes hold 15 whole blocks, so 983,040 are kept. A failed cut is printed and the
    // repair still goes on with the file as it is.
    if (truncate(path, keep) != 0) {
        int err = errno;
        if (const char *why = truncate_reason(err)) printf("%s\n", why);
        else printf("truncate error UNKNOWN(%d)\n", err);
    }
    disk_sync_path(path);
    printf("=======================================================STAT.SIZE= %ld K\n", static_cast<long>(keep / 1024));
    printf(" AVI RECOVERY INFO : %s \n", path);

    avi_t *avi = avi_repair_open(path, 1, 1);
    if (!avi) {
        printf(" AVI RECIVERY FAIL!!\n");
        return 0;
    }
    // Only a file whose index and header reached the card is settled; else
    // it keeps its name and is repaired again at the next start.
    if (avi_close(avi) != 0) {
        printf(" AVI RECIVERY FAIL!!\n");
        return 0;
    }
    // The contents are synced before the rename and the folder after it, so a finished name on the
    // card stands for data that was synced first.
    disk_sync_path(path);
    char finished[512];
    // The file is not listed here; its new '_' name lets a later folder scan pick it up. If the
    // rename fails, the old name marks it for another recovery.
    if (disk_finished_path(path, finished, sizeof finished) && disk_rename_recording(path, finished)) {
        disk_sync_path(folder);
        printf("Recovery OK : %s\n", finished);
    } else {
        printf("%s file rename faileure\n", "DiskRecoveryAVI2RebuildIndex");
    }
    return 0;
}
