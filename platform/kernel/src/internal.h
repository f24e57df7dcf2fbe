// Shared between the parts of the kernel stand-in.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

#include "../include/linux/vkernel.h"
#include "../vkernel_host.h"

namespace vkint {

int64_t jiffies_deadline_ns(unsigned long j);
int64_t now_ns();
timespec to_timespec(int64_t ns);
// The module whose init runs now (owner of the nodes it makes).
extern std::string g_initializing;

}  // namespace vkint
