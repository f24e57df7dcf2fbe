/*
 * Runs one thread that reads microphone blocks and passes them to the data queue, adding silent
 * blocks when a read fails or the pace falls behind. Voice messages are applied by that same
 * thread between two reads, so only its own loop changes the gain once capture runs.
 * audio_capture_init publishes the stream format first, then starts the thread, and stores the
 * record in g_rec last. audio_capture_stop takes the record out of g_rec, joins the thread and
 * only then frees it.
 */
#include "encoder/encoder.audio.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "common/kca_malloc.h"
#include "common/kca_time.h"
#include "encoder/encoder.data_queue.h"
#include "encoder/encoder.video.h"
#include "hal/hal.audio.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

namespace {

constexpr const char *kFile = "encoder/encoder.audio.c";
using clock_type = std::chrono::steady_clock;
// One block of 1024 frames at 22050 Hz.
constexpr auto kBlockTime = std::chrono::nanoseconds(int64_t(kAudioBlockFrames) * 1000000000 / kAudioRate);

// Built with placement new in kca_malloc memory, so the destructor must be called by hand before
// kca_free. The thread must be joined by then, since destroying a joinable std::thread terminates
// the program.
struct audio_capture_rec {
    std::thread thread;
    int create_result = 0;
    std::atomic<int> voice_on{0};
    int bits = 0, rate = 0, reserved = 0, block_bytes = 0;
    std::atomic<bool> run{true};
};

std::atomic<audio_capture_rec *> g_rec{nullptr};
std::atomic<int> g_bits{0}, g_rate{0}, g_record_size{0};
std::atomic<int (*)()> g_running_check{encoder_front_capture_running};

// Each case tests voice_on first, so a repeated message has no effect and the gain is switched
// once per change.
void apply(audio_capture_rec *rec, const system_msg_t &msg) {
    switch (msg.command) {
    case MSG_AUDIO_REC_START:
        if (rec->voice_on == 0) {
            rec->voice_on = 1;
            hal_audio_mic_on();
            printf("%s::%d >>MSG_AUDIO_REC_START :%d\n", kFile, 200, 1);
        }
        break;
    case MSG_AUDIO_REC_STOP:
        if (rec->voice_on == 1) {
            rec->voice_on = 0;
            hal_audio_mic_off();
            printf("%s::%d >>MSG_AUDIO_REC_STOP:%d\n", kFile, 208, 0);
        }
        break;
    // Only the flag is cleared here, with no call to the microphone; the next start message finds
    // 0 and switches the gain on again.
    case MSG_AUDIO_REC_PAUSE:
        if (rec->voice_on == 1) {
            rec->voice_on = 0;
            printf("%s::%d >>MSG_AUDIO_REC_STOP:%d\n", kFile, 215, 0);
        }
        break;
    default:
        break;
    }
}

// While the check does not give 1 the block is dropped, and the loop still counts it as handed on.
// The short sleep keeps a run of silent blocks from spinning through this branch.
void push(const void *block) {
    if (g_running_check.load()() == 1) {
        if (data_queue_push_audio(block, kAudioBlockBytes) < 0) printf("[%s:%d] audio push timeout!\n", kFile, 233);
    } else {
        kca_msleep(10);
    }
}

void t_audio_rec_loop(audio_capture_rec *rec) {
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kFile, __func__, static_cast<long>(gettid()));
    if (!rec) return;
    hal_audio_input_start();
    int16_t block[kAudioBlockFrames];
    static const int16_t silence[kAudioBlockFrames] = {};
    // Blocks handed on since the start, against the blocks of time passed:
    // a read that fails, and a device that stalled, still keep this pace with
    // silent blocks, so the sound in a file stays in step with its pictures.
    // (Up to kSlack blocks behind is the device's buffer, not a loss.)
    constexpr int64_t kSlack = 8;
    const auto t0 = clock_type::now();
    int64_t done = 0;
    while (rec->run) {
        system_msg_t msg;
        // At most one message is taken per pass, so a burst of messages cannot hold up the reading
        // of the device.
        if (msgq_recv(&msg, MSGQ_AUDIO_REC, 1) >= 0) apply(rec, msg);
        bool ok = hal_audio_input_read(block) == 0;
        if (ok) {
            push(block);
            ++done;
        } else {
            // A failing read may return at once, so the loop waits for the end of the block's time
            // slot. With done = 10 it sleeps until 11 block times after the start, about 511 ms.
            std::this_thread::sleep_until(t0 + kBlockTime * (done + 1));
        }
        // Whole block times passed since the start. After 1 s that is 21 (1000 / 46.44): with done
        // = 12 the loop is 9 behind and pushes 9 silent blocks, with done = 13 it is 8 behind and
        // pushes none. After a failed read the slack is not granted, so the lost block is replaced
        // in the same pass.
        int64_t expected = (clock_type::now() - t0) / kBlockTime;
        if (!ok || expected - done > kSlack)
            for (; done < expected && rec->run; ++done) push(silence);
    }
    printf("%s:%d:: t_audio_rec_loop: CLOSE\n", kFile, 242);
}

}  // namespace

