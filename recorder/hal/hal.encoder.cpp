/*
 * Opens the encoder device once and passes the recorder's channel settings, start and stop, queue,
 * clock and audio requests to the drivers. hal_encoder_init fills the shared channel record that
 * start and stop send again, so it has to run before the first start. Opening and initialising
 * share one mutex and audio writers try another, while the requests themselves read the descriptor
 * from an atomic. The manager device serves only the clock, and encoding goes on without it.
 */
#include "hal/hal.encoder.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/kca_malloc.h"
#include "common/kca_time.h"
#include "common/unique_fd.h"
#include "devio/devio.h"
#include "encoder/encoder.video.h"
#include "shared/capture_records.h"

namespace {

constexpr const char *kEncDevice = "/dev/vpu_enc";
constexpr const char *kMgrDevice = "/dev/vpu_mgr";

std::mutex g_open_mutex;  // open and init: the main thread and the record manager
// Both devices stay open for the life of the process (see unique_fd.h).
unique_fd &g_enc = *new unique_fd, &g_mgr = *new unique_fd;
std::atomic<int> g_enc_fd{-1};  // g_enc's descriptor, for lock-free use
// Allocated zeroed by the first open, filled by hal_encoder_init and kept from then on, so
// pointers from hal_encoder_channels stay valid.
HAL_ENC_CH *g_channels = nullptr;
std::mutex g_audio_mutex;

int send_clock(int width, int height) {
    vpu_clock_t c{2, width, height, 0x18000, 30, 0};
    return devio_ioctl(g_mgr.get(), V_MGR_SET_CLOCK, &c);
}

// Must directly follow the failed open, because perror takes its text from errno.
void report_open_failure(const char *device) {
    char what[64];
    snprintf(what, sizeof what, "Open [%s] failed:", device);
    perror(what);
}

// A request on /dev/vpu_enc with the payload's address (or none).
int enc_request(unsigned long request, void *arg) { return devio_ioctl(g_enc_fd.load(), request, arg); }

// The key interval equals the frame rate, which makes one key picture a second: at 30 fps every
// 30th picture. Fields not named here are sent as 0.
void fill_channel(trk_enc_channel_param &p, int channel, int enabled, const encoder_channel_t &e) {
    memset(&p, 0, sizeof p);
    p.channel = channel;
    p.enabled = enabled;
    p.enc.init_quant = e.init_quant;
    p.enc.max_quant = e.max_quant;
    p.enc.min_quant = e.min_quant;
    p.enc.frameRate = e.fps;
    p.enc.bitRate = e.bitrate;
    p.enc.keyInterval = e.fps;
    p.enc.srcWidth = e.src_width;
    p.enc.srcHeight = e.src_height;
    p.enc.desWidth = e.dst_width;
    p.enc.desHeight = e.dst_height;
}

void print_channel(const char *func, int line, const trk_enc_channel_param &p, int substream) {
    printf(">>>>> app[%s:%d] enc[%d]: res:%dx%d, fps:%d, bitrate:%d, gop:%d, substream:%d, init_quant:%d, "
           "min_quant:%d, max_quant:%d <<<<<\n",
           func, line, p.channel, p.enc.desWidth, p.enc.desHeight, p.enc.frameRate, p.enc.bitRate,
           p.enc.keyInterval, substream, p.enc.init_quant, p.enc.min_quant, p.enc.max_quant);
}

// The "open yet" refusal of the requests that need the encoder device.
bool enc_open(const char *func) {
    if (g_enc_fd.load() >= 0) return true;
    printf("[%s:%d] open yet\n", func, __LINE__);
    return false;
}

}  // namespace

