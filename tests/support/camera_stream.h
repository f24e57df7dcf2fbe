// A board camera streaming for a module test in the test process: its
// capture device opened and set up as the recorder does (format, 14
// buffers, queued) and streamed on; closing the file stops it.
#pragma once

#include <linux/videodev2.h>

#include <memory>
#include <string>

#include "vkernel_host.h"

namespace vktest {

// The format the recorder sets on a capture device: planar 4:2:0, interlaced.
inline v4l2_format capture_format(int w, int h) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = uint32_t(w);
    f.fmt.pix.height = uint32_t(h);
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_YVU420;
    f.fmt.pix.field = V4L2_FIELD_INTERLACED;
    return f;
}

class CameraStream {
public:
    // 0 with the stream running, else the failing request's answer.
    int start(int device, int w, int h) {
        if (int rc = vk::OpenFile::open("video" + std::to_string(device), 2, &file_); rc < 0) return rc;
        v4l2_format f = capture_format(w, h);
        if (long rc = ioctl(VIDIOC_S_FMT, &f)) return int(rc);
        v4l2_requestbuffers rb{};
        rb.count = 14;
        rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        rb.memory = V4L2_MEMORY_MMAP;
        if (long rc = ioctl(VIDIOC_REQBUFS, &rb)) return int(rc);
        for (unsigned i = 0; i < rb.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.index = i;
            if (long rc = ioctl(VIDIOC_QUERYBUF, &b)) return int(rc);
            if (long rc = ioctl(VIDIOC_QBUF, &b)) return int(rc);
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return int(ioctl(VIDIOC_STREAMON, &type));
    }
    void stop() { file_.reset(); }

private:
    long ioctl(unsigned long cmd, void *arg) {
        vk::LocalUserAccess local;
        vk::ScopedUser su(&local);
        return file_->ioctl(static_cast<unsigned>(cmd), reinterpret_cast<unsigned long>(arg));
    }
    std::unique_ptr<vk::OpenFile> file_;
};

}  // namespace vktest
