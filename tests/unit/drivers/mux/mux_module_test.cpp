// The display-mux module (main build) loaded into the kernel stand-in of this
// process with the board's display services: its requests and their checks,
// the composition of the layouts on the LCD and the composite output, the
// user interface's refresh, the copies for the recorder, decoded pictures,
// the pacing and a clean unload.
#include <memory>
#include <sstream>

#include "mux_fixture.h"

namespace {

using namespace muxtest;

// The board and the module are set up once for the program (both suites
// use them).
class MuxDrv : public ::testing::Test, protected vktest::TestLog {
public:
    static void board_up() {
        load_log_ = std::make_unique<vktest::LogSince>();
        pool_ = new PhysPool;
        board_with_module(KC_MUX_KO);
        front_ = make_picture(*pool_, 1280, 720);
        front_.quadrants();
        rear_ = make_picture(*pool_, 1280, 720);
        rear_.fill(0, 0, 1280, 720, kCyan);
        other_ = make_picture(*pool_, 1280, 720);
        other_.fill(0, 0, 1280, 720, kYellow);
    }
    static void board_down() {
        board_without_module("kc_mux_drv");
        delete pool_;
    }

protected:
    void SetUp() override {
        mux_ = std::make_unique<Dev>("kc_mux");
        ASSERT_TRUE(mux_->ok());
        ASSERT_EQ(mux_->set(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);  // as the recorder starts the LCD
    }
    // The recorder's start of the LCD: the output, a layout, the display on.
    void show(int mode, int full, int pip) {
        ASSERT_EQ(mux_->set(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);
        mux_disp d = layout(mode, full, pip);
        ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_DISP, &d), 0);
        ASSERT_EQ(mux_->set(IOCTL_SET_MUX_DISP_ONOFF, 1), 0);
    }
    // Pictures as the capture drivers hand them over, about 60 a second.
    static void feed(int ms, const Picture &front, const Picture &rear, int front_ch = 2, int rear_ch = 3) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            mux_queue_unit f = front.unit(front_ch), r = rear.unit(rear_ch);
            hook(rear_ch)(&r);
            hook(front_ch)(&f);
            std::this_thread::sleep_for(16ms);
        }
    }
    // Pictures until `done` holds, at most `limit`: the threads compose and copy
    // at their own pace, slower on a loaded machine.
    template <typename Done>
    static bool feed_until(Done done, const Picture &front, const Picture &rear, int front_ch = 2, int rear_ch = 3,
                           std::chrono::milliseconds limit = 3s) {
        return testwait::eventually(
            [&] {
                if (done()) return true;
                feed(50, front, rear, front_ch, rear_ch);
                return false;
            },
            limit, 0ms);
    }
    // Pictures until the output shows what `seen` looks for in a picture
    // composed after the call (a few mixer updates on), at most 3 s.
    template <typename Seen>
    static bool feed_until_seen(Seen seen, const Picture &front, const Picture &rear, int front_ch = 2,
                                int rear_ch = 3, const char *output = "lcd") {
        const uint64_t from = stat_of(output, "updates");
        return feed_until([&] { return stat_of(output, "updates") >= from + 3 && seen(); }, front, rear, front_ch,
                          rear_ch);
    }
    static tcc_live_push_fn hook(int ch) {
        tcc_live_push_fn fn = ch == 2 ? fcn_tcc_live_push2 : ch == 3 ? fcn_tcc_live_push3 : fcn_tcc_dec_push;
        EXPECT_NE(fn, nullptr);
        return fn;
    }
    static board::RgbImage lcd() {
        board::RgbImage img;
        EXPECT_TRUE(board::display_image(false, &img));
        return img;
    }
    // Colours in the four quadrants of a picture as seen (the last one in
    // the PIP window's far corner).
    static std::string quadrants_of(const board::RgbImage &img) {
        return {colour_at(img, img.w / 4, img.h / 4), colour_at(img, img.w * 3 / 4, img.h / 4),
                colour_at(img, img.w / 4, img.h * 3 / 4), colour_at(img, img.w * 7 / 8, img.h * 7 / 8)};
    }

    static PhysPool *pool_;
    static Picture front_, rear_, other_;
    static std::unique_ptr<vktest::LogSince> load_log_;  // since the suite loaded the module
    std::unique_ptr<Dev> mux_;
};
std::unique_ptr<vktest::LogSince> MuxDrv::load_log_;
PhysPool *MuxDrv::pool_;
Picture MuxDrv::front_, MuxDrv::rear_, MuxDrv::other_;