void audio_input_setup() {
    hal_audio_input_open();
    int volume = config_get_mic_volume();
    if (config_get_record_audio(0) == 1) {
        hal_audio_mic_on();
        printf(">>>>> [%s:%d] audio Input status : mute:%s, volume:%d <<<<<\n", kFile, 405, "OFF", volume);
    } else {
        hal_audio_mic_off();
        printf(">>>>> [%s:%d] audio Input status : mute:%s, volume:%d <<<<<\n", kFile, 405, "ON", volume);
    }
    audio_capture_init();
}

int audio_capture_init() {
    void *mem = kca_malloc(sizeof(audio_capture_rec));
    if (!mem) return -1;
    auto *rec = new (mem) audio_capture_rec;
    rec->bits = 16;
    rec->rate = int(kAudioRate);
    printf(">>>>> app[%s:%d] 16bit, 22.05kh, 1ch\n", kFile, 278);
    rec->block_bytes = kAudioBlockBytes;
    // Set before the thread exists, so the format is already known when the first block reaches
    // the queue; the failure path below sets it back to zeros.
    audio_set_format(rec->bits, rec->rate, rec->block_bytes);
    // std::thread reports a failed start by throwing std::system_error. Its code becomes the
    // return value, and g_rec is never set to the record freed here.
    try {
        rec->thread = std::thread(t_audio_rec_loop, rec);
    } catch (const std::system_error &e) {
        rec->create_result = e.code().value();
        printf("%s:%d:: ERROR. t_audio_rec_loop Loop : TH_CREATE\n", kFile, 305);
        audio_set_format(0, 0, 0);
        int err = rec->create_result;
        rec->~audio_capture_rec();
        kca_free(mem);
        return err;
    }
    g_rec = rec;
    return 0;
}

void audio_capture_stop() {
    // The exchange gives the record to one caller only; a second call finds null and returns.
    audio_capture_rec *rec = g_rec.exchange(nullptr);
    if (!rec) return;
    // The loop looks at this flag once per pass, so the join lasts until the current message
    // check, read and push are over.
    rec->run = false;
    if (rec->thread.joinable()) rec->thread.join();
    rec->~audio_capture_rec();
    kca_free(rec);
    audio_set_format(0, 0, 0);
}

int audio_voice_on() {
    audio_capture_rec *rec = g_rec.load();
    return rec ? rec->voice_on.load() : 0;
}

int audio_get_bits() { return g_bits.load(std::memory_order_relaxed); }
int audio_get_rate() { return g_rate.load(std::memory_order_relaxed); }
int audio_get_record_size() { return g_record_size.load(std::memory_order_relaxed); }

void audio_set_format(int bits, int rate, int record_size) {
    g_bits = bits;
    g_rate = rate;
    g_record_size = record_size;
}

// Null brings back the default check, so g_running_check can be called without a test.
void audio_set_capture_running_check(int (*check)()) { g_running_check = check ? check : encoder_front_capture_running; }
