// The flashing tool's hot paths against named peers, each in the same run:
//
// - crc32_fw, the byte-wise table CRC of every image check, against zlib's
//   crc32 on the same 4 MiB and 100 MiB buffers (bytes per second of each;
//   `ratio` is crc32_fw's time over zlib's).
// - The micom HEX reader (parse into the application image and the remap,
//   its lines to /dev/null) on a 131,072-byte HEX file, the most the tool
//   takes, against `objcopy -I ihex -O binary` of the same file. objcopy is
//   a process of its own, so its time includes the process start; the
//   reader runs in this process.
//
//   build/bench/fwup_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kca_micom_firmupdate.h"
#include "shared/crc32_fw.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

const std::vector<uint8_t> &buffer(size_t n) {
    static std::vector<uint8_t> b;
    if (b.size() < n) {
        std::mt19937 rng(7);
        b.resize(n);
        for (auto &x : b) x = uint8_t(rng());
    }
    return b;
}

void BM_Crc(benchmark::State &state) {
    const size_t n = size_t(state.range(0)) << 20;
    const auto &b = buffer(n);
    double fw = 0, z = 0;
    uint32_t sink = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        sink ^= crc32_fw(0, b.data(), n);
        auto t1 = Clock::now();
        sink ^= uint32_t(crc32(0, b.data(), uInt(n)));
        auto t2 = Clock::now();
        fw += seconds(t0, t1);
        z += seconds(t1, t2);
    }
    benchmark::DoNotOptimize(sink);
    state.counters["crc32_fw_Bps"] = double(n) * double(state.iterations()) / fw;
    state.counters["zlib_Bps"] = double(n) * double(state.iterations()) / z;
    state.counters["ratio"] = fw / z;
}
BENCHMARK(BM_Crc)->Arg(4)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// 16-byte data records from address 0 up to the size limit, under an
// extended address record, ending in the end record.
std::string hex_file(size_t limit) {
    std::string text = ":020000040000FA\n";
    std::mt19937 rng(11);
    char line[64];
    for (unsigned at = 0;; at += 16) {
        // the words the bootloader's remap takes are no record's
        if (at < 7292 && at + 16 > 7286) continue;
        unsigned sum = 16 + (at >> 8 & 0xFF) + (at & 0xFF);
        int k = snprintf(line, sizeof line, ":10%04X00", at & 0xFFFF);
        for (int i = 0; i < 16; ++i) {
            unsigned v = rng() & 0xFF;
            sum += v;
            k += snprintf(line + k, sizeof line - size_t(k), "%02X", v);
        }
        snprintf(line + k, sizeof line - size_t(k), "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        if (text.size() + strlen(line) + 12 > limit || at >= 0xFFF0) break;
        text += line;
    }
    text += ":00000001FF\n";
    text.resize(limit, '\n');  // line feeds between records are read over
    return text;
}

void BM_HexReader(benchmark::State &state) {
    const std::string text = hex_file(131072);
    char dir[] = "/tmp/fwup-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string in = std::string(dir) + "/micom.hex", out = std::string(dir) + "/micom.bin";
    FILE *f = fopen(in.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    std::string objcopy = "objcopy -I ihex -O binary " + in + " " + out;
    // the reader's lines go where nobody reads them
    fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    double ours = 0, theirs = 0;
    std::vector<uint8_t> image(MICOM_APP_BYTES);
    for (auto _ : state) {
        dup2(null, 1);
        auto t0 = Clock::now();
        if (mcu_hex_parse(text.data(), text.size(), image.data()) != 1) state.SkipWithError("the file was refused");
        mcu_image_remap(image.data());
        fflush(stdout);
        auto t1 = Clock::now();
        dup2(saved, 1);
        if (system(objcopy.c_str()) != 0) state.SkipWithError("objcopy failed");
        auto t2 = Clock::now();
        ours += seconds(t0, t1);
        theirs += seconds(t1, t2);
    }
    close(null);
    close(saved);
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
    state.counters["file_bytes"] = double(text.size());
    state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_HexReader)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
