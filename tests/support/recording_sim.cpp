#include "recording_sim.h"

#include <stdexcept>

#include "power_cut.h"
#include "record/record.avilib.h"

namespace fixture {

SimResult simulate_recording(const std::string &path, const SimSpec &spec) {
    SimResult res;
    const auto &front = h264_pictures(spec.width, spec.height, spec.front_fps, spec.front_fps, 2 * spec.front_fps, 0);
    const auto &rear =
        h264_pictures(spec.rear_width, spec.rear_height, spec.rear_fps, spec.rear_fps, 2 * spec.rear_fps, 1);
    avi_t *avi = avi_open_output(path.c_str());
    if (!avi) throw std::runtime_error("avi_open_output failed for " + path);
    avi_set_video_track(avi, spec.width, spec.height, spec.front_fps, "H264");
    if (spec.cameras == 2) avi_set_rear_video_track(avi, spec.rear_width, spec.rear_height, spec.rear_fps, "H264");
    if (spec.audio) avi_set_audio_track(avi, 1, kAudioRate, 16, 1);
    avi_set_text_track(avi, spec.text_type);
    bool failed = avi_header_update(avi) != 0;

    auto keep = [&](int kind, int64_t at, size_t len, bool key) {
        res.chunks.push_back({kind, at, static_cast<uint32_t>(len), key});
    };
    long nf = static_cast<long>(spec.seconds * spec.front_fps);
    long nr = spec.cameras == 2 ? static_cast<long>(spec.seconds * spec.rear_fps) : 0;
    long i = 0, j = 0, k = 0;
    const double audio_ms = 1000.0 * kAudioRecord / 2 / kAudioRate;
    bool started = false;
    while (!failed && (i < nf || j < nr)) {
        double tf = i < nf ? 1000.0 * i / spec.front_fps : 1e300;
        double tr = j < nr ? 1000.0 * j / spec.rear_fps : 1e300;
        bool is_front = tf <= tr;
        double t = is_front ? tf : tr;
        if (is_front) {
            const Picture &p = front[i % front.size()];
            int64_t ms = spec.start_ms + static_cast<int64_t>(t);
            kc_fsh_t h = picture_header(0, spec.width, ms, p, spec.front_fps, static_cast<int>(i % spec.front_fps),
                                        static_cast<int>(i));
            int64_t at = avi->pos;
            if (avi_write_front_frame(avi, p.data.data(), static_cast<long>(p.data.size()), p.key) != 0) break;
            keep(kFrontPic, at, p.data.size(), p.key);
            res.front++;
            at = avi->pos;
            if (avi_write_front_text(avi, &h, sizeof h) != 0) break;
            keep(kFrontText, at, sizeof h, false);
            res.front_headers.push_back(h);
            started = true;
            if (p.key && avi_header_update(avi) != 0) break;
            ++i;
        } else {
            const Picture &p = rear[j % rear.size()];
            int64_t ms = spec.start_ms + static_cast<int64_t>(t);
            kc_fsh_t h = picture_header(1, spec.rear_width, ms, p, spec.rear_fps, static_cast<int>(j % spec.rear_fps),
                                        static_cast<int>(j));
            int64_t at = avi->pos;
            if (avi_write_rear_frame(avi, p.data.data(), static_cast<long>(p.data.size()), p.key) != 0) break;
            keep(kRearPic, at, p.data.size(), p.key);
            res.rear++;
            at = avi->pos;
            if (avi_write_rear_text(avi, &h, sizeof h) != 0) break;
            keep(kRearText, at, sizeof h, false);
            res.rear_headers.push_back(h);
            ++j;
        }
        // Audio records travel behind the next picture of the ring.
        bool audio_failed = false;
        while (spec.audio && started && k * audio_ms <= t) {
            std::vector<uint8_t> a = audio_record(k);
            int64_t at = avi->pos;
            if (avi_write_audio(avi, a.data(), static_cast<long>(a.size())) != 0) {
                audio_failed = true;
                break;
            }
            keep(kAudio, at, a.size(), true);
            res.audio++;
            res.audio_bytes += static_cast<int64_t>(a.size());
            ++k;
        }
        if (audio_failed) break;
    }
    res.close_rc = avi_close(avi);
    res.cut = powercut::cut_happened();
    return res;
}

}  // namespace fixture
