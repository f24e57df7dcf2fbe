// dqreader: a program of the board that reads the encoder's stream ring
// through the recorder's own data queue (linked from the recorder), while
// tracor runs the encoder and the capture. The data queue is per process,
// so this is a second mapper of the ring with readers of its own; it plays
// the record manager's part in this process (readers, the mode-change
// clock's ticks) and nothing else.
//
//   dqreader check OUTDIR [--seconds S] [--fps F,R] [--stall]
//     reader 0 from the start, reader 2 a second later (its own position),
//     the event reader 1 once 7 s of driving have passed (pre-event part);
//     G-sensor and GPS values handed to the capture drivers through the
//     recorder's capture layer; with --stall reader 2 stops reading (the
//     file OUTDIR/stalled tells the scenario to make the encoder lap the
//     ring) until the ring was written over past its position, then goes
//     on. Every record is checked; each reader's H.264 goes to
//     OUTDIR/r<id>_ch<N>.h264, the findings to OUTDIR/summary.txt.
//
//   dqreader audio OUTDIR [--seconds S]
//     beside another program that runs the encoder (the bench's venctool):
//     follows the ring's table from the newest entry for S seconds and
//     writes every audio record's samples to OUTDIR/audio.s16; the summary
//     counts the records by payload size (audio_BYTES) and the video ones.
//
//   dqreader feed OUTDIR [--seconds S] [--fps F,R]
//     forwards reader 0's pictures into the stream copy (shared memory
//     1234, made by tracor) with data_queue_rtsp_push, as the normal
//     writer does in network mode; when the copy already has a writer it
//     only watches.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoder/encoder.audio.h"
#include "encoder/encoder.data_queue.h"
#include "encoder/encoder.ring.h"
#include "event/event.gps.h"
#include "hal/hal.capture.h"
#include "hal/hal.encoder.h"
#include "record/record.manager.h"
#include "shared/rtsp_queue.h"
#include "system/system.config.h"
#include "system/system.device.h"

namespace {

using clk = std::chrono::steady_clock;

std::mutex g_err_m;
std::vector<std::string> g_errors;
void error(const std::string &e) {
    std::lock_guard<std::mutex> l(g_err_m);
    if (g_errors.size() < 60) g_errors.push_back(e);
}

double board_now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + tv.tv_usec / 1e6;
}
double rec_time(const kc_fsh_t &h) { return h.time + h.msec / 1000.0; }

// The values handed to the capture drivers, and the header bytes 40..71
// they must give (computed here from the layout, not by the recorder).
const float kG[3] = {0.5f, -0.25f, 1.0f};
gps_block_t test_fix() {
    gps_block_t f{};
    f.hour = 12;
    f.minute = 34;
    f.second = 56;
    f.latitude = 37.5f;
    f.north = 1;
    f.longitude = 127.25f;
    f.east = 1;
    f.speed = 88.5f;
    f.day = 21;
    f.month = 12;
    f.year = 26;
    return f;
}
std::vector<uint8_t> expected_tail() {
    std::vector<uint8_t> t(32);
    memcpy(t.data(), kG, 12);
    uint32_t flags = 1 | (1 << 2);
    struct tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 21;
    tm.tm_hour = 12;
    tm.tm_min = 34;
    tm.tm_sec = 56;
    uint32_t when = uint32_t(timegm(&tm));  // the board's clock runs in UTC
    gps_block_t f = test_fix();
    memcpy(t.data() + 12, &flags, 4);
    memcpy(t.data() + 16, &f.speed, 4);
    memcpy(t.data() + 20, &f.latitude, 4);
    memcpy(t.data() + 24, &f.longitude, 4);
    memcpy(t.data() + 28, &when, 4);
    return t;
}

struct Rec {
    const uint8_t *addr;
    uint32_t size;
    kc_fsh_t h;
};

