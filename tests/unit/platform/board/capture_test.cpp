// The board's capture drivers and VPU manager loaded into the kernel
// stand-in in this process: their device nodes, the V4L2 set-up, streaming
// only between stream on and off, the private requests and what reaches the
// encoder's capture descriptors.
#include <gtest/gtest.h>

#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/capture.h"
#include "board_services.h"
#include "camera_stream.h"
#include "kernel_checks.h"
#include "eventually.h"
#include "linux/vkernel.h"
#include "shared/capture_records.h"
#include "vkernel_host.h"

namespace {

using namespace std::chrono_literals;

// Runs the board's capture driver inside the test process and watches what it hands to the
// encoder. Requests go in through an opened video0 node; pictures come back through the hook
// fcn_tcc_enc_push0, where take_picture records the descriptor and the top rows of luma under g_m.
// The driver has to be given a format, requested buffers and queued buffers before its stream can
// start. The modules are loaded once for the whole suite, while each test gets a freshly opened
// node and an empty picture list. Separate tests cover the sysfs presence attribute and the VPU
// manager's clock request.
std::mutex g_m;
std::vector<queue_unit> g_pictures;
std::vector<uint8_t> g_first_y;  // the first rows of the newest picture

// Stands in for the encoder. The descriptor is copied because the unit goes back with
// tcc_free_queue0 before the hook returns. Only 64 rows of Y are kept, 81920 bytes at a width of
// 1280, which is enough for the OSD tests. When the address has no mapping, g_first_y keeps its
// former content.
int take_picture(queue_unit *d) {
    std::lock_guard<std::mutex> g(g_m);
    g_pictures.push_back(*d);
    const uint8_t *y = board::phys_ptr(d->buf[0], d->width * 64);
    if (y) g_first_y.assign(y, y + d->width * 64);
    tcc_free_queue0(d);
    return 0;
}

// Takes g_m itself, and std::mutex is not recursive, so a caller must not hold the lock here or in
// wait_pictures.
size_t pictures() {
    std::lock_guard<std::mutex> g(g_m);
    return g_pictures.size();
}

// n is a total since SetUp emptied the list, not a number of further pictures. To wait for three
// more, pass the present count plus 3.
bool wait_pictures(size_t n, int ms = 3000) {
    return testwait::eventually([n] { return pictures() >= n; }, std::chrono::milliseconds(ms));
}

// mkdtemp replaces the X's in the array in place, so dir must be a writable array and not a
// pointer to a literal. A failure gives an empty string.
std::string tmp_dir() {
    char dir[] = "/tmp/board-capture-XXXXXX";
    return mkdtemp(dir) ? dir : "";
}

// A board module file by name: the board enables its own module of that name.
void load(const std::string &dir, const std::string &name) {
    std::ofstream(dir + "/" + name + ".ko") << "board module\n";
    std::string why;
    ASSERT_EQ(vk::module_load(dir + "/" + name + ".ko", {}, &why), 0) << name << ": " << why;
}

class Capture : public ::testing::Test, protected vktest::TestLog {
protected:
    // The board has to be up before a module is loaded, and it is shut down only after both
    // modules are unloaded.
    static void SetUpTestSuite() {
        board::init();
        dir_ = tmp_dir();
        load(dir_, "kc_capture0_drv");
        load(dir_, "vpu_manager");
    }
    static void TearDownTestSuite() {
        std::string why;
        vk::module_unload("kc_capture0_drv", &why);
        vk::module_unload("vpu_manager", &why);
        board::shutdown();
    }
    void SetUp() override {
        ASSERT_EQ(vk::OpenFile::open("video0", 2, &file_), 0);
        // The hook runs outside the test's own flow of control, so even this clearing needs the
        // lock.
        std::lock_guard<std::mutex> g(g_m);
        g_pictures.clear();
    }
    void TearDown() override {
        // The hook is taken away before the node is closed, since the close may be what ends a
        // stream that is still running. The release store matches the one that installs it.
        __atomic_store_n(&fcn_tcc_enc_push0, (tcc_enc_push_fn) nullptr, __ATOMIC_RELEASE);
        file_.reset();
    }
    // Sends a request as a user process would: while su lives, local_ serves the driver's user
    // copies, so arg can point at the test's own variables. Without f it goes to the test's
    // video0.
    long ioctl(unsigned long cmd, void *arg, vk::OpenFile *f = nullptr) {
        vk::ScopedUser su(&local_);
        return (f ? f : file_.get())->ioctl(static_cast<unsigned>(cmd), reinterpret_cast<unsigned long>(arg));
    }
    // The recorder's set-up: format, 14 buffers requested, queried, queued.
    void set_up(int w, int h) {
        v4l2_format f = vktest::capture_format(w, h);
        ASSERT_EQ(ioctl(VIDIOC_S_FMT, &f), 0);
        v4l2_requestbuffers rb{};
        rb.count = 14;
        rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        rb.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(ioctl(VIDIOC_REQBUFS, &rb), 0);
        // V4L2 lets a driver change the count it was asked for, so the granted number is checked.
        // Valid indexes are then 0 to 13, which makes 14 the first bad one in
        // PicturesFlowOnlyWhileStreaming.
        ASSERT_EQ(rb.count, 14u);
        for (unsigned i = 0; i < rb.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.index = i;
            ASSERT_EQ(ioctl(VIDIOC_QUERYBUF, &b), 0);
            ASSERT_EQ(ioctl(VIDIOC_QBUF, &b), 0);
            // The driver writes the flags back into the caller's record, so b shows the state
            // after queueing.
            EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_QUEUED);
        }
    }
    long stream(bool on, vk::OpenFile *f = nullptr) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // V4L2 takes the buffer type by pointer for both requests, hence the local variable.
        return ioctl(on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type, f);
    }
    // Two pictures of 1280 x 720 with `o` in an OSD slot; the slot is
    // cleared again.
    void stream_with_osd(unsigned long slot_request, capture_osd_t o) {
        // The slot is filled before the stream starts, so the first picture already carries the
        // OSD and no waiting for a change is needed.
        ASSERT_EQ(ioctl(slot_request, &o), 0);
        __atomic_store_n(&fcn_tcc_enc_push0, &take_picture, __ATOMIC_RELEASE);
        set_up(1280, 720);
        ASSERT_EQ(stream(true), 0);
        ASSERT_TRUE(wait_pictures(2));
        stream(false);
        // The module outlives the test, so the slot is emptied with a zeroed record to keep the
        // OSD out of later tests' pictures.
        capture_osd_t none{};
        ioctl(slot_request, &none);
    }
    static std::string dir_;
    std::unique_ptr<vk::OpenFile> file_;
    vk::LocalUserAccess local_;
};
std::string Capture::dir_;

