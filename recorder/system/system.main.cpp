// tracor: the recorder. Started by the camera user interface as
// "./bin/tracor" in the system's working directory; never returns normally.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/debug.h"
#include "common/kca_time.h"
#include "common/sysutil.h"
#include "disk/disk.manager.h"
#include "encoder/encoder.audio.h"
#include "encoder/encoder.overlay.h"
#include "encoder/encoder.video.h"
#include "event/event.manager.h"
#include "lanefind/audio.h"
#include "lanefind/lanefind.h"
#include "playback/playback.manager.h"
#include "record/record.manager.h"
#include "system/system.app.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.exit.h"
#include "system/system.msgq.h"

namespace {

constexpr int kVersionMajor = 2, kVersionMinor = 3, kVersionRevision = 3;
constexpr int kVersionYear = 14, kVersionMonth = 3, kVersionDay = 13;

void application_setup() {
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d/%02d%02d%02d", kVersionMajor, kVersionMinor, kVersionRevision,
             kVersionYear, kVersionMonth, kVersionDay);
    printf("**********  START Application  **********\n");
    printf("        APP. VERSION       = %s\n", version);
    printf("        COMPILED           = %s %s\n", __TIME__, __DATE__);
    printf("        ProcessID = %d\n", getpid());
    printf("*****************************************\n");

    speaker_apply();
    audio_input_setup();

    debug_switch_set("1", "1");
    debug_switch_set("1", "3");
    debug_switch_set("0", "6");

    printf(">>>>>1.[app] First, system call is used by this\n");
    system_cmd("echo 0 > /proc/sys/kernel/hung_task_timeout_secs");
    printf(">>>>>2.[app] First, system call is used by this\n");

    if (!msgq_open()) {
        // Without the queue the recorder can neither hear nor report; ending
        // lets the user interface restart the board.
        printf("%s:%d:: message queue unavailable, exiting\n", __FILE__, __LINE__);
        fflush(stdout);
        exit(0);
    }
    device_config_load();
    config_init();
    for (int kind = 1; kind <= 5; ++kind) disk_recover_folder("/mnt/SD0", kind);
    SystemWaitingCfgComplete();
    device_modules_load();
    device_adapt_config();
    camera_count_update(1, 0);

    system_cmd("echo 4096 > /proc/sys/vm/min_free_kbytes");
    system_cmd("echo 500 > /proc/sys/vm/dirty_expire_centisecs");
    system_cmd("echo 500 > /proc/sys/vm/dirty_writeback_centisecs");
    system_cmd("echo 5 > /proc/sys/vm/dirty_background_ratio");
    system_cmd("echo 1 > /proc/sys/vm/dirty_ratio");
    system_cmd("echo 1 > /proc/sys/vm/vfs_cache_pressure");
    system_cmd("echo 100 > /proc/sys/vm/overcommit_ratio");
    kca_msleep(10);
}

}  // namespace

int main(int, char **) {
    // Before any thread exists, so that every thread inherits the mask.
    system_signals_prepare();
    // The board's console is a terminal; keep log lines in order when the
    // output goes to a pipe or file instead.
    setvbuf(stdout, nullptr, _IOLBF, 0);

#if !GLIB_CHECK_VERSION(2, 32, 0)
    if (!g_thread_supported()) g_thread_init(nullptr);
#endif

    system_cmd("/bin/echo  10000 > /proc/sys/vm/vfs_cache_pressure\n");
    system_cmd("/bin/echo noop > /sys/block/mmcblk0/queue/scheduler");
    system_cmd("/bin/echo 1000  > /proc/sys/vm/dirty_expire_centisecs\n");
    system_cmd("/bin/echo  200  > /proc/sys/vm/dirty_writeback_centisecs\n");

    system_signals_install();

    application_setup();

    init_disk_manager();
    app_send_msg(MSGQ_UI, MSG_UI_RECORDER_INITIALIZE);

    encoder_data_init();  // a data queue that cannot start ends the process there

    init_recoding();
    overlay_start();
    init_event_manager();
    playback_init();

    system_cmd("/bin/echo d > /proc/mux_message");

    lanefind_start();
    alarm_start();

    AppStart();
}
