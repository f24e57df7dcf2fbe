/*
 * Keeps one H.264 decoder open for the whole process: its descriptor and mapped input area live in
 * file-level state that start, push and stop share. The first start that succeeds in the set-up
 * opens and configures the device, maps the area and hands the descriptor to the display layer. A
 * frame then takes three steps: ask the driver for an offset, copy the bytes there, push the size
 * and offset. Stop leaves descriptor and mapping in place, so a later start is one request.
 */
#include "hal/hal.decoder.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "devio/devio.h"
#include "hal/hal.display.h"
#include "shared/capture_records.h"
#include "shared/dec_records.h"

namespace {

constexpr const char *kDecDevice = "/dev/vpu_dec";
constexpr const char *kMgrDevice = "/dev/vpu_mgr";

struct rect {
    uint32_t x, y, w, h;
};
constexpr rect kPicture = {0, 0, 640, 360};
constexpr rect kOutput = {0, 0, 720, 480};

int g_mgr_fd = -1;                // opened once, never closed
uint8_t *g_area = nullptr;        // the mapped input area
uint32_t g_area_size = 0;
// Atomic because the video reader loads it for its pushes while the command loop stores it in
// hal_decoder_start.
std::atomic<int> g_dec_fd{-1};
int g_started_fd = -1;            // -1 until the one-time set-up succeeded
std::atomic<long> g_dropped{0};

// The one-time set-up: the decoder device, the clock, the channel record,
// the input area. The decoder's descriptor, or -1.
int _set_decoder_parameter(int channel, uint8_t **area, uint32_t *size) {
    int fd = devio_open(kDecDevice, O_RDWR);
    if (fd < 0) {
        printf("[%s:%d] Open [%s] failed\n", __FILE__, __LINE__, kDecDevice);
    } else {
        // The manager device is not a condition for decoding: when it does not open, the set-up
        // goes on without the clock request, and a repeated set-up tries to open it again.
        if (g_mgr_fd < 0) {
            g_mgr_fd = devio_open(kMgrDevice, O_RDWR);
            if (g_mgr_fd < 0) printf("#################################### %s open error\n", kMgrDevice);
        }
        if (g_mgr_fd > 0) {
            vpu_clock_t clock{0, 1920, 1080, 0, 30, 0};
            devio_ioctl(g_mgr_fd, V_MGR_SET_CLOCK, &clock);
            printf(">>>>> [%s:%d] set clock file\n", __FILE__, __LINE__);
        }
        // Zeroed first, so the fields not set below reach the driver as 0.
        dec_channel_param param;
        memset(&param, 0, sizeof param);
        param.channel = uint32_t(channel);
        param.codec = VDEC_CODEC_H264;
        param.frame_buffers = 5;
        param.display_buffers = 5;
        if (devio_ioctl(fd, DEC_SET_CHANNEL_PARAM, &param) < 0) {
            printf("[%s:%d] Decoder DEC_SET_CHANNEL_PARAM failed\n", __FILE__, __LINE__);
            // Closed here and after a failed mapping, so a failed set-up leaves no decoder
            // descriptor behind and the next start can begin again with the open.
            devio_close(fd);
        } else {
            void *p = devio_mmap(nullptr, VDEC_INPUT_AREA, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) {
                *area = static_cast<uint8_t *>(p);
                *size = VDEC_INPUT_AREA;
                return fd;
            }
            printf("[%s:%d] Decoder mmap failed\n", __FILE__, __LINE__);
            devio_close(fd);
        }
    }
    printf("[%s:%s:%d] error ============>\n", __FILE__, __func__, __LINE__);
    return -1;
}

// Builds the whole start record anew from the two rectangles, so nothing carries over from an
// earlier start. The picture's size also serves as the crop size: 640 x 360 is taken whole and
// goes to a 720 x 480 output.
int trk_playback_start(int handle, int channel, const rect &pic, const rect &out) {
    vdec_start s;
    memset(&s, 0, sizeof s);
    s.pic_width = pic.w;
    s.pic_height = pic.h;
    s.pic_x = pic.x;
    s.pic_y = pic.y;
    s.crop_width = pic.w;
    s.crop_height = pic.h;
    s.frame_rate = 30;
    s.out_x = out.x;
    s.out_y = out.y;
    s.out_width = out.w;
    s.out_height = out.h;
    s.one = 1;
    s.out_frame_rate = 30;
    int ret = devio_ioctl(handle, VDEC_START, &s);
    printf("[%s:%d] %d ch : dec_fd = %d, ret : %d, trk_playback_start. VDEC_START OK!!!\n", __FILE__, __LINE__,
           channel, handle, ret);
    if (ret < 0) return -1;
    printf("[%s:%d] %d ch : dec_fd = %d, trk_playback_start. VDEC_START OK!!!\n", __FILE__, __LINE__, channel, handle);
    return 0;
}

}  // namespace