struct BoardWithMux : ::testing::Environment {
    void SetUp() override { MuxDrv::board_up(); }
    void TearDown() override { MuxDrv::board_down(); }
};
const auto *const kBoard = ::testing::AddGlobalTestEnvironment(new BoardWithMux);

TEST_F(MuxDrv, LoadMadeTheDevicesTheDebugSwitchAndTheThreads) {
    EXPECT_TRUE(load_log_->logged("### KC MUX Driver Ver 2.4.2 2014-03-24 ###"));
    auto nodes = vk::nodes_of_module("kc_mux_drv");
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, (std::vector<std::string>{"fbrefresh", "kc_mux"}));
    EXPECT_EQ(threads_named("kc_mux_thread"), 1);
    EXPECT_EQ(threads_named("kc_mux_thread2"), 1);
    std::string text;
    ASSERT_TRUE(vk::proc_read("mux_message", &text));
    EXPECT_EQ(text, "usage : echo e(enable)/d(disable) > /proc/mux_message\n");
    EXPECT_EQ(text.size(), 54u);
    EXPECT_EQ(vk::proc_write("mux_message", "x\n"), -EFAULT);
    EXPECT_EQ(vk::proc_write("mux_message", "e\n"), 2);
    EXPECT_TRUE(logged("MUX : Setting Debug Mode to Enable"));
    EXPECT_EQ(vk::proc_write("mux_message", "d"), 1);
    vm_area_struct vma{};
    vma.vm_start = 0x10000000;
    vma.vm_end = vma.vm_start + 16 * MUX_JPEG_BUFFER;
    ASSERT_EQ(mux_->file()->mmap(&vma), 0);
    EXPECT_EQ(vma.vk_size, 2u * MUX_JPEG_BUFFER);  // at most the two buffers
    EXPECT_EQ(uint64_t(vma.vk_pfn) << 12, board::region("fb_jpeg")->phys);
}

TEST_F(MuxDrv, RequestsThatWouldBreakTheOutputAreRefusedAndChangeNothing) {
    EXPECT_EQ(mux_->set(IOCTL_SET_MUX_ROTATE, 4), -EINVAL);
    EXPECT_EQ(mux_->set(IOCTL_SET_MUX_ROTATE, 3), 0);
    EXPECT_TRUE(logged("ROTATE 270"));
    struct Size {
        unsigned cmd;
        mux_rect r;
        long rc;
    } sizes[] = {{IOCTL_SET_MUX_LCD_RES, {0, 0, 1280, 720}, -EINVAL}, {IOCTL_SET_MUX_LCD_RES, {0, 0, 0, 480}, -EINVAL},
                 {IOCTL_SET_MUX_CVBS_RES, {0, 0, 1920, 1080}, -EINVAL}, {IOCTL_SET_MUX_CVBS_RES, {0, 0, 720, 576}, 0},
                 {IOCTL_SET_MUX_CVBS_RES, {0, 0, 720, 480}, 0},          {IOCTL_SET_MUX_LCD_RES, {0, 0, 800, 480}, 0}};
    for (const auto &s : sizes) EXPECT_EQ(mux_->ioctl(s.cmd, &s.r), s.rc) << s.cmd << " " << s.r.w << "x" << s.r.h;
    EXPECT_TRUE(logged("IOCTL_SET_MUX_CVBS_RES = 720x576"));
    mux_disp bad = layout(MUX_DISP_PIP, 2, 7);
    EXPECT_EQ(mux_->ioctl(IOCTL_SET_MUX_DISP, &bad), -EINVAL);
    // Payloads that cannot be read answer -14 and leave the state alone.
    unsigned with_payload[] = {IOCTL_SET_MUX_FPS,    IOCTL_SET_MUX_DISP,     IOCTL_SET_MUX_DISP_FULL,
                               IOCTL_SET_MUX_ZOOM,   IOCTL_SET_MUX_ROTATE,   IOCTL_SET_MUX_LCD_RES,
                               IOCTL_SET_MUX_JPEG,   IOCTL_SET_MUX_DISP_ONOFF, IOCTL_SET_MUX_DEBUG_MSG};
    uint8_t junk[600] = {};
    for (unsigned cmd : with_payload) {
        vk::fault_copy_fail(1);
        EXPECT_EQ(mux_->ioctl(cmd, junk), -EFAULT) << cmd;
    }
    for (unsigned cmd : {IOCTL_GET_MUX_ALGO_IMAGE, IOCTL_GET_MUX_MOTION_IMAGE0, IOCTL_GET_MUX_MOTION_IMAGE1}) {
        vk::fault_copy_fail(1);
        EXPECT_EQ(mux_->ioctl(cmd, junk), -EFAULT) << cmd;
    }
    vk::fault_copy_fail(0);
    EXPECT_EQ(mux_->ioctl(IOCTL_SET_MUX_HDMI_ONOFF, junk), 0);
    EXPECT_TRUE(logged("KC_MUX[Err] : Unsupported ioctl[1026]!!!"));
    EXPECT_EQ(mux_->ioctl(IOCTL_SET_MUX_DISP_NONE), 0);
}