TEST_F(Capture, LoadMakesTheNodesAndTheFormatIsWhatTheSensorCanGive) {
    EXPECT_EQ(vk::nodes_of_module("kc_capture0_drv"), std::vector<std::string>{"video0"});
    EXPECT_EQ(vk::nodes_of_module("vpu_manager"), std::vector<std::string>{"vpu_mgr"});
    struct Case {
        uint32_t w, h, pixfmt;
        long rc;
        uint32_t got_w, got_h;
    } cases[] = {
        {1280, 720, V4L2_PIX_FMT_YVU420, 0, 1280, 720},
        {1920, 1080, V4L2_PIX_FMT_YVU420, 0, 1280, 720},  // larger than the 720p sensor
        {641, 483, V4L2_PIX_FMT_YUV420, 0, 640, 480},     // whole macroblock columns, 8-line steps
        {1280, 720, V4L2_PIX_FMT_RGB24, -EINVAL, 0, 0},
    };
    // Sizes are rounded down, not to the nearest: 641 becomes 640 = 40 * 16 and 483 becomes 480 =
    // 60 * 8. The image size follows the corrected values at 3/2 bytes a pixel for 4:2:0, here
    // 460800.
    for (const auto &c : cases) {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = c.w;
        f.fmt.pix.height = c.h;
        f.fmt.pix.pixelformat = c.pixfmt;
        EXPECT_EQ(ioctl(VIDIOC_S_FMT, &f), c.rc) << c.w << "x" << c.h;
        // A refused format has no resulting size to compare; the zeros in that row are only
        // fillers.
        if (c.rc) continue;
        EXPECT_EQ(f.fmt.pix.width, c.got_w);
        EXPECT_EQ(f.fmt.pix.height, c.got_h);
        EXPECT_EQ(f.fmt.pix.sizeimage, c.got_w * c.got_h * 3 / 2);
    }
    v4l2_format other{};
    other.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(ioctl(VIDIOC_S_FMT, &other), -EINVAL);
}

