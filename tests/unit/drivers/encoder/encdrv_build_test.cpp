// What differs between the two builds of the encoder module, for the build
// this program loads (ENCDRV_AUD: the second build): the delimiter before
// the parameter sets and every P picture (counted in v_length, decoded by
// ffmpeg), the four capture hooks, and a change record applied at once with
// its bit rate taken even without a frame rate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board/capture.h"
#include "board_services.h"
#include "linux/vkernel.h"
#include "shared/enc_records.h"
#include "shared/kc_stream.h"
#include "camera_stream.h"
#include "enc_channels.h"
#include "kernel_checks.h"
#include "vkernel_host.h"

namespace {

using namespace std::chrono_literals;

#ifdef ENCDRV_AUD
constexpr bool kAud = true;
constexpr const char *kModule = "encdrv_aud";
#else
constexpr bool kAud = false;
constexpr const char *kModule = "encdrv";
#endif
const uint8_t kDelimiter[8] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0};

bool logged(const std::string &text) { return vktest::logged(text, true); }

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
}

class EncdrvBuild : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        board::init();
        char dir[] = "/tmp/encdrv-build-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::string why;
        for (const char *m : {"vpu_manager", "kc_capture0_drv", "kc_capture1_drv", "kc_capture2_drv"}) {
            std::string ko = dir_ + "/" + m + ".ko";
            std::ofstream(ko) << "board module\n";
            ASSERT_EQ(vk::module_load(ko, {}, &why), 0) << why;
        }
        ASSERT_EQ(vk::module_load(ENCDRV_KO, {}, &why), 0) << why;
        for (int c = 0; c < 3; ++c) ASSERT_EQ(cameras_[c].start(c, 1280, 720), 0) << "camera " << c;
    }
    static void TearDownTestSuite() {
        for (auto &c : cameras_) c.stop();
        std::string why;
        vk::module_unload(kModule, &why);
        for (const char *m : {"kc_capture2_drv", "kc_capture1_drv", "kc_capture0_drv", "vpu_manager"})
            vk::module_unload(m, &why);
        run("rm -rf " + dir_);
        board::shutdown();
    }
    void SetUp() override { ASSERT_EQ(vk::OpenFile::open("vpu_enc", 2, &file_), 0); }
    void TearDown() override {
        ioctl(V_ENC_STOP, nullptr);
        delete file_;
    }
    long ioctl(unsigned cmd, const void *arg) {
        vk::ScopedUser su(&local_);
        return file_->ioctl(cmd, reinterpret_cast<unsigned long>(arg));
    }
    void start() {
        HAL_ENC_CH ch = two_cameras_720p(2048, 15, 20);
        ASSERT_EQ(ioctl(V_ENC_QUEUE_RESET, nullptr), 0);
        ASSERT_EQ(ioctl(V_ENC_INIT, &ch), 0);
        ASSERT_TRUE(logged("QMR7720 Encoder Init [OK]"));
        ASSERT_EQ(ioctl(V_ENC_START, nullptr), 0);
    }
    static kc_queue *ring() { return reinterpret_cast<kc_queue *>(board::region("enc_stream")->ptr); }

    static std::string dir_;
    static vktest::CameraStream cameras_[3];
    vk::OpenFile *file_ = nullptr;
    vk::LocalUserAccess local_;
};
std::string EncdrvBuild::dir_;
vktest::CameraStream EncdrvBuild::cameras_[3];

