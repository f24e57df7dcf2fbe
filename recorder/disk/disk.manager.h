// The card's areas and the disk manager: recording folders, the lists of
// finished recordings (oldest first), the card's area table, removal of the
// oldest recordings of an area that is fuller than its quota, and the
// start-up recovery of recordings a power loss left unfinished.
//
// Threads: the start-up (main thread) runs the recovery and
// rl_disk_manage_init before t_disk_manager starts; afterwards the lists are
// changed by t_disk_manager (removals) and by the threads that open and
// close recordings (disk/disk.filename), each change under the list lock.
// `used` and `max` are written by t_disk_manager only.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "shared/ffat.h"

// Folder kinds as the folder scan and the recovery take them.
enum {
    DISK_KIND_NORMAL = 1,
    DISK_KIND_PARK = 2,
    DISK_KIND_EVENT = 3,
    DISK_KIND_MANUAL = 4,
    DISK_KIND_MYFOLDER = 5,
};

// The five quota areas, in the record's order.
enum disk_area_id { DISK_AREA_NOR = 0, DISK_AREA_PRK, DISK_AREA_EVT, DISK_AREA_USR, DISK_AREA_KEP, DISK_AREAS };

inline constexpr int DISK_PATH_MAX = 128;  // paths of at most 127 characters
inline constexpr int DISK_GROUP_ENTRIES = 20;
inline constexpr int64_t DISK_MIN_RECORDING = 102400;  // shorter recordings are of no use
inline constexpr int64_t DISK_AREA_RESERVE = 104857600;  // room left for the recording in progress

struct disk_file_t {
    char path[DISK_PATH_MAX];
    int64_t size;  // when it was listed
    disk_file_t *next;
};

struct disk_file_group_t {
    char folder[DISK_PATH_MAX];  // "/mnt/SD0/NORMAL" and so on
    disk_file_t entries[DISK_GROUP_ENTRIES];
    disk_file_t *first, *last;  // in the order added
    disk_file_t *free;
    int count;
    disk_file_group_t *next;
};

struct disk_area_t {
    disk_file_group_t *first, *last;  // oldest group first
    int64_t used;                     // bytes
    uint64_t max;                     // quota in bytes; never reached before a table was read
};

struct disk_manager_t {
    char mount[DISK_PATH_MAX];
    disk_area_t area[DISK_AREAS];
    pthread_mutex_t lock;  // the list lock (ordinary, not recursive)
    int channels;          // video channels in new recording names
    int fd;                // descriptor of the mount point for the area requests; -1 when not open
    FfatAreaTable table;   // the last table the driver gave
    int have_table;
};

// Start-up: the record, the folders, the lists, the area table, and the
// disk manager thread. 1, or 0 when the thread could not be started.
int init_disk_manager();
// 1 when the folders exist, else 0 (then no lists and no table).
int rl_disk_manage_init(const char *mount, int channels);
// Starts t_disk_manager on the record as it stands; 1, or 0.
int disk_manager_start();
// Asks the thread to end ({100, 104}).
int disk_manager_close();
// Ends the thread and waits up to `timeout_ms` for it; 1 when it ended.
int disk_manager_stop(int timeout_ms);
// Tells the card driver the recorder is done with it and closes the descriptor.
void disk_ffat_close();
// 1 when "/proc/mounts" shows the card mounted read-only.
int disk_is_readonly();
// The same test on any mount table and mount point.
int disk_mount_is_readonly(const char *mounts_file, const char *mount);

// Recovery of the unfinished recordings of one folder (kinds 1 to 5).
void disk_recover_folder(const char *mount, int kind);
// Repairs (or removes, when too short) one unfinished recording; 0.
int DiskRecoveryAVI2RebuildIndex(const char *folder, const char *name, int kind);

// List access for the naming and settling of recordings; the caller holds
// the list lock. disk_list_add gives 1, or 0 when the entry is not listed;
// disk_list_folder gives the folder of the newest group with room for one
// more entry, or null.
void disk_list_lock();
void disk_list_unlock();
int disk_list_add(int area, const char *path, int64_t size);
const char *disk_list_folder(int area, const char *mount, const char *folder);

// Area quota work (also run by the thread): re-reads the table, then
// removes the oldest recordings of an area over its quota, all of them
// (`full`) or at most one file. A trim removes nothing while the last
// table request failed.
void disk_update_usage();
void disk_trim_area(int area, int full);

// Memory ratio command: the configuration's ratios from the table, saved.
void disk_set_memory_ratio(int index);

// Recording names: 8 digits, `sep` ('-' while written, '_' once settled),
// 6 digits, '_', the kind's letter (`letter`, or any of N, P, E, A when 0),
// one digit, ".avi". Digits only: no signs or blanks slip through.
int disk_name_matches(const char *name, char sep, char letter);

// Name of the finished form of a recording path: the first '-' of its file
// name becomes '_'. 1, or 0 when the name has no '-' or does not fit.
int disk_finished_path(const char *path, char *out, size_t size);
// Renames a recording to its finished name without replacing an existing
// file; 1 on success.
int disk_rename_recording(const char *from, const char *to);
// Flushes a card file (or folder) to the card.
void disk_sync_path(const char *path);

// The disk manager's record (tests and the naming module).
disk_manager_t *disk_manager_get();