// Where the data queue's mapping of the ring starts: the records it hands
// out lie there at their table offsets. Found once by matching a record
// against this program's own mapping.
const kc_queue *g_ring = nullptr;
std::atomic<int> g_ticks{0};  // 800 ms steps of the mode-change clock
const uint8_t *g_dq_base = nullptr;
void find_base(const Rec &r) {
    uint32_t id = ring_load(g_ring->push_id);
    for (int n = 0; n < KC_QUEUE_ENTRIES && !g_dq_base; ++n) {
        id = id ? id - 1 : KC_QUEUE_ENTRIES - 1;
        const kc_queue_unit &e = g_ring->queue_table[id];
        if (ring_load(e.data_size) == r.size &&
            memcmp(g_ring->buffer + ring_load(e.data_offset), &r.h, sizeof r.h) == 0)
            g_dq_base = r.addr - ring_load(e.data_offset);
    }
}

struct Args {
    std::string mode, out;
    int seconds = 20;
    int fps[2] = {30, 30};
    bool stall = false;
};

// One reader with its thread: takes records, checks each, keeps their
// headers and writes each channel's pictures.
struct Reader {
    int id = -1;
    std::vector<Rec> recs;
    std::atomic<bool> stop{false};
    std::thread t;
    FILE *out[2] = {};
    // continuity: the next address and each channel's next ch_seq; a jump
    // (re-positioning) must be followed by a key picture on each channel
    bool have_prev = false;
    uint64_t prev_end = 0;  // offset in the data area behind the last record
    int next_seq[2] = {-1, -1};
    bool want_key[2] = {true, true};
    int jumps = 0;
    int tail_state[2] = {0, 0};  // bytes 40-71: 0 zero, 1 the G-sensor values, 2 both values
    double first_video_time[2] = {0, 0};
    bool first_key_ok[2] = {false, false};
    std::atomic<long> pictures[2] = {0, 0};
    std::atomic<size_t> count{0};  // records taken (recs is the reader thread's)
    long long bytes = 0;
    std::atomic<bool> stalling{false};
    std::function<void()> on_stall;  // runs in the reader's thread before reading on

    void open_files(const std::string &dir) {
        for (int ch = 0; ch < 2; ++ch) {
            std::string p = dir + "/r" + std::to_string(id) + "_ch" + std::to_string(ch) + ".h264";
            out[ch] = fopen(p.c_str(), "wb");
        }
    }

    // Continuity in push order, the audio records' included: each record
    // starts where the one before ended, or at 0 after one that reached the
    // threshold. While a channel still waits for its key picture its P
    // pictures are left out; any other gap is a re-positioning.
    void follow(const Rec &r) {
        const uint64_t off = uint64_t(r.addr - g_dq_base);
        const bool gap = have_prev && off != prev_end && !(prev_end >= KC_QUEUE_THRESHOLD && off == 0);
        have_prev = true;
        prev_end = off + r.size;
        if (gap && !want_key[0] && !want_key[1]) {
            ++jumps;
            want_key[0] = want_key[1] = true;
            next_seq[0] = next_seq[1] = -1;
        }
    }

