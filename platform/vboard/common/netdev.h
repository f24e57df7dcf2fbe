// An interface's counters in the calling process's network namespace, as
// its /proc/net/dev lists them.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vboard {

struct NetCounters {
    unsigned long long rx_bytes = 0, rx_frames = 0, rx_errors = 0, rx_dropped = 0;
    unsigned long long tx_bytes = 0, tx_frames = 0, tx_errors = 0, tx_dropped = 0;
};

// false when the namespace has no interface of that name.
inline bool net_counters(const std::string &name, NetCounters *c) {
    std::ifstream f("/proc/net/dev");
    std::string line;
    while (std::getline(f, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string n = line.substr(0, colon);
        n.erase(0, n.find_first_not_of(' '));
        if (n != name) continue;
        std::istringstream in(line.substr(colon + 1));
        unsigned long long v[16] = {};
        for (auto &x : v) in >> x;
        *c = {v[0], v[1], v[2], v[3], v[8], v[9], v[10], v[11]};
        return true;
    }
    return false;
}

}  // namespace vboard
