// Checks on the kernel stand-in of the test process, shared by the module
// tests: lines of the kernel log, and this process's threads by name (the
// modules' kernel threads are named threads of the process).
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

#include "vkernel_host.h"

namespace vktest {

// The kernel log from the moment this is made: a fixture holds one, so its
// checks see only the lines logged since its test began, never a line an
// earlier test printed.
class LogSince {
public:
    LogSince() {
        const auto all = vk::log_since(0);
        from_ = all.empty() ? 0 : all.back().seq;
    }
    std::vector<vk::LogLine> lines() const { return vk::log_since(from_); }
    // Lines that are `text` (or, with part, hold it).
    int count(const std::string &text, bool part = false) const {
        int n = 0;
        for (const auto &l : lines())
            if (part ? l.text.find(text) != std::string::npos : l.text == text) ++n;
        return n;
    }
    bool logged(const std::string &text, bool part = false) const { return count(text, part) > 0; }
    // A line that is `text`, logged at `level`.
    bool logged_at(const std::string &text, int level) const {
        for (const auto &l : lines())
            if (l.text == text && l.level == level) return true;
        return false;
    }

private:
    uint64_t from_ = 0;
};

// For a fixture to derive from beside testing::Test: its logged() sees the
// lines logged since its test began (the fixture is made for each test).
class TestLog {
protected:
    bool logged(const std::string &text, bool part = false) const { return test_log_.logged(text, part); }
    int log_count(const std::string &text, bool part = false) const { return test_log_.count(text, part); }
    std::vector<vk::LogLine> test_log_lines() const { return test_log_.lines(); }

private:
    LogSince test_log_;
};

inline int threads_named(const std::string &name) {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        if (std::getline(f, comm) && comm == name) ++n;
    }
    if (d) closedir(d);
    return n;
}

}  // namespace vktest