TEST_F(Capture, PicturesFlowOnlyWhileStreaming) {
    __atomic_store_n(&fcn_tcc_enc_push0, &take_picture, __ATOMIC_RELEASE);
    EXPECT_EQ(stream(true), -EINVAL) << "no buffers requested yet";
    set_up(1280, 720);
    v4l2_buffer past{};
    past.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    past.index = 14;
    EXPECT_EQ(ioctl(VIDIOC_QBUF, &past), -EINVAL);
    EXPECT_TRUE(testwait::stays([] { return pictures() == 0; }, 300ms)) << "set up but not streaming";

    ASSERT_EQ(stream(true), 0);
    ASSERT_TRUE(wait_pictures(5));
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A format that is accepted when idle, so the refusal can only come from the running stream.
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_YVU420;
    EXPECT_EQ(ioctl(VIDIOC_S_FMT, &f), -EBUSY) << "the format cannot change while streaming";
    {
        std::lock_guard<std::mutex> g(g_m);
        EXPECT_EQ(g_pictures[0].width, 1280u);
        EXPECT_EQ(g_pictures[0].gsensor_length, 0u) << "nothing handed over yet";
    }
    EXPECT_EQ(stream(false), 0);
    // a picture under way at the stop is still handed over (late on a loaded machine)
    testwait::settles(pictures, 400ms);
    // Counted only after the number has settled; otherwise a late picture would look like one made
    // after the stop.
    size_t n = pictures();
    EXPECT_TRUE(testwait::stays([&] { return pictures() == n; }, 300ms)) << "stopped";

    // A second opener's close leaves the stream alone; the owner's close ends it.
    ASSERT_EQ(stream(true), 0);
    std::unique_ptr<vk::OpenFile> other;
    ASSERT_EQ(vk::OpenFile::open("video0", 2, &other), 0);
    other.reset();
    // Counted after the second opener has closed, so the three further pictures show that the
    // stream outlived that close.
    n = pictures();
    ASSERT_TRUE(wait_pictures(n + 3));
    // No stream-off request is sent here; the close alone must produce the log line. The node is
    // then opened again to show that it is still usable.
    file_.reset();
    EXPECT_TRUE(logged("capture0: stream off (closed)"));
    ASSERT_EQ(vk::OpenFile::open("video0", 2, &file_), 0);
}