TEST_F(MuxDrv, LayoutsPutTheCamerasInTheirWindowsTurnedForThePanel) {
    struct Case {
        const char *name;
        int mode, full, pip;
        int rotate;  // sent after the layout, -1 none
        std::string quadrants;
        char pip_window;  // at (560, 300), in the PIP window's top left quarter
    } cases[] = {
        {"front full", MUX_DISP_FULL, 2, 3, -1, "RGBg", 'g'},
        {"front with rear in PIP", MUX_DISP_PIP, 2, 3, -1, "RGBC", 'C'},
        {"rear full", MUX_DISP_FULL, 3, 2, -1, "CCCC", 'C'},
        {"rear with front in PIP", MUX_DISP_PIP, 3, 2, -1, "CCCg", 'R'},
        {"front full turned by 270", MUX_DISP_FULL, 2, 3, 3, "gBGR", 'R'},
    };
    for (const auto &c : cases) {
        show(c.mode, c.full, c.pip);
        if (c.rotate >= 0) {
            ASSERT_EQ(mux_->set(IOCTL_SET_MUX_ROTATE, uint32_t(c.rotate)), 0);
        }
        feed_until_seen([&] { return quadrants_of(lcd()) == c.quadrants; }, front_, rear_);
        board::RgbImage img = lcd();
        ASSERT_EQ(img.w, 800);
        ASSERT_EQ(img.h, 480);
        EXPECT_EQ(quadrants_of(img), c.quadrants) << c.name;
        // The PIP window (480, 240) 320 x 240 is cut to 319 x 239 at the edge.
        if (c.mode == MUX_DISP_PIP) {
            EXPECT_EQ(colour_at(img, 560, 300), c.pip_window) << c.name;
            EXPECT_EQ(colour_at(img, 490, 250), c.pip_window == 'R' ? 'R' : 'C') << c.name;
            EXPECT_EQ(colour_at(img, 470, 360), c.full == 2 ? 'g' : 'C') << c.name;
        }
    }
}

TEST_F(MuxDrv, TheRecordersOrderRotationThenLcdThenLayoutShowsTheTurnedPicture) {
    // The recorder picks rotation 0 for an LCD that is wider than tall and
    // switches the LCD on before the layout, which turns the output by 90
    // degrees: the read channel follows the picture it shows.
    ASSERT_EQ(mux_->set(IOCTL_SET_MUX_ROTATE, 0), 0);
    ASSERT_EQ(mux_->set(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);
    EXPECT_TRUE(logged("lcd.heigth = 480"));
    mux_disp d = layout(MUX_DISP_FULL, 2, 3);
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_DISP, &d), 0);
    ASSERT_EQ(mux_->set(IOCTL_SET_MUX_DISP_ONOFF, 1), 0);
    feed_until_seen([&] { return quadrants_of(lcd()) == "RGBg"; }, front_, rear_);
    EXPECT_EQ(quadrants_of(lcd()), "RGBg");
}

