// Stand-in for the board's streaming server program "/nand1/rtsp_server_pearl".
// The real server lies outside this system; the recorder only starts it and
// fills the stream copy in shared memory key 1234. This stand-in reads the
// copy the way an outside reader must (by its table, written last by the
// recorder, without ever writing to it) and writes each channel's H.264, from
// its first key picture on, to OUTDIR/ch<N>.h264 on the board.
//
//   rtsp_server_pearl [OUTDIR]        default /nand1/rtsp
//
// It waits up to 60 s for the segment, and ends once no other process has
// had the segment attached for 5 s (the recorder is gone) or on SIGTERM.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shared/rtsp_queue.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

uint32_t load(const uint32_t &w) {
    return __atomic_load_n(&w, __ATOMIC_ACQUIRE);
}

constexpr uint32_t kSlack = RTSP_QUEUE_BUFFER_SIZE - RTSP_QUEUE_THRESHOLD;
constexpr uint32_t kCircle = RTSP_QUEUE_THRESHOLD - RTSP_QUEUE_BASE;
constexpr int kChannels = 16;

struct Reader {
    const rtsp_queue *q = nullptr;
    uint32_t next = 0;  // the entry to read
    bool wait_key[kChannels] = {};
    FILE *out[kChannels] = {};
    unsigned long pictures[kChannels] = {};
    unsigned long resyncs = 0;
    std::string dir;
    // Where the record after the last one read must start: records follow
    // each other in the data area, so another place means records were
    // missed (the table's lap counter repeats every second lap and cannot
    // tell).
    bool have_end = false;
    uint32_t end = 0;

    bool available(uint32_t id, uint32_t push, uint32_t lap) const {
        uint32_t lc = load(q->queue_table[id].loop_cnt);
        return lc == lap ? id < push : id > push;
    }
    // The record and everything pushed after it (plus one more of at most
    // the slack) fit in the copy's data area: not yet written over.
    bool intact(uint32_t id, uint32_t push) const {
        uint64_t bytes = kSlack;
        for (uint32_t j = id; j != push; j = j + 1 >= KC_QUEUE_ENTRIES ? 0 : j + 1) {
            bytes += load(q->queue_table[j].data_size);
            if (bytes > kCircle) return false;
        }
        return true;
    }
    void resync(uint32_t push) {
        next = push;
        for (bool &w : wait_key) w = true;
        have_end = false;
        ++resyncs;
    }
    bool follows(uint32_t off) const {
        return !have_end || off == end || (end >= RTSP_QUEUE_THRESHOLD && off == RTSP_QUEUE_BASE);
    }
    // One record when there is one; false when the copy has nothing new.
    bool step(std::vector<uint8_t> &buf) {
        uint32_t lap = load(q->queue_loop_cnt), push = load(q->push_id);
        if (!available(next, push, lap)) return false;
        uint32_t off = load(q->queue_table[next].data_offset), size = load(q->queue_table[next].data_size);
        if (off < RTSP_QUEUE_BASE || size < KC_FSH_SIZE || off >= RTSP_QUEUE_BUFFER_SIZE ||
            size > RTSP_QUEUE_BUFFER_SIZE - off || !follows(off)) {
            resync(push);
            return true;
        }
        buf.assign(q->buffer + off, q->buffer + off + size);
        kc_fsh_t h;
        memcpy(&h, buf.data(), sizeof h);
        // Checked after the copy: what was copied is good only if the
        // recorder has not come round to it meanwhile.
        const uint32_t v_length = h.v_length, fshlength = h.fshlength, fsh = KC_FSH_SIZE;
        if (h.startcode != KC_FSH_STARTCODE || fshlength != fsh + v_length || size != fsh + v_length ||
            !intact(next, load(q->push_id))) {
            resync(load(q->push_id));
            return true;
        }
        next = next + 1 >= KC_QUEUE_ENTRIES ? 0 : next + 1;
        have_end = true;
        end = off + size;
        int ch = h.v_ch_id_l;
        if (h.v_length == 0) return true;  // audio travels as empty records
        if (wait_key[ch] && h.vop_type != 1) return true;
        wait_key[ch] = false;
        if (!out[ch]) {
            std::string path = dir + "/ch" + std::to_string(ch) + ".h264";
            out[ch] = fopen(path.c_str(), "wb");
            if (!out[ch]) {
                perror(path.c_str());
                return true;
            }
        }
        fwrite(buf.data() + KC_FSH_SIZE, 1, h.v_length, out[ch]);
        fflush(out[ch]);
        ++pictures[ch];
        return true;
    }
};

}  // namespace

int main(int argc, char **argv) {
    std::string dir = argc > 1 ? argv[1] : "/nand1/rtsp";
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    mkdir(dir.c_str(), 0755);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    using clock = std::chrono::steady_clock;
    int id = -1;
    for (auto until = clock::now() + std::chrono::seconds(60); !g_stop && clock::now() < until;) {
        id = shmget(RTSP_SHM_KEY, 0, 0);
        if (id >= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (id < 0) {
        printf("rtsp_server_pearl: no stream copy (key %d)\n", RTSP_SHM_KEY);
        return 1;
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < sizeof(rtsp_queue)) {
        printf("rtsp_server_pearl: the segment is smaller than a stream copy\n");
        return 1;
    }
    void *p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1)) {
        perror("rtsp_server_pearl: shmat");
        return 1;
    }
    Reader r;
    r.q = static_cast<const rtsp_queue *>(p);
    r.dir = dir;
    r.resync(load(r.q->push_id));
    r.resyncs = 0;
    printf("rtsp_server_pearl: reading the stream copy into %s\n", dir.c_str());

    std::vector<uint8_t> buf;
    auto alone_since = clock::now();
    bool alone = false;
    while (!g_stop) {
        if (r.step(buf)) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch <= 1) {
            if (!alone) alone_since = clock::now();
            alone = true;
            if (clock::now() - alone_since > std::chrono::seconds(5)) break;
        } else {
            alone = false;
        }
    }
    for (int ch = 0; ch < kChannels; ++ch) {
        if (!r.out[ch]) continue;
        fclose(r.out[ch]);
        printf("rtsp_server_pearl: ch%d %lu pictures\n", ch, r.pictures[ch]);
    }
    printf("rtsp_server_pearl: %lu resyncs, done\n", r.resyncs);
    shmdt(p);
    return 0;
}
