/*
 * Keeps a text line on the front camera's pictures by redrawing it on each wake-up of a worker
 * thread. overlay_start builds the manager and hands it to the thread, which formats the line,
 * draws it into a private buffer and copies that to the memory the capture driver is given. The
 * wake-up comes from a timer, or from a plain pause when there is no usable timer. Start and stop
 * share the globals without a lock, so they must not run at the same time.
 */
#include "encoder/encoder.overlay.h"

#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/debug.h"
#include "common/kca_malloc.h"
#include "common/kca_time.h"
#include "common/sysutil.h"
#include "encoder/encoder.video.h"
#include "hal/hal.capture.h"
#include "shared/shm_records.h"
#include "system/system.config.h"
#include "system/system.device.h"

namespace {

const uint8_t kFont[64][32] = {
#include "overlay_font.inc"
};

constexpr const char *kModelName = "RLX700";
constexpr size_t kInfoText = sizeof(overlay_shm_t::info_text);  // 31 characters and the terminator
constexpr int kOverlayX = 60;
constexpr unsigned kAttachRetryMs = 5000;
constexpr unsigned kNoTimerPauseMs = 250;
constexpr size_t kLuma = size_t(kOverlayWidth) * kOverlayHeight;
// Luma plus half as many chroma bytes: 38400 + 19200 = 57600 of the 76800 allocated.
constexpr size_t kUsed = kLuma * 3 / 2;

struct overlay_manager {
    int timer_fd;
    overlay_shm_t *shm;
    unsigned attach_tried;  // tick of the last attach
};

std::atomic<bool> g_run{false};
overlay_manager *g_mgr = nullptr;
// Never destroyed: a process that exits with the thread running must not
// end in std::terminate.
std::thread *g_thread = nullptr;

void attach(overlay_manager *m) {
    m->attach_tried = get_tick_ms();
    m->shm = static_cast<overlay_shm_t *>(get_shm(OVERLAY_SHM_KEY, sizeof(overlay_shm_t)));
}

// The front camera's encoding height, from the resolution table.
int front_height() {
    int w = 0, h = 0;
    encoder_get_resolution(encoder_channel_table()[0].resolution, config_get_pal(), &w, &h);
    return h;
}

void t_overlay_manager(overlay_manager *m) {
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", __FILE__, __func__,
           static_cast<long>(syscall(SYS_gettid)));
    auto *draw = static_cast<uint8_t *>(kca_malloc(kOverlayPicture));
    uint8_t *osd = nullptr;
    uint32_t osd_phys = 0;
    // Without this memory the loop still runs, because the GPS speed has to reach the shared
    // segment.
    if (hal_capture_osd_memory(kOverlayPicture, &osd, &osd_phys) != 0)
        printf("[%s:%d] no memory for the OSD picture: the overlay is not shown\n", __FILE__, __LINE__);
    while (g_run && !encoder_video_running()) kca_msleep(10);

    char text[kOverlayText];
    while (g_run && draw) {
        if (m->timer_fd >= 0) {
            uint64_t ticks;
            // A set clock cancels the tick: it is armed again on the new time.
            // A timer that cannot be armed again gives way to the pause.
            if (read(m->timer_fd, &ticks, sizeof ticks) != sizeof ticks && overlay_timer_arm(m->timer_fd) != 0) {
                close(m->timer_fd);
                // The -1 selects the pause at the loop's end and keeps overlay_stop from closing
                // the descriptor twice.
                m->timer_fd = -1;
            }
        }
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        memset(draw, 0, kLuma);
        // 128 is neutral chroma, so the text comes out white on black without a tint.
        memset(draw + kLuma, 128, kOverlayPicture - kLuma);
        if (osd) memset(osd, 0, kLuma);
        memset(text, 0, sizeof text);

        // overlay_start made the first attempt; while the segment is missing, the line is drawn
        // with an empty info text.
        if (!m->shm && get_tick_diff(m->attach_tried, get_tick_ms()) >= static_cast<int>(kAttachRetryMs)) attach(m);
        char info[kInfoText] = "";
        if (m->shm) overlay_copy_info(info, m->shm->info_text);
        const bool fix = config_get_gps_valid() == 1;
        const double kmh = config_get_gps_speed();
        // Without a fix the segment keeps the last speed written.
        if (fix && m->shm) m->shm->speed_kmh = overlay_speed(kmh);
        overlay_format_line(text, sizeof text, info, local, fix, kmh);
        overlay_draw_text(draw, kOverlayWidth, text);

        if (osd) {
            memcpy(osd, draw, kUsed);
            // The 30 rows start 40 above the bottom edge: at a height of 1080 they cover 1040 to
            // 1069.
            if (device_config()->front.enable)
                hal_capture_set_osd(1, kOverlaySlot, kOverlayX, front_height() - 40, kOverlayWidth, kOverlayHeight,
                                    osd_phys);
        }
        if (m->timer_fd < 0) kca_msleep(kNoTimerPauseMs);
    }
    kca_free(draw);
}

}  // namespace