// Returns 1 at once when the device is open, so callers use it as a precondition. If only the
// encoder's open fails, the channel record and the manager descriptor are kept, and the next call
// repeats just what is missing.
int hal_encoder_open() {
    std::lock_guard<std::mutex> l(g_open_mutex);
    if (g_enc_fd.load() >= 0) return 1;
    if (!g_channels) {
        g_channels = static_cast<HAL_ENC_CH *>(kca_malloc(sizeof(HAL_ENC_CH)));
        if (!g_channels) {
            printf("[%s:%d] MALLOC FAIL\n", __func__, __LINE__);
            return 0;
        }
        memset(g_channels, 0, sizeof *g_channels);
    }
    if (!g_mgr) {
        g_mgr.reset(devio_open(kMgrDevice, O_RDWR));
        if (!g_mgr) {
            // Encoding works without the clock request; only the video
            // unit's clock stays as it was.
            report_open_failure(kMgrDevice);
        } else {
            printf("[%s:%d] >>>>> encoder management open success fd=%d\n", __func__, __LINE__, g_mgr.get());
            send_clock(1920, 1080);
        }
    }
    unique_fd fd(devio_open(kEncDevice, O_RDWR));
    if (!fd) {
        report_open_failure(kEncDevice);
        return 0;
    }
    printf("[%s:%d] >>>>> encoder open success fd=%d\n", __func__, __LINE__, fd.get());
    // Read before the move, after which `fd` no longer holds the descriptor; g_enc then owns the
    // same number.
    g_enc_fd = fd.get();
    g_enc = std::move(fd);
    return 1;
}

// Main streams come first and sub-streams follow at count + i, in the table as in the record. With
// count 2 the cameras are 0 and 1 and their sub-streams 2 and 3; with count 1 the sub-stream is 1.
// The table therefore needs twice the bounded count of entries, and records past those are left
// unchanged.
void hal_encoder_fill_channels(HAL_ENC_CH *ch, int count, const encoder_channel_t *table) {
    ch->channel_cnt = 5;
    // The table has two cameras and their sub-streams; a count from a
    // message is bounded by that.
    if (count > 2) count = 2;
    for (int i = 0; i < count; ++i) {
        fill_channel(ch->enc_param[i], i, 1, table[i]);
        print_channel(__func__, __LINE__, ch->enc_param[i], table[i].substream);
        // Only the value 1 switches a sub-stream on. One that is off is still filled in, with
        // enabled 0, so that no settings of an earlier call remain.
        int sub = table[i].substream == 1;
        fill_channel(ch->enc_param[count + i], count + i, sub, table[count + i]);
        if (sub) print_channel(__func__, __LINE__, ch->enc_param[count + i], 1);
    }
}

int hal_encoder_init(int count, const encoder_channel_t *table) {
    if (!hal_encoder_open()) return -1;
    // Locked only now because hal_encoder_open takes the same mutex, which is not recursive;
    // holding it across that call would deadlock.
    std::lock_guard<std::mutex> l(g_open_mutex);
    // The first table entry decides the video mode for all channels, so the table must not be
    // empty. 0 and 1 pass unchanged, and a larger value such as 2 becomes 0.
    uint32_t mode = table[0].pal > 1 ? 0 : static_cast<uint32_t>(table[0].pal);
    enc_request(V_ENC_VIDEO_MODE, &mode);
    printf("[%s:%d] set video mode : %d\n", __func__, __LINE__, mode);
    hal_encoder_fill_channels(g_channels, count, table);
    enc_request(V_ENC_INIT, g_channels);
    printf("HAL:: %s => OK\n", __func__);
    return g_enc_fd.load();
}

namespace {

// V_ENC_START or V_ENC_STOP, opening the device if needed.
int start_stop(const char *func, unsigned long request, const char *done, const char *failed) {
    // This applies to a stop as well: with no device open yet, it opens one before sending the
    // request.
    if (!hal_encoder_open()) return 0;
    if (enc_request(request, g_channels) != 0) {
        printf("[%s:%d] >>>>> %s\n", func, __LINE__, failed);
        return 0;
    }
    printf("[%s:%d] >>>>> %s\n", func, __LINE__, done);
    return 1;
}

}  // namespace

