// Shared pieces of camui's core tests: a scratch folder, a bounded wait, the
// records' independent Python reader, shell output.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace camtest {

// The Debian interpreter (its python3-* packages are the outside checks).
inline constexpr const char *kPython = "/usr/bin/python3";

// Owns a fresh folder for the life of the object. mkdtemp fills in the six X characters in place,
// and the destructor deletes the whole tree, so a copy of the object would share the folder and
// the first of the two to go would remove it.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char t[] = "/tmp/camui-test-XXXXXX";
        path = mkdtemp(t);
    }
    ~ScratchDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Collects standard output until the command closes it. Callers that also want the error text add
// 2>&1 themselves; the exit status is dropped, and a failed popen gives an empty string.
inline std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// "name value" lines of the Python record reader.
inline std::map<std::string, std::string> records(const std::string &kind, const std::string &file) {
    std::map<std::string, std::string> out;
    std::istringstream in(run(std::string(kPython) + " " + CAMUI_RECORDS_PY + " " + kind + " '" + file + "'"));
    for (std::string line; std::getline(in, line);) {
        // The name ends at the first space, so a value may hold more spaces. Lines without a space
        // are skipped, and a repeated name keeps its last value.
        size_t sp = line.find(' ');
        if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return out;
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0.
template <class F>
bool eventually(F f, int timeoutMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace camtest
