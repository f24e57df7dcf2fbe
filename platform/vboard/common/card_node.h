// The hidden device of the board's card driver. The card's file system
// driver takes its area requests on a descriptor of the card's mount point
// ("/mnt/SD0"); on the virtual board devio hands those requests to this
// device of the board daemon instead.
#pragma once

#include "shared/ffat.h"

namespace ffat_card {

inline constexpr const char *kDriverName = ".ffat_card";
inline constexpr const char *kDriverNode = "/dev/.ffat_card";
// The area requests, FFAT_IOC_GET_PARTS to FFAT_IOC_NOTIFY_CLOSE.
inline constexpr unsigned long kFirstRequest = FFAT_IOC_GET_PARTS, kLastRequest = FFAT_IOC_NOTIFY_CLOSE;

}  // namespace ffat_card