TEST_F(MuxDrv, TheFullScreenChannelOneIsMirroredAndOnlyThere) {
    // Channel 1 is the rear camera of one board variant; its pictures come
    // through the same hook.
    show(MUX_DISP_FULL, 1, 3);
    feed_until_seen([&] { return quadrants_of(lcd()) == "GRgB"; }, front_, rear_, 1, 3);
    EXPECT_EQ(quadrants_of(lcd()), "GRgB");
    show(MUX_DISP_PIP, 1, 3);
    feed_until_seen([&] { return colour_at(lcd(), 640, 360) == 'C'; }, front_, rear_, 1, 3);
    board::RgbImage img = lcd();
    EXPECT_EQ(colour_at(img, 200, 120), 'R');
    EXPECT_EQ(colour_at(img, 640, 360), 'C');
    show(MUX_DISP_FULL, 2, 3);
}

TEST_F(MuxDrv, TheUserInterfaceIsTurnedOntoThePanelOverTheVideoWithItsColourKey) {
    show(MUX_DISP_FULL, 2, 3);
    Dev fb("fb0"), refresh("fbrefresh");
    ASSERT_TRUE(refresh.ok());
    EXPECT_TRUE(logged("Open FB-Refresh Function"));
    // The kit's page: the key colour everywhere, a yellow box at (100, 50).
    auto *page = reinterpret_cast<uint32_t *>(board::region("fb_video")->ptr) + 800 * 480;
    for (int i = 0; i < 800 * 480; ++i) page[i] = 0xFF32323C;
    for (int y = 50; y < 130; ++y)
        for (int x = 100; x < 300; ++x) page[y * 800 + x] = 0xFFFFFF00;
    fb.set(FB_REQ_ALPHA_ONOFF, 0);
    uint32_t key[3] = {50, 50, 60};
    ASSERT_EQ(fb.ioctl(FB_REQ_CHROMA_KEY, key), 0);
    ASSERT_EQ(refresh.write("r", 1), 1);
    feed_until_seen([&] { return colour_at(lcd(), 200, 90) == 'Y'; }, front_, rear_);
    board::RgbImage img = lcd();
    EXPECT_EQ(colour_at(img, 200, 90), 'Y');   // the box, where the kit drew it
    EXPECT_EQ(colour_at(img, 200, 200), 'R');  // the video through the key colour
    EXPECT_EQ(colour_at(img, 600, 360), 'g');
    // A GUI rectangle request copies part of the page at once.
    for (int y = 300; y < 400; ++y)
        for (int x = 500; x < 700; ++x) page[y * 800 + x] = 0xFFFFFF00;
    mux_rect r = {500, 300, 200, 100};
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_GUI_ROTATE, &r), 0);
    EXPECT_FALSE(logged("IOCTL_SET_MUX_GUI_ROTATE Time out!!!!! 300ms over!!!"));
    img = lcd();
    EXPECT_EQ(colour_at(img, 600, 350), 'Y');
    // Auto refresh follows the page by itself.
    ASSERT_EQ(refresh.ioctl(FBREFRESH_AUTO_ON), 0);
    for (int i = 0; i < 800 * 480; ++i) page[i] = 0xFF32323C;
    testwait::eventually([&] {
        img = lcd();
        return colour_at(img, 200, 90) == 'R' && colour_at(img, 600, 350) == 'g';
    });
    ASSERT_EQ(refresh.ioctl(FBREFRESH_AUTO_OFF), 0);
    img = lcd();
    EXPECT_EQ(colour_at(img, 200, 90), 'R');
    EXPECT_EQ(colour_at(img, 600, 350), 'g');
    fb.set(FB_REQ_ALPHA_ONOFF, 1);
    for (int i = 0; i < 800 * 480; ++i) page[i] = 0;
    refresh.write("r", 1);
}

