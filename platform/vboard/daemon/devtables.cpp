// Per device: bytes a request carries in with it and may carry back (the
// rest travels in copy steps). Request numbers are the devices' own.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <linux/fb.h>
#include <linux/input.h>
#include <linux/videodev2.h>

#include "card_node.h"
#include "devio_proto.h"
#include "shared/capture_records.h"
#include "shared/dec_records.h"
#include "shared/enc_records.h"
#include "shared/ffat.h"
#include "shared/fwup_requests.h"
#include "shared/mux_records.h"
#include "vkernel_host.h"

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

// The sizes a module named for its node itself (the kernel stand-in's test
// module), kept once asked for.
const std::vector<devproto::SizeEntry> &module_sizes(const std::string &node) {
    static std::mutex m;
    static std::map<std::string, std::vector<devproto::SizeEntry>> known;
    static const std::vector<devproto::SizeEntry> none;
    std::lock_guard<std::mutex> g(m);
    auto it = known.find(node);
    if (it != known.end()) return it->second;
    std::vector<devproto::SizeEntry> sizes;
    for (const auto &e : vk::request_sizes(node)) sizes.push_back({e.request, e.in, e.out});
    if (sizes.empty()) return none;
    return known.emplace(node, std::move(sizes)).first->second;
}

}  // namespace

