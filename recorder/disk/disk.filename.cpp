/*
 * Builds the path under which a new recording is written and, once it is closed, decides whether
 * it stays. The four name makers differ only in the Kind and time they pass to make_name, which
 * takes the folder from the disk manager's list. Settling checks the size, then deletes the file
 * or renames it and adds it to the list. Until then the file is not in the list, so the disk
 * manager's trim cannot choose it.
 */
#include "disk/disk.filename.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "disk/disk.manager.h"
#include "system/system.device.h"
#include "system/system.msgq.h"

namespace {

// What sets one kind of recording apart: list area, folder under the mount, letter in the name and
// notice to the user interface. Manual recordings send the same notice as event ones.
struct Kind {
    int area;
    const char *folder;
    char letter;
    int notice;
};
const Kind kNormal = {DISK_AREA_NOR, "NORMAL", 'N', MSG_UI_REC_NOR};
const Kind kEvent = {DISK_AREA_EVT, "EVENT", 'E', MSG_UI_REC_EVT};
const Kind kManual = {DISK_AREA_USR, "MANUAL", 'A', MSG_UI_REC_EVT};
const Kind kPark = {DISK_AREA_PRK, "PARK", 'P', MSG_UI_REC_MOT};

int make_name(const Kind &k, char *buf, time_t stamp) {
    disk_manager_t *dm = disk_manager_get();
    int channels = rear_camera_present() ? 2 : 1;

    // The folder is copied while the lock is held: a trim may free its group.
    char folder[DISK_PATH_MAX];
    disk_list_lock();
    dm->channels = channels;
    const char *f = disk_list_folder(k.area, dm->mount, k.folder);
    if (f) snprintf(folder, sizeof folder, "%s", f);
    disk_list_unlock();
    if (!f) return 0;

    if (stamp == 0) stamp = time(nullptr);
    struct tm tm;
    localtime_r(&stamp, &tm);
    char name[4 * DISK_NAME_SIZE];
    int n = snprintf(name, sizeof name, "%s/%4d%02d%02d-%02d%02d%02d_%c%d.avi", folder, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, k.letter, channels);
    // snprintf returns the full length even when it cuts, and the separate local array lets buf
    // stay untouched on this failure.
    if (n < 0 || n >= DISK_NAME_SIZE) return 0;  // a cut name would not be a recording's name
    memcpy(buf, name, static_cast<size_t>(n) + 1);
    disk_send_msg(MSGQ_UI, k.notice, 0);
    return 1;
}

void log_stat_error(int err) {
    switch (err) {
    case ENOENT: printf("error ENOENT\n"); break;
    case EIO: printf("error EIO\n"); break;
    case EACCES: printf("error EACCES\n"); break;
    case ENOTDIR: printf("error ENOTDIR\n"); break;
    case ENAMETOOLONG: printf("error ENAMETOOLONG\n"); break;
    case ELOOP: printf("error ELOOP\n"); break;
    case EOVERFLOW: printf("error EOVERFLOW\n"); break;
    default: printf("error UNKNOWN(%d)\n", err); break;
    }
}

// Renames to the finished name and lists it; 1 when listed.
int finish(const char *path, long size, int area, const char *func) {
    char finished[2 * DISK_PATH_MAX];
    if (!disk_finished_path(path, finished, sizeof finished)) return 0;
    if (!disk_rename_recording(path, finished)) {
        printf("%s file rename faileure From:%s To:%s\n", func, path, finished);
        return 0;
    }
    // Listed only after the rename, so that the trim finds the file under the path it stored.
    disk_list_lock();
    disk_list_add(area, finished, size);
    disk_list_unlock();
    printf("[FILE  CLOSE] %s(%ld) KByte\n", finished, size / 1024);
    return 1;
}

// Shared by the event, manual and motion variants: a file below the minimum is deleted, any other
// is handed to finish. `park` changes only the wording of the removal line.
void settle_event_kind(const char *path, int area, const char *func, bool park) {
    struct stat st;
    if (stat(path, &st) != 0) {
        log_stat_error(errno);
        return;
    }
    long size = static_cast<long>(st.st_size);
    if (st.st_size < DISK_MIN_RECORDING) {
        unlink(path);
        if (park) printf("[LINE:%4d FILE  Removed] %s(%ld) KByte\n", __LINE__, path, size / 1024);
        else printf("LINE:%4d [FILE  Removed] %s(%ld) KByte\n", __LINE__, path, size / 1024);
        return;
    }
    finish(path, size, area, func);
}

}  // namespace

// Zero as the stamp makes make_name take the current time.
int disk_make_normal_name(char *buf) { return make_name(kNormal, buf, 0); }
int disk_make_event_name(char *buf, time_t key_time) { return make_name(kEvent, buf, key_time); }
int disk_make_manual_name(char *buf, time_t key_time) { return make_name(kManual, buf, key_time); }
int disk_make_park_name(char *buf, time_t key_time) { return make_name(kPark, buf, key_time); }

void rl_file_created_normal(const char *path, int remove) {
    struct stat st;
    if (stat(path, &st) != 0) {
        log_stat_error(errno);
        return;
    }
    long size = static_cast<long>(st.st_size);
    if (st.st_size < DISK_MIN_RECORDING || remove == 1) {
        // Shrunk first so the card frees its clusters even if the removal fails.
        if (truncate(path, 1024) != 0) printf("%s:%d:: truncate %s: %s\n", __FILE__, __LINE__, path, strerror(errno));
        unlink(path);
        printf("LINE:%4d [FILE  Removed] %s(%ld) KByte\n", __LINE__, path, size / 1024);
    } else if (!finish(path, size, DISK_AREA_NOR, "rl_file_created_normal")) {
        // The file keeps its unfinished name and stays unlisted, and no end notice goes out.
        return;
    }
    // Sent after a removal too, so the notice means that the file is settled, not that it was
    // kept.
    disk_send_msg(MSGQ_UI, MSG_UI_REC_NOR_END, 0);
}

void rl_file_created_event(const char *path) { settle_event_kind(path, DISK_AREA_EVT, "rl_file_created_event", false); }
void rl_file_created_manual(const char *path) {
    settle_event_kind(path, DISK_AREA_USR, "rl_file_created_manual", false);
}
void rl_file_created_motion(const char *path) { settle_event_kind(path, DISK_AREA_PRK, "rl_file_created_motion", true); }

int disk_send_msg(long mtype, int id, int param) { return msgq_post_at(__FILE__, __LINE__, mtype, id, param); }
