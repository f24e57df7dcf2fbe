// The board's PCM ("tcc" in the board's /etc/asound.conf): an ALSA I/O
// plugin that plays and captures the way the board's codec does.
//
// - Each stream runs on the monotonic clock from its start: its position is
//   the frames of device time elapsed (less the time a `stall` fault held it).
//   A timerfd armed for the moment the stream next becomes ready is its poll
//   descriptor, so poll(), snd_pcm_wait() and blocking transfers wait as on a
//   device.
// - Playback: what the device consumed goes into a WAV of the board's sound/
//   folder (one per stream, made when it first plays). Capture: the device
//   fills its buffer with the microphone's source at the mixer's gain.
// - Xruns as on a device: playback underruns when the space reaches the stop
//   threshold (the data ran out), capture overruns when the captured frames
//   reach it; a start with no data fails with EPIPE; faults add xruns, stalls,
//   ENODEV and EBUSY.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <thread>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card.h"
#include "plugin_conf.h"
#include "wav.h"

namespace {

using sound::Card;

constexpr unsigned kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
constexpr int64_t kNs = 1000000000;
// A waiting program looks at the card at least this often (faults set by
// `vboard ctl` while it sleeps).
constexpr int64_t kMaxSleepNs = 50 * 1000000;

struct MicFile {
    uint32_t generation = ~0u;
    const int16_t *samples = nullptr;
    size_t frames = 0, bytes = 0;
    ~MicFile() { unmap(); }
    void unmap() {
        if (samples) munmap(const_cast<int16_t *>(samples), bytes);
        samples = nullptr;
        frames = bytes = 0;
    }
    void map(const std::string &path, uint32_t gen, uint32_t want) {
        unmap();
        generation = gen;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size >= 2) {
            bytes = size_t(st.st_size);
            void *m = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
            if (m != MAP_FAILED) {
                samples = static_cast<const int16_t *>(m);
                frames = std::min<size_t>(bytes / 2, want);
            } else {
                bytes = 0;
            }
        }
        close(fd);
    }
};

struct Stream {
    snd_pcm_ioplug_t io{};
    std::unique_ptr<Card> card;
    int dir = 0, slot = -1, timer = -1;
    std::recursive_mutex m;
    // The device moves on by itself (its DMA): a thread advances a running
    // stream every few milliseconds, also while the program makes no call.
    std::thread dma;
    std::condition_variable_any wake;
    bool quit = false;
    bool xrun_hit = false;  // seen by the DMA thread, told at the next pointer

    unsigned rate = 22050, channels = 1;
    uint64_t buffer = 0, period = 0;
    uint64_t avail_min = 1, stop = 0, boundary = uint64_t(LONG_MAX);
    std::vector<int16_t> ring;

    uint64_t pos = 0;           // device frames since the prepare
    bool running = false;
    int64_t last_ns = 0;        // monotonic time of the last advance
    int64_t dev_ns = 0;         // device time since the start
    int64_t start_ns = 0;       // monotonic time of the start
    uint64_t xrun_at = UINT64_MAX;
    uint64_t total = 0;
    uint32_t xruns = 0;

    std::unique_ptr<sound::WavWriter> wav;
    int wav_no = 0;
    MicFile mic;
};

Stream *of(snd_pcm_ioplug_t *io) { return static_cast<Stream *>(io->private_data); }

int16_t *ring_frame(Stream *s, uint64_t p) { return &s->ring[(p % s->buffer) * s->channels]; }

int16_t *area_frame(const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t off, unsigned ch) {
    const snd_pcm_channel_area_t &a = areas[ch];
    return reinterpret_cast<int16_t *>(static_cast<char *>(a.addr) + (a.first + off * a.step) / 8);
}

// The microphone's samples for frames [from, to) of a capture stream.
void capture_frames(Stream *s, uint64_t from, uint64_t to, int64_t now) {
    if (to <= from) return;
    Card::MicView v = s->card->mic();
    double gain = s->card->capture_gain();
    if (v.kind == sound::MicKind::file && v.generation != s->mic.generation)
        s->mic.map(s->card->paths().mic, v.generation, v.frames);
    // Frame `to` is being captured now; earlier ones a frame time apart.
    for (uint64_t p = from; p < to; ++p) {
        double t = double(now - v.start_ns) / kNs - double(to - p) / s->rate;
        double x = 0;
        if (gain > 0 && t >= 0) {
            if (v.kind == sound::MicKind::tone) {
                double cycles = v.hz * t;
                x = v.amplitude * std::sin(2 * M_PI * (cycles - std::floor(cycles)));
            } else if (v.kind == sound::MicKind::file && s->mic.samples) {
                auto idx = static_cast<uint64_t>(std::llround(t * sound::kMicFileRate));
                if (idx < s->mic.frames) x = s->mic.samples[idx] / 32768.0;
            }
        }
        long q = std::lround(x * gain * 32767.0);
        auto sample = static_cast<int16_t>(std::clamp(q, -32768L, 32767L));
        int16_t *f = ring_frame(s, p);
        for (unsigned c = 0; c < s->channels; ++c) f[c] = sample;
    }
}

