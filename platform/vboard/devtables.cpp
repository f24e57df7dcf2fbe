// Per device: bytes a request carries in with it and may carry back (the
// rest travels in copy steps). Request numbers are the devices' own.
#include <map>
#include <string>
#include <vector>

#include <linux/videodev2.h>

#include "devio_proto.h"
#include "shared/capture_records.h"
#include "shared/enc_records.h"
#include "shared/ffat.h"

namespace vboard {

namespace {

// The capture drivers' requests: V4L2's and their own.
std::vector<devproto::SizeEntry> video_sizes() {
    return {{VIDIOC_S_FMT, sizeof(v4l2_format), sizeof(v4l2_format)},
            {VIDIOC_G_FMT, sizeof(v4l2_format), sizeof(v4l2_format)},
            {VIDIOC_REQBUFS, sizeof(v4l2_requestbuffers), sizeof(v4l2_requestbuffers)},
            {VIDIOC_QUERYBUF, sizeof(v4l2_buffer), sizeof(v4l2_buffer)},
            {VIDIOC_QBUF, sizeof(v4l2_buffer), sizeof(v4l2_buffer)},
            {VIDIOC_STREAMON, sizeof(int), 0},
            {VIDIOC_STREAMOFF, sizeof(int), 0},
            {VIDIOC_USER_SET_CROP, sizeof(capture_crop_t), 0},
            {VIDIOC_USER_SET_GPS, sizeof(capture_value_t), 0},
            {VIDIOC_USER_SET_GSENSOR, sizeof(capture_value_t), 0},
            {VIDIOC_USER_SET_OSD0, sizeof(capture_osd_t), 0},
            {VIDIOC_USER_SET_OSD1, sizeof(capture_osd_t), 0},
            {VIDIOC_USER_SET_OSD2, sizeof(capture_osd_t), 0},
            {VIDIOC_USER_SET_OSD3, sizeof(capture_osd_t), 0},
            {VIDIOC_USER_SET_DEBUG, 4, 0},
            {VIDIOC_USER_RESTART, 4, 0}};
}

}  // namespace

const std::vector<devproto::SizeEntry> &device_sizes(const std::string &node) {
    static const std::map<std::string, std::vector<devproto::SizeEntry>> tables = {
        {"video0", video_sizes()},
        {"video1", video_sizes()},
        {"video2", video_sizes()},
        {"video3", video_sizes()},
        {"vpu_mgr", {{V_MGR_SET_CLOCK, sizeof(vpu_clock_t), 0}}},
        {"vpu_enc",
         {{V_ENC_INIT, sizeof(HAL_ENC_CH), 0},
          {V_ENC_MOTION_DETECT, 0, 4},
          {V_ENC_MOTION_INIT, sizeof(mv_param_t), 0},
          {V_ENC_SET_PARAM, sizeof(encoder_change_param), 0},
          {V_ENC_DEBUG_MGS, 4, 0},
          {V_ENC_AUDIO_WRITE, ENC_AUDIO_MAX, 0},  // the push size is the module's; at most this
          {V_ENC_VIDEO_MODE, 4, 0},
          {V_ENC_AUDIO_INIT, 4, 0}}},
        // the card's area file system driver (requests on a descriptor of /mnt/SD0)
        {".ffat_card", {{FFAT_IOC_GET_PARTS, 0, sizeof(FfatAreaTable)}}},
        // the kernel stand-in's test device
        {"vktest", {{1, 4, 0}, {2, 0, 4}, {3, 8, 8}}},
    };
    static const std::vector<devproto::SizeEntry> none;
    auto it = tables.find(node);
    return it == tables.end() ? none : it->second;
}

}  // namespace vboard