TEST_F(MuxDrv, TheCompositeOutputTakesTheVideoAndGivesItBackToTheLcd) {
    show(MUX_DISP_PIP, 2, 3);
    Dev composite("composite");
    composite_start on{1, 0};
    ASSERT_EQ(composite.ioctl(COMPOSITE_REQ_START, &on), 0);
    ASSERT_EQ(mux_->set(IOCTL_SET_MUX_CVBS_ONOFF, 1), 0);
    board::RgbImage tv;
    feed_until_seen([&] { return board::display_image(true, &tv) && colour_at(tv, 600, 360) == 'C'; }, front_, rear_,
                    2, 3, "composite");
    ASSERT_TRUE(board::display_image(true, &tv));
    EXPECT_EQ(tv.w, 720);
    EXPECT_EQ(tv.h, 480);
    // Not turned: the composite output is upright as composed.
    EXPECT_EQ(colour_at(tv, 180, 120), 'R');
    EXPECT_EQ(colour_at(tv, 300, 360), 'B');
    EXPECT_EQ(colour_at(tv, 600, 360), 'C');  // PIP at (480, 240), cut to the 720-pixel width
    EXPECT_EQ(colour_at(tv, 460, 360), 'g');
    EXPECT_EQ(colour_at(lcd(), 200, 120), 'k');  // the LCD's video layer is off meanwhile
    uint32_t pal = 0;
    ASSERT_EQ(composite.ioctl(COMPOSITE_REQ_END, &pal), 0);
    ASSERT_EQ(mux_->set(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);
    feed_until_seen([&] { return quadrants_of(lcd()) == "RGBC"; }, front_, rear_);
    EXPECT_FALSE(board::display_image(true, &tv));
    EXPECT_EQ(quadrants_of(lcd()), "RGBC");
}

TEST_F(MuxDrv, CopiesForTheLaneFinderAndTheMotionDetectionWaitForTheirReaders) {
    show(MUX_DISP_PIP, 2, 3);
    for (unsigned clr : {IOCTL_CLR_MUX_ALGO_IMAGE, IOCTL_CLR_MUX_MOTION_IMAGE0, IOCTL_CLR_MUX_MOTION_IMAGE1})
        mux_->ioctl(clr);
    auto ready = [this](unsigned get) { return mux_->get(get) == 1u; };
    feed_until([&] { return ready(IOCTL_GET_MUX_ALGO_IMAGE) && ready(IOCTL_GET_MUX_MOTION_IMAGE0) &&
                            ready(IOCTL_GET_MUX_MOTION_IMAGE1); },
               front_, rear_);
    EXPECT_EQ(mux_->get(IOCTL_GET_MUX_ALGO_IMAGE), 1u);
    EXPECT_EQ(mux_->get(IOCTL_GET_MUX_MOTION_IMAGE0), 1u);
    EXPECT_EQ(mux_->get(IOCTL_GET_MUX_MOTION_IMAGE1), 1u);
    const uint8_t *b0 = board::region("fb_jpeg")->ptr, *b1 = b0 + MUX_JPEG_BUFFER;
    // motion image 1: the rear camera at 160 x 120 in buffer 1
    EXPECT_EQ(b1[60 * 160 + 80], kCyan.y);
    EXPECT_EQ(b1[19200 + 30 * 80 + 40], kCyan.u);
    EXPECT_EQ(b1[24000 + 30 * 80 + 40], kCyan.v);
    // motion image 0: the front camera at 160 x 120 over the start of buffer 0
    EXPECT_EQ(b0[30 * 160 + 40], kRed.y);
    EXPECT_EQ(b0[90 * 160 + 120], kGray.y);
    // Only the lane image asked again: 400 x 240, whole, in buffer 0.
    mux_->ioctl(IOCTL_CLR_MUX_ALGO_IMAGE);
    feed_until([&] { return ready(IOCTL_GET_MUX_ALGO_IMAGE); }, front_, rear_);
    ASSERT_EQ(mux_->get(IOCTL_GET_MUX_ALGO_IMAGE), 1u);
    EXPECT_EQ(b0[60 * 400 + 100], kRed.y);
    EXPECT_EQ(b0[60 * 400 + 300], kGreen.y);
    EXPECT_EQ(b0[180 * 400 + 100], kBlue.y);
    EXPECT_EQ(b0[180 * 400 + 300], kGray.y);
    EXPECT_EQ(b0[96000 + 30 * 200 + 50], kRed.u);
    // A flag nobody clears keeps its copy: new pictures do not touch it.
    feed_until_seen([&] { return colour_at(lcd(), 200, 120) == 'Y'; }, other_, rear_);
    EXPECT_EQ(b0[180 * 400 + 300], kGray.y);
    EXPECT_EQ(b1[60 * 160 + 80], kCyan.y);
    mux_->ioctl(IOCTL_CLR_MUX_MOTION_IMAGE0);
    feed_until([&] { return ready(IOCTL_GET_MUX_MOTION_IMAGE0); }, other_, rear_);
    EXPECT_EQ(mux_->get(IOCTL_GET_MUX_MOTION_IMAGE0), 1u);
    EXPECT_EQ(b0[30 * 160 + 40], kYellow.y);
    EXPECT_EQ(b0[180 * 400 + 300], kGray.y);  // the lane image behind motion image 0 stays

    // The board counts, per copy, the ready answers of 1 and the clears.
    auto copies = [] {
        board::CtlResult r;
        EXPECT_TRUE(board::ctl({"display", "copies"}, &r));
        std::vector<int> n;
        std::istringstream in(r.out);
        for (std::string w; in >> w;)
            if (isdigit(static_cast<unsigned char>(w[0]))) n.push_back(std::stoi(w));
        EXPECT_EQ(n.size(), 6u) << r.out;
        n.resize(6);
        return n;  // lane ready, cleared, motion0 ready, cleared, motion1 ready, cleared
    };
    const std::vector<int> before = copies();
    EXPECT_EQ(mux_->get(IOCTL_GET_MUX_MOTION_IMAGE0), 1u);
    mux_->ioctl(IOCTL_CLR_MUX_MOTION_IMAGE1);
    EXPECT_EQ(mux_->get(IOCTL_GET_MUX_MOTION_IMAGE1), 0u);  // an answer of 0 is not counted
    std::vector<int> want = before;
    want[2] += 1, want[5] += 1;
    EXPECT_EQ(copies(), want);
}

// A held picture is not copied again: with only the rear camera shown, or
// with the front camera gone, the front's copies are not refreshed.
TEST_F(MuxDrv, CopiesAreMadeOnlyOfPicturesTakenSinceTheLastCopy) {
    auto ready = [this](unsigned get) { return mux_->get(get) == 1u; };
    auto clear_all = [this] {
        for (unsigned clr : {IOCTL_CLR_MUX_ALGO_IMAGE, IOCTL_CLR_MUX_MOTION_IMAGE0, IOCTL_CLR_MUX_MOTION_IMAGE1})
            mux_->ioctl(clr);
    };
    auto rear_only = [](int ms) {
        for (int t = 0; t < ms; t += 16) {
            mux_queue_unit r = rear_.unit(3);
            hook(3)(&r);
            std::this_thread::sleep_for(16ms);
        }
    };
    for (bool unplugged : {false, true}) {
        show(MUX_DISP_PIP, 2, 3);
        clear_all();
        feed_until([&] { return ready(IOCTL_GET_MUX_ALGO_IMAGE) && ready(IOCTL_GET_MUX_MOTION_IMAGE0) &&
                                ready(IOCTL_GET_MUX_MOTION_IMAGE1); },
                   front_, rear_);
        ASSERT_TRUE(ready(IOCTL_GET_MUX_MOTION_IMAGE1));
        if (!unplugged) show(MUX_DISP_FULL, 3, 2);
        // The front picture taken last before the change may still be
        // copied once (the first pass); after that nothing new comes from
        // the front for as long as pictures are fed (the second).
        auto front_copied = [&] { return ready(IOCTL_GET_MUX_ALGO_IMAGE) || ready(IOCTL_GET_MUX_MOTION_IMAGE0); };
        for (int pass = 0; pass < 2; pass++) {
            clear_all();
            if (!unplugged) {
                EXPECT_TRUE(feed_until([&] { return ready(IOCTL_GET_MUX_MOTION_IMAGE1); }, front_, rear_))
                    << "the rear goes on";
            }
            const bool quiet = testwait::stays(
                [&] {
                    if (unplugged)
                        rear_only(48);
                    else
                        feed(48, front_, rear_);
                    return pass == 0 || !front_copied();
                },
                400ms, 0ms);
            if (pass == 1) {
                EXPECT_TRUE(quiet) << unplugged;
            }
        }
    }
}

TEST_F(MuxDrv, DisplayOffBlanksTheBuffersAndTakesNoPictures) {
    show(MUX_DISP_FULL, 2, 3);
    feed_until_seen([&] { return quadrants_of(lcd()) == "RGBg"; }, front_, rear_);
    ASSERT_EQ(mux_->set(IOCTL_SET_MUX_DISP_ONOFF, 0), 0);
    EXPECT_TRUE(logged("IOCTL_SET_MUX_DISP_ONOFF - DISP OFF"));
    EXPECT_TRUE(logged("-> VIDEO BUFFER CLEAR."));
    feed_until([&] { return quadrants_of(lcd()) == "kkkk"; }, front_, rear_);
    board::RgbImage img = lcd();
    EXPECT_EQ(quadrants_of(img), "kkkk");
    const uint8_t *buf = board::region("fb_scale")->ptr;
    EXPECT_EQ(buf[5 * 622080 + 100], 0);
    EXPECT_EQ(buf[5 * 622080 + 800 * 480 + 100], 128);
    ASSERT_EQ(mux_->set(IOCTL_SET_MUX_DISP_ONOFF, 1), 0);
    feed_until_seen([&] { return quadrants_of(lcd()) == "RGBg"; }, front_, rear_);
    EXPECT_EQ(quadrants_of(lcd()), "RGBg");
}

TEST_F(MuxDrv, ClosingTheDeviceLeavesTheEnginesToTheThreads) {
    show(MUX_DISP_FULL, 2, 3);
    for (int i = 0; i < 3; ++i) Dev("kc_mux");  // opened and released
    mux_.reset();
    feed_until_seen([&] { return quadrants_of(lcd()) == "YYYY"; }, other_, rear_);
    EXPECT_EQ(quadrants_of(lcd()), "YYYY");
    feed_until_seen([&] { return quadrants_of(lcd()) == "RGBg"; }, front_, rear_);
    EXPECT_EQ(quadrants_of(lcd()), "RGBg");
}

TEST_F(MuxDrv, ZoomShowsTheZoomWindowInTheDestinationWindow) {
    show(MUX_DISP_FULL, 2, 3);
    mux_rect z[2] = {{0, 0, 640, 360}, {0, 0, 800, 480}};  // the red quarter, whole screen
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_ZOOM, z), 0);
    feed_until_seen([&] { return quadrants_of(lcd()) == "RRRR"; }, front_, rear_);
    EXPECT_EQ(quadrants_of(lcd()), "RRRR");
    mux_rect out[2] = {};
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_ZOOM, out), 0);  // four zero sizes: zoomed out
    feed_until_seen([&] { return quadrants_of(lcd()) == "RGBg"; }, front_, rear_);
    EXPECT_EQ(quadrants_of(lcd()), "RGBg");
}

