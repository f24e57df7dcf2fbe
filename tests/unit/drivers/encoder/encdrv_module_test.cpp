// The encoder module loaded into the kernel stand-in in this process (no
// sandbox needed: it touches no host setting): its requests, the bounds on
// what programs hand in, one encoder thread per board, a clean unload.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "board_services.h"
#include "linux/vkernel.h"
#include "shared/enc_records.h"
#include "enc_channels.h"
#include "kernel_checks.h"
#include "vkernel_host.h"

namespace {

using vktest::threads_named;

// Both cameras at 4096 kbit/s with a key picture every 30 pictures, one a second at 30 pictures a
// second. The minimum quantiser 10 is also the starting one.
HAL_ENC_CH channels() { return two_cameras_720p(4096, 30, 10); }

// The module is loaded once per suite, so driver state carries over from test to test, while each
// test gets its own open of vpu_enc and its own log. A request goes through ioctl() to that open
// file, and the tests judge it by return code, log lines and the number of encoder threads.
class Encdrv : public ::testing::Test, protected vktest::TestLog {
protected:
    static void SetUpTestSuite() {
        // Taken before anything is loaded: the lines the module logs while loading come before any
        // single test's log begins.
        load_log_ = std::make_unique<vktest::LogSince>();
        board::init();
        char dir[] = "/tmp/encdrv-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        vpu_ko_ = std::string(dir) + "/vpu_manager.ko";
        std::ofstream(vpu_ko_) << "board module\n";
        std::string why;
        ASSERT_EQ(vk::module_load(vpu_ko_, {}, &why), 0) << why;
        ASSERT_EQ(vk::module_load(ENCDRV_KO, {}, &why), 0) << why;
    }
    static void TearDownTestSuite() {
        std::string why;
        // Unloading runs in the reverse order of loading. The results are ignored, since encdrv
        // may already be gone.
        vk::module_unload("encdrv", &why);  // unless the suite's test unloaded it
        vk::module_unload("vpu_manager", &why);
        unlink(vpu_ko_.c_str());
        board::shutdown();
    }
    void SetUp() override {
        ASSERT_EQ(vk::OpenFile::open("vpu_enc", 2, &file_), 0);
    }
    void TearDown() override { file_.reset(); }
    // The user-memory scope lasts for this one call and is set up in the calling thread, so a
    // MotionWaiter can use this from its own thread. Requests that write an answer also come
    // through the const pointer.
    long ioctl(unsigned cmd, const void *arg) {
        vk::ScopedUser su(&local_);
        return file_->ioctl(cmd, reinterpret_cast<unsigned long>(arg));
    }
    static std::string vpu_ko_;
    static std::unique_ptr<vktest::LogSince> load_log_;  // since the suite loaded the module
    std::unique_ptr<vk::OpenFile> file_;
    vk::LocalUserAccess local_;
};
std::string Encdrv::vpu_ko_;
std::unique_ptr<vktest::LogSince> Encdrv::load_log_;

TEST_F(Encdrv, LoadMadeTheDeviceAndTheRing) {
    EXPECT_TRUE(load_log_->logged("[ENCODER_DRIVER : Create Queue Ok]"));
    EXPECT_TRUE(load_log_->logged("###  KC Encoder Driver Ver 2.11.1 HLS 2014-05-28  #"));
    EXPECT_EQ(vk::nodes_of_module("encdrv"), std::vector<std::string>{"vpu_enc"});
    vm_area_struct vma{};
    vma.vm_start = 0x10000000;
    vma.vm_end = vma.vm_start + ENC_MAP_SIZE;
    EXPECT_EQ(file_->mmap(&vma), 0);
    EXPECT_EQ(vma.vk_size, ENC_MAP_SIZE);
    // The mapping is given as a page number; shifted by 12 (4096-byte pages) it must be the
    // physical start of the stream region. The cast makes the shift 64 bits wide.
    EXPECT_EQ(uint64_t(vma.vk_pfn) << 12, board::region("enc_stream")->phys);
    EXPECT_TRUE(logged("[Encoder Driver :  MMAP OK]"));
}

TEST_F(Encdrv, AudioPushSizeIsBoundedAndOneBlockWaitsAtATime) {
    // 8191 is the largest size taken and 1 the smallest. The order matters: 2048 comes last, so it
    // is the size in force for the log check and for the block written below.
    struct Case {
        uint32_t size;
        long rc;
    } cases[] = {{0, -EINVAL}, {8192, -EINVAL}, {100000, -EINVAL}, {8191, 0}, {1, 0}, {2048, 0}};
    for (const auto &c : cases) EXPECT_EQ(ioctl(V_ENC_AUDIO_INIT, &c.size), c.rc) << c.size;
    EXPECT_TRUE(logged("Audio Init : Push size = 2048 "));
    std::vector<uint8_t> block(2048, 1);
    EXPECT_EQ(ioctl(V_ENC_AUDIO_WRITE, block.data()), 0);
    EXPECT_EQ(ioctl(V_ENC_AUDIO_WRITE, block.data()), -1);  // the first is still pending
}

TEST_F(Encdrv, PayloadsThatCannotBeCopiedAnswerEfault) {
    encoder_change_param p{};
    struct Case {
        unsigned cmd;
        const char *line;
    } cases[] = {{V_ENC_SET_PARAM, "IOCTL ERROR V_ENC_SET_PARAM"},
                 {V_ENC_DEBUG_MGS, "IOCTL ERROR V_ENC_DEBUG_MGS"},
                 {V_ENC_VIDEO_MODE, "IOCTL ERROR V_ENC_VIDEO_MODE"},
                 {V_ENC_AUDIO_INIT, "IOCTL ERROR V_ENC_AUDIO_INIT"},
                 {V_ENC_MOTION_INIT, "IOCTL ERROR V_ENC_MOTION_INIT"},
                 {V_ENC_INIT, "IOCTL ERROR V_ENC_INIT"}};
    for (const auto &c : cases) {
        // Armed anew for each request, so the copy fails although the pointer is valid. That is
        // also why one record can stand for every request's payload: its contents play no part.
        vk::fault_copy_fail(1);
        EXPECT_EQ(ioctl(c.cmd, &p), -EFAULT) << c.line;
        EXPECT_TRUE(logged(c.line)) << c.line;
    }
    // No fault is armed here, so the record is copied and then refused for its values: -EINVAL,
    // not -EFAULT.
    mv_param_t bad{1, 4, 3, 2, 1280, 720, 3};
    EXPECT_EQ(ioctl(V_ENC_MOTION_INIT, &bad), -EINVAL);
}

TEST_F(Encdrv, UnknownRequestIsLoggedAndAnsweredZero) {
    EXPECT_EQ(ioctl(11, nullptr), 0);
    EXPECT_EQ(ioctl(43, nullptr), 0);
    bool found = false;
    // The lines are walked by hand because the level has to match as well as the whole text.
    for (const auto &l : test_log_lines())
        if (l.text == "encdrv: Unsupported ioctl[43]!!!" && l.level == 3) found = true;
    EXPECT_TRUE(found);
}

TEST_F(Encdrv, QueueWaitWithoutPicturesTimesOutAfterASecond) {
    auto start = std::chrono::steady_clock::now();
    // A timeout is not an error to the caller: the answer is 0 and only the log line tells of it.
    EXPECT_EQ(ioctl(V_ENC_QUEUE_WAIT, nullptr), 0);
    auto took = std::chrono::steady_clock::now() - start;
    // 20 ms of slack below the second, and half a second above it for a loaded machine.
    EXPECT_GE(took, std::chrono::milliseconds(980));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_TRUE(logged("Encoder Queue Read Time Out 0"));
}

TEST_F(Encdrv, SecondOpenLogsTheExceptionalStop) {
    std::unique_ptr<vk::OpenFile> second;
    // The first open is the one SetUp made. The second is not refused, only logged.
    ASSERT_EQ(vk::OpenFile::open("vpu_enc", 2, &second), 0);
    second.reset();
    EXPECT_TRUE(logged("Vpu has been already opened", true));
}

TEST_F(Encdrv, DeinitClosesTheFrontChannelAndTheThreadGoesOnForTheRear) {
    HAL_ENC_CH ch = channels();
    ASSERT_EQ(ioctl(V_ENC_INIT, &ch), 0);
    // V_ENC_INIT alone starts the thread; no V_ENC_START is sent here.
    ASSERT_EQ(threads_named("encoder_thread"), 1);
    EXPECT_EQ(ioctl(V_ENC_DEINIT, nullptr), 0);
    EXPECT_EQ(threads_named("encoder_thread"), 1);  // stopped, then started again for channel 1
    EXPECT_EQ(ioctl(V_ENC_DEINIT, nullptr), 0);     // nothing left to close
    EXPECT_EQ(threads_named("encoder_thread"), 1);
    EXPECT_FALSE(logged("ERROR : encoder_deinit ret : 0x", true));
}

TEST_F(Encdrv, MotionDisableReleasesADetectSleeperWithNothingFound) {
    MotionWaiter waiter([this](unsigned cmd, const void *arg) { return ioctl(cmd, arg); });
    // Shows that the request really blocks; otherwise the release below would prove nothing.
    EXPECT_FALSE(waiter.wait(100));  // it waits for a report
    EXPECT_EQ(ioctl(V_ENC_MOTION_DISABLE, nullptr), 0);
    EXPECT_TRUE(waiter.wait());
    waiter.end();
    EXPECT_EQ(waiter.rc, 0);
    // found starts as 0xFFFFFFFF, so 0 means that the driver wrote an empty report. It is a plain
    // integer, read only after end() has joined the thread.
    EXPECT_EQ(waiter.found, 0u);
}

// A suite of its own: it ends with the module unloaded.
class EncdrvUnload : public Encdrv {};

TEST_F(EncdrvUnload, SecondInitKeepsOneThreadAndUnloadStopsIt) {
    HAL_ENC_CH ch = channels();
    ASSERT_EQ(ioctl(V_ENC_INIT, &ch), 0);
    EXPECT_TRUE(logged("QMR7720 Encoder Init [OK]"));
    EXPECT_EQ(threads_named("encoder_thread"), 1);
    // A second set-up without V_ENC_DEINIT in between must not leave two threads running.
    ASSERT_EQ(ioctl(V_ENC_INIT, &ch), 0);
    EXPECT_EQ(threads_named("encoder_thread"), 1);
    // Closed before the unload, so that no open file still holds the module.
    file_.reset();
    std::string why;
    ASSERT_EQ(vk::module_unload("encdrv", &why), 0) << why;
    EXPECT_EQ(threads_named("encoder_thread"), 0);
    EXPECT_TRUE(vk::nodes_of_module("encdrv").empty());
    // loading it again works: nothing of the first load is left behind
    ASSERT_EQ(vk::module_load(ENCDRV_KO, {}, &why), 0) << why;
    // The open shows that the device node is back; vpu_manager stayed loaded throughout.
    ASSERT_EQ(vk::OpenFile::open("vpu_enc", 2, &file_), 0);
    file_.reset();
    ASSERT_EQ(vk::module_unload("encdrv", &why), 0) << why;
}

}  // namespace
