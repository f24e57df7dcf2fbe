// ringreader: a program of the board that drives the encoder device as the
// recorder does (through devio), maps the stream ring and reads it with
// V_ENC_QUEUE_WAIT, checking every record header on the way. It writes the
// H.264 of each channel (ch0.h264, ch1.h264) and a summary (summary.txt,
// "key value" lines) for the scenario that runs it.
//
//   ringreader OUTDIR [--seconds S] [--fps F] [--kbps K] [--audio]
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "devio.h"
#include "shared/enc_records.h"
#include "shared/kc_stream.h"

namespace {

// The command line's settings; the defaults hold for each option not given. fps serves twice: it
// goes to the encoder as frame rate and key interval, and the record checks then measure against
// it.
struct Args {
    std::string out;
    int seconds = 10;
    int fps = 30;
    int kbps = 4096;
    bool audio = false;
    bool faults = false;  // pictures may be lost or dropped: key pictures come early
};

// Findings are gathered rather than ending the run, so one bad record doesn't hide later ones. The
// list stops at 50 entries, and only the reading loop in main adds to it, so it needs no lock.
std::vector<std::string> g_errors;
void error(const std::string &e) {
    if (g_errors.size() < 50) g_errors.push_back(e);
}

// Copies the four bytes out instead of casting the pointer, so the record's place in the ring
// needs no alignment. The word is taken in the machine's own byte order.
uint32_t word(const uint8_t *p, int off) {
    uint32_t w;
    memcpy(&w, p + off, 4);
    return w;
}
// The n bits of w from bit lo upwards. A full width of 32 has its own case because shifting a
// 32-bit value by 32 is undefined.
uint32_t bits(uint32_t w, int lo, int n) { return (w >> lo) & ((n == 32) ? 0xFFFFFFFFu : ((1u << n) - 1)); }

// What the reader expects next from one channel, and its totals. -1 in next_seq, since_key and
// first_t means no picture has been seen yet; next_fld has no such state, so the first picture
// must carry 0.
struct Channel {
    FILE *h264 = nullptr;
    long pictures = 0, keys = 0;
    long long bytes = 0;
    int next_fld = 0;
    int next_seq = -1;
    long since_key = -1;
    double first_t = -1, last_t = 0;
    double worst_pace_ms = 0;  // farthest a time stamp lies from start + n x period
};

constexpr size_t kAudioBlock = 2048;

// Makes block n recognisable by its content: it starts at n x 131 modulo 256 and counts up by one
// per byte. Block 1 starts at 131, block 2 at 6 (262 - 256). The writer and the checker both use
// it, so a lost or swapped block shows.
void fill_audio(uint8_t *b, uint32_t n) {
    for (size_t i = 0; i < kAudioBlock; ++i) b[i] = uint8_t((n * 131u + i) & 0xFF);
}

// Starts capture device `dev` as the recorder does: 1280 x 720, the
// driver's buffers requested, queried and queued, stream on. The stream
// ends when the returned descriptor is closed (at exit).
int start_capture(int dev) {
    std::string path = "/dev/video" + std::to_string(dev);
    int fd = devio_open(path.c_str(), O_RDWR);
    if (fd < 0) return -1;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = 1280;
    f.fmt.pix.height = 720;
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_YVU420;
    f.fmt.pix.field = V4L2_FIELD_INTERLACED;
    v4l2_requestbuffers rb{};
    rb.count = 14;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    // The format has to be settled before buffers are requested, as their size follows from it.
    // The driver may grant another count than asked and writes it back to rb.count, which the loop
    // below uses.
    if (devio_ioctl(fd, VIDIOC_S_FMT, &f) != 0 || devio_ioctl(fd, VIDIOC_REQBUFS, &rb) != 0) return -1;
    for (unsigned i = 0; i < rb.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (devio_ioctl(fd, VIDIOC_QUERYBUF, &b) != 0 || devio_ioctl(fd, VIDIOC_QBUF, &b) != 0) return -1;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return devio_ioctl(fd, VIDIOC_STREAMON, &type) == 0 ? fd : -1;
}

}  // namespace

// Set-up runs in a fixed order: modes, an empty ring, the mapping, encoder start, then capture, so
// the reader can begin at entry 0. An optional thread feeds audio while the main loop checks
// records. Exit status is 2 for bad arguments, 1 for a failed step or any recorded error, else 0.
int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: ringreader OUTDIR [--seconds S] [--fps F] [--kbps K] [--audio]\n");
        return 2;
    }
    Args a;
    a.out = argv[1];
    // An option that needs a value but stands last fails its test and ends up as an unknown
    // argument.
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        if (s == "--seconds" && i + 1 < argc) a.seconds = atoi(argv[++i]);
        else if (s == "--fps" && i + 1 < argc) a.fps = atoi(argv[++i]);
        else if (s == "--kbps" && i + 1 < argc) a.kbps = atoi(argv[++i]);
        else if (s == "--audio") a.audio = true;
        else if (s == "--faults") a.faults = true;
        else {
            fprintf(stderr, "ringreader: unknown argument %s\n", s.c_str());
            return 2;
        }
    }
    int fd = devio_open("/dev/vpu_enc", O_RDWR);
    if (fd < 0) {
        perror("ringreader: /dev/vpu_enc");
        return 1;
    }
    uint32_t mode = 0, push = kAudioBlock;
    if (devio_ioctl(fd, V_ENC_VIDEO_MODE, &mode) != 0 || devio_ioctl(fd, V_ENC_AUDIO_INIT, &push) != 0) {
        perror("ringreader: set-up");
        return 1;
    }
    HAL_ENC_CH ch{};
    ch.channel_cnt = 2;
    for (int i = 0; i < 2; ++i) {
        trk_enc_channel_param &p = ch.enc_param[i];
        p.channel = i;
        p.enabled = 1;
        p.enc.init_quant = 10;
        p.enc.min_quant = 10;
        p.enc.max_quant = 50;
        p.enc.frameRate = a.fps;
        p.enc.bitRate = a.kbps;
        // One key picture per second of pictures; the key interval check in the reading loop
        // relies on this value.
        p.enc.keyInterval = a.fps;
        p.enc.srcWidth = p.enc.desWidth = 1280;
        p.enc.srcHeight = p.enc.desHeight = 720;
    }
    // Records of an earlier run stay in the ring: start from an empty one
    // (the thread is stopped or not there yet, so nothing pushes meanwhile).
    if (devio_ioctl(fd, V_ENC_QUEUE_RESET, nullptr) != 0) {
        perror("ringreader: queue reset");
        return 1;
    }
    void *map = devio_mmap(nullptr, ENC_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        perror("ringreader: mmap");
        return 1;
    }
    auto *q = static_cast<kc_queue *>(map);
    if (devio_ioctl(fd, V_ENC_INIT, &ch) != 0 || devio_ioctl(fd, V_ENC_START, nullptr) != 0) {
        perror("ringreader: init");
        return 1;
    }
    for (int dev = 0; dev < 2; ++dev)
        if (start_capture(dev) < 0) {
            perror("ringreader: capture");
            return 1;
        }
    Channel chans[2];
    for (int i = 0; i < 2; ++i) {
        std::string path = a.out + "/ch" + std::to_string(i) + ".h264";
        chans[i].h264 = fopen(path.c_str(), "wb");
        if (!chans[i].h264) {
            perror(path.c_str());
            return 1;
        }
    }

    // audio: blocks with a counter in them, handed in at the sound card's pace
    std::atomic<bool> stop{false};
    // Blocks the device has accepted. The summary reads it after the thread is joined, so the
    // number is final there.
    std::atomic<uint32_t> audio_sent{0};
    std::thread audio;
    if (a.audio)
        audio = std::thread([&] {
            uint8_t block[kAudioBlock];
            uint32_t n = 0;
            fill_audio(block, n);
            auto due = std::chrono::steady_clock::now();
            while (!stop) {
                if (devio_ioctl(fd, V_ENC_AUDIO_WRITE, block) == 0) {
                    // The counter moves on only after an accepted write; a refused block is
                    // offered again unchanged after 5 ms, which keeps the sequence free of gaps.
                    audio_sent = ++n;
                    fill_audio(block, n);
                    // 2048 bytes at 44100 bytes a second last 46439 microseconds. Adding to the
                    // due time instead of sleeping a fixed span keeps delays from piling up: after
                    // a late write the next sleeps are shorter.
                    due += std::chrono::microseconds(kAudioBlock * 1000000 / (2 * 22050));
                    std::this_thread::sleep_until(due);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });

    // idx is the entry to read next, lap the loop_cnt it should carry. Both match a ring that was
    // just reset.
    uint32_t idx = 0, lap = 0;
    long records = 0, audio_records = 0, waits = 0;
    uint32_t audio_expect = 0;
    uint32_t last_video_time = 0, last_video_msec = 0;
    bool have_video = false;
    uint8_t block[kAudioBlock];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a.seconds);
    while (std::chrono::steady_clock::now() < end) {
        // The acquire order keeps the reads of the entry and its data from being done ahead of
        // this load.
        uint32_t push_id = __atomic_load_n(&q->push_id, __ATOMIC_ACQUIRE);
        // Equal indexes mean nothing new to read. The result of the wait isn't used: after any
        // return the loop looks at the clock and push_id again.
        if (push_id == idx) {
            devio_ioctl(fd, V_ENC_QUEUE_WAIT, nullptr);
            ++waits;
            continue;
        }
        const kc_queue_unit &u = q->queue_table[idx];
        // Neighbouring laps have different numbers, so an entry left over from the lap before is
        // noticed.
        if (u.loop_cnt != lap) error("entry " + std::to_string(idx) + " loop_cnt " + std::to_string(u.loop_cnt));
        if (u.vop_type || u.gop_cnt) error("entry " + std::to_string(idx) + " vop_type/gop_cnt written");
        const uint8_t *h = q->buffer + u.data_offset;
        const uint32_t w1 = word(h, 4), w2 = word(h, 8), w4 = word(h, 16), w5 = word(h, 20), w6 = word(h, 24),
                       w7 = word(h, 28);
        // One word holds both lengths: video in the low 19 bits, audio in the top 13. 0x40000000
        // gives video 0 and audio 2048. Exactly one of them may be non-zero, and it decides the
        // kind of record.
        const uint32_t v_length = bits(w5, 0, 19), a_length = bits(w5, 19, 13);
        const uint32_t t = word(h, 12), msec = bits(w6, 16, 16);
        if (word(h, 0) != KC_FSH_STARTCODE) error("entry " + std::to_string(idx) + " start code");
        if (bits(w1, 0, 24) != KC_FSH_VERSION) error("version");
        if (w4 != 0x00200000u) error("word 16 (codec_type 1, the rest 0): " + std::to_string(w4));
        if (word(h, 32) || word(h, 36)) error("index numbers not 0");
        if (v_length) {
            int c = int(bits(w2, 0, 4));
            if (c > 1 || bits(w2, 4, 4) || a_length) error("video channel fields");
            // A channel above 1 is only noted as an error and the record is still processed, so
            // the mask keeps the index inside chans.
            Channel &k = chans[c & 1];
            if (bits(w2, 8, 4) != 1) error("v_res");
            if (bits(w2, 12, 20) != 72 + v_length) error("fshlength");
            // There is at least one byte of padding: a v_length of 1001 takes 7, and 1000 takes a
            // full 8. If data_size is too small the unsigned subtraction wraps to a huge number,
            // which fails the range test too.
            uint32_t pad = u.data_size - 72 - v_length;
            if (pad < 1 || pad > 8 || (v_length + pad) % 8) error("padding " + std::to_string(pad));
            if (bits(w6, 0, 16)) error("audio_link_l");
            int key = int(bits(w7, 0, 2));
            if (bits(w7, 2, 5) != uint32_t(a.fps)) error("fps");
            // Bits outside the key, fps, fld_cnt and fld_split fields must be 0.
            if ((w7 & ~((3u) | (0x1Fu << 2) | (0x3Fu << 10) | (1u << 17))) != 0) error("flag bits");
            if (!(w7 & (1u << 17))) error("fld_split");
            int fld = int(bits(w7, 10, 6));
            if (fld != k.next_fld) error("fld_cnt " + std::to_string(fld) + " expected " + std::to_string(k.next_fld));
            // Counts 0 to fps - 1 and starts over. Going on from the value found, not the one
            // expected, makes a single gap count as one error.
            k.next_fld = (fld + 1) % a.fps;
            int seq = int(bits(w1, 24, 8));
            if (k.next_seq >= 0 && seq != k.next_seq) error("ch_seq");
            k.next_seq = (seq + 1) & 0xFF;
            const uint8_t *pl = h + 72;
            if (key) {
                // A start code followed by 0x67, the header byte of an H.264 sequence parameter
                // set; a decoder needs that set before it can begin at this picture.
                if (memcmp(pl, "\0\0\0\x01\x67", 5) != 0) error("key picture without SPS first");
                k.keys++;
                if (k.since_key >= 0 && k.since_key != a.fps && !a.faults)
                    error("key interval " + std::to_string(k.since_key));
                // The key picture itself counts as 1, so at 30 fps the 29 pictures after it bring
                // the count to 30 when the next key arrives.
                k.since_key = 1;
            } else {
                if (k.since_key < 0) error("first picture not a key picture");
                k.since_key++;
            }
            // the capture descriptors carry no G-sensor or GPS data here
            for (int off = 40; off < 72; off += 4)
                if (word(h, off)) error("video header tail not 0");
            // Leaves out header and padding, so the file is the channel's bare H.264 stream.
            fwrite(pl, 1, v_length, k.h264);
            k.pictures++;
            k.bytes += v_length;
            double tt = t + msec / 1000.0;
            if (k.first_t < 0) k.first_t = tt;
            // Distance from the nearest whole period since the first picture: at 30 fps, 0.101 s
            // is 3.03 periods, 1 ms off. A missing picture doesn't raise it, as the next one still
            // lies near a whole period.
            double periods = (tt - k.first_t) * a.fps;
            double off_ms = std::abs(periods - std::round(periods)) * 1000.0 / a.fps;
            if (off_ms > k.worst_pace_ms) k.worst_pace_ms = off_ms;
            if (tt < k.last_t) error("time went back");
            k.last_t = tt;
            timeval now;
            gettimeofday(&now, nullptr);
            if (std::abs(double(now.tv_sec) - t) > 5) error("time far from the board clock");
            last_video_time = t;
            last_video_msec = msec;
            have_video = true;
        } else {
            // audio record: right behind a picture, with its time
            if (!a_length) error("record with neither length");
            // The channel and resolution bits are 0 for audio; only the length field is set,
            // header included.
            if (w2 != ((72 + a_length) << 12)) error("audio word 8");
            if (w6 != (msec << 16) || w7) error("audio words 24/28");
            if (u.data_size != 72 + a_length) error("audio data_size");
            if (!have_video || t != last_video_time || msec != last_video_msec) error("audio time");
            for (int off = 40; off < 72; off += 4)
                if (word(h, off)) error("audio tail");
            // The expected number advances with each audio record, even a bad one, so after a lost
            // block the following ones are reported as well. The length is tested first, so only a
            // full block is compared.
            fill_audio(block, audio_expect++);
            if (a_length != kAudioBlock || memcmp(h + 72, block, kAudioBlock) != 0) error("audio block content/order");
            audio_records++;
        }
        ++records;
        if (++idx == KC_QUEUE_ENTRIES) {
            idx = 0;
            // Laps run 0, 1, 2, 1, 2: 0 belongs to the first pass alone.
            lap = lap == 1 ? 2 : 1;
        }
    }
    // The audio thread is ended before the encoder is stopped, so no audio write comes after
    // V_ENC_STOP. The join can last about one block's time.
    stop = true;
    if (audio.joinable()) audio.join();
    devio_ioctl(fd, V_ENC_STOP, nullptr);
    for (auto &k : chans) fclose(k.h264);
    std::string sum = a.out + "/summary.txt";
    FILE *s = fopen(sum.c_str(), "w");
    if (!s) return 1;
    // The push_id value is the reader's own idx, the entry it would have read next.
    fprintf(s, "records %ld\nwaits %ld\naudio_records %ld\naudio_sent %u\npush_id %u\nlap %u\n", records, waits,
            audio_records, audio_sent.load(), idx, lap);
    for (int i = 0; i < 2; ++i)
        fprintf(s, "ch%d_pictures %ld\nch%d_keys %ld\nch%d_bytes %lld\nch%d_seconds %.3f\nch%d_pace_ms %.1f\n", i,
                chans[i].pictures, i, chans[i].keys, i, chans[i].bytes, i, chans[i].last_t - chans[i].first_t, i,
                chans[i].worst_pace_ms);
    for (auto &e : g_errors) fprintf(s, "error %s\n", e.c_str());
    fclose(s);
    for (auto &e : g_errors) fprintf(stderr, "ringreader: %s\n", e.c_str());
    devio_munmap(map, ENC_MAP_SIZE);
    devio_close(fd);
    return g_errors.empty() ? 0 : 1;
}