TEST_F(MuxDrv, LiveOutputIsPacedBelowItsRate) {
    show(MUX_DISP_FULL, 2, 3);
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_LIVE), 0);  // rate 20
    const uint64_t first = stat_of("lcd", "pictures");
    feed_until([&] { return stat_of("lcd", "pictures") >= first + 2; }, front_, rear_);
    const uint64_t syncs = stat_of("lcd", "syncs"), shown = stat_of("lcd", "pictures");
    // about two seconds of the panel's 62 syncs a second
    feed_until([&] { return stat_of("lcd", "syncs") >= syncs + 124; }, front_, rear_, 2, 3, 10s);
    const double s = double(stat_of("lcd", "syncs") - syncs), p = double(stat_of("lcd", "pictures") - shown);
    EXPECT_GT(s, 30);
    EXPECT_GT(p, 5);
    EXPECT_LE(p / s, 20.0 / 62 + 0.02);
}

TEST_F(MuxDrv, DecodedPicturesAllReachTheDisplayAndTheDecoderWaitsForThem) {
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_DEC), 0);
    EXPECT_TRUE(logged("IOCTL_SET_MUX_DEC"));
    ASSERT_EQ(mux_->set(IOCTL_SET_MUX_FPS, 60), 0);
    EXPECT_TRUE(logged("IOCTL_SET_MUX_FPS = 60fps"));
    const uint64_t before = stat_of("lcd", "updates");
    std::vector<Picture> clip;
    for (int i = 0; i < 30; ++i) {
        clip.push_back(make_picture(*pool_, 640, 360));
        clip.back().fill(0, 0, 640, 360, i % 2 ? kYellow : kCyan);
    }
    for (const auto &p : clip) {
        mux_queue_unit u = p.unit(0);
        fcn_tcc_dec_push(&u);  // waits while the queue holds more than one
    }
    testwait::eventually([&] { return stat_of("lcd", "updates") - before >= 29 && quadrants_of(lcd()) == "YYYY"; });
    // A busy output lock may drop a picture by design; nothing else does.
    EXPECT_GE(stat_of("lcd", "updates") - before, 29u);
    EXPECT_LE(stat_of("lcd", "updates") - before, 30u);
    EXPECT_EQ(quadrants_of(lcd()), "YYYY");
    // A snapshot of the decoded picture, at a size of its own.
    mux_rect size[2] = {{0, 0, 640, 360}, {0, 0, 320, 180}};
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_JPEG_SIZE, size), 0);
    ASSERT_EQ(mux_->set(IOCTL_SET_MUX_DISP_SNAP, 0), 0);
    uint32_t done = 0;
    testwait::eventually([&] {
        done = 0;
        mux_->ioctl(IOCTL_GET_MUX_DISP_SNAP, &done);
        return done != 0;
    });
    EXPECT_EQ(done, 1u);
    uint32_t mask = 0;
    ASSERT_EQ(mux_->ioctl(IOCTL_GET_MUX_JPEG_DONE, &mask), 0);
    EXPECT_EQ(mask, 1u);  // channel 0
    ASSERT_EQ(mux_->ioctl(IOCTL_GET_MUX_JPEG_DONE, &mask), 0);  // the same value clears it
    EXPECT_EQ(mask, 1u);
    mask = 1;
    ASSERT_EQ(mux_->ioctl(IOCTL_GET_MUX_JPEG_DONE, &mask), 0);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(board::region("fb_jpeg")->ptr[90 * 320 + 160], kYellow.y);
    // A snapshot larger than its buffer is not made.
    mux_rect huge[2] = {{0, 0, 640, 360}, {0, 0, 2000, 1200}};
    mux_->ioctl(IOCTL_SET_MUX_JPEG_SIZE, huge);
    mux_->set(IOCTL_SET_MUX_DISP_SNAP, 0);
    EXPECT_TRUE(testwait::eventually([&] { return logged("JPEG_SNAP_OUT Size Error!!! - (2000x1200)"); }));
    mask = 0;
    mux_->ioctl(IOCTL_GET_MUX_JPEG_DONE, &mask);
    EXPECT_EQ(mask, 0u);
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_LIVE), 0);
}

