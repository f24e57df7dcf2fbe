/*
 * Captures microphone sound through ALSA and passes it to the encoder in packets of two blocks.
 * audio_input_start runs the steps in their needed order: the configuration fills g_audio_format,
 * the device is opened with those values, the mixer is muted, and a detached thread starts
 * reading. That thread alternates audio_read_block and audio_push, which gathers the packet and
 * calls g_write. The device handle, read buffer and packet state are plain globals without a lock,
 * so they must be set before the thread starts, and audio_push is meant for one caller at a time.
 */
#include "audio_input.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/kca_time.h"
#include "hal/hal.encoder.h"
#include "run.h"

// The rate is 0 until hal_audio_set_configuration(4) runs, so that call has to come before
// audio_input_open.
audio_format g_audio_format = {0, 1, 0, 2};

namespace {

constexpr const char *kSrc = "pearl/audio/hal_audio_input.c";
constexpr const char *kConfDir = "/nand1/alsa_conf";
// At 22050 Hz a block lasts about 46 ms; in 16-bit mono it is 2048 bytes, half of g_packet.
constexpr snd_pcm_uframes_t kBlockFrames = 1024;
// With 2 ms between tries, a refused packet holds up the reading thread for about 198 ms plus the
// writes themselves. The device buffer, requested at 256 ms, has to bridge that time.
constexpr int kPushTries = 100;
constexpr int kPrepareTries = 1000;

snd_pcm_t *g_pcm = nullptr;
uint8_t *g_read_buffer = nullptr;
// Two blocks of one channel of 16-bit samples.
uint8_t g_packet[2 * kBlockFrames * 2];
// Bytes already in g_packet; g_blocks counts the pushes, and it is g_blocks that decides when the
// packet is sent.
size_t g_fill = 0;
int g_blocks = 0;
int (*g_write)(const void *) = hal_encoder_audio_write;

struct adc_pair {
    int volume, level;
};
// Matched exactly, without interpolation: volume 10 is not listed and gets 90, the same as 11. The
// fallback is taken by position (kAdc[5]), so inserting or reordering rows changes it.
constexpr adc_pair kAdc[] = {{0, 0},   {2, 70},  {5, 75},   {7, 80},   {9, 85},
                             {11, 90}, {13, 95}, {15, 100}, {25, 115}, {31, 127}};

// shown is the command as text, with shell quotes; args are the bare words. Callers build both and
// must keep them in step. argv points into args, which lives until run_program returns.
void amixer(const std::string &shown, std::vector<std::string> args) {
    std::vector<const char *> argv = {"amixer", "-c", "0", "sset"};
    for (const std::string &a : args) argv.push_back(a.c_str());
    run_program(argv, shown.c_str());
}

// Reads 1024 frames into the buffer, memory-mapped: a short read waits once
// for the device and then reads the rest; an overrun or a suspend prepares
// the device again (at most 1000 tries, 1 ms apart). 0 when the block is
// whole, else -1.
int audio_read_block(uint8_t *buf) {
    snd_pcm_uframes_t remaining = kBlockFrames;
    const size_t frame = size_t(g_audio_format.channels) * size_t(g_audio_format.bytes);
    bool waited = false;
    while (remaining > 0) {
        snd_pcm_sframes_t n = snd_pcm_mmap_readi(g_pcm, buf, remaining);
        // The sign is tested before the cast, since a negative error turned unsigned would look
        // like a huge count. Example: 600 of 1024 frames arrive, 424 remain and buf moves on 1200
        // bytes; after the wait a read of 424 completes the block, while one of 300 ends it with
        // -1.
        if (n == -EAGAIN || (n >= 0 && snd_pcm_uframes_t(n) < remaining)) {
            if (n > 0) {  // the frames read so far are kept
                remaining -= snd_pcm_uframes_t(n);
                buf += size_t(n) * frame;
            }
            if (remaining == 0) break;
            if (waited) break;
            // Waits at most one second; audio_input_open sets the wake-up level to a whole block.
            snd_pcm_wait(g_pcm, 1000);
            waited = true;
            continue;
        }
        if (n < 0) {
            printf("[%s:%d]read error: %s. cnt=%d\n", kSrc, __LINE__, snd_strerror(int(n)), int(remaining));
            // Only an overrun (EPIPE) or a suspend (ESTRPIPE) can be recovered by preparing again;
            // other errors end the block.
            if (n != -EPIPE && n != -ESTRPIPE) break;
            int tries = 0;
            while (snd_pcm_prepare(g_pcm) < 0 && ++tries < kPrepareTries) kca_msleep(1);
            if (tries >= kPrepareTries) break;
            // Frames read before the error are kept, so a block may join sound from both sides of
            // a gap. The start threshold of 1 lets the next read restart the device.
            continue;
        }
        remaining -= snd_pcm_uframes_t(n);
        buf += size_t(n) * frame;
    }
    return remaining == 0 ? 0 : -1;
}

void t_audio_rec_loop() {
    printf("Start t_audio_rec_loop() ... OK\n");
    if (!g_pcm) {
        // The capture device did not open: nothing to read from.
        printf("[%s:%d] t_audio_rec_loop: no capture device, the thread ends\n", kSrc, __LINE__);
        return;
    }
    snd_pcm_prepare(g_pcm);
    snd_pcm_start(g_pcm);
    const size_t bytes = size_t(g_audio_format.channels) * size_t(g_audio_format.bytes) * kBlockFrames;
    // Has no exit: once running, the thread uses g_pcm and g_read_buffer until the process ends.
    // The blocking reads set its pace.
    for (;;) {
        audio_read_block(g_read_buffer);
        audio_push(g_read_buffer, bytes);
    }
}

}  // namespace