TEST_F(Capture, HandedOverValuesReachEveryDescriptor) {
    // The values lie at a 32-bit address of the caller, as the hand-over
    // record can name only such.
    auto *page = static_cast<uint8_t *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(page, MAP_FAILED);
    const float g[3] = {0.5f, -1.25f, 2.0f};
    memcpy(page, g, sizeof g);
    // The GPS bytes 1 to 20 start at offset 64, well clear of the 12 bytes of floats, so a mix-up
    // of the two addresses would show in the comparison.
    for (int i = 0; i < 20; ++i) page[64 + i] = uint8_t(i + 1);
    const uint32_t at = uint32_t(reinterpret_cast<uintptr_t>(page));

    // The refused records come first and the accepted ones last, so the lengths 12 and 20 found in
    // the descriptors later come from the accepted ones.
    struct Case {
        unsigned long cmd;
        capture_value_t v;
        long rc;
    } cases[] = {
        {VIDIOC_USER_SET_GSENSOR, {2, 12, at}, -EINVAL},       // not a hand-over record
        {VIDIOC_USER_SET_GSENSOR, {1, 33, at}, -EINVAL},       // longer than a descriptor holds
        {VIDIOC_USER_SET_GPS, {1, 0, at + 64}, -EINVAL},
        {VIDIOC_USER_SET_GSENSOR, {1, 12, at}, 0},
        {VIDIOC_USER_SET_GPS, {1, 20, at + 64}, 0},
    };
    for (const auto &c : cases) {
        capture_value_t v = c.v;
        EXPECT_EQ(ioctl(c.cmd, &v), c.rc) << c.v.tag << "/" << c.v.length;
    }
    capture_value_t v{1, 12, at};
    // One user copy is made to fail. The value accepted earlier must survive this, as the pictures
    // below are still expected to carry 12 bytes.
    vk::fault_copy_fail(1);
    EXPECT_EQ(ioctl(VIDIOC_USER_SET_GSENSOR, &v), -EFAULT);

    __atomic_store_n(&fcn_tcc_enc_push0, &take_picture, __ATOMIC_RELEASE);
    set_up(1280, 720);
    ASSERT_EQ(stream(true), 0);
    ASSERT_TRUE(wait_pictures(3));
    {
        std::lock_guard<std::mutex> g2(g_m);
        // The newest picture is examined; all of them were taken after the values had been handed
        // over.
        const queue_unit &d = g_pictures.back();
        EXPECT_EQ(d.gsensor_length, 12u);
        EXPECT_EQ(memcmp(d.gsensor_data, g, 12), 0);
        EXPECT_EQ(d.gps_length, 20u);
        EXPECT_EQ(memcmp(d.gps_data, page + 64, 20), 0);
    }
    stream(false);
    munmap(page, 4096);
}

