// The capture drivers' devices /dev/video0 to /dev/video3 (character major
// 81): the V4L2 requests a program sets a capture up with (format, buffer
// request, query and queue, stream on and off) and the drivers' private
// requests (crop window, G-sensor and GPS values for the encoder's frame
// headers, OSD pictures, debug messages, restart). Pictures go to the
// modules' hooks, not to the program: the buffers are only granted, queried
// and queued.
#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <cstring>

#include "capture_driver.h"
#include "linux/vkernel.h"

namespace board {

namespace {

constexpr unsigned kVideoMajor = 81;

// The request number made by _IOWR contains the record's size, so a field added to or removed from
// one of these records changes the number. These checks stop the build then, before programs and
// driver can disagree about a request.
static_assert(VIDIOC_USER_SET_CROP == _IOWR('V', 0xCF, capture_crop_t));
static_assert(VIDIOC_USER_SET_GPS == _IOWR('V', 0xCB, capture_value_t));
static_assert(VIDIOC_USER_SET_GSENSOR == _IOWR('V', 0xCC, capture_value_t));
static_assert(VIDIOC_USER_SET_OSD0 == _IOWR('V', 0xCA, capture_osd_t));
static_assert(VIDIOC_USER_SET_OSD3 == _IOWR('V', 0xD7, capture_osd_t));
static_assert(VIDIOC_USER_SET_DEBUG == _IOWR('V', 0xD0, uint32_t));
static_assert(VIDIOC_USER_RESTART == _IOWR('V', 0xDB, uint32_t));
static_assert(CAPTURE_BUFFERS == kCaptureBuffers);

// Guards g_nodes and g_class across the drivers' loads and unloads. Each channel's set-up has its
// own lock, Channel::m.
std::mutex g_reg_m;
int g_nodes = 0;  // nodes made; the character device lives while there are any
VK_CLASS *g_class = nullptr;

// One set of file operations serves every node, so the minor number tells which driver a file
// belongs to. capture_node_create makes the node with the channel number as minor; the mask keeps
// the index inside g_ch.
Channel &channel_of(struct file *f) { return g_ch[iminor(f->f_inode) & 3]; }

// copy_from_user and copy_to_user return the number of bytes they could not copy, so 0 means the
// whole record went over. The size comes from the type of the variable passed, which must
// therefore be the request's exact record.
template <class T>
bool get(T *to, unsigned long arg) {
    return copy_from_user(to, reinterpret_cast<const void *>(arg), sizeof *to) == 0;
}
template <class T>
bool put(unsigned long arg, const T &from) {
    return copy_to_user(reinterpret_cast<void *>(arg), &from, sizeof from) == 0;
}

long set_format(Channel &c, unsigned long arg) {
    v4l2_format f;
    if (!get(&f, arg)) return -EFAULT;
    if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
    v4l2_pix_format &p = f.fmt.pix;
    if (p.pixelformat != V4L2_PIX_FMT_YVU420 && p.pixelformat != V4L2_PIX_FMT_YUV420) return -EINVAL;
    {
        std::lock_guard<std::mutex> g(c.m);
        // The size stays fixed while pictures are delivered. capture_one copies the set-up under
        // this same lock, so it never sees a new width with an old height.
        if (c.setup.streaming) return -EBUSY;
        // As V4L2 drivers do, the nearest size the sensor can give: at most
        // its own, in whole macroblock columns and 8-line steps.
        const int sw = c.camera().width, sh = c.camera().height;
        // Clamped first, then rounded down. With a 1280x720 sensor, a request for 1000x700 gives
        // 992x696 and a sizeimage of 992 x 696 x 3 / 2 = 1035648 bytes. The adjusted values go
        // back in the caller's record, so a program must read them rather than assume it got what
        // it asked for.
        int w = std::min(std::max(int(p.width), 16), sw) & ~15, h = std::min(std::max(int(p.height), 16), sh) & ~7;
        c.setup.width = w;
        c.setup.height = h;
        c.setup.field = p.field;
        c.setup.sizeimage = uint32_t(w * h * 3 / 2);
        p.width = uint32_t(w);
        p.height = uint32_t(h);
        p.bytesperline = uint32_t(w);
        p.sizeimage = c.setup.sizeimage;
    }
    return put(arg, f) ? 0 : -EFAULT;
}

long get_format(Channel &c, unsigned long arg) {
    v4l2_format f;
    if (!get(&f, arg)) return -EFAULT;
    if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
    // Clears the whole format union, so fields not set below return as zero rather than as the
    // caller's bytes. The type lies outside the union and is kept.
    memset(&f.fmt, 0, sizeof f.fmt);
    {
        std::lock_guard<std::mutex> g(c.m);
        f.fmt.pix.width = uint32_t(c.setup.width);
        f.fmt.pix.height = uint32_t(c.setup.height);
        f.fmt.pix.field = c.setup.field;
        f.fmt.pix.sizeimage = c.setup.sizeimage;
    }
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_YVU420;
    f.fmt.pix.bytesperline = f.fmt.pix.width;
    return put(arg, f) ? 0 : -EFAULT;
}

long request_buffers(Channel &c, unsigned long arg) {
    v4l2_requestbuffers rb;
    if (!get(&rb, arg)) return -EFAULT;
    if (rb.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || rb.memory != V4L2_MEMORY_MMAP) return -EINVAL;
    {
        std::lock_guard<std::mutex> g(c.m);
        if (c.setup.streaming) return -EBUSY;
        // A count above kCaptureBuffers is cut and the granted number reported back. A count of 0
        // is accepted and leaves nothing granted, after which stream on is refused.
        c.setup.granted = std::min<unsigned>(rb.count, kCaptureBuffers);
        c.setup.queued = 0;
        rb.count = c.setup.granted;
    }
    return put(arg, rb) ? 0 : -EFAULT;
}

// QUERYBUF and QBUF: the buffer's place in the driver's memory.
long buffer(Channel &c, unsigned long arg, bool queue) {
    v4l2_buffer b;
    if (!get(&b, arg)) return -EFAULT;
    if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
    {
        std::lock_guard<std::mutex> g(c.m);
        if (b.index >= c.setup.granted) return -EINVAL;
        // The shift stays in range because the index was checked against granted. The bit is only
        // reported back in the flags: which buffer a picture goes into is decided by take_buffer
        // from busy_since.
        if (queue) c.setup.queued |= 1u << b.index;
        b.memory = V4L2_MEMORY_MMAP;
        // The same spacing as in capture_one, which puts buffer b at b x kCaptureSlot from the
        // start of the region, whatever the picture size.
        b.m.offset = b.index * kCaptureSlot;
        b.length = c.setup.sizeimage;
        // With buffers 0 and 2 queued the mask is 5: index 2 reports mapped and queued, index 1
        // only mapped.
        b.flags = V4L2_BUF_FLAG_MAPPED | ((c.setup.queued >> b.index) & 1 ? V4L2_BUF_FLAG_QUEUED : 0);
    }
    return put(arg, b) ? 0 : -EFAULT;
}

long stream(Channel &c, struct file *f, unsigned long arg, bool on) {
    int type;
    if (!get(&type, arg)) return -EFAULT;
    if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
    {
        std::lock_guard<std::mutex> g(c.m);
        if (on) {
            if (c.setup.granted == 0) return -EINVAL;
            if (!c.setup.streaming) printk("capture%d: stream on %dx%d\n", c.ch, c.setup.width, c.setup.height);
            c.setup.streaming = true;
            // Stream on for a running stream succeeds and makes this file the owner, so closing
            // the earlier file no longer ends the stream.
            c.setup.owner = f;
        } else {
            if (c.setup.streaming) printk("capture%d: stream off\n", c.ch);
            c.setup.streaming = false;
            c.setup.owner = nullptr;
            c.setup.queued = 0;
        }
    }
    // Wakes run(), which otherwise looks for a stream every 100 ms, so the first picture does not
    // wait for that timeout.
    c.cv.notify_all();
    return 0;
}

long set_crop(Channel &c, unsigned long arg) {
    capture_crop_t r;
    if (!get(&r, arg)) return -EFAULT;
    const int sw = c.camera().width, sh = c.camera().height;
    // The far edges may touch the sensor's border: on 1280x720, a 640x360 window at 640,360 passes
    // and one at 641,360 does not. An empty window is refused because 0 x 0 in the set-up stands
    // for the whole picture.
    if (r.width == 0 || r.height == 0 || r.x + r.width > sw || r.y + r.height > sh) {
        printk(KERN_ERR "capture%d: crop %ux%u+%u+%u outside the sensor's %dx%d\n", c.ch, r.width, r.height, r.x, r.y,
               sw, sh);
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(c.m);
    c.setup.crop = r;
    return 0;
}

// G-sensor (12 bytes expected) or GPS (20) values: the hand-over names
// them in the program's memory; every encoder descriptor carries a copy.
long set_values(Channel &c, unsigned long arg, bool gps) {
    capture_value_t v;
    if (!get(&v, arg)) return -EFAULT;
    uint8_t data[64];
    // These limits equal the sizes of the gps and gsensor arrays in CaptureSetup and must change
    // together with them and with data above.
    const uint32_t room = gps ? 64 : 32;
    if (v.tag != 1 || v.length == 0 || v.length > room) return -EINVAL;
    // Read into a local buffer before the lock is taken, so an unreadable address leaves the
    // previous values in force.
    if (copy_from_user(data, reinterpret_cast<const void *>(uintptr_t(v.address)), v.length)) {
        printk(KERN_ERR "capture%d: %s data at %#x cannot be read\n", c.ch, gps ? "GPS" : "G-sensor", v.address);
        return -EFAULT;
    }
    std::lock_guard<std::mutex> g(c.m);
    if (gps) {
        // Clears the rest of the array, since capture_one copies all of it into the descriptor.
        // After 20 bytes, a hand-over of 8 leaves bytes 8 to 19 zero instead of stale.
        memset(c.setup.gps, 0, sizeof c.setup.gps);
        memcpy(c.setup.gps, data, v.length);
        c.setup.gps_length = v.length;
    } else {
        memset(c.setup.gsensor, 0, sizeof c.setup.gsensor);
        memcpy(c.setup.gsensor, data, v.length);
        c.setup.gsensor_length = v.length;
    }
    c.setup.value_updates++;
    return 0;
}

long set_osd(Channel &c, unsigned long arg, int slot) {
    capture_osd_t o;
    if (!get(&o, arg)) return -EFAULT;
    std::lock_guard<std::mutex> g(c.m);
    // Stored as given. blend_osd checks the enable flag, size, position and address for each
    // picture, so a change shows from the next picture that copies the set-up.
    c.setup.osd[slot] = o;
    return 0;
}

long set_word(Channel &c, unsigned long arg, bool restart) {
    uint32_t v;
    // Restart needs a readable word too, though its value is not used.
    if (!get(&v, arg)) return -EFAULT;
    if (restart) {
        {
            std::lock_guard<std::mutex> g(c.m);
            c.setup.restarts++;
        }
        // run() takes this flag with an exchange and starts its due times again from the current
        // moment. Format, buffers and streaming state stay as they are.
        c.resync = true;
        printk("capture%d: restart\n", c.ch);
        return 0;
    }
    std::lock_guard<std::mutex> g(c.m);
    c.setup.debug = v != 0;
    printk("capture%d: debug messages %s\n", c.ch, v ? "on" : "off");
    return 0;
}

long video_ioctl(struct file *f, unsigned int cmd, unsigned long arg) {
    Channel &c = channel_of(f);
    switch (cmd) {
    case VIDIOC_S_FMT: return set_format(c, arg);
    case VIDIOC_G_FMT: return get_format(c, arg);
    case VIDIOC_REQBUFS: return request_buffers(c, arg);
    case VIDIOC_QUERYBUF: return buffer(c, arg, false);
    case VIDIOC_QBUF: return buffer(c, arg, true);
    case VIDIOC_STREAMON: return stream(c, f, arg, true);
    case VIDIOC_STREAMOFF: return stream(c, f, arg, false);
    case VIDIOC_USER_SET_CROP: return set_crop(c, arg);
    case VIDIOC_USER_SET_GPS: return set_values(c, arg, true);
    case VIDIOC_USER_SET_GSENSOR: return set_values(c, arg, false);
    case VIDIOC_USER_SET_OSD0: return set_osd(c, arg, 0);
    case VIDIOC_USER_SET_OSD1: return set_osd(c, arg, 1);
    case VIDIOC_USER_SET_OSD2: return set_osd(c, arg, 2);
    case VIDIOC_USER_SET_OSD3: return set_osd(c, arg, 3);
    case VIDIOC_USER_SET_DEBUG: return set_word(c, arg, false);
    case VIDIOC_USER_RESTART: return set_word(c, arg, true);
    default:
        printk(KERN_WARNING "capture%d: unknown request %#x\n", c.ch, cmd);
        return -ENOTTY;
    }
}

// The stream ends with the file that started it (a program that died).
int video_release(struct inode *, struct file *f) {
    Channel &c = channel_of(f);
    bool stopped = false;
    {
        std::lock_guard<std::mutex> g(c.m);
        // Other files may be open on the same node, so closing one that does not own the stream
        // leaves it running. Format, granted buffers, OSD and sensor values outlive the close.
        if (c.setup.streaming && c.setup.owner == f) {
            c.setup.streaming = false;
            c.setup.owner = nullptr;
            c.setup.queued = 0;
            stopped = true;
        }
    }
    if (stopped) printk("capture%d: stream off (closed)\n", c.ch);
    return 0;
}

const file_operations kVideoFops = [] {
    file_operations f{};
    f.unlocked_ioctl = video_ioctl;
    f.release = video_release;
    return f;
}();

}  // namespace

void capture_node_create(int ch) {
    {
        // The set-up is reset before the node appears, so the first program to open it finds
        // defaults at the sensor's size: 3110400 bytes per picture for a 1920x1080 sensor. A
        // sensor size changed later takes effect here only at the next load. This lock is released
        // before g_reg_m is taken, so the two are not nested.
        std::lock_guard<std::mutex> g(g_ch[ch].m);
        g_ch[ch].setup = CaptureSetup{};
        g_ch[ch].setup.width = g_ch[ch].camera().width;
        g_ch[ch].setup.height = g_ch[ch].camera().height;
        g_ch[ch].setup.sizeimage = uint32_t(g_ch[ch].setup.width * g_ch[ch].setup.height * 3 / 2);
    }
    std::lock_guard<std::mutex> g(g_reg_m);
    // The first node registers the major and creates the class; later ones only add their device.
    // The class must exist before device_create uses it.
    if (g_nodes++ == 0) {
        register_chrdev(kVideoMajor, "video4linux", &kVideoFops);
        g_class = class_create(THIS_MODULE, "video4linux");
    }
    device_create(g_class, nullptr, MKDEV(kVideoMajor, unsigned(ch)), nullptr, "video%d", ch);
}

void capture_node_remove(int ch) {
    std::lock_guard<std::mutex> g(g_reg_m);
    // Taken down in the reverse order of creation: the device while its class still exists, then,
    // with the last node, the class and the major.
    device_destroy(g_class, MKDEV(kVideoMajor, unsigned(ch)));
    if (--g_nodes == 0) {
        class_destroy(g_class);
        g_class = nullptr;
        unregister_chrdev(kVideoMajor, "video4linux");
    }
}

}  // namespace board