TEST_F(MuxDrv, APictureLeftInTheSnapshotBuffersIsShownOnRequest) {
    uint8_t *b0 = board::region("fb_jpeg")->ptr;
    const int w = 640, h = 360;
    memset(b0, kGreen.y, size_t(w) * h);
    memset(b0 + w * h, kGreen.u, size_t(w) * h / 4);
    memset(b0 + w * h * 5 / 4, kGreen.v, size_t(w) * h / 4);
    mux_queue_unit d[4] = {};
    d[0].width = w;
    d[0].height = h;
    ASSERT_EQ(mux_->ioctl(IOCTL_SET_MUX_JPEG, d), 0);
    EXPECT_TRUE(logged("IOCTL_SET_MUX_JPEG"));
    testwait::eventually([&] { return quadrants_of(lcd()) == "GGGG"; });
    EXPECT_EQ(quadrants_of(lcd()), "GGGG");
    show(MUX_DISP_FULL, 2, 3);
}

// A suite of its own: it unloads the module (and loads it again).
class MuxDrvUnload : public MuxDrv {};

TEST_F(MuxDrvUnload, UnloadStopsTheThreadsAndLeavesNothingBehind) {
    mux_.reset();
    std::string why;
    ASSERT_EQ(vk::module_unload("kc_mux_drv", &why), 0) << why;
    EXPECT_EQ(threads_named("kc_mux_thread"), 0);
    EXPECT_EQ(threads_named("kc_mux_thread2"), 0);
    EXPECT_TRUE(vk::nodes_of_module("kc_mux_drv").empty());
    EXPECT_EQ(fcn_tcc_live_push2, nullptr);
    EXPECT_EQ(fcn_tcc_dec_push, nullptr);
    std::string text;
    EXPECT_FALSE(vk::proc_read("mux_message", &text));
    ASSERT_EQ(vk::module_load(KC_MUX_KO, {}, &why), 0) << why;
    EXPECT_NE(fcn_tcc_live_push3, nullptr);
}

}  // namespace