    void check(const Rec &r) {
        const kc_fsh_t &h = r.h;
        const std::string who = "reader " + std::to_string(id) + ": ";
        if (h.startcode != KC_FSH_STARTCODE || h.version != KC_FSH_VERSION) return error(who + "start code/version");
        if (h.a_length) {
            if (r.size != uint32_t(KC_FSH_SIZE) + h.a_length) return error(who + "audio size");
            follow(r);
            return;
        }
        const uint32_t v = h.v_length;
        if (h.fshlength != uint32_t(KC_FSH_SIZE) + v || r.size != uint32_t(KC_FSH_SIZE) + v + 8 - v % 8)
            return error(who + "lengths disagree with the table");
        const int ch = int(h.v_ch_id_l);
        if (ch > 1) return error(who + "channel " + std::to_string(ch));
        const uint8_t *p = r.addr + KC_FSH_SIZE;
        std::vector<uint8_t> pay(p, p + v);
        if (pay.size() < 5 || memcmp(pay.data(), "\0\0\0\x01", 4) != 0) return error(who + "payload start");
        int nal = pay[4] & 0x1F;
        if (h.vop_type == 1) {
            // SPS, then PPS, inside the 32-byte block
            bool pps = false;
            for (size_t i = 5; i + 4 < 32 && i + 4 < pay.size(); ++i)
                if (!memcmp(&pay[i], "\0\0\x01", 3) && (pay[i + 3] & 0x1F) == 8) pps = true;
            if (nal != 7 || !pps) error(who + "key picture without SPS and PPS first");
        } else if (nal != 1) {
            error(who + "P picture starts with NAL " + std::to_string(nal));
        }
        follow(r);
        if (want_key[ch]) {
            if (h.vop_type != 1) error(who + "after a re-positioning channel " + std::to_string(ch) + " starts with a P picture");
            want_key[ch] = false;
        } else if (next_seq[ch] >= 0 && int(h.ch_seq) != next_seq[ch]) {
            error(who + "channel " + std::to_string(ch) + " ch_seq " + std::to_string(h.ch_seq) + " expected " +
                  std::to_string(next_seq[ch]));
        }
        next_seq[ch] = (h.ch_seq + 1) & 0xFF;
        if (!first_video_time[ch]) {
            first_video_time[ch] = rec_time(h);
            first_key_ok[ch] = h.vop_type == 1;
        }
        // G-sensor and GPS bytes: zero until the hand-overs (G-sensor first),
        // then their values, never anything else and never back
        static const std::vector<uint8_t> tail = expected_tail();
        static const uint8_t zeros[32] = {};
        const uint8_t *hb = reinterpret_cast<const uint8_t *>(&h) + 40;
        const bool gs = memcmp(hb, tail.data(), 12) == 0, gps = memcmp(hb + 12, tail.data() + 12, 20) == 0;
        const bool gs0 = memcmp(hb, zeros, 12) == 0, gps0 = memcmp(hb + 12, zeros, 20) == 0;
        int state = gs && gps ? 2 : gs && gps0 ? 1 : gs0 && gps0 ? 0 : -1;
        if (state < tail_state[ch]) error(who + "header bytes 40-71 neither zero nor the handed-over values");
        else tail_state[ch] = state;
        if (out[ch]) fwrite(pay.data(), 1, pay.size(), out[ch]);
        pictures[ch]++;
        bytes += v;
    }

    void run() {
        while (!stop) {
            if (stalling) {
                on_stall();
                stalling = false;
            }
            kc_fsh_t *rec = nullptr;
            uint32_t size = data_queue_pop(id, &rec);
            if (!size) continue;
            Rec r;
            r.addr = reinterpret_cast<const uint8_t *>(rec);
            r.size = size;
            memcpy(&r.h, rec, sizeof r.h);
            {
                static std::mutex m;
                std::lock_guard<std::mutex> l(m);
                if (!g_dq_base) find_base(r);
                if (!g_dq_base) error("a record that is not in the ring's table");
            }
            if (g_dq_base) check(r);
            recs.push_back(r);
            ++count;
        }
    }
    void close() {
        for (auto &f : out)
            if (f) fclose(f);
    }
};

bool parse(int argc, char **argv, Args *a) {
    if (argc < 3) return false;
    a->mode = argv[1];
    a->out = argv[2];
    for (int i = 3; i < argc; ++i) {
        std::string s = argv[i];
        if (s == "--seconds" && i + 1 < argc) a->seconds = atoi(argv[++i]);
        else if (s == "--fps" && i + 1 < argc) {
            if (sscanf(argv[++i], "%d,%d", &a->fps[0], &a->fps[1]) != 2) return false;
        } else if (s == "--stall") a->stall = true;
        else return false;
    }
    return a->mode == "check" || a->mode == "feed" || a->mode == "audio";
}

// The recorder's configuration as tracor has it after the start handshake
// with these frame rates, and its audio capture's format (the readers'
// records per second follow from both: tracor pushes audio records too).
void configure(const Args &a) {
    device_config_load();
    config_t *cfg = config_init();
    cfg->nFrontFps = a.fps[0];
    cfg->nRearFps = a.fps[1];
    device_adapt_config();
    camera_count_update(1, 0);
    audio_set_format(16, 22050, 2048);
}