const std::vector<devproto::SizeEntry> &device_sizes(const std::string &node) {
    static const std::map<std::string, std::vector<devproto::SizeEntry>> tables = {
        {"video0", video_sizes()},
        {"video1", video_sizes()},
        {"video2", video_sizes()},
        {"video3", video_sizes()},
        {"vpu_mgr", {{V_MGR_SET_CLOCK, sizeof(vpu_clock_t), 0}}},
        {"vpu_dec",
         {{DEC_SET_CHANNEL_PARAM, sizeof(dec_channel_param), 0},
          {V_DECODER_BUFFER_QUARY, 0, 4},
          {V_DECODER_STREAM_PUSH, sizeof(dec_push), 0},
          {VDEC_START, sizeof(vdec_start), 0},
          {V_DECODER_DEBUG_MSG, 4, 0}}},  // 43 and 44 carry the value 0
        {"vpu_enc",
         {{V_ENC_INIT, sizeof(HAL_ENC_CH), 0},
          {V_ENC_MOTION_DETECT, 0, 4},
          {V_ENC_MOTION_INIT, sizeof(mv_param_t), 0},
          {V_ENC_SET_PARAM, sizeof(encoder_change_param), 0},
          {V_ENC_DEBUG_MGS, 4, 0},
          {V_ENC_AUDIO_WRITE, ENC_AUDIO_MAX, 0},  // the push size is the module's; at most this
          {V_ENC_VIDEO_MODE, 4, 0},
          {V_ENC_AUDIO_INIT, 4, 0}}},
        {"kc_mux",
         {{IOCTL_SET_MUX_JPEG, 4 * sizeof(mux_queue_unit), 0},
          {IOCTL_GET_MUX_JPEG_DONE, 4, 4},
          {IOCTL_SET_MUX_FPS, 4, 0},
          {IOCTL_SET_MUX_DISP_SNAP, 4, 0},
          {IOCTL_GET_MUX_DISP_SNAP, 4, 4},
          {IOCTL_SET_MUX_JPEG_SIZE, 2 * sizeof(mux_rect), 0},
          {IOCTL_SET_MUX_JPEG_ZOOM, 2 * sizeof(mux_rect), 0},
          {IOCTL_SET_MUX_DISP, sizeof(mux_disp), 0},
          {IOCTL_SET_MUX_DISP_FULL, sizeof(mux_rect), 0},
          {IOCTL_SET_MUX_DISP_PIP, sizeof(mux_rect), 0},
          {IOCTL_SET_MUX_ZOOM, 2 * sizeof(mux_rect), 0},
          {IOCTL_SET_MUX_PAUSE, 4, 0},
          {IOCTL_SET_MUX_LCD_ONOFF, 4, 0},
          {IOCTL_SET_MUX_CVBS_ONOFF, 4, 0},
          {IOCTL_SET_MUX_HDMI_ONOFF, 4, 0},
          {IOCTL_SET_MUX_DISP_ONOFF, 4, 0},
          {IOCTL_SET_MUX_ROTATE, 4, 0},
          {IOCTL_SET_MUX_CVBS_RES, sizeof(mux_rect), 0},
          {IOCTL_SET_MUX_LCD_RES, sizeof(mux_rect), 0},
          {IOCTL_SET_MUX_GUI_ROTATE, sizeof(mux_rect), 0},
          {IOCTL_SET_MUX_DEBUG_MSG, 4, 0},
          {IOCTL_GET_MUX_ALGO_IMAGE, 0, 4},
          {IOCTL_GET_MUX_MOTION_IMAGE0, 0, 4},
          {IOCTL_GET_MUX_MOTION_IMAGE1, 0, 4}}},
        {"fb0",
         {{FBIOGET_VSCREENINFO, 0, sizeof(fb_var_screeninfo)},
          {FBIOGET_FSCREENINFO, 0, sizeof(fb_fix_screeninfo)},
          {FB_REQ_OUTPUT, 4, 0},
          {FB_REQ_VSYNC_ON, 4, 0},
          {FB_REQ_VSYNC_OFF, 4, 0},
          {FB_REQ_OUTPUT_ON, 4, 0},
          {FB_REQ_OUTPUT_OFF, 4, 0},
          {FB_REQ_CHROMA_KEY, 12, 0},
          {FB_REQ_ALPHA_ONOFF, 4, 0},
          {FB_REQ_ALPHA_LEVEL, 4, 0}}},
        {"fb2", {{FBIOGET_VSCREENINFO, 0, sizeof(fb_var_screeninfo)}, {FBIOGET_FSCREENINFO, 0, sizeof(fb_fix_screeninfo)}}},
        // the bench unit's image processor: registers 6 and 7, a 32-bit value each
        {"kc_qis5831", {{6, 4, 0}, {7, 4, 0}}},
        {"overlay", {{OVERLAY_REQ_WINDOW, sizeof(overlay_window), 0}}},
        {"composite",
         {{COMPOSITE_REQ_START, sizeof(composite_start), 0},
          {COMPOSITE_REQ_LAYER, sizeof(composite_layer), 0},
          {COMPOSITE_REQ_END, 4, 0}}},
        // the card's area file system driver (requests on a descriptor of /mnt/SD0)
        {ffat_card::kDriverName, {{FFAT_IOC_GET_PARTS, 0, sizeof(FfatAreaTable)}}},
        // the NAND driver and the SD/MMC boot areas (the records' pointers are copy steps)
        {"ndda",
         {{NAND_WRITE_BOOTLOADER, sizeof(boot_image_req), 0},
          {NAND_WRITE_KERNEL_PAGE, sizeof(boot_page_req), 0},
          {NAND_WRITE_MTD_BLOCK, sizeof(mtd_block_req), 0},
          {NAND_INIT_MTD_AREA, sizeof(mtd_block_req), 0}}},
        // the touch panel and the report driver: the grab's argument is its value
        {"input/event0", {{EVIOCGRAB, 0, 0}}},
        {"input/event1", {{EVIOCGRAB, 0, 0}}},
        {".mmcblk0_boot", {{SDMMC_WRITE_BOOT_PAGE, sizeof(boot_page_req), 0}}},
        {".mmcblk1_boot", {{SDMMC_WRITE_BOOT_PAGE, sizeof(boot_page_req), 0}}},
    };
    auto it = tables.find(node);
    return it == tables.end() ? module_sizes(node) : it->second;
}

}  // namespace vboard