TEST_F(EncdrvBuild, PicturesCarryTheBuildsDelimiterAndDecode) {
    start();
    // until the front camera has two key pictures and 20 P pictures stored
    // (about 1.5 s; longer on a loaded machine)
    auto front_pictures = [](int *keys, int *ps) {
        const kc_queue *q = ring();
        *keys = *ps = 0;
        for (uint32_t i = 0, n = __atomic_load_n(&q->push_id, __ATOMIC_ACQUIRE); i < n; ++i) {
            const auto *f = reinterpret_cast<const kc_fsh_t *>(q->buffer + q->queue_table[i].data_offset);
            if (f->v_length && f->v_ch_id_l == 0) ++(f->vop_type == 1 ? *keys : *ps);
        }
    };
    int k = 0, p = 0;
    for (int i = 0; i < 100 && (k < 2 || p < 20); ++i) {
        std::this_thread::sleep_for(100ms);
        front_pictures(&k, &p);
    }
    ioctl(V_ENC_STOP, nullptr);
    std::this_thread::sleep_for(100ms);
    const kc_queue *q = ring();
    const uint32_t n = __atomic_load_n(&q->push_id, __ATOMIC_ACQUIRE);
    std::string path = dir_ + "/front.h264";
    FILE *out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    int keys = 0, ps = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *h = q->buffer + q->queue_table[i].data_offset;
        const auto *f = reinterpret_cast<const kc_fsh_t *>(h);
        if (!f->v_length || f->v_ch_id_l != 0) continue;
        const uint8_t *pl = h + KC_FSH_SIZE;
        if (f->vop_type == 1) {
            ++keys;
            // the 32-byte block: [delimiter] SPS PPS, zeros, then the picture
            const uint8_t *sps = kAud ? pl + 8 : pl;
            EXPECT_TRUE(!kAud || memcmp(pl, kDelimiter, 8) == 0) << "key picture " << keys;
            EXPECT_EQ(memcmp(sps, "\0\0\0\x01\x67", 5), 0);
            EXPECT_EQ(memcmp(pl + KC_QUEUE_PARAMSET_SIZE, "\0\0\0\x01", 4), 0);
            EXPECT_EQ(pl[KC_QUEUE_PARAMSET_SIZE + 4] & 0x1F, 5);
        } else {
            ++ps;
            // a P picture: the delimiter first, counted in v_length
            const uint8_t *slice = kAud ? pl + 8 : pl;
            EXPECT_TRUE(!kAud || memcmp(pl, kDelimiter, 8) == 0) << "P picture " << ps;
            EXPECT_EQ(memcmp(slice, "\0\0\0\x01", 4), 0);
            EXPECT_EQ(slice[4] & 0x1F, 1);
        }
        fwrite(pl, 1, f->v_length, out);
    }
    fclose(out);
    EXPECT_GE(keys, 2);
    EXPECT_GE(ps, 20);
    std::string errors = run("ffmpeg -v error -xerror -f h264 -i " + path + " -f null - 2>&1");
    EXPECT_EQ(errors, "");
    std::string frames = run("ffprobe -v error -f h264 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                             path + " 2>&1");
    EXPECT_EQ(std::stoi(frames), keys + ps);
    // ffmpeg's own reading of the NAL units: a delimiter (9) in front of every
    // picture, before the parameter sets of key pictures
    std::string trace = run("ffmpeg -v error -f h264 -i " + path +
                            " -c copy -bsf:v trace_headers -f null - -loglevel trace 2>&1");
    trace = trace.substr(std::min(trace.size(), trace.find("Packet:")));  // the parameter sets as extradata come first
    std::regex nal(R"(nal_unit_type\s+\d+\s+=\s+(\d+))");
    std::vector<int> types;
    for (std::sregex_iterator it(trace.begin(), trace.end(), nal), end; it != end; ++it)
        types.push_back(std::stoi((*it)[1]));
    ASSERT_FALSE(types.empty());
    int delimiters = 0, pictures = 0;
    for (size_t i = 0; i < types.size(); ++i) {
        if (types[i] == 9) ++delimiters;
        if (types[i] == 1) {
            ++pictures;
            EXPECT_TRUE(!kAud || (i > 0 && types[i - 1] == 9)) << "P picture without a delimiter in front";
        }
        EXPECT_TRUE(types[i] != 7 || !kAud || (i > 0 && types[i - 1] == 9)) << "SPS without a delimiter in front";
    }
    EXPECT_EQ(delimiters, kAud ? keys + ps : 0);
    std::regex pic_type(R"(primary_pic_type\s+\d+\s+=\s+7)");
    EXPECT_EQ(std::distance(std::sregex_iterator(trace.begin(), trace.end(), pic_type), std::sregex_iterator()),
              delimiters);
    EXPECT_EQ(pictures, ps);
}

TEST_F(EncdrvBuild, CaptureHooksOfTheBuild) {
    start();
    EXPECT_NE(fcn_tcc_enc_push0, nullptr);
    EXPECT_NE(fcn_tcc_enc_push1, nullptr);
    EXPECT_EQ(fcn_tcc_enc_push2 != nullptr, kAud);
    EXPECT_EQ(fcn_tcc_enc_push3 != nullptr, kAud);
    // pictures of channel 2 are taken (and handed back at once) by the second
    // build only: without a hook the driver draws nothing
    std::this_thread::sleep_for(500ms);
    board::CtlResult r;
    ASSERT_TRUE(board::ctl({"capture", "stats"}, &r));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(capture2 loaded delivered (\d+))")));
    EXPECT_EQ(std::stoi(m[1]) > 5, kAud);
}