template <class Pred>
bool wait_until(Pred p, int seconds) {
    auto end = clk::now() + std::chrono::seconds(seconds);
    while (clk::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Bytes the encoder pushed since table entry `from` (exclusive of nothing:
// entries from..push-1), followed incrementally.
struct PushMeter {
    const kc_queue *q;
    uint32_t at;
    uint64_t bytes = 0;
    void advance() {
        uint32_t push = ring_load(q->push_id);
        for (int n = 0; at != push && n < KC_QUEUE_ENTRIES; ++n) {
            bytes += ring_load(q->queue_table[at].data_size);
            at = ring_next_id(at);
        }
    }
};

void write_summary(const Args &a, const std::map<std::string, double> &values) {
    FILE *s = fopen((a.out + "/summary.txt").c_str(), "w");
    if (!s) return;
    for (const auto &kv : values) fprintf(s, "%s %.3f\n", kv.first.c_str(), kv.second);
    for (const auto &e : g_errors) fprintf(s, "error %s\n", e.c_str());
    fclose(s);
    for (const auto &e : g_errors) fprintf(stderr, "dqreader: %s\n", e.c_str());
}

int check(const Args &a, const kc_queue *ring) {
    std::map<std::string, double> sum;
    const auto start = clk::now();
    auto elapsed = [&] { return std::chrono::duration<double>(clk::now() - start).count(); };
    Reader readers[3];
    auto launch = [&](Reader &r) {
        r.id = data_queue_create_pop(0x3);
        r.open_files(a.out);
        r.t = std::thread([&r] { r.run(); });
    };
    launch(readers[0]);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // the event reader's slot stays free until the pre-event part exists
    int placeholder = data_queue_create_pop(0x3);
    launch(readers[2]);
    data_queue_close_pop(placeholder);
    if (readers[0].id != 0 || readers[2].id != 2) error("reader ids " + std::to_string(readers[0].id) + "," +
                                                        std::to_string(readers[2].id));

    // G-sensor and GPS through the recorder's capture layer
    std::this_thread::sleep_for(std::chrono::seconds(1));
    gps_block_t fix = test_fix();
    if (hal_capture_set_gsensor(kG[0], kG[1], kG[2]) != 0) error("G-sensor hand-over failed");
    if (hal_capture_set_gps(&fix) != 0) error("GPS hand-over failed");

    // The event reader, once 7 s of driving passed and the ring holds its
    // pre-event part: it starts at key pictures no later than 5 s ago.
    wait_until([&] { return g_ticks * 800 >= 7200 && elapsed() >= 9; }, 30);
    double created = board_now();
    Reader &ev = readers[1];
    ev.id = data_queue_create_pop(0x3);
    if (ev.id != 1) error("event reader id " + std::to_string(ev.id));
    ev.open_files(a.out);
    ev.t = std::thread([&ev] { ev.run(); });
    if (!wait_until([&] { return ev.pictures[0] > 0 && ev.pictures[1] > 0; }, 10)) error("event reader got nothing");
    sum["event_created"] = created;
    for (int ch = 0; ch < 2; ++ch) {
        sum["event_first_ch" + std::to_string(ch)] = ev.first_video_time[ch];
        if (!ev.first_key_ok[ch]) error("event reader: channel " + std::to_string(ch) + " starts without a key picture");
        if (ev.first_video_time[ch] > created - 5.0)
            error("event reader: channel " + std::to_string(ch) + " starts " +
                  std::to_string(created - ev.first_video_time[ch]) + " s before its creation, less than 5 s");
    }

    // Reader 2 falls behind: it stops reading until the encoder has written
    // more than the whole data area past its position, then reads on.
    double stall_last = 0, stall_resume_newest = 0;
    size_t before = 0;
    if (a.stall) {
        Reader &r2 = readers[2];
        r2.on_stall = [&] {
            before = r2.recs.size();
            stall_last = r2.recs.empty() ? 0 : rec_time(r2.recs.back().h);
            PushMeter m{ring, ring_load(ring->push_id)};
            FILE *f = fopen((a.out + "/stalled").c_str(), "w");
            if (f) fclose(f);
            if (!wait_until([&] { m.advance(); return m.bytes > KC_QUEUE_BUFFER_SIZE; }, 60))
                error("the encoder never wrote a whole data area past the stalled reader");
            uint32_t push = ring_load(ring->push_id);
            uint32_t newest = push ? push - 1 : KC_QUEUE_ENTRIES - 1;
            kc_fsh_t h;
            memcpy(&h, ring->buffer + ring_load(ring->queue_table[newest].data_offset), sizeof h);
            stall_resume_newest = rec_time(h);
        };
        r2.stalling = true;
        if (!wait_until([&] { return !r2.stalling && r2.count > before + 10; }, 90)) error("reader 2 did not read on");
    }

    while (elapsed() < a.seconds) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Reader 0 stops last, so it has read everything reader 2 handed out.
    for (int k : {1, 2}) readers[k].stop = true;
    for (int k : {1, 2})
        if (readers[k].t.joinable()) readers[k].t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    readers[0].stop = true;
    if (readers[0].t.joinable()) readers[0].t.join();
    for (auto &r : readers) {
        data_queue_close_pop(r.id);
        r.close();
    }
    if (a.stall) {
        // The first record after the stall is newer than anything that was
        // written over while reader 2 stood still.
        const auto &recs = readers[2].recs;
        size_t i = before;
        while (i < recs.size() && recs[i].h.a_length) ++i;
        if (i < recs.size()) {
            double first = rec_time(recs[i].h);
            sum["stall_first_after"] = first;
            if (first < stall_last + 2.0)
                error("reader 2 after the stall handed out a record from " + std::to_string(first - stall_last) +
                      " s after its last one: overwritten data");
        }
        sum["stall_last"] = stall_last;
        sum["stall_resume_newest"] = stall_resume_newest;
    }

    // Reader 2 saw reader 0's records: each of its records is one of
    // reader 0's, in the same order. A reader waiting for a key picture
    // marks the audio records it hands out in the ring (net_skip), so a
    // header may differ in that bit between two reads.
    auto key = [](const Rec &r) {
        kc_fsh_t h = r.h;
        h.net_skip = 0;
        return std::make_pair(r.addr, std::string(reinterpret_cast<const char *>(&h), sizeof h));
    };
    std::map<std::pair<const uint8_t *, std::string>, size_t> index;
    for (size_t i = 0; i < readers[0].recs.size(); ++i) index[key(readers[0].recs[i])] = i;
    long common = 0, missing = 0;
    size_t last = 0;
    bool have_last = false;
    for (const Rec &r : readers[2].recs) {
        auto it = index.find(key(r));
        if (it == index.end()) {
            ++missing;
            continue;
        }
        if (have_last && it->second <= last) error("reader 2's records out of reader 0's order");
        last = it->second;
        have_last = true;
        ++common;
    }
    sum["common_r0_r2"] = double(common);
    sum["missing_r2"] = double(missing);
    for (int k : {0, 1, 2}) {
        const Reader &r = readers[k];
        std::string p = "r" + std::to_string(r.id) + "_";
        sum[p + "records"] = double(r.recs.size());
        sum[p + "jumps"] = r.jumps;
        for (int ch = 0; ch < 2; ++ch) {
            sum[p + "ch" + std::to_string(ch) + "_pictures"] = double(r.pictures[ch].load());
            sum[p + "ch" + std::to_string(ch) + "_values"] = r.tail_state[ch];
        }
    }
    write_summary(a, sum);
    return g_errors.empty() ? 0 : 1;
}

int feed(const Args &a) {
    std::map<std::string, double> sum;
    int shm = -1;
    wait_until([&] { return (shm = shmget(RTSP_SHM_KEY, sizeof(rtsp_queue), 0)) >= 0; }, 10);
    if (shm < 0) {
        error("no stream copy");
        write_summary(a, sum);
        return 1;
    }
    auto *copy = static_cast<rtsp_queue *>(shmat(shm, nullptr, 0));
    if (copy == reinterpret_cast<void *>(-1)) {
        error("cannot attach the stream copy");
        write_summary(a, sum);
        return 1;
    }
    // A copy that fills without us has its writer (the record manager's
    // normal pump): then only watch.
    uint32_t seen = ring_load(copy->push_id);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    bool own_writer = ring_load(copy->push_id) != seen;
    sum["copy_had_a_writer"] = own_writer;
    long fed[2] = {0, 0};
    if (!own_writer) {
        data_queue_rtsp_attach(copy);
        int id = data_queue_create_pop(0x3);
        auto end = clk::now() + std::chrono::seconds(a.seconds);
        while (clk::now() < end) {
            kc_fsh_t *rec = nullptr;
            if (!data_queue_pop(id, &rec)) continue;
            kc_fsh_t h;
            memcpy(&h, rec, sizeof h);
            const uint8_t *payload = reinterpret_cast<const uint8_t *>(rec) + KC_FSH_SIZE;
            if (h.a_length) {
                data_queue_rtsp_push(payload, 0, 0, 1, 0, 0, 0, h.time, h.msec);
                continue;
            }
            if (data_queue_rtsp_push(payload, h.v_length, h.v_ch_id_l, 1, h.vop_type, h.v_res, h.fps, h.time, h.msec))
                fed[h.v_ch_id_l & 1]++;
        }
        data_queue_close_pop(id);
        data_queue_rtsp_attach(nullptr);
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(a.seconds));
    }
    shmdt(copy);
    sum["fed_ch0"] = double(fed[0]);
    sum["fed_ch1"] = double(fed[1]);
    write_summary(a, sum);
    return g_errors.empty() ? 0 : 1;
}

}  // namespace

// Every record pushed from now on, in push order, read where the table
// says; the encoder is far from lapping a record within the 10 ms between
// looks.
int audio(const Args &a, const kc_queue *ring) {
    std::map<std::string, double> sum;
    FILE *pcm = fopen((a.out + "/audio.s16").c_str(), "wb");
    if (!pcm) error("cannot write audio.s16");
    uint32_t at = ring_load(ring->push_id);
    const auto end = clk::now() + std::chrono::seconds(a.seconds);
    while (clk::now() < end) {
        const uint32_t push = ring_load(ring->push_id);
        if (push >= KC_QUEUE_ENTRIES) {
            error("push id " + std::to_string(push) + " outside the table");
            break;
        }
        for (; at != push; at = ring_next_id(at)) {
            const kc_queue_unit &e = ring->queue_table[at];
            const uint32_t off = ring_load(e.data_offset), size = ring_load(e.data_size);
            if (size < KC_FSH_SIZE || off > KC_QUEUE_BUFFER_SIZE - size) {
                error("entry " + std::to_string(at) + " lies outside the data area");
                continue;
            }
            kc_fsh_t h;
            memcpy(&h, ring->buffer + off, sizeof h);
            if (h.startcode != KC_FSH_STARTCODE || h.version != KC_FSH_VERSION) {
                error("entry " + std::to_string(at) + ": start code/version");
                continue;
            }
            if (!h.a_length) {
                sum["video"] += 1;
                continue;
            }
            if (size != uint32_t(KC_FSH_SIZE) + h.a_length || h.fshlength != uint32_t(KC_FSH_SIZE) + h.a_length) {
                error("audio entry " + std::to_string(at) + ": lengths disagree with the table");
                continue;
            }
            sum["audio_" + std::to_string(h.a_length)] += 1;
            if (pcm) fwrite(ring->buffer + off + KC_FSH_SIZE, 1, h.a_length, pcm);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pcm) fclose(pcm);
    write_summary(a, sum);
    return g_errors.empty() ? 0 : 1;
}

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Args a;
    if (!parse(argc, argv, &a)) {
        fprintf(stderr, "usage: dqreader check|feed|audio OUTDIR [--seconds S] [--fps F,R] [--stall]\n");
        return 2;
    }
    mkdir(a.out.c_str(), 0755);
    if (a.mode != "audio") configure(a);
    if (!hal_encoder_open()) {
        error("no encoder device");
        write_summary(a, {});
        return 1;
    }
    const int fd = hal_encoder_fd();
    // The ring as the encoder writes it, watched beside the data queue.
    auto *ring = static_cast<const kc_queue *>(hal_encoder_mmap(fd, kDataQueueMapSize));
    g_ring = ring;
    if (ring && a.mode == "audio") {
        int rc = audio(a, ring);
        fflush(stdout);
        _exit(rc);
    }
    if (!ring || !data_queue_init(0, fd, 5)) {
        error("cannot map the ring");
        write_summary(a, {});
        return 1;
    }
    // The mode-change clock ticks while a record manager exists; here this
    // program is the record manager.
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            data_queue_elapse_tick(record_manager_status());
            ++g_ticks;
        }
    }).detach();
    if (!wait_until([&] { return ring_load(ring->push_id) >= 60 || ring_load(ring->queue_loop_cnt) != 0; }, 30)) {
        error("the encoder pushes nothing");
        write_summary(a, {});
        return 1;
    }
    int rc = a.mode == "check" ? check(a, ring) : feed(a);
    data_queue_destroy();
    fflush(stdout);
    _exit(rc);  // the clock thread runs on
}
