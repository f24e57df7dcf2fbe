/*
 * Plays and captures 16-bit mono sound through two ALSA handles, each kept in a Stream that
 * remembers its last open attempt and since when its device has been gone. Write and read ask
 * Stream::get for the handle, which reopens an absent one through the matching open function; the
 * ALSA results then go to error or fine, and error may close the handle. Each direction has its
 * own mutex, held for the whole call, so a slow playback write does not hold up a read. The mixer
 * gain uses neither.
 */
#include "hal/hal.audio.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

constexpr const char *kDevice = "plug:tcc";
constexpr int64_t kReopenMs = 5000;  // an absent stream is tried again at most this often
constexpr int64_t kGoneMs = 1000;    // ENODEV/EBADFD this long: the stream is absent

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One direction's handle and its way back after a failure.
struct Stream {
    const char *what;
    snd_pcm_t *pcm = nullptr;
    // ever_tried lets the first open through while the steady clock still reads less than 5000 ms,
    // when last_try = 0 would look recent; failing keeps repeated failures to one log line.
    bool ever_tried = false, failing = false;
    int64_t last_try = 0, gone_since = -1;

    // The handle, opened again when it is absent and its time has come.
    snd_pcm_t *get(int (*open)()) {
        // open stores the handle into this same object and reports through opened, so pcm is read
        // again after the call. The caller must hold the stream's mutex.
        if (pcm || (ever_tried && now_ms() - last_try < kReopenMs)) return pcm;
        if (open() && pcm) {
            if (failing) printf("[hal_audio] %s stream open again\n", what);
            failing = false;
        }
        return pcm;
    }
    void opened(bool ok, const char *why) {
        ever_tried = true;
        last_try = now_ms();
        if (!ok && !failing) printf("[hal_audio] %s stream cannot be opened (%s)\n", what, why);
        // A success leaves failing set, because get still needs it to print that the stream is
        // back.
        failing = failing || !ok;
    }
    // An error of an open stream: a device that stays away makes it absent.
    void error(int err) {
        if (err != -ENODEV && err != -EBADFD) {
            gone_since = -1;
            return;
        }
        int64_t t = now_ms();
        // With the first such error at 10000 ms, one at 10400 only returns and one at 11000 closes
        // the handle. After that pcm is null, so a caller must not go on with a copy it took
        // earlier.
        if (gone_since < 0) gone_since = t;
        if (t - gone_since < kGoneMs) return;
        printf("[hal_audio] %s stream lost (%s), opened again every %lld s\n", what, snd_strerror(err),
               static_cast<long long>(kReopenMs / 1000));
        snd_pcm_close(pcm);
        pcm = nullptr;
        failing = true;
        gone_since = -1;
        last_try = t - kReopenMs;  // the next call tries at once
    }
    void fine() { gone_since = -1; }
};

std::mutex g_out_m;  // every playback write, the drain and the handle
Stream g_out{"output"};
std::mutex g_in_m;
Stream g_in{"input"};

int open_output_locked() {
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open(&pcm, kDevice, SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        g_out.opened(false, snd_strerror(err));
        return 0;
    }
    snd_pcm_hw_params_t *hw;
    snd_pcm_sw_params_t *sw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_sw_params_alloca(&sw);
    // Microseconds: at 22050 Hz about 5645 and 1411 frames. The near calls may settle on other
    // values, so the thresholds below use the sizes read back.
    unsigned buffer_time = 256000, period_time = 64000;
    snd_pcm_uframes_t buffer = 0, period = 0;
    bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
              snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) >= 0 &&
              snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) >= 0 &&
              snd_pcm_hw_params_set_channels(pcm, hw, 1) >= 0 && snd_pcm_hw_params_set_rate(pcm, hw, kAudioRate, 0) >= 0 &&
              snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, nullptr) == 0 &&
              snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_time, nullptr) == 0;
    if (ok) {
        snd_pcm_hw_params_get_buffer_size(hw, &buffer);
        snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
        if (!buffer) buffer = 8192;
        if (!period) period = 2048;
        // Both thresholds equal the buffer: playback starts by itself only when the buffer is
        // full, and it counts as an underrun once the buffer has run empty.
        ok = snd_pcm_hw_params(pcm, hw) >= 0 && snd_pcm_sw_params_current(pcm, sw) >= 0 &&
             snd_pcm_sw_params_set_avail_min(pcm, sw, period) >= 0 &&
             snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer) >= 0 &&
             snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer) >= 0 && snd_pcm_sw_params(pcm, sw) >= 0;
    }
    if (!ok) {
        snd_pcm_close(pcm);
        g_out.opened(false, "configuration refused");
        return 0;
    }
    // Left set up: the first write prepares and starts it.
    snd_pcm_drop(pcm);
    g_out.pcm = pcm;
    g_out.opened(true, "");
    return 1;
}