TEST_F(EncdrvBuild, ABitRateWithoutAFrameRateIsTakenByTheSecondBuildOnly) {
    start();
    std::this_thread::sleep_for(200ms);
    encoder_change_param p{};
    p.enable[0] = 1;
    p.bitrate[0] = 1536;
    const uint32_t before = __atomic_load_n(&ring()->push_id, __ATOMIC_ACQUIRE);
    ASSERT_EQ(ioctl(V_ENC_SET_PARAM, &p), 0);
    // more than the 15-picture key interval of both cameras stored (about
    // 1.2 s; longer on a loaded machine)
    for (int i = 0; i < 150 && __atomic_load_n(&ring()->push_id, __ATOMIC_ACQUIRE) - before < 2 * 18; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(logged("========== Change Bitrate : 1536"), kAud);
    if (kAud) {
        EXPECT_TRUE(logged("Bitrate = 1572864bps"));
    }
}

TEST_F(EncdrvBuild, OpensWhileEncodingLoseNoPicture) {
    // every line counted, however many the opens log
    static std::atomic<int> not_stored;
    not_stored = 0;
    struct Sink {
        Sink() {
            vk::set_log_sink([](const vk::LogLine &l) {
                if (l.text.find("not stored") != std::string::npos) not_stored++;
            });
        }
        ~Sink() { vk::set_log_sink(nullptr); }
    } sink;
    start();
    std::this_thread::sleep_for(200ms);
    const uint32_t first = __atomic_load_n(&ring()->push_id, __ATOMIC_ACQUIRE);
    // opens for at least 1.5 s and until 30 pictures were stored meanwhile
    // (longer on a loaded machine, at most 15 s)
    const auto from = std::chrono::steady_clock::now();
    auto busy = [&] {
        const auto t = std::chrono::steady_clock::now() - from;
        const uint32_t n = __atomic_load_n(&ring()->push_id, __ATOMIC_ACQUIRE) - first;
        return t < 15s && (t < 1500ms || n <= 30u);
    };
    int opens = 0;
    while (busy()) {
        vk::OpenFile *other = nullptr;
        ASSERT_EQ(vk::OpenFile::open("vpu_enc", 2, &other), 0);
        delete other;
        ++opens;
        std::this_thread::sleep_for(20us);  // a busy reader, not a spinning one
    }
    ioctl(V_ENC_STOP, nullptr);
    // An open clears the set-up records, never the report of a picture under
    // way: no picture is dropped for a report read back as empty.
    const uint32_t stored = __atomic_load_n(&ring()->push_id, __ATOMIC_ACQUIRE) - first;
    EXPECT_GT(opens, 1000);
    EXPECT_EQ(not_stored, 0) << opens << " opens";
    EXPECT_GT(stored, 30u);
}

TEST_F(EncdrvBuild, TheCaptureSidesMotionFlagIsReportedWithoutMotionVectorReports) {
    start();  // motion detection off at V_ENC_INIT: the kit makes no reports
    ASSERT_EQ(ioctl(V_ENC_MOTION_ENABLE, nullptr), 0);
    MotionWaiter waiter([this](unsigned cmd, const void *arg) { return ioctl(cmd, arg); });
    sensor_motion_flag = 1;
    EXPECT_TRUE(waiter.wait());
    waiter.end();
    EXPECT_EQ(waiter.rc, 0);
    EXPECT_EQ(waiter.found, 0x10u);
    EXPECT_EQ(sensor_motion_flag, 0);  // taken
    ioctl(V_ENC_MOTION_DISABLE, nullptr);
}

// Last: it unloads the module (and loads it again for the suite's end).
TEST_F(EncdrvBuild, ZUnloadTakesEveryCaptureHookBack) {
    start();
    delete file_;
    file_ = nullptr;
    std::string why;
    ASSERT_EQ(vk::module_unload(kModule, &why), 0) << why;
    for (tcc_enc_push_fn hook : {fcn_tcc_enc_push0, fcn_tcc_enc_push1, fcn_tcc_enc_push2, fcn_tcc_enc_push3})
        EXPECT_EQ(hook, nullptr);
    std::this_thread::sleep_for(300ms);  // the capture drivers run on without calling into it
    ASSERT_EQ(vk::module_load(ENCDRV_KO, {}, &why), 0) << why;
    ASSERT_EQ(vk::OpenFile::open("vpu_enc", 2, &file_), 0);
}

}  // namespace