TEST_F(Capture, PrivateRequestsCheckWhatTheyAreGiven) {
    struct Case {
        unsigned long cmd;
        capture_crop_t crop;
        long rc;
    } crops[] = {
        {VIDIOC_USER_SET_CROP, {0, 0, 1280, 720}, 0},
        {VIDIOC_USER_SET_CROP, {320, 180, 1280, 720}, -EINVAL},  // a 1080p window on a 720p sensor
        {VIDIOC_USER_SET_CROP, {0, 0, 0, 720}, -EINVAL},
    };
    // The second window would reach to 320 + 1280 = 1600 across and 180 + 720 = 900 down. Neither
    // refused window may replace the accepted one, which the statistics below still show as
    // 1280x720+0+0.
    for (const auto &c : crops) {
        capture_crop_t r = c.crop;
        EXPECT_EQ(ioctl(c.cmd, &r), c.rc) << c.crop.x;
    }
    uint32_t on = 1, off = 0;
    EXPECT_EQ(ioctl(VIDIOC_USER_SET_DEBUG, &on), 0);
    EXPECT_TRUE(logged("capture0: debug messages on"));
    EXPECT_EQ(ioctl(VIDIOC_USER_SET_DEBUG, &off), 0);
    EXPECT_EQ(ioctl(VIDIOC_USER_RESTART, &on), 0);
    EXPECT_TRUE(logged("capture0: restart"));
    // A request number the driver does not know gets -ENOTTY, as is usual for ioctl, and not
    // -EINVAL.
    EXPECT_EQ(ioctl(0xC00456EE, &on), -ENOTTY);

    board::CtlResult r;
    ASSERT_TRUE(board::ctl({"capture", "stats"}, &r));
    EXPECT_NE(r.out.find("capture0 loaded"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("crop 1280x720+0+0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("restarts 1"), std::string::npos) << r.out;
}

TEST_F(Capture, OsdPictureIsLaidOverThePictures) {
    const board::Region *reg = board::region("fb_scale");
    ASSERT_NE(reg, nullptr);
    const uint32_t w = 64, h = 16;
    // The test writes through reg->ptr, while the OSD record names the same memory by reg->phys.
    // Luma takes 64 * 16 = 1024 bytes and the chroma after it 512.
    memset(reg->ptr, 0xEE, w * h);                  // Y
    memset(reg->ptr + w * h, 0x80, w * h / 2);      // chroma
    ASSERT_NO_FATAL_FAILURE(stream_with_osd(VIDIOC_USER_SET_OSD3, {1, 32, 16, w, h, reg->phys}));
    // A picture under way at the stop may still arrive, and the hook stays installed until
    // TearDown, so the rows are read under the lock.
    std::lock_guard<std::mutex> g(g_m);
    ASSERT_EQ(g_first_y.size(), 1280u * 64);
    // The OSD covers rows 16 to 31 and columns 32 to 95. Its first byte lies at 16 * 1280 + 32 =
    // 20512, and the whole of it is within the 64 rows kept.
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c) ASSERT_EQ(g_first_y[(16 + r) * 1280 + 32 + c], 0xEE) << r << "," << c;
    EXPECT_NE(g_first_y[15 * 1280 + 32], 0xEE) << "above the OSD the camera's picture";
}

TEST_F(Capture, AnOsdLargerThanTheBoardsMemoryIsNotLaidOver) {
    // 65536 x 65536: its size in 32 bits is 0, which every region holds.
    const board::Region *reg = board::region("fb_scale");
    ASSERT_NE(reg, nullptr);
    // The whole region is filled, so any part of it laid over the picture at 0,0 would turn the
    // first row into 0xEE.
    memset(reg->ptr, 0xEE, reg->size);
    ASSERT_NO_FATAL_FAILURE(stream_with_osd(VIDIOC_USER_SET_OSD0, {1, 0, 0, 0x10000, 0x10000, reg->phys}));
    std::lock_guard<std::mutex> g(g_m);
    ASSERT_EQ(g_first_y.size(), 1280u * 64);
    // The camera's picture may hold some 0xEE bytes of its own, so only a full row of 1280 counts
    // as a failure.
    EXPECT_NE(std::count(g_first_y.begin(), g_first_y.begin() + 1280, 0xEE), 1280) << "the camera's picture, not memory";
}

TEST_F(Capture, RearPlugSwitchesThePresenceAttribute) {
    std::string root = tmp_dir();
    std::string attr = root + "/devices/platform/i2c-gpio.2/i2c-2/2-0060/check";
    // Only the directory is made; the attribute file itself appears when the board writes it.
    // Until then read gives an empty string, which matches neither expected value.
    ASSERT_EQ(system(("mkdir -p " + root + "/devices/platform/i2c-gpio.2/i2c-2/2-0060").c_str()), 0);
    board::set_sysfs_root(root);
    auto read = [&] {
        std::ifstream f(attr);
        std::string s;
        std::getline(f, s);
        return s;
    };
    board::CtlResult r;
    ASSERT_TRUE(board::ctl({"camera", "rear", "off"}, &r));
    EXPECT_EQ(read(), "0");
    ASSERT_TRUE(board::ctl({"camera", "rear", "on"}, &r));
    EXPECT_EQ(read(), "1");
    ASSERT_TRUE(board::ctl({"camera", "front", "off"}, &r));
    EXPECT_EQ(read(), "1") << "the front camera has no such attribute";
    // Camera state and sysfs root belong to the board, not to this test, so both are put back for
    // the tests that follow.
    board::ctl({"camera", "front", "on"}, &r);
    board::set_sysfs_root("");
}

TEST_F(Capture, VpuManagerTakesTheClockRequest) {
    std::unique_ptr<vk::OpenFile> mgr;
    ASSERT_EQ(vk::OpenFile::open("vpu_mgr", 2, &mgr), 0);
    // The first five fields come back in the log line in this order: type, width, height, level
    // and frame rate.
    vpu_clock_t c{2, 1920, 1080, 0x18000, 30, 0};
    EXPECT_EQ(ioctl(V_MGR_SET_CLOCK, &c, mgr.get()), 0);
    EXPECT_TRUE(logged("vpu_mgr: clock type 2 for 1920x1080, level 0x18000, 30 fps"));
    EXPECT_EQ(ioctl(11, &c, mgr.get()), -ENOTTY);
    mgr.reset();
}

}  // namespace
