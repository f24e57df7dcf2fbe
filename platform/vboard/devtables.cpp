// Per device: bytes a request carries in with it and may carry back (the
// rest travels in copy steps). Request numbers are the devices' own.
#include <map>
#include <string>
#include <vector>

#include "devio_proto.h"
#include "shared/enc_records.h"
#include "shared/ffat.h"

namespace vboard {

const std::vector<devproto::SizeEntry> &device_sizes(const std::string &node) {
    static const std::map<std::string, std::vector<devproto::SizeEntry>> tables = {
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
