// What the writer and record manager tests share: a card in a temporary
// folder with its areas, the recorder's queue in a private IPC namespace,
// the configuration of a two-camera 720p board, records as the encoder
// makes them, and looks at the finished files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "card_double.h"
#include "disk/disk.manager.h"
#include "encoder/encoder.audio.h"
#include "h264_fixture.h"
#include "private_ns.h"
#include "record/record.manager.h"
#include "riff_check.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.msgq.h"

namespace recenv {

namespace fs = std::filesystem;

// Reports on the user interface's mtype, oldest first.
inline std::vector<int> reports(long mtype = MSGQ_UI) {
    std::vector<int> ids;
    system_msg_t m;
    while (msgq_recv(&m, mtype, 1) >= 0) ids.push_back(m.command);
    return ids;
}

// Recordings of a folder, sorted by name: settled ones ('_' between date
// and time), or those still being written ('-').
inline std::vector<std::string> recordings(const std::string &root, const char *folder, char sep) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(root + "/" + folder, ec)) {
        std::string name = e.path().filename().string();
        if (disk_name_matches(name.c_str(), sep, 0)) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}
inline std::vector<std::string> settled(const std::string &root, const char *folder) {
    return recordings(root, folder, '_');
}
inline std::vector<std::string> unfinished(const std::string &root, const char *folder) {
    return recordings(root, folder, '-');
}

inline int64_t ms_of(const kc_fsh_t &h) { return static_cast<int64_t>(h.time) * 1000 + h.msec; }

// The card, the queue and a two-camera driving configuration.
struct Card : testing::Test {
    fixture::TempDir dir{"card"};
    std::string root = dir.path;
    std::string rear_check;

    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        fixture::private_ipc();
        ASSERT_EQ(msgq_open(), 1);
        for (long t : {MSGQ_UI, MSGQ_APP, MSGQ_RECORD_MANAGER, MSGQ_EVENT_MANAGER, MSGQ_AUDIO_REC}) reports(t);
        const uint64_t MiB = 1048576;
        uint64_t sizes[FFAT_PARTS] = {MiB, 800 * MiB, 400 * MiB, 400 * MiB, 400 * MiB, 400 * MiB, MiB};
        card_double::set_card(root, card_double::byte_layout(sizes));
        ASSERT_EQ(rl_disk_manage_init(root.c_str(), 2), 1);
        // The rear camera answers: names carry two channels.
        rear_check = dir / "rear_check";
        fixture::write_file(rear_check, {'1', '\n'});
        rear_camera_check_attr = rear_check.c_str();
        MAX_CAMERA_CHANNEL = 2;
        config_init();
        config_t *cfg = config_get();
        cfg->nAcc = 1;
        cfg->nFrontFps = cfg->nRearFps = 30;
        for (int c = 0; c < 2; ++c) {
            cfg->Camera[c].Record.nFPS = 30;
            cfg->Camera[c].Park.nFPS = 30;
            cfg->Camera[c].Record.nResol = 1;
        }
        audio_set_format(16, fixture::kAudioRate, fixture::kAudioRecord / 2);
    }
    void TearDown() override {
        disk_ffat_close();
        record_manager_set_status(0);
    }
};

// One record as the ring holds it: the header, then the payload.
struct Record {
    std::vector<uint8_t> bytes;
    kc_fsh_t h() const {
        kc_fsh_t x;
        memcpy(&x, bytes.data(), sizeof x);
        return x;
    }
    const kc_fsh_t *ring() const { return reinterpret_cast<const kc_fsh_t *>(bytes.data()); }
};

// Records of both cameras at 30 pictures a second, a key picture at every
// capture second's start, audio records behind the pictures.
class Source {
public:
    explicit Source(int64_t start_ms, int cameras = 2, bool audio = true)
        : start_(start_ms), cameras_(cameras), audio_(audio) {}

    // The records of picture n of each camera, plus the audio due behind it.
    std::vector<Record> frame(int64_t n, int64_t shift_ms = 0) {
        const auto &front = fixture::h264_pictures(1280, 720, 30, 30, 60, 0);
        const auto &rear = fixture::h264_pictures(1280, 720, 30, 30, 60, 1);
        std::vector<Record> out;
        const int64_t t = start_ + n * 1000 / 30 + shift_ms;
        for (int cam = 0; cam < cameras_; ++cam) {
            const fixture::Picture &p = (cam == 0 ? front : rear)[n % 60];
            kc_fsh_t h = fixture::picture_header(cam, 1280, t, p, 30, static_cast<int>(n % 30), static_cast<int>(n));
            Record r;
            r.bytes.resize(KC_FSH_SIZE + p.data.size());
            memcpy(r.bytes.data(), &h, sizeof h);
            memcpy(r.bytes.data() + KC_FSH_SIZE, p.data.data(), p.data.size());
            out.push_back(std::move(r));
        }
        while (audio_ && audio_index_ * 2048 * 1000 <= n * 1000 / 30 * fixture::kAudioRate) {
            std::vector<uint8_t> a = fixture::audio_record(audio_index_++);
            kc_fsh_t h;
            memset(&h, 0, sizeof h);
            h.startcode = KC_FSH_STARTCODE;
            h.fshlength = KC_FSH_SIZE + a.size();
            h.time = static_cast<uint32_t>(t / 1000);
            h.msec = static_cast<uint32_t>(t % 1000);
            h.codec_type = 1;
            h.a_length = static_cast<uint32_t>(a.size());
            Record r;
            r.bytes.resize(KC_FSH_SIZE + a.size());
            memcpy(r.bytes.data(), &h, sizeof h);
            memcpy(r.bytes.data() + KC_FSH_SIZE, a.data(), a.size());
            out.push_back(std::move(r));
        }
        return out;
    }
    int64_t time_of(int64_t n) const { return start_ + n * 1000 / 30; }

private:
    int64_t start_;
    int cameras_;
    bool audio_;
    long audio_index_ = 0;
};

}  // namespace recenv