// The speaker plays frames [from, to): into the stream's WAV.
void play_frames(Stream *s, uint64_t from, uint64_t to) {
    if (to <= from) return;
    if (!s->wav) {
        char fmt[48];
        snprintf(fmt, sizeof fmt, "S16_LE %u Hz %u ch", s->rate, s->channels);
        int fd = s->card->new_wav(fmt, s->rate, s->channels, sound::program_name(), &s->wav_no);
        if (fd < 0) return;
        s->wav = std::make_unique<sound::WavWriter>(fd, s->rate, s->channels);
        s->card->stream_file(s->slot, s->wav_no);
    }
    uint64_t appl = s->io.appl_ptr;
    std::vector<int16_t> out;
    out.reserve((to - from) * s->channels);
    for (uint64_t p = from; p < to; ++p) {
        const int16_t *f = ring_frame(s, p);
        for (unsigned c = 0; c < s->channels; ++c) out.push_back(p < appl ? f[c] : 0);
    }
    s->wav->append(out.data(), out.size() * 2);
}

// Moves the device on to now; false on an xrun.
bool advance(Stream *s) {
    int64_t now = sound::mono_ns();
    if (!s->running) {
        s->last_ns = now;
        return true;
    }
    int64_t dt = now - s->last_ns, ss, se;
    s->card->stall_window(s->dir, &ss, &se);
    int64_t held = std::min(now, se) - std::max(s->last_ns, ss);
    if (held > 0) dt -= held;
    s->last_ns = now;
    s->dev_ns += std::max<int64_t>(dt, 0);
    auto target = uint64_t((__int128)s->dev_ns * s->rate / kNs);

    if (s->xrun_at == UINT64_MAX && s->card->take_xrun(s->dir)) s->xrun_at = (s->pos / s->period + 1) * s->period;
    uint64_t appl = s->io.appl_ptr, limit = target;
    bool xrun = false;
    bool draining = s->io.state == SND_PCM_STATE_DRAINING;
    if (s->dir == sound::kPlayback && draining) {
        limit = std::min(limit, std::max(appl, s->pos));
    } else if (s->stop < s->boundary) {
        // The stop threshold: playback space or captured frames reach it.
        uint64_t at = s->dir == sound::kPlayback ? (appl + s->stop > s->buffer ? appl + s->stop - s->buffer : 0)
                                                 : appl + s->stop;
        if (limit >= at) limit = std::max(at, s->pos), xrun = true;
    }
    if (!draining && s->xrun_at != UINT64_MAX && limit >= s->xrun_at) {
        limit = std::max(s->xrun_at, s->pos);
        xrun = true;
    }
    if (s->dir == sound::kPlayback)
        play_frames(s, s->pos, limit);
    else
        capture_frames(s, s->pos, limit, now);
    s->total += limit - s->pos;
    s->pos = limit;
    if (xrun) {
        s->running = false;
        s->xrun_at = UINT64_MAX;
        s->xrun_hit = true;
        ++s->xruns;
    }
    s->card->stream_progress(s->slot, s->total, s->xruns);
    return !xrun;
}

