// The recording file against libavformat, both measured in this run and
// in this process (no program start counted):
//  - writing one minute of two-camera H.264 with PCM audio: our writer
//    (with the frame header after every picture) against libavformat's AVI
//    muxer writing the same packets in the same order, index included;
//  - a one-minute recording cut short by a power loss: our repair (index
//    rebuilt, header and index written) against libavformat opening the
//    cut file and reading every packet of it (its own index walk).
// Prints each as a ratio (libavformat's time / ours; above 1 means we are
// faster).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "h264_fixture.h"
#include "record/record.avilib.h"
#include "recording_sim.h"
#include "ratio_report.h"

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
    std::string cut;
    Minute() {
        const auto &front = h264_pictures(1280, 720, 30, 30, 60, 0);
        const auto &rear = h264_pictures(1280, 720, 30, 30, 60, 1);
        long k = 0;
        const double audio_ms = 1000.0 * kAudioRecord / 2 / kAudioRate;
        for (int i = 0; i < 1800; ++i) {
            double t = 1000.0 * i / 30;
            for (int cam = 0; cam < 2; ++cam) {
                const Picture &p = (cam ? rear : front)[i % 60];
                Record r{cam, &p, picture_header(cam, 1280, 1394705472000LL + static_cast<int64_t>(t), p, 30, i % 30, i), {}};
                records.push_back(r);
            }
            while (k * audio_ms <= t) {
                records.push_back(Record{2, nullptr, {}, audio_record(k++)});
            }
        }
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

// libavformat's AVI muxer with the same packets: the two cameras' pictures
// and the audio blocks, in the order the recorder writes them.
bool write_libavformat(const std::string &path) {
    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "avi", path.c_str()) < 0) return false;
    AVStream *video[2];
    for (auto &v : video) {
        v = avformat_new_stream(oc, nullptr);
        v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        v->codecpar->codec_id = AV_CODEC_ID_H264;
        v->codecpar->width = 1280;
        v->codecpar->height = 720;
        v->time_base = AVRational{1, 30};
    }
    AVStream *audio = avformat_new_stream(oc, nullptr);
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    audio->codecpar->sample_rate = kAudioRate;
    av_channel_layout_default(&audio->codecpar->ch_layout, 1);
    audio->codecpar->bits_per_coded_sample = 16;
    audio->codecpar->block_align = 2;
    audio->time_base = AVRational{1, kAudioRate};
    bool ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    int64_t pictures[2] = {0, 0}, samples = 0;
    AVPacket *pkt = av_packet_alloc();
    for (const Record &r : minute().records) {
        if (!ok) break;
        if (r.kind == 2) {
            pkt->data = const_cast<uint8_t *>(r.audio.data());
            pkt->size = static_cast<int>(r.audio.size());
            pkt->stream_index = audio->index;
            pkt->pts = pkt->dts = samples;
            pkt->flags = AV_PKT_FLAG_KEY;
            samples += static_cast<int64_t>(r.audio.size() / 2);
        } else {
            pkt->data = const_cast<uint8_t *>(r.pic->data.data());
            pkt->size = static_cast<int>(r.pic->data.size());
            pkt->stream_index = video[r.kind]->index;
            pkt->pts = pkt->dts = pictures[r.kind]++;
            pkt->flags = r.pic->key ? AV_PKT_FLAG_KEY : 0;
        }
        // the muxer's own time base may differ from the one asked for
        av_packet_rescale_ts(pkt, r.kind == 2 ? AVRational{1, kAudioRate} : AVRational{1, 30},
                             oc->streams[pkt->stream_index]->time_base);
        ok = av_write_frame(oc, pkt) >= 0;
    }
    av_packet_free(&pkt);
    ok = ok && av_write_trailer(oc) >= 0;
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    return ok;
}

void BM_WriteMinute_Libavformat(benchmark::State &state) {
    Minute &m = minute();
    for (auto _ : state)
        if (!write_libavformat(m.dir / "libavformat.avi")) state.SkipWithError("libavformat could not write the file");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(read_file(m.dir / "libavformat.avi").size()));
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

// libavformat opening the cut file (no index in it) and reading every
// packet, which is how it finds what the file holds.
long read_libavformat(const std::string &path) {
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return -1;
    long packets = 0;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(ic, pkt) >= 0) {
        ++packets;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return packets;
}

void BM_RepairCutMinute_LibavformatRead(benchmark::State &state) {
    Minute &m = minute();
    long packets = 0;
    for (auto _ : state)
        if ((packets = read_libavformat(m.cut)) <= 0) state.SkipWithError("libavformat could not read the file");
    state.counters["packets"] = static_cast<double>(packets);
}

BENCHMARK(BM_WriteMinute_Ours)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_WriteMinute_Libavformat)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_RepairCutMinute_Ours)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_RepairCutMinute_LibavformatRead)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    minute();  // the media are made before any timing
    RatioReport rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    rep.ratio("BM_WriteMinute_Libavformat", "BM_WriteMinute_Ours", "write one minute, two cameras + audio", "libavformat");
    rep.ratio("BM_RepairCutMinute_LibavformatRead", "BM_RepairCutMinute_Ours",
              "cut one-minute file: repair vs libavformat reading it", "libavformat");
    benchmark::Shutdown();
    return 0;
}