int hal_decoder_start() {
    if (g_started_fd == -1) {
        int fd = _set_decoder_parameter(0, &g_area, &g_area_size);
        g_dec_fd = fd;
        if (fd < 0) {
            printf("[%s:%d] open [%s] failed\n", __FILE__, __LINE__, kDecDevice);
            return -1;
        }
        printf("[%s:%d] Open [%s] OK!!!\n", __FILE__, __LINE__, kDecDevice);
        // Set before VDEC_START, so if only that request fails, the next call skips the set-up and
        // just sends it again.
        g_started_fd = fd;
        // The display layer borrows the descriptor for hal_decoder_sync, which
        // hal_decoder_request44 depends on.
        hal_display_set_decoder_fd(fd);
        int ret = trk_playback_start(fd, 0, kPicture, kOutput);
        if (ret == -1) printf("[%s:%d] start decoder error!\n", __FILE__, __LINE__);
        else printf("[%s:%d] start decoder OK!!!\n", __FILE__, __LINE__);
        return ret;
    }
    return trk_playback_start(g_dec_fd.load(), 0, kPicture, kOutput);
}

// The size check adds in 64 bits because a 32-bit sum could wrap: offset 4294967290 plus 10 bytes
// would become 4 and seem to fit, while here it is 4294967300 and the frame is dropped. A null
// area, as before the set-up, drops it too.
int hal_decoder_push_stream(const uint8_t *data, int size) {
    if (!data) {
        printf(">>>>> [%s:%d] pData is NULL\n", __FILE__, __LINE__);
        return -1;
    }
    const int fd = g_dec_fd.load();
    uint32_t offset = 0;
    if (devio_ioctl(fd, V_DECODER_BUFFER_QUARY, &offset) < 0) {
        printf(">>>>> [%s:%d] vpu ioctl err : cmd(V_DECODER_BUFFER_QUARY) = 0x%x\n", __FILE__, __LINE__,
               V_DECODER_BUFFER_QUARY);
        return 1;
    }
    // The offset comes from the decoder; a frame that would pass the end of
    // the mapped area is not copied.
    if (size < 0 || !g_area || uint64_t(offset) + uint64_t(size) > g_area_size) {
        // Only this case is counted; a refused query or push is logged but leaves the counter
        // alone.
        g_dropped.fetch_add(1);
        printf(">>>>> [%s:%d] frame of %d bytes at %u passes the input area (%u): dropped\n", __FILE__, __LINE__,
               size, offset, g_area_size);
        return 1;
    }
    // The push carries no data, only where it lies, so the bytes must be in the shared mapping
    // before it is sent.
    memcpy(g_area + offset, data, size_t(size));
    dec_push push{uint32_t(size), 0, offset};
    if (devio_ioctl(fd, V_DECODER_STREAM_PUSH, &push) < 0)
        printf(">>>>> [%s:%d] vpu ioctl err : cmd(V_DECODER_STREAM_PUSH) = 0x%x\n", __FILE__, __LINE__,
               V_DECODER_STREAM_PUSH);
    return 1;
}

int hal_decoder_stop() {
    if (devio_ioctl(g_dec_fd.load(), V_DECODER_STOP, nullptr) < 0) {
        printf("[%s:%d] >>>>> stop decoder failed\n", __FILE__, __LINE__);
        return -1;
    }
    printf("[%s:%d] >>>>> stop decoder\n", __FILE__, __LINE__);
    return 0;
}

// A delay of 0 skips the sleep in hal_decoder_sync; its result is not passed on.
int hal_decoder_request44() {
    hal_decoder_sync(0);
    return 1;
}

int hal_decoder_set_debug(int value) {
    const int fd = g_dec_fd.load();
    // A switch made before the decoder is open is not remembered for later.
    if (fd < 0) return 1;
    uint32_t v = uint32_t(value);
    devio_ioctl(fd, V_DECODER_DEBUG_MSG, &v);
    printf("[%s:%d][..... encoder debug message : %s .....\n", __FILE__, __LINE__, value == 1 ? "ON" : "OFF");
    return 1;
}

long hal_decoder_dropped() { return g_dropped.load(); }
