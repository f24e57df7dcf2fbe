/*
 * Holds the steps both writers take on a recording file. The camera table is filled first, then
 * the file is created and its streams declared from that table. While pictures arrive, their times
 * are checked for jumps and turned into rates. At the end the final rates go into the handle
 * before it is closed, since closing drops the handle. Apart from the constant table of kind names
 * there is no state here: everything lives in the caller's writer_file.
 */
#include "record/record.write_common.h"

#include <cstdio>
#include <cstring>

#include "encoder/encoder.audio.h"
#include "encoder/encoder.video.h"
#include "event/event.manager.h"
#include "system/system.config.h"

namespace {

// The system records 16-bit mono PCM at 22050 Hz; until the audio capture
// has told its format the audio stream is declared with that.
constexpr int kDefaultAudioRate = 22050;
constexpr int kDefaultAudioBits = 16;
constexpr int kPcmFormat = 1;

}  // namespace

// The cast comes before the multiplication, so the product is already formed in 64 bits.
int64_t writer_picture_ms(const kc_fsh_t &h) { return static_cast<int64_t>(h.time) * 1000 + h.msec; }

// Both limits still count as normal: after 10000 ms, 9000 and 12000 pass, while 8999 and 12001 are
// jumps.
bool writer_time_jump(int64_t last_ms, int64_t t) {
    if (last_ms == 0) return false;
    int64_t d = t - last_ms;
    return d < -1000 || d > 2000;
}

// For example, 300 pictures over 10000 ms give 30.0. A negative span also returns the declared
// rate.
double writer_rate(long frames, int64_t span_ms, double declared) {
    if (span_ms <= 0) return declared;
    return static_cast<double>(frames) / static_cast<double>(span_ms) * 1000.0;
}

void writer_setup_cameras(writer_file *f, int cameras, const int resolution[], const int fps[]) {
    // Forced into 1..kWriterCameras, so the loops and cam[1] accesses stay inside the array.
    f->cameras = cameras < 1 ? 1 : cameras > kWriterCameras ? kWriterCameras : cameras;
    const int pal = config_get_pal();
    for (int c = 0; c < kWriterCameras; ++c) {
        writer_camera &cam = f->cam[c];
        // Also clears `started` and both times, so every new file waits for a key picture again
        // and measures from its own first one. Cameras beyond the count stay all zero.
        memset(&cam, 0, sizeof cam);
        if (c >= f->cameras) continue;
        cam.resolution = resolution[c];
        cam.fps = fps[c];
        if (!encoder_get_resolution(cam.resolution, pal, &cam.width, &cam.height)) {
            printf("[%s:%d] camera %d: resolution %d not in the table, using 1\n", __FILE__, __LINE__, c,
                   cam.resolution);
            // Only the size falls back; cam.resolution keeps the code it was given.
            encoder_get_resolution(1, pal, &cam.width, &cam.height);
        }
    }
}

// The path and the camera table must be filled in before this call.
bool writer_create(writer_file *f, int text_type) {
    f->avi = avi_open_output(f->path);
    if (!f->avi) {
        printf("[%s:%d] cannot create %s (avi error %d)\n", __FILE__, __LINE__, f->path, avi_errno);
        return false;
    }
    avi_set_video_track(f->avi, f->cam[0].width, f->cam[0].height, f->cam[0].fps, "H264");
    if (f->cameras > 1) avi_set_rear_video_track(f->avi, f->cam[1].width, f->cam[1].height, f->cam[1].fps, "H264");
    int rate = audio_get_rate() > 0 ? audio_get_rate() : kDefaultAudioRate;
    int bits = audio_get_bits() > 0 ? audio_get_bits() : kDefaultAudioBits;
    avi_set_audio_track(f->avi, 1, rate, bits, kPcmFormat);
    avi_set_text_track(f->avi, text_type);
    // A failed header write is only logged and the file is still used, because the header is
    // written again later.
    if (avi_header_update(f->avi) != 0) printf("[%s:%d] header of %s not written\n", __FILE__, __LINE__, f->path);
    return true;
}

// Needs an open handle, as `avi` is used without a test. A stream without pictures keeps its
// declared rate.
int64_t writer_final_rates(writer_file *f, const char *tag, const char *colour) {
    avi_t *avi = f->avi;
    const char *end = *colour ? "\033[0m" : "";
    int64_t d0 = f->cam[0].last_ms - f->cam[0].first_ms;
    int64_t d1 = f->cameras > 1 ? f->cam[1].last_ms - f->cam[1].first_ms : 0;
    if (avi->front.frames > 0) {
        avi->front.fps = writer_rate(avi->front.frames, d0, f->cam[0].fps);
        printf("%s%sCH1 Duration:%d, vframe:%ld, fps:%f\n%s", colour, tag, static_cast<int>(d0), avi->front.frames,
               avi->front.fps, end);
    }
    if (avi->rear.present && avi->rear.frames > 0) {
        avi->rear.fps = writer_rate(avi->rear.frames, d1, f->cam[1].fps);
        printf("%s%sCH2 Duration:%d, vframe:%ld, fps:%f\n%s", colour, tag, static_cast<int>(d1), avi->rear.frames,
               avi->rear.fps, end);
    }
    if (f->cameras > 1 && avi->rear.frames == 0)
        printf("[%s:%d] Even though avi file set 2channel, 1channel is only saved, so It'll be removed!\n", __FILE__,
               __LINE__);
    if (!encoder_front_capture_running())
        printf("[%s:%d] Front camera have problem!\n", __FILE__, __LINE__);
    return d0 > d1 ? d0 : d1;
}

// Compares old and new bits one by one: going from MANUAL to GSENSOR prints END for the first and
// NEW for the second.
void writer_log_kinds(uint32_t *seen, uint32_t now, const char *file) {
    static const struct {
        uint32_t bit;
        const char *name;
    } kinds[] = {{EVENT_KIND_MANUAL, "MANUAL"}, {EVENT_KIND_GSENSOR, "GSENSOR"}, {EVENT_KIND_MOTION, "MOTION"}};
    if (now == *seen) return;
    for (const auto &k : kinds) {
        bool was = *seen & k.bit, is = now & k.bit;
        if (is && !was) printf("%s:%d::NEW KC_EVENT_TYPE_%s : \n", file, __LINE__, k.name);
        if (was && !is) printf("%s:%d::END KC_EVENT_TYPE_%s : \n", file, __LINE__, k.name);
    }
    *seen = now;
}

int writer_close_handle(writer_file *f) {
    if (!f->avi) return 0;
    int rc = avi_close(f->avi);
    if (rc != 0) printf("[%s:%d] %s: close failed (avi error %d)\n", __FILE__, __LINE__, f->path, avi_errno);
    // Dropped even when closing failed, so a second call returns 0 instead of closing twice. The
    // path stays for the caller, who registers the file with it.
    f->avi = nullptr;
    return rc;
}
