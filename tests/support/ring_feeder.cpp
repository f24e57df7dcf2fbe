/*
 * Feeds the data queue from a producer thread that turns elapsed wall time into picture numbers
 * and copies their records into a memfd ring. The constructor lays out the ring before
 * data_queue_init gets its descriptor; start() then launches run(), which reaches push_record()
 * through push_frame(). A push counter shared by the whole file links that thread to queue_wait().
 * Teardown stops the thread first and releases the mapping and descriptor last.
 */
#include "ring_feeder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "encoder/encoder.audio.h"
#include "encoder/encoder.data_queue.h"
#include "h264_fixture.h"

namespace fixture {

namespace {

constexpr int kFps = 30;
constexpr int kWidth = 1280, kHeight = 720;
// One audio record (two 2048-byte blocks) holds 2048 samples: 92.9 ms.
constexpr double kAudioRecordMs = 1000.0 * kAudioRecord / 2 / kAudioRate;

std::mutex g_push_m;
std::condition_variable g_push_cv;
uint64_t g_push_count = 0;

// The encoder's queue wait: until the next push, at most 1000 ms.
int queue_wait() {
    std::unique_lock<std::mutex> l(g_push_m);
    // The count is read under the lock, so no push can slip in between this read and the wait. A
    // push made before the call does not end the wait, and a timeout returns 0 as well.
    uint64_t seen = g_push_count;
    g_push_cv.wait_for(l, std::chrono::milliseconds(1000), [&] { return g_push_count != seen; });
    return 0;
}

int audio_write(const void *) { return 0; }

}  // namespace

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

RingFeeder::RingFeeder(int cameras, bool audio, int pre_event_sec) : cameras_(cameras), audio_(audio) {
    fd_ = memfd_create("enc_stream", 0);
    if (fd_ < 0 || ftruncate(fd_, kDataQueueMapSize) != 0) throw std::runtime_error("memfd for the ring");
    map_ = mmap(nullptr, kDataQueueMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map_ == MAP_FAILED) throw std::runtime_error("mmap of the ring");
    enc_ring_create(&ring_, map_);
    if (audio_) audio_set_format(16, kAudioRate, kAudioRecord / 2);
    else audio_set_format(0, 0, 0);
    data_queue_set_encoder_ops({queue_wait, audio_write});
    if (data_queue_init(0, fd_, pre_event_sec) != 1) throw std::runtime_error("data_queue_init");
}

RingFeeder::~RingFeeder() {
    stop();
    data_queue_destroy();
    munmap(map_, kDataQueueMapSize);
    close(fd_);
}

void RingFeeder::start(int64_t past_ms) {
    // Capture seconds start at a key picture, as the encoder's do.
    start_ms_ = (wall_ms() - past_ms) / 1000 * 1000;
    next_ = 0;
    running_ = true;
    // Call stop() before starting again: assigning to a thread that is still joinable ends the
    // program.
    thread_ = std::thread([this] { run(); });
}

void RingFeeder::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

void RingFeeder::run() {
    while (running_) {
        const int64_t now = wall_ms();
        while (!paused_ && start_ms_ + next_ * 1000 / kFps <= now) push_frame(next_++);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (paused_) {
            // A stall loses the pictures of its time, as a real one does.
            while (start_ms_ + next_ * 1000 / kFps <= wall_ms()) ++next_;
        }
    }
}

// Header, payload and zero padding are in place before enc_ring_push, and the waiter is woken
// last. `padded` must be at least `length`, or the unsigned difference wraps.
void RingFeeder::push_record(const void *header, const void *payload, uint32_t length, uint32_t padded) {
    unsigned char *at = enc_ring_fsh_address(&ring_);
    memcpy(at, header, KC_FSH_SIZE);
    memcpy(at + KC_FSH_SIZE, payload, length);
    memset(at + KC_FSH_SIZE + length, 0, padded - length);
    enc_ring_push(&ring_, padded, KC_FSH_SIZE);
    {
        std::lock_guard<std::mutex> l(g_push_m);
        ++g_push_count;
    }
    g_push_cv.notify_all();
}

void RingFeeder::push_frame(int64_t n) {
    const auto &front = h264_pictures(kWidth, kHeight, kFps, kFps, 2 * kFps, 0);
    const auto &rear = h264_pictures(kWidth, kHeight, kFps, kFps, 2 * kFps, 1);
    // The shift changes only the stamped time. run() paces by the unshifted clock, so a shift
    // causes neither a stall nor a burst.
    const int64_t t = start_ms_ + n * 1000 / kFps + shift_ms_;
    for (int cam = 0; cam < cameras_; ++cam) {
        const Picture &p = (cam == 0 ? front : rear)[n % (2 * kFps)];
        kc_fsh_t h = picture_header(cam, kWidth, t, p, kFps, static_cast<int>(n % kFps), static_cast<int>(n));
        const uint32_t len = static_cast<uint32_t>(p.data.size());
        // Adds 1 to 8 bytes, never none: 1001 becomes 1008, and so does 1000.
        push_record(&h, p.data.data(), len, len + 8 - len % 8);
        ++pictures_;
    }
    last_front_ms_ = t;
    // Audio records travel behind the next picture, with its time.
    while (audio_ && audio_index_ * kAudioRecordMs <= static_cast<double>(n) * 1000 / kFps) {
        // Record 1 is due at 92.9 ms and follows picture 3 (100 ms); record 2, at 185.8 ms,
        // follows picture 6. The index does not skip during a pause, so the missed records all
        // follow the first picture after it.
        std::vector<uint8_t> a = audio_record(audio_index_++);
        kc_fsh_t h;
        memset(&h, 0, sizeof h);
        h.startcode = KC_FSH_STARTCODE;
        h.version = KC_FSH_VERSION;
        h.fshlength = KC_FSH_SIZE + kAudioRecord;
        h.time = static_cast<uint32_t>(t / 1000);
        h.msec = static_cast<uint32_t>(t % 1000);
        h.codec_type = 1;
        h.a_length = kAudioRecord;
        h.audio = 1;
        push_record(&h, a.data(), kAudioRecord, kAudioRecord);
    }
}

}  // namespace fixture
