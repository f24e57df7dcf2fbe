// The recording file against ffmpeg, both measured in this run:
//  - writing one minute of two-camera H.264 with PCM audio: our writer
//    (with the frame header after every picture) against
//    `ffmpeg -f avi -c copy` muxing the same pictures and audio;
//  - a one-minute recording cut short by a power loss: our repair (index
//    rebuilt, header and index written) against ffmpeg reading the file.
// Prints each as a ratio (ffmpeg's time / ours; above 1 means we are faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "h264_fixture.h"
#include "record/record.avilib.h"
#include "recording_sim.h"

using namespace fixture;

namespace {

struct Record {
    int kind;  // 0 front, 1 rear, 2 audio
    const Picture *pic;
    kc_fsh_t header;
    std::vector<uint8_t> audio;
};

struct Minute {
    TempDir dir{"avibench"};
    std::vector<Record> records;
    std::string front_es, rear_es, pcm, cut;
    Minute() {
        const auto &front = h264_pictures(1280, 720, 30, 30, 60, 0);
        const auto &rear = h264_pictures(1280, 720, 30, 30, 60, 1);
        front_es = dir / "front.h264";
        rear_es = dir / "rear.h264";
        pcm = dir / "audio.pcm";
        std::vector<uint8_t> fes, res, aud;
        long k = 0;
        const double audio_ms = 1000.0 * kAudioRecord / 2 / kAudioRate;
        for (int i = 0; i < 1800; ++i) {
            double t = 1000.0 * i / 30;
            for (int cam = 0; cam < 2; ++cam) {
                const Picture &p = (cam ? rear : front)[i % 60];
                Record r{cam, &p, picture_header(cam, 1280, 1394705472000LL + static_cast<int64_t>(t), p, 30, i % 30, i), {}};
                records.push_back(r);
                auto &es = cam ? res : fes;
                es.insert(es.end(), p.data.begin(), p.data.end());
            }
            while (k * audio_ms <= t) {
                Record a{2, nullptr, {}, audio_record(k++)};
                aud.insert(aud.end(), a.audio.begin(), a.audio.end());
                records.push_back(std::move(a));
            }
        }
        write_file(front_es, fes);
        write_file(rear_es, res);
        write_file(pcm, aud);
        // A minute cut by a power loss: no index, the last tenth gone.
        SimSpec spec;
        simulate_recording(dir / "whole.avi", spec);
        std::vector<uint8_t> whole = read_file(dir / "whole.avi");
        whole.resize(whole.size() * 9 / 10 / 65536 * 65536);
        cut = dir / "cut.avi";
        write_file(cut, whole);
    }
};

Minute &minute() {
    static Minute m;
    return m;
}

void write_ours(const std::string &path) {
    avi_t *avi = avi_open_output(path.c_str());
    avi_set_video_track(avi, 1280, 720, 30, "H264");
    avi_set_rear_video_track(avi, 1280, 720, 30, "H264");
    avi_set_audio_track(avi, 1, kAudioRate, 16, 1);
    avi_set_text_track(avi, 0);
    avi_header_update(avi);
    for (const Record &r : minute().records) {
        if (r.kind == 2) {
            avi_write_audio(avi, r.audio.data(), static_cast<long>(r.audio.size()));
        } else if (r.kind == 0) {
            avi_write_front_frame(avi, r.pic->data.data(), static_cast<long>(r.pic->data.size()), r.pic->key);
            avi_write_front_text(avi, &r.header, sizeof r.header);
            if (r.pic->key) avi_header_update(avi);
        } else {
            avi_write_rear_frame(avi, r.pic->data.data(), static_cast<long>(r.pic->data.size()), r.pic->key);
            avi_write_rear_text(avi, &r.header, sizeof r.header);
        }
    }
    if (avi_close(avi) != 0) fprintf(stderr, "avi_close failed\n");
}

void BM_WriteMinute_Ours(benchmark::State &state) {
    Minute &m = minute();
    for (auto _ : state) write_ours(m.dir / "ours.avi");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(read_file(m.dir / "ours.avi").size()));
}

void BM_WriteMinute_FfmpegCopy(benchmark::State &state) {
    Minute &m = minute();
    std::string cmd = "ffmpeg -nostdin -y -v error -framerate 30 -f h264 -i '" + m.front_es + "' -framerate 30 -f h264 -i '" +
                      m.rear_es + "' -f s16le -ar 22050 -ac 1 -i '" + m.pcm +
                      "' -map 0 -map 1 -map 2 -c copy -f avi '" + (m.dir / "ffmpeg.avi") + "'";
    for (auto _ : state) {
        std::string out;
        if (run(cmd, &out) != 0) state.SkipWithError(("ffmpeg failed: " + out).c_str());
    }
}

void BM_RepairCutMinute_Ours(benchmark::State &state) {
    Minute &m = minute();
    std::vector<uint8_t> cut = read_file(m.cut);
    std::string path = m.dir / "repair.avi";
    for (auto _ : state) {
        state.PauseTiming();
        write_file(path, cut);
        state.ResumeTiming();
        avi_t *avi = avi_repair_open(path.c_str(), 1, 1);
        if (!avi || avi_close(avi) != 0) state.SkipWithError("repair failed");
    }
}

void BM_RepairCutMinute_FfmpegRead(benchmark::State &state) {
    Minute &m = minute();
    std::string cmd = "ffmpeg -nostdin -v error -i '" + m.cut + "' -map 0:0 -map 0:1 -map 0:2 -c copy -f null -";
    for (auto _ : state) {
        std::string out;
        if (run(cmd, &out) != 0) state.SkipWithError(("ffmpeg failed: " + out).c_str());
    }
}

BENCHMARK(BM_WriteMinute_Ours)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_WriteMinute_FfmpegCopy)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_RepairCutMinute_Ours)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_RepairCutMinute_FfmpegRead)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// Keeps the real time per iteration of every run for the ratios.
class Collect : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                ms[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    minute();  // the media are made before any timing
    Collect rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto find = [&](const std::string &prefix) {
        for (const auto &[name, t] : rep.ms)
            if (name.rfind(prefix, 0) == 0) return t;
        return -1.0;
    };
    auto ratio = [&](const char *peer, const char *ours, const char *what) {
        double p = find(peer), o = find(ours);
        if (p <= 0 || o <= 0) return;
        printf("%s: ffmpeg %.1f ms, ours %.1f ms, ratio ffmpeg/ours = %.2f\n", what, p, o, p / o);
    };
    ratio("BM_WriteMinute_FfmpegCopy", "BM_WriteMinute_Ours", "write one minute, two cameras + audio");
    ratio("BM_RepairCutMinute_FfmpegRead", "BM_RepairCutMinute_Ours", "cut one-minute file: repair vs ffmpeg reading it");
    benchmark::Shutdown();
    return 0;
}