int hal_audio_set_configuration(int index) {
    // Other indexes change nothing and also return 0, so the result does not tell whether a
    // configuration was applied.
    if (index != 4) return 0;
    g_audio_format = {22050, 1, SND_PCM_FORMAT_S16_LE, 2};
    printf("[%s:%s] alsa_22050HZ_1CH_16BITS_PCM\n", kSrc, __func__);
    const std::string conf = std::string(kConfDir) + "/alsa_22050HZ_1CH_16BITS_PCM.conf";
    // alsa-lib loads this file when a device is opened, so the copy has to be made before
    // audio_input_open.
    run_program({"/bin/cp", conf.c_str(), "/usr/share/alsa/alsa.conf"});
    const std::string ctrl = std::string(kConfDir) + "/audio_ctrl";
    run_program({ctrl.c_str(), "100"});
    return 0;
}

int audio_input_open() {
    snd_pcm_t *pcm = nullptr;
    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_sw_params_t *sw = nullptr;
    // Times in microseconds: 64 ms is about 1411 frames, and the buffer holds four such periods.
    // The "near" calls below overwrite both with what the device grants.
    unsigned rate = unsigned(g_audio_format.rate), period = 64000, buffer = 256000;
    int dir = 0;
    const char *why = nullptr;
    if (snd_pcm_open(&pcm, "plug:tcc", SND_PCM_STREAM_CAPTURE, 0) < 0) {
        printf("input audio open error\n");
        return 0;
    }
    snd_pcm_hw_params_malloc(&hw);
    snd_pcm_sw_params_malloc(&sw);
    // The first step that fails sets why and skips the rest. The order matters: the full parameter
    // space is loaded, then narrowed, then installed, and the software parameters follow the
    // hardware ones.
    if (!hw || !sw) why = "input no configurations available";
    else if (snd_pcm_hw_params_any(pcm, hw) < 0) why = "input no configurations available";
    else if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0)
        why = "Access type not available for input";
    else if (snd_pcm_hw_params_set_format(pcm, hw, snd_pcm_format_t(g_audio_format.format)) < 0)
        why = "Sample format not available for input";
    else if (snd_pcm_hw_params_set_channels(pcm, hw, unsigned(g_audio_format.channels)) < 0)
        why = "Channels count not available for input";
    else if (snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) < 0) why = "Rate not available for input";
    else if (snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, &dir) < 0)
        why = "Period size not available for input";
    else if (snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, &dir) < 0)
        why = "Buffer size not available for input";
    else if (snd_pcm_hw_params(pcm, hw) < 0) why = "Unable to install input hw params for input";
    else if (snd_pcm_sw_params_current(pcm, sw) < 0 || snd_pcm_sw_params_set_avail_min(pcm, sw, kBlockFrames) < 0 ||
             snd_pcm_sw_params_set_start_threshold(pcm, sw, 1) < 0)
        why = "Start input threshold not available";
    else if (snd_pcm_sw_params_set_stop_threshold(pcm, sw, 256000) < 0) why = "Stop input threshold not available";
    else if (snd_pcm_sw_params(pcm, sw) < 0) why = "unable to install input sw params";
    if (hw) snd_pcm_hw_params_free(hw);
    if (sw) snd_pcm_sw_params_free(sw);
    if (why) {
        printf("%s\n", why);
        snd_pcm_close(pcm);
        return 0;
    }
    // Set only after every step succeeded, so a null g_pcm tells the thread there is no device.
    g_pcm = pcm;
    return 1;
}