int overlay_speed(double kmh) {
    if (!(kmh > 0)) return 0;  // also NaN
    if (kmh >= 999) return 999;
    return static_cast<int>(kmh);
}

void overlay_copy_info(char out[32], const char *shared) {
    size_t n = 0;
    // The length is tested before the byte is read, so a text without a terminator is cut at 31
    // bytes.
    if (shared)
        while (n < kInfoText - 1 && shared[n]) {
            out[n] = shared[n];
            ++n;
        }
    out[n] = '\0';
}

int overlay_format_line(char *out, size_t size, const char *info, const struct tm &now, bool fix, double kmh) {
    // Both formats use 13 characters from the seconds to the model name, so it stays in place when
    // the fix comes or goes. With 31 info characters the line is 77 long, within the 80 drawn.
    int n;
    if (fix)
        n = snprintf(out, size, "  %s   %04d/%02d/%02d    %02d:%02d:%02d  %3dkm/h    %s", info, now.tm_year + 1900,
                     now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, overlay_speed(kmh), kModelName);
    else
        n = snprintf(out, size, "  %s   %04d/%02d/%02d    %02d:%02d:%02d   ---km/h   %s", info, now.tm_year + 1900,
                     now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, kModelName);
    if (n < 0) {
        if (size) out[0] = '\0';
        return 0;
    }
    // snprintf returns the untruncated length: 140 in a buffer of 128 becomes 127.
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

const uint8_t *overlay_glyph(char c) {
    int code = static_cast<unsigned char>(c);
    switch (c) {
    case 'h': code = '@'; break;
    case 'k': code = '>'; break;
    case 'm': code = '?'; break;
    case 'u': code = '_'; break;
    default: break;
    }
    // Other lower-case letters end here too: 'e' is 101.
    if (code < 32 || code > 95) return nullptr;
    return kFont[code - 32];
}

void overlay_draw_text(uint8_t *y, int stride, const char *text) {
    for (int i = 0; i < kOverlayMaxChars && text[i]; ++i) {
        const uint8_t *g = overlay_glyph(text[i]);
        // The position still advances, leaving a gap 16 pixels wide.
        if (!g) continue;
        for (int row = 0; row < 16; ++row) {
            const unsigned bits = unsigned(g[2 * row]) << 8 | g[2 * row + 1];
            uint8_t *line = y + size_t(row) * stride + size_t(i) * 16;
            // Clear bits are not written, so the caller must blank the plane first.
            for (int col = 0; col < 16; ++col)
                if (bits & (0x8000u >> col)) line[col] = 255;
        }
    }
}

int overlay_timer_arm(int fd) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct itimerspec its = {};
    its.it_value.tv_sec = now.tv_sec + 1;
    its.it_value.tv_nsec = now.tv_nsec;
    its.it_interval.tv_sec = 1;
    // Cancelling on a clock change works only for an absolute timer on the real-time clock, which
    // overlay_start creates.
    if (timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &its, nullptr) != 0) {
        printf("%s:%d:: timerfd_settime() ERROR. \n", __FILE__, __LINE__);
        return -1;
    }
    return 0;
}

int overlay_start() {
    // Set before the thread exists, since its loops end as soon as they see false; a repeated
    // start changes nothing.
    if (g_run.exchange(true)) return 1;
    auto *m = static_cast<overlay_manager *>(kca_malloc(sizeof(overlay_manager)));
    attach(m);
    m->timer_fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    if (m->timer_fd < 0)
        printf("%s:%d:: timerfd_create() ERROR. \n", __FILE__, __LINE__);
    else if (overlay_timer_arm(m->timer_fd) != 0) {
        close(m->timer_fd);
        m->timer_fd = -1;
    }
    try {
        g_thread = new std::thread(t_overlay_manager, m);
    } catch (const std::system_error &) {
        printf("%s:%d:: ERROR. t_overlay_manager Loop : TH_CREATE\n", __FILE__, __LINE__);
        if (m->timer_fd >= 0) close(m->timer_fd);
        kca_free(m);
        g_run = false;
        return 0;
    }
    g_mgr = m;
    return 1;
}

void overlay_stop() {
    g_run = false;
    // The thread uses the manager until it ends, so the join precedes the close and free. It can
    // take about a second, until the pending tick.
    if (g_thread && g_thread->joinable()) g_thread->join();
    delete g_thread;
    g_thread = nullptr;
    if (g_mgr) {
        if (g_mgr->timer_fd >= 0) close(g_mgr->timer_fd);
        if (g_mgr->shm) shmdt(g_mgr->shm);
        kca_free(g_mgr);
        g_mgr = nullptr;
    }
}
