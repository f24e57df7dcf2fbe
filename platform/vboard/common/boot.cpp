/*
 * Picks the board's start-up program by testing which marker files exist at the top of the card's
 * folder.
 */
#include "boot.h"

#include <unistd.h>

namespace vboard {

Startup startup_command(const std::string &card) {
    auto has = [&card](const char *name) { return access((card + "/" + name).c_str(), F_OK) == 0; };
    if (has("RLX700_UPDATE.bin") && !has("NODELETE.cfg")) return {kWorkDir, {"./bin/updui"}};
    return {kWorkDir, {"./bin/camui"}};
}

}  // namespace vboard