int hal_encoder_start() { return start_stop(__func__, V_ENC_START, "Start Encoder", "start encoder failed"); }

int hal_encoder_stop() { return start_stop(__func__, V_ENC_STOP, "stop Encoder", "stop encoder failed"); }

int hal_encoder_queue_reset() {
    // The wait comes before the test for an open device, so even a refused reset takes 200 ms.
    kca_msleep(200);
    if (g_enc_fd.load() < 0 || enc_request(V_ENC_QUEUE_RESET, nullptr) != 0) {
        printf("[%s:%d] >>>>> reset encoder failed\n", __func__, __LINE__);
        return 0;
    }
    printf("[%s:%d] >>>>> reset Encoder\n", __func__, __LINE__);
    return 1;
}

// An interrupted wait (EINTR) returns without the pause, while any other failure costs 100 ms, so
// a caller that loops makes about ten tries a second. The result is 0 in each case and does not
// tell whether a picture is ready.
int hal_encoder_queue_wait() {
    // A request that cannot wait (no device, a gone driver) must not turn
    // the reader's waits into a busy loop.
    if (g_enc_fd.load() < 0) kca_msleep(100);
    else if (enc_request(V_ENC_QUEUE_WAIT, nullptr) != 0 && errno != EINTR) kca_msleep(100);
    return 0;
}

int hal_encoder_set_param(const encoder_change_param *param) {
    if (!enc_open(__func__)) return 0;
    // The cast only satisfies the request's untyped pointer. The driver's answer is not returned;
    // 1 means that the device was open.
    enc_request(V_ENC_SET_PARAM, const_cast<encoder_change_param *>(param));
    return 1;
}

int hal_encoder_set_clock(int mode) {
    if (!g_mgr) {
        printf("[%s:%d] Not open vpu fd\n", __func__, __LINE__);
        return 0;
    }
    // Mode 1 selects 1280 x 1024; any other value goes back to the 1920 x 1080 set at the open.
    int w = mode == 1 ? 1280 : 1920, h = mode == 1 ? 1024 : 1080;
    send_clock(w, h);
    printf("[%s:%d] set clock [%dx%d]\n", __func__, __LINE__, w, h);
    return 1;
}

int hal_encoder_audio_init(int push_size) {
    if (!enc_open(__func__)) return 0;
    uint32_t size = static_cast<uint32_t>(push_size);
    enc_request(V_ENC_AUDIO_INIT, &size);
    return 1;
}

int hal_encoder_audio_write(const void *record) {
    // Held until the driver has taken the record. A second writer gets -1 at once instead of
    // waiting, and its record is not sent.
    std::unique_lock<std::mutex> l(g_audio_mutex, std::try_to_lock);
    if (!l.owns_lock()) return -1;
    if (!enc_open(__func__)) return -1;
    return enc_request(V_ENC_AUDIO_WRITE, const_cast<void *>(record));
}

int hal_encoder_set_debug(int on) {
    if (!enc_open(__func__)) return 0;
    // Any non-zero value is sent as 1.
    uint32_t v = on ? 1 : 0;
    enc_request(V_ENC_DEBUG_MGS, &v);
    printf("[%s:%d][..... encoder debug message : %s .....\n", __func__, __LINE__, on ? "ON" : "OFF");
    return 1;
}

// Turns MAP_FAILED into null, so callers can test the pointer in the usual way. The mapping is
// made on the caller's descriptor and is released with hal_encoder_munmap and the same size.
void *hal_encoder_mmap(int fd, size_t size) {
    void *p = devio_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

int hal_encoder_munmap(void *addr, size_t size) { return devio_munmap(addr, size); }

int hal_encoder_fd() { return g_enc_fd.load(); }

// Before the first open this gives a zeroed record with a channel count of 0, so readers need no
// null test. A pointer taken that early does not follow to the real record later.
const HAL_ENC_CH *hal_encoder_channels() {
    static const HAL_ENC_CH none{};
    return g_channels ? g_channels : &none;
}
