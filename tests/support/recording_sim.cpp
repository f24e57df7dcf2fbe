/*
 * Plays a recording through the container by merging two camera timelines and an audio timeline
 * into one sequence of writes. Each pass of the loop takes the earlier camera's next picture,
 * writes it with its header, and then adds the audio due by that time. A chunk is noted only after
 * its write succeeded, so the result lists what the container accepted, which after a power cut
 * can be more than the file holds.
 */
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
    // A failure here skips the loop, but the handle is still closed below.
    bool failed = avi_header_update(avi) != 0;

    auto keep = [&](int kind, int64_t at, size_t len, bool key) {
        res.chunks.push_back({kind, at, static_cast<uint32_t>(len), key});
    };
    long nf = static_cast<long>(spec.seconds * spec.front_fps);
    long nr = spec.cameras == 2 ? static_cast<long>(spec.seconds * spec.rear_fps) : 0;
    long i = 0, j = 0, k = 0;
    // Length of one audio record in milliseconds; the bytes are halved because samples are 16-bit
    // mono.
    const double audio_ms = 1000.0 * kAudioRecord / 2 / kAudioRate;
    bool started = false;
    while (!failed && (i < nf || j < nr)) {
        // A camera with no pictures left gets a time no other can reach, so the remaining one
        // always wins.
        double tf = i < nf ? 1000.0 * i / spec.front_fps : 1e300;
        double tr = j < nr ? 1000.0 * j / spec.rear_fps : 1e300;
        // Ties go to the front camera. At 30 and 15 fps the order is front 0, rear 0, front 33.3,
        // front 66.7, rear 66.7 ms.
        bool is_front = tf <= tr;
        double t = is_front ? tf : tr;
        // One camera's picture and then its frame header.
        const int cam = is_front ? 0 : 1;
        // A reference, so the increment below advances the chosen camera's own counter.
        long &n = is_front ? i : j;
        // The prepared pictures repeat when the recording is longer than they are.
        const Picture &p = (is_front ? front : rear)[n % (is_front ? front : rear).size()];
        int fps = is_front ? spec.front_fps : spec.rear_fps;
        kc_fsh_t h = picture_header(cam, is_front ? spec.width : spec.rear_width, spec.start_ms + static_cast<int64_t>(t),
                                    p, fps, static_cast<int>(n % fps), static_cast<int>(n));
        // Taken before the write, when the position is still that of the chunk's header.
        int64_t at = avi->pos;
        auto write_pic = is_front ? avi_write_front_frame : avi_write_rear_frame;
        auto write_text = is_front ? avi_write_front_text : avi_write_rear_text;
        if (write_pic(avi, p.data.data(), static_cast<long>(p.data.size()), p.key) != 0) break;
        keep(is_front ? kFrontPic : kRearPic, at, p.data.size(), p.key);
        (is_front ? res.front : res.rear)++;
        at = avi->pos;
        if (write_text(avi, &h, sizeof h) != 0) break;
        keep(is_front ? kFrontText : kRearText, at, sizeof h, false);
        (is_front ? res.front_headers : res.rear_headers).push_back(h);
        started = started || is_front;
        ++n;
        if (is_front && p.key && avi_header_update(avi) != 0) break;
        // Audio records travel behind the next picture of the ring.
        bool audio_failed = false;
        // Catches up on all records begun by this picture's time: if a record lasted 40 ms, a
        // picture at 100 ms would have records 0, 1 and 2 written by then. No audio goes in before
        // the first front picture.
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
    // Asked after closing, since the close can write too and run into the cut.
    res.cut = powercut::cut_happened();
    return res;
}

}  // namespace fixture
