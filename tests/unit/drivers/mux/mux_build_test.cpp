// What differs between the two builds of the display-mux module, for the
// build this program loads (KC_MUX_576: the composite build): the snapshot
// buffers, the thinning of the full-screen camera, the live rate and where
// the lane copy is made.
#include <atomic>

#include "mux_fixture.h"

namespace {

using namespace muxtest;

#ifdef KC_MUX_576
constexpr bool k576 = true;
constexpr uint32_t kJpegBuffer = 1843200;
#else
constexpr bool k576 = false;
constexpr uint32_t kJpegBuffer = MUX_JPEG_BUFFER;
#endif

class MuxBuild : public ::testing::Test, protected vktest::TestLog {
protected:
    static void SetUpTestSuite() {
        pool_ = new PhysPool;
        board_with_module(KC_MUX_KO);
        front_ = make_picture(*pool_, 1280, 720);
        front_.fill(0, 0, 1280, 720, kRed);
        rear_ = make_picture(*pool_, 1280, 720);
        rear_.fill(0, 0, 1280, 720, kCyan);
    }
    static void TearDownTestSuite() {
        board_without_module(module_name());
        delete pool_;
    }
    static std::string module_name() { return k576 ? "kc_mux_drv_576" : "kc_mux_drv"; }
    void SetUp() override {
        mux_ = std::make_unique<Dev>("kc_mux");
        ASSERT_TRUE(mux_->ok());
        ASSERT_EQ(mux_->set(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);
    }
    void show(int mode, int full, int pip) {
        mux_disp d = layout(mode, full, pip);
        ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_DISP, &d), 0);
        ASSERT_EQ(mux_->set(IOCTL_SET_MUX_DISP_ONOFF, 1), 0);
    }
    static void push(const Picture &p, int ch) {
        mux_queue_unit u = p.unit(ch);
        (ch == 2 ? fcn_tcc_live_push2 : fcn_tcc_live_push3)(&u);
    }
    static void feed(int ms, int spacing_ms = 16) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            push(rear_, 3);
            push(front_, 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(spacing_ms));
        }
    }
    // Pictures until `done` holds, at most `limit` (the threads run at their
    // own pace, slower on a loaded machine).
    template <typename Done>
    static bool feed_until(Done done, std::chrono::milliseconds limit = 5s) {
        return testwait::eventually(
            [&] {
                if (done()) return true;
                feed(50);
                return false;
            },
            limit, 0ms);
    }
    static uint64_t scales() {
        std::string s = board::display_stats();
        return std::stoull(s.substr(s.find("scaler ") + 7));
    }
    static PhysPool *pool_;
    static Picture front_, rear_;
    std::unique_ptr<Dev> mux_;
};
PhysPool *MuxBuild::pool_;
Picture MuxBuild::front_, MuxBuild::rear_;

TEST_F(MuxBuild, SnapshotBuffersAreTheBuildsOwn) {
    vm_area_struct vma{};
    vma.vm_start = 0x10000000;
    vma.vm_end = vma.vm_start + MUX_JPEG_MAP;
    ASSERT_EQ(mux_->file()->mmap(&vma), 0);
    EXPECT_EQ(vma.vk_size, 2 * kJpegBuffer);
    // 1920 x 1080 fits a buffer of the main build only.
    show(MUX_DISP_FULL, 2, 3);
    feed(200);
    mux_rect size[2] = {{0, 0, 1280, 720}, {0, 0, 1920, 1080}};
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_JPEG_SIZE, size), 0);
    // channel 0 needs a picture: a decoded picture shown
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_DEC), 0);
    // Two of them: the composite build may thin either one, never both.
    for (int i = 0; i < 2; ++i) {
        mux_queue_unit u = front_.unit(0);
        fcn_tcc_dec_push(&u);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(mux_->set(IOCTL_SET_MUX_DISP_SNAP, 0), 0);
    // The queueing thread answers either way: a copy, or the size error.
    const char *refused = "JPEG_SNAP_OUT Size Error!!! - (1920x1080)";
    uint32_t mask = 0;
    testwait::eventually([&] {
        mux_->ioctl(IOCTL_GET_MUX_JPEG_DONE, &mask);
        return mask || logged(refused);
    });
    EXPECT_EQ(mask, k576 ? 0u : 1u);
    EXPECT_EQ(logged(refused), k576);
    if (!k576) {
        EXPECT_EQ(board::region("fb_jpeg")->ptr[540 * 1920 + 960], kRed.y);
    }
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_LIVE), 0);
}