void write_error(int err) {
    printf("write error: drop...  why:%s ........................................\n", snd_strerror(err));
}

int open_input_locked() {
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, kDevice, SND_PCM_STREAM_CAPTURE, 0) < 0) {
        printf("input audio open error\n");
        g_in.opened(false, "open");
        return 0;
    }
    snd_pcm_hw_params_t *hw;
    snd_pcm_sw_params_t *sw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_sw_params_alloca(&sw);
    unsigned period_time = 64000, buffer_time = 256000;
    const char *failed = nullptr;
    // The first failing step ends the chain and leaves its text in failed. A start threshold of 1
    // frame lets a read start the capture. The stop threshold is counted in frames and lies far
    // above the roughly 5645 the buffer is asked to hold, so a full buffer alone does not stop the
    // stream.
    if (snd_pcm_hw_params_any(pcm, hw) < 0)
        failed = "input no configurations available";
    else if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0)
        failed = "Access type not available for input";
    else if (snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0)
        failed = "Sample format not available for input";
    else if (snd_pcm_hw_params_set_channels(pcm, hw, 1) < 0)
        failed = "Channels count not available for input";
    else if (snd_pcm_hw_params_set_rate(pcm, hw, kAudioRate, 0) < 0)
        failed = "Rate not available for input";
    else if (snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_time, nullptr) < 0)
        failed = "Period size not available for input";
    else if (snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, nullptr) < 0)
        failed = "Buffer size not available for input";
    else if (snd_pcm_hw_params(pcm, hw) < 0)
        failed = "Unable to install input hw params for input";
    else if (snd_pcm_sw_params_current(pcm, sw), snd_pcm_sw_params_set_avail_min(pcm, sw, kAudioBlockFrames),
             snd_pcm_sw_params_set_start_threshold(pcm, sw, 1) < 0)
        failed = "Start input threshold not available";
    else if (snd_pcm_sw_params_set_stop_threshold(pcm, sw, 256000) < 0)
        failed = "Stop input threshold not available";
    else if (snd_pcm_sw_params(pcm, sw) < 0)
        failed = "unable to install input sw params";
    if (failed) {
        printf("%s\n", failed);
        snd_pcm_close(pcm);
        g_in.opened(false, failed);
        return 0;
    }
    g_in.pcm = pcm;
    g_in.opened(true, "");
    return 1;
}

}  // namespace

int hal_audio_output_open() {
    std::lock_guard<std::mutex> g(g_out_m);
    if (g_out.pcm) return 1;
    return open_output_locked();
}

int hal_audio_output_write(const int16_t *samples, int frames) {
    std::lock_guard<std::mutex> g(g_out_m);
    snd_pcm_t *pcm = g_out.get(open_output_locked);
    if (!pcm || frames <= 0) return 0;
    // A stream is in this state after opening and again after a drain, and it takes no frames
    // until it is prepared.
    if (snd_pcm_state(pcm) == SND_PCM_STATE_SETUP) {
        int err = snd_pcm_prepare(pcm);
        if (err < 0) {
            g_out.error(err);
            return 0;
        }
        snd_pcm_start(pcm);
    }
    int waited = 0;
    while (frames > 0) {
        snd_pcm_sframes_t r = snd_pcm_mmap_writei(pcm, samples, snd_pcm_uframes_t(frames));
        if (r == frames) {
            g_out.fine();
            break;
        }
        // Of 1024 frames the first call may take 600; after a wait of up to 1 s the next is
        // offered 424. If that takes only 300, waited is already 1 and the last 124 are dropped.
        if (r >= 0 || r == -EAGAIN) {
            // The device is busy: one wait, then the rest of the block is lost.
            if (r > 0) samples += r, frames -= int(r);
            if (waited++) break;
            snd_pcm_wait(pcm, 1000);
            continue;
        }
        int err = int(r);
        // A successful prepare or resume makes err 0, and error(0) then clears the loss timer.
        // Resume is repeated with the mutex held while it answers EAGAIN; if it fails, prepare is
        // tried instead.
        if (err == -EPIPE) {
            err = snd_pcm_prepare(pcm);
        } else if (err == -ESTRPIPE) {
            while ((err = snd_pcm_resume(pcm)) == -EAGAIN) sleep_ms(100);
            if (err < 0) err = snd_pcm_prepare(pcm);
        }
        if (err < 0) write_error(err);
        g_out.error(err < 0 ? err : 0);
        break;  // an underrun drops the block being written
    }
    return 0;
}

