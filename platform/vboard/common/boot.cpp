#include "boot.h"

#include "board_layout.h"

namespace vboard {

Startup startup_command() { return {kWorkDir, {"./bin/camui"}}; }

}  // namespace vboard