void arm(Stream *s) {
    int64_t now = sound::mono_ns(), wake = -1;
    snd_pcm_state_t st = s->io.state;
    uint64_t appl = s->io.appl_ptr;
    if (st != SND_PCM_STATE_RUNNING && st != SND_PCM_STATE_PREPARED && st != SND_PCM_STATE_DRAINING) {
        wake = now;
    } else if (!s->running) {
        if (st == SND_PCM_STATE_PREPARED && s->dir == sound::kPlayback && s->pos + s->buffer - appl >= s->avail_min)
            wake = now;
    } else {
        int64_t need;
        if (s->dir == sound::kPlayback)
            need = s->io.state == SND_PCM_STATE_DRAINING ? int64_t(appl - s->pos)
                                                          : int64_t(s->avail_min) - int64_t(s->pos + s->buffer - appl);
        else
            need = int64_t(s->avail_min) - int64_t(s->pos - appl);
        if (s->dir == sound::kPlayback && s->stop < s->boundary && s->io.state != SND_PCM_STATE_DRAINING)
            need = std::min(need, int64_t(appl + s->stop - s->buffer) - int64_t(s->pos));
        if (need <= 0) {
            wake = now;
        } else {
            wake = now + need * kNs / s->rate + 1000000;
            int64_t ss, se;
            s->card->stall_window(s->dir, &ss, &se);
            if (now < se && now >= ss) wake += se - now;
        }
        wake = std::min(wake, now + kMaxSleepNs);
    }
    if (s->card->nodevice(s->dir)) wake = now;
    itimerspec its{};
    if (wake >= 0) {
        wake = std::max<int64_t>(wake, 1);
        its.it_value.tv_sec = wake / kNs;
        its.it_value.tv_nsec = wake % kNs;
    }
    timerfd_settime(s->timer, TFD_TIMER_ABSTIME, &its, nullptr);
}

bool gone(Stream *s) {
    if (!s->card->nodevice(s->dir)) return false;
    s->running = false;
    snd_pcm_ioplug_set_state(&s->io, SND_PCM_STATE_DISCONNECTED);
    return true;
}

// ---- callbacks ----------------------------------------------------------------------
int cb_start(snd_pcm_ioplug_t *io) {
    Stream *s = of(io);
    std::lock_guard<std::recursive_mutex> g(s->m);
    if (s->card->nodevice(s->dir)) return -ENODEV;
    // As the driver does: a playback start with nothing to play fails.
    if (s->dir == sound::kPlayback && s->stop < s->boundary && io->appl_ptr == s->pos) return -EPIPE;
    s->running = true;
    s->start_ns = s->last_ns = sound::mono_ns();
    s->dev_ns = 0;
    arm(s);
    s->wake.notify_all();
    return 0;
}

int cb_stop(snd_pcm_ioplug_t *io) {
    Stream *s = of(io);
    std::lock_guard<std::recursive_mutex> g(s->m);
    if (s->running) advance(s);
    s->running = false;
    itimerspec off{};
    timerfd_settime(s->timer, 0, &off, nullptr);
    return 0;
}

snd_pcm_sframes_t cb_pointer(snd_pcm_ioplug_t *io) {
    Stream *s = of(io);
    std::lock_guard<std::recursive_mutex> g(s->m);
    if (gone(s)) return snd_pcm_sframes_t(s->pos);
    advance(s);
    arm(s);
    if (s->xrun_hit) {
        s->xrun_hit = false;
        return -EPIPE;
    }
    return snd_pcm_sframes_t(s->pos);
}

snd_pcm_sframes_t cb_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                              snd_pcm_uframes_t size) {
    Stream *s = of(io);
    std::lock_guard<std::recursive_mutex> g(s->m);
    if (gone(s)) return -ENODEV;
    uint64_t appl = io->appl_ptr;
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        uint64_t p = appl + i;
        int16_t *f = ring_frame(s, p);
        for (unsigned c = 0; c < s->channels; ++c) {
            int16_t *a = area_frame(areas, offset + i, c);
            if (s->dir == sound::kCapture)
                *a = f[c];
            else if (p >= s->pos)
                f[c] = *a;  // frames behind the device are never played
        }
    }
    arm(s);
    return snd_pcm_sframes_t(size);
}

int cb_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) {
    Stream *s = of(io);
    std::lock_guard<std::recursive_mutex> g(s->m);
    s->rate = io->rate;
    s->channels = io->channels;
    s->buffer = io->buffer_size;
    s->period = io->period_size ? io->period_size : io->buffer_size;
    s->ring.assign(s->buffer * s->channels, 0);
    s->avail_min = s->period;
    s->stop = s->buffer;
    return 0;
}

int cb_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
    Stream *s = of(io);
    std::lock_guard<std::recursive_mutex> g(s->m);
    snd_pcm_uframes_t v;
    if (snd_pcm_sw_params_get_boundary(params, &v) == 0 && v) s->boundary = v;
    if (snd_pcm_sw_params_get_avail_min(params, &v) == 0) s->avail_min = std::max<snd_pcm_uframes_t>(v, 1);
    if (snd_pcm_sw_params_get_stop_threshold(params, &v) == 0) s->stop = v;
    return 0;
}