TEST_F(MuxBuild, TheFullScreenCameraIsThinnedInTheCompositeBuildOnly) {
    show(MUX_DISP_FULL, 2, 3);
    feed(300);  // the copies for the recorder are made once and wait for their reader
    testwait::settles(scales, 200ms);  // what the feed left in the queues is shown
    const uint64_t before = scales();
    // slower than either build shows them, so that no picture waits
    for (int i = 0; i < 30; ++i) {
        push(front_, 2);
        std::this_thread::sleep_for(100ms);
    }
    testwait::eventually([&] { return scales() - before >= (k576 ? 25u : 30u); });
    testwait::settles(scales, 200ms);
    // one scaler pass per picture composed full screen
    EXPECT_EQ(scales() - before, k576 ? 25u : 30u);
}

TEST_F(MuxBuild, LiveRateIsTheBuildsOwn) {
    show(MUX_DISP_FULL, 2, 3);
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_LIVE), 0);
    feed(300);
    uint64_t syncs = stat_of("lcd", "syncs"), shown = stat_of("lcd", "updates");
    // a second and a half of the panel's 62 syncs a second
    feed_until([&] { return stat_of("lcd", "syncs") >= syncs + 93; }, 10s);
    double ratio = double(stat_of("lcd", "updates") - shown) / double(stat_of("lcd", "syncs") - syncs);
    // at most the rate's share of 62 syncs
    EXPECT_LE(ratio, (k576 ? 30.0 : 20.0) / 62 + 0.02);
    // The rate itself, with the output kept full: decoded pictures keep the
    // live rate, and the decoder waits until each is taken, so the share of
    // syncs that show a picture is the rate's however slowly they are made.
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_DEC), 0);
    Picture small = make_picture(*pool_, 320, 180);
    small.fill(0, 0, 320, 180, kRed);
    std::atomic<bool> stop{false};
    std::thread decoder([&] {
        while (!stop) {
            mux_queue_unit u = small.unit(0);
            fcn_tcc_dec_push(&u);
            std::this_thread::sleep_for(1ms);
        }
    });
    const uint64_t from = stat_of("lcd", "syncs");
    testwait::eventually([&] { return stat_of("lcd", "syncs") >= from + 18; });  // the output is kept full
    syncs = stat_of("lcd", "syncs"), shown = stat_of("lcd", "updates");
    testwait::eventually([&] { return stat_of("lcd", "syncs") >= syncs + 93; }, 10s);
    ratio = double(stat_of("lcd", "updates") - shown) / double(stat_of("lcd", "syncs") - syncs);
    stop = true;
    decoder.join();
    EXPECT_NEAR(ratio, (k576 ? 30.0 : 20.0) / 62, 0.04);
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_LIVE), 0);
}

TEST_F(MuxBuild, TheLaneCopyFollowsTheFrontCameraFullScreenInTheCompositeBuild) {
    show(MUX_DISP_PIP, 3, 2);  // the rear camera full screen, the front one in the PIP window
    for (unsigned clr : {IOCTL_CLR_MUX_ALGO_IMAGE, IOCTL_CLR_MUX_MOTION_IMAGE0, IOCTL_CLR_MUX_MOTION_IMAGE1})
        mux_->ioctl(clr);
    feed_until([&] {
        return mux_->get(IOCTL_GET_MUX_MOTION_IMAGE0) == 1u && mux_->get(IOCTL_GET_MUX_MOTION_IMAGE1) == 1u &&
               (k576 || mux_->get(IOCTL_GET_MUX_ALGO_IMAGE) == 1u);
    });
    EXPECT_EQ(mux_->get(IOCTL_GET_MUX_MOTION_IMAGE0), 1u);
    EXPECT_EQ(mux_->get(IOCTL_GET_MUX_MOTION_IMAGE1), 1u);
    EXPECT_EQ(mux_->get(IOCTL_GET_MUX_ALGO_IMAGE), k576 ? 0u : 1u);
    show(MUX_DISP_FULL, 2, 3);
    feed_until([&] { return mux_->get(IOCTL_GET_MUX_ALGO_IMAGE) == 1u; });
    EXPECT_EQ(mux_->get(IOCTL_GET_MUX_ALGO_IMAGE), 1u);
    const uint8_t *b0 = board::region("fb_jpeg")->ptr;
    EXPECT_EQ(b0[120 * 400 + 200], kRed.y);
}

}  // namespace