int audio_adc_level(int volume) {
    for (const adc_pair &p : kAdc)
        if (p.volume == volume) return p.level;
    return kAdc[5].level;
}

// The switch is set to "on" even for volume 0, so muting works through the level.
void SetAlsaCaptureVolume(int volume) {
    const std::string v = std::to_string(volume);
    for (const char *mic : {"MIC1", "MIC2"})
        amixer("amixer -c 0 sset '" + std::string(mic) + "',0 " + v + " on", {std::string(mic) + ",0", v, "on"});
    printf(">>>>> [%s:%d] SetAlsaCaptureVolume(%d), min:0, max:31\n", kSrc, __LINE__, volume);
}

// 0 selects "Bypass"; 20 becomes "+20db", given twice.
void __SetAlsaMicBoostControl(int boost_db) {
    char text[32];
    for (const char *mic : {"MIC1 Boost", "MIC2 Boost"}) {
        const std::string control = std::string(mic) + ",0";
        if (boost_db == 0) {
            amixer("amixer -c 0 sset \"" + std::string(mic) + "\",0 Bypass Bypass", {control, "Bypass", "Bypass"});
        } else {
            const std::string b = "+" + std::to_string(boost_db) + "db";
            amixer("amixer -c 0 sset \"" + std::string(mic) + "\",0 " + b + " " + b, {control, b, b});
        }
    }
    if (boost_db == 0) snprintf(text, sizeof text, "Bypass Bypass");
    else snprintf(text, sizeof text, "+%ddb %ddb", boost_db, boost_db);
    printf(">>>>> [%s:%d] __SetAlsaMicBoostControl : %s\n", kSrc, __LINE__, text);
}

void audio_set_adc_level(int volume) {
    const std::string l = std::to_string(audio_adc_level(volume));
    amixer("amixer -c 0 sset 'ADC PCM',0 " + l + "," + l, {"ADC PCM,0", l + "," + l});
}

// Volume 9 gives microphone level 9, boost +20db and, through the table, ADC level 85.
void audio_set_volume(int volume) {
    SetAlsaCaptureVolume(volume);
    __SetAlsaMicBoostControl(20);
    audio_set_adc_level(volume);
}

// Relies on the {0, 0} row of kAdc; without it volume 0 would get the fallback of 90.
void audio_mute() {
    SetAlsaCaptureVolume(0);
    __SetAlsaMicBoostControl(0);
    audio_set_adc_level(0);
}

int audio_input_start() {
    hal_audio_set_configuration(4);
    // A failed open does not stop the set-up: the thread finds g_pcm null and ends, and the result
    // is still 1.
    audio_input_open();
    audio_mute();
    printf(">>>>> [%s:%d] audio Input status : mute:%s, volume:%d <<<<<\n", "main.c", __LINE__, "ON", 9);
    printf(">>>>> app[%s:%d] 16bit, 22.05kh, 1ch\n", "main.c", __LINE__);
    const size_t bytes = size_t(g_audio_format.channels) * size_t(g_audio_format.bytes) * kBlockFrames;
    g_read_buffer = static_cast<uint8_t *>(malloc(bytes));
    if (!g_read_buffer) return 0;
    // std::thread throws when no thread can be started. The buffer is then freed here, as no
    // reader exists.
    try {
        std::thread(t_audio_rec_loop).detach();
    } catch (const std::system_error &) {
        printf("%s:%d:: ERROR. t_audio_rec_loop Loop : TH_CREATE\n", "main.c", __LINE__);
        free(g_read_buffer);
        g_read_buffer = nullptr;
    }
    return 1;
}

int audio_push(const void *block, size_t length) {
    if (length > sizeof g_packet - g_fill) length = sizeof g_packet - g_fill;  // never past the packet
    memcpy(g_packet + g_fill, block, length);
    g_fill += length;
    // Counts calls, not bytes, and the writer gets the whole packet, so callers should push full
    // blocks.
    if (++g_blocks < 2) return 1;
    // Reset before sending, so the next packet starts empty even if this one is dropped.
    g_fill = 0;
    g_blocks = 0;
    for (int i = 0; i < kPushTries; ++i) {
        if (g_write(g_packet) >= 0) return 1;
        if (i + 1 < kPushTries) kca_msleep(2);
    }
    return -1;
}

// Null restores the encoder's write. g_write is read without a lock, so set it before the thread
// starts.
void audio_set_writer(int (*write)(const void *record)) { g_write = write ? write : hal_encoder_audio_write; }