int cb_prepare(snd_pcm_ioplug_t *io) {
    Stream *s = of(io);
    std::lock_guard<std::recursive_mutex> g(s->m);
    if (s->card->nodevice(s->dir)) return -ENODEV;
    s->pos = 0;
    s->running = false;
    s->dev_ns = 0;
    s->xrun_at = UINT64_MAX;
    s->xrun_hit = false;
    std::fill(s->ring.begin(), s->ring.end(), 0);
    arm(s);
    return 0;
}

int cb_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents) {
    Stream *s = of(io);
    uint64_t expired;
    for (unsigned i = 0; i < nfds; ++i)
        if (pfd[i].revents & POLLIN) {
            ssize_t r = read(pfd[i].fd, &expired, sizeof expired);
            (void)r;
        }
    snd_pcm_sframes_t avail = snd_pcm_avail_update(io->pcm);
    std::lock_guard<std::recursive_mutex> g(s->m);
    snd_pcm_state_t st = io->state;
    unsigned short ready = s->dir == sound::kPlayback ? POLLOUT : POLLIN;
    *revents = 0;
    if (avail < 0 || st == SND_PCM_STATE_XRUN || st == SND_PCM_STATE_DISCONNECTED || st == SND_PCM_STATE_SUSPENDED)
        *revents = POLLERR;
    else if (st == SND_PCM_STATE_DRAINING)
        *revents = s->pos >= io->appl_ptr ? ready : 0;
    else if (st == SND_PCM_STATE_RUNNING || st == SND_PCM_STATE_PREPARED)
        *revents = uint64_t(avail) >= s->avail_min ? ready : 0;
    else
        *revents = ready | POLLERR;  // stopped (a drain that just ended): the waiter looks again
    arm(s);
    return 0;
}

int cb_close(snd_pcm_ioplug_t *io) {
    Stream *s = of(io);
    {
        std::lock_guard<std::recursive_mutex> g(s->m);
        s->quit = true;
        s->wake.notify_all();
    }
    if (s->dma.joinable()) s->dma.join();
    {
        std::lock_guard<std::recursive_mutex> g(s->m);
        if (s->wav) s->card->wav_closed(s->wav_no, s->xruns);
        s->wav.reset();
        s->card->remove_stream(s->slot);
        if (s->timer >= 0) close(s->timer);
    }
    delete s;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = cb_start;
    c.stop = cb_stop;
    c.pointer = cb_pointer;
    c.transfer = cb_transfer;
    c.close = cb_close;
    c.hw_params = cb_hw_params;
    c.sw_params = cb_sw_params;
    c.prepare = cb_prepare;
    c.poll_revents = cb_poll_revents;
    return c;
}();

void dma_loop(Stream *s) {
    std::unique_lock<std::recursive_mutex> g(s->m);
    while (!s->quit) {
        if (!s->running) {
            s->wake.wait(g);
            continue;
        }
        advance(s);
        s->wake.wait_for(g, std::chrono::milliseconds(10));
    }
}

int set_constraints(snd_pcm_ioplug_t *io) {
    static const unsigned access[] = {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, sizeof kRates / sizeof kRates[0],
                                             kRates)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 128, 64 * 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 512, 512 * 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0)
        return err;
    return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(vboard) {
    (void)root;
    sound::Paths paths;
    if (!sound::read_plugin_conf(conf, &paths)) return -EINVAL;
    int dir = stream == SND_PCM_STREAM_PLAYBACK ? sound::kPlayback : sound::kCapture;
    auto card = Card::open(paths);
    if (!card || card->nodevice(dir)) return -ENODEV;
    if (card->busy(dir)) return -EBUSY;

    auto *s = new Stream;
    s->card = std::move(card);
    s->dir = dir;
    s->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    s->io.version = SND_PCM_IOPLUG_VERSION;
    s->io.name = "board sound card";
    s->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    s->io.poll_fd = s->timer;
    s->io.poll_events = POLLIN;
    s->io.mmap_rw = 0;
    s->io.callback = &kCallbacks;
    s->io.private_data = s;
    int err = s->timer < 0 ? -errno : snd_pcm_ioplug_create(&s->io, name, stream, mode);
    if (err < 0) {
        if (s->timer >= 0) close(s->timer);
        delete s;
        return err;
    }
    if ((err = set_constraints(&s->io)) < 0) {
        snd_pcm_ioplug_delete(&s->io);
        return err;
    }
    s->slot = s->card->add_stream(dir, 0, 0);
    s->dma = std::thread(dma_loop, s);
    *pcmp = s->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(vboard);

}  // extern "C"