int hal_audio_play(const void *data, size_t bytes) {
    const auto *p = static_cast<const int16_t *>(data);
    // 5000 bytes give two blocks, 4096 bytes, and 904 are left out. The mutex is taken anew for
    // each block, so another writer's block can fall between two of these.
    for (size_t b = 0; b < bytes / kAudioBlockBytes; ++b) hal_audio_output_write(p + b * kAudioBlockFrames, kAudioBlockFrames);
    return 0;
}

void hal_audio_output_drain() {
    std::lock_guard<std::mutex> g(g_out_m);
    if (g_out.pcm) snd_pcm_drain(g_out.pcm);
}

int hal_audio_input_open() {
    std::lock_guard<std::mutex> g(g_in_m);
    if (g_in.pcm) return 1;
    return open_input_locked();
}

int hal_audio_input_start() {
    std::lock_guard<std::mutex> g(g_in_m);
    if (!g_in.pcm) return 0;
    snd_pcm_prepare(g_in.pcm);
    snd_pcm_start(g_in.pcm);
    return 0;
}

int hal_audio_input_read(void *buffer) {
    std::lock_guard<std::mutex> g(g_in_m);
    snd_pcm_t *pcm = g_in.get(open_input_locked);
    if (!pcm) return -1;
    auto *p = static_cast<int16_t *>(buffer);
    int left = kAudioBlockFrames, waited = 0;
    while (left > 0) {
        snd_pcm_sframes_t r = snd_pcm_mmap_readi(pcm, p, snd_pcm_uframes_t(left));
        if (r == left) {
            g_in.fine();
            return 0;
        }
        if (r >= 0 || r == -EAGAIN) {
            if (r > 0) p += r, left -= int(r);
            // One wait serves the whole call: after 400 frames and the wait, a second short read
            // gives up the block and leaves the buffer partly filled.
            if (waited++) return -1;
            snd_pcm_wait(pcm, 1000);
            continue;
        }
        if (r == -EBADFD || r == -EPIPE) {
            // An overrun: prepare again, a bounded number of times.
            int err = -1;
            for (int tries = 0; tries < 100 && (err = snd_pcm_prepare(pcm)) < 0; ++tries) sleep_ms(1);
            // EBADFD goes to error even when prepare succeeded, so a handle that keeps answering
            // it is closed after a second; g_in.pcm is then null and pcm must not be used again.
            if (err < 0 || r == -EBADFD) g_in.error(err < 0 ? err : int(r));
            if (!g_in.pcm || err < 0) return -1;
            continue;
        }
        g_in.error(int(r));
        return -1;
    }
    return 0;
}

// The mixer is opened and closed in each call, so no gain is remembered here. The value goes to
// the driver as given; the range is read only for the log line.
void hal_audio_set_adc_volume(long value) {
    static const char *kElement = "ADC PCM";
    snd_mixer_t *mixer = nullptr;
    if (snd_mixer_open(&mixer, 0) < 0) return;
    snd_mixer_selem_id_t *sid;
    snd_mixer_selem_id_alloca(&sid);
    snd_mixer_selem_id_set_index(sid, 0);
    snd_mixer_selem_id_set_name(sid, kElement);
    snd_mixer_elem_t *elem = nullptr;
    if (snd_mixer_attach(mixer, "default") >= 0 && snd_mixer_selem_register(mixer, nullptr, nullptr) >= 0 &&
        snd_mixer_load(mixer) >= 0)
        elem = snd_mixer_find_selem(mixer, sid);
    if (!elem) {
        printf(" snd_mixer_find_selem Fail : %s\n", kElement);
    } else {
        long min = 0, max = 0;
        snd_mixer_selem_get_capture_volume_range(elem, &min, &max);
        snd_mixer_selem_set_capture_volume(elem, SND_MIXER_SCHN_FRONT_LEFT, value);
        printf(">>>>> [%s:%d] devname:%s, SetAlsaADCPCMVolume(%ld), min:%ld, max:%ld\n",
               "hal/pearl/audio/hal_audio_input.c", 131, kElement, value, min, max);
    }
    snd_mixer_close(mixer);
}

void hal_audio_mic_on() { hal_audio_set_adc_volume(127); }
void hal_audio_mic_off() { hal_audio_set_adc_volume(0); }

void hal_audio_close_all() {
    {
        std::lock_guard<std::mutex> g(g_out_m);
        if (g_out.pcm) snd_pcm_close(g_out.pcm);
        // A fresh Stream has ever_tried false, so the next write may open the device at once. The
        // block ends before the input mutex is taken, so the two are not held together here.
        g_out = Stream{"output"};
    }
    std::lock_guard<std::mutex> g(g_in_m);
    if (g_in.pcm) snd_pcm_close(g_in.pcm);
    g_in = Stream{"input"};
}
