/*
 * Brings one V4L2 capture device from a cleared record to a running stream. camif_init_device must
 * come first, since open_device looks at the id it stored; camif_start_capture then uses the
 * opened descriptor and goes through format, buffers and stream on in the order V4L2 needs. The
 * state changes to streaming only at the very end, so a failed start leaves it as it was.
 */
#include "hal/hal.camif.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devio/devio.h"
#include "hal/hal.display.h"
#include "shared/capture_records.h"

void camif_init_device(camif_device *d, int width, int height, int id) {
    // Lock-free readers should find -1 before the owner lets go of the descriptor, so this store
    // comes first.
    d->fd = -1;
    d->owner.reset();
    d->id = id;
    d->width = width;
    d->height = height;
    d->state = CAPTURE_IDLE;
    memset(&d->fmt, 0, sizeof d->fmt);
    memset(&d->req, 0, sizeof d->req);
}

void open_device(camif_device *d, const char *path, size_t snapshot_bytes) {
    int fd = devio_open(path, O_RDWR);
    if (fd < 0) {
        printf("[%s:%d] ERROR ::  CAMERA Driver Open : fd[%d]\n", __func__, __LINE__, fd);
        fflush(stdout);
        exit(1);
    }
    d->owner.reset(fd);
    d->fd = fd;
    d->state = CAPTURE_IDLE;
    if (d->id == 0) hal_display_open_devices(snapshot_bytes);  // record 0's extra devices
}

int camif_check_started(const camif_device *d) {
    if (d->state != CAPTURE_STREAMING) return 0;
    printf(">>>>> [%s:%d] already start capture[%d]\n", __func__, __LINE__, d->id);
    return 1;
}

int camif_start_capture(camif_device *d, int width, int height) {
    const int fd = d->fd.load();
    memset(&d->fmt, 0, sizeof d->fmt);
    d->fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    d->fmt.fmt.pix.width = static_cast<uint32_t>(width);
    d->fmt.fmt.pix.height = static_cast<uint32_t>(height);
    d->fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YVU420;
    d->fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
    // YVU420 has a full luma plane and two chroma planes of a quarter each: 1920 x 1080 gives
    // 3110400 bytes.
    d->fmt.fmt.pix.sizeimage = static_cast<uint32_t>(width * height * 3 / 2);
    // The driver may change the size it was asked for; d->fmt then holds its choice, while
    // d->width and d->height keep their values.
    if (devio_ioctl(fd, VIDIOC_S_FMT, &d->fmt) != 0) {
        printf(">>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_S_FMT failed!\n", __func__, __LINE__);
        return CAMIF_FAILED;
    }
    printf(">>>>> [%s:%d] VIDIOC_S_FMT: get self[%d]->vid_fmt.fmt.pix info, %d x %d\n", __func__, __LINE__, d->id,
           d->fmt.fmt.pix.width, d->fmt.fmt.pix.height);

    memset(&d->req, 0, sizeof d->req);
    d->req.count = CAPTURE_BUFFERS;
    d->req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    d->req.memory = V4L2_MEMORY_MMAP;
    if (devio_ioctl(fd, VIDIOC_REQBUFS, &d->req) != 0) {
        printf(" ERROR :: cam ioctl() in function VIDIOC_REQBUFS failed!");
        return CAMIF_NO_BUFFERS;
    }
    if (d->req.count == 0) {
        printf("ERROR :: Insufficient buffer memory on camera\n");
        return CAMIF_NO_BUFFERS;
    }
    // The driver writes back how many buffers it grants, so the loop runs to that count and not to
    // CAPTURE_BUFFERS. All are queued before stream on, which gives the driver memory to fill from
    // the first frame.
    for (uint32_t i = 0; i < d->req.count; ++i) {
        v4l2_buffer b;
        memset(&b, 0, sizeof b);
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (devio_ioctl(fd, VIDIOC_QUERYBUF, &b) != 0) {
            printf(">>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_QUERYBUF failed!\n", __func__, __LINE__);
            return CAMIF_FAILED;
        }
        if (devio_ioctl(fd, VIDIOC_QBUF, &b) != 0) {
            printf(">>>>> [%s:%d] VIDIOC_QBUF\n", __func__, __LINE__);
            return CAMIF_FAILED;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (devio_ioctl(fd, VIDIOC_STREAMON, &type) != 0) {
        printf(">>>>> [%s:%d] ERROR :: Can't VIDIOC_STREAMON\n", __func__, __LINE__);
        return CAMIF_FAILED;
    }
    d->state = CAPTURE_STREAMING;
    return CAMIF_OK;
}
