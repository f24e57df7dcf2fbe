// The board's video decoder loaded into the kernel stand-in of this
// process: its requests in the order playback sends them, the places of the
// input area, the faults, and the pictures it hands to the display's hook
// against ffmpeg's decode of the same stream.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "board/capture.h"
#include "board/vpu.h"
#include "board_services.h"
#include "h264_fixture.h"
#include "kernel_checks.h"
#include "linux/vkernel.h"
#include "shared/dec_records.h"
#include "vkernel_host.h"

namespace {

// Feeds H.264 access units to the board's decoder inside the test process and checks the pictures
// that come out. A unit is copied into the input area at an offset the driver gives out, then
// pushed by that offset; the decoded picture arrives at the hook fcn_tcc_dec_push, where
// take_picture copies it. The driver wants its channel parameters and a start before it accepts
// units, and a key picture before it decodes. The modules and their counters last for the whole
// suite, while the node, the mapping and the picture lists are renewed for each test.
std::mutex g_m;
std::vector<mux_queue_unit> g_descs;
std::vector<std::vector<uint8_t>> g_pictures;

int take_picture(mux_queue_unit *d) {
    std::lock_guard<std::mutex> g(g_m);
    g_descs.push_back(*d);
    // A 4:2:0 picture is 3/2 bytes a pixel, 1382400 bytes at 1280 x 720. The whole picture is
    // copied because the decoder has only five frame buffers and will use them again.
    const uint32_t size = d->width * d->height * 3 / 2;
    const uint8_t *y = board::phys_ptr(d->y, size);
    g_pictures.emplace_back(y, y + size);
    return 0;
}

class Decoder : public ::testing::Test, protected vktest::TestLog {
protected:
    static void SetUpTestSuite() {
        board::init();
        dir_ = new fixture::TempDir("board-dec");
        // The manager is loaded before the decoder, and TearDownTestSuite unloads them in the
        // opposite order.
        for (const char *m : {"vpu_manager", "vpu_decoder"}) {
            std::string path = *dir_ / (std::string(m) + ".ko");
            std::ofstream(path) << "board module\n";
            std::string why;
            ASSERT_EQ(vk::module_load(path, {}, &why), 0) << m << ": " << why;
        }
    }
    static void TearDownTestSuite() {
        std::string why;
        vk::module_unload("vpu_decoder", &why);
        vk::module_unload("vpu_manager", &why);
        board::shutdown();
        delete dir_;
    }
    void SetUp() override {
        ASSERT_EQ(vk::OpenFile::open("vpu_dec", 2, &file_), 0);
        vm_area_struct vma{};
        // vm_start stays 0, so vm_end alone gives the length of the mapping. The driver leaves the
        // page frame number in vk_pfn; shifted by PAGE_SHIFT it is the physical address, from
        // which phys_ptr gets the pointer the test writes through.
        vma.vm_end = VDEC_INPUT_AREA;
        ASSERT_EQ(file_->mmap(&vma), 0);
        area_ = board::phys_ptr(uint32_t(vma.vk_pfn << PAGE_SHIFT), VDEC_INPUT_AREA);
        ASSERT_NE(area_, nullptr);
        std::lock_guard<std::mutex> g(g_m);
        g_descs.clear();
        g_pictures.clear();
        __atomic_store_n(&fcn_tcc_dec_push, &take_picture, __ATOMIC_RELEASE);
    }
    void TearDown() override {
        // Unhooked before the close, so that no picture reaches the lists while the node goes
        // away.
        __atomic_store_n(&fcn_tcc_dec_push, (tcc_live_push_fn) nullptr, __ATOMIC_RELEASE);
        file_.reset();
    }
    long ioctl(unsigned cmd, void *arg) {
        vk::ScopedUser su(&local_);
        return file_->ioctl(cmd, reinterpret_cast<unsigned long>(arg));
    }
    long set_up() {
        dec_channel_param c{};
        c.codec = VDEC_CODEC_H264;
        c.frame_buffers = c.display_buffers = 5;
        return ioctl(DEC_SET_CHANNEL_PARAM, &c);
    }
    long start() {
        vdec_start s{};
        // The width given here matches neither test's stream. The sizes expected later, 1280x720
        // and 320x240, must therefore come from the stream itself.
        s.pic_width = 640;
        return ioctl(VDEC_START, &s);
    }
    // Query, copy, push: what playback does for one access unit.
    long push(const fixture::Picture &p) {
        uint32_t at = 0;
        long rc = ioctl(V_DECODER_BUFFER_QUARY, &at);
        // A failed query leaves no valid offset, so nothing is copied or pushed and the caller
        // sees the query's own error.
        if (rc < 0) return rc;
        memcpy(area_ + at, p.data.data(), p.data.size());
        dec_push d{uint32_t(p.data.size()), 0, at};
        return ioctl(V_DECODER_STREAM_PUSH, &d);
    }
    static std::string ctl(std::vector<std::string> words) {
        board::CtlResult r;
        // EXPECT and not ASSERT, because gtest's fatal checks return without a value and cannot
        // stand in a function that returns a string.
        EXPECT_TRUE(board::ctl(words, &r));
        return r.out;
    }
    static fixture::TempDir *dir_;
    std::unique_ptr<vk::OpenFile> file_;
    uint8_t *area_ = nullptr;
    vk::LocalUserAccess local_;
};
fixture::TempDir *Decoder::dir_;

// Every pushed access unit decodes, and the pictures handed to the display
// (channel 0, in the decoder's own region) are ffmpeg's, bit for bit.
TEST_F(Decoder, PicturesAreFfmpegsDecodeBitForBit) {
    const auto &pics = fixture::h264_pictures(1280, 720, 30, 30, 60, 0);
    std::vector<uint8_t> stream;
    for (const auto &p : pics) stream.insert(stream.end(), p.data.begin(), p.data.end());
    fixture::write_file(*dir_ / "s.h264", stream);
    ASSERT_EQ(fixture::run("ffmpeg -nostdin -v error -y -i '" + (*dir_ / "s.h264") +
                           "' -f rawvideo -pix_fmt yuv420p '" + (*dir_ / "ref.yuv") + "'"),
              0);
    const std::vector<uint8_t> ref = fixture::read_file(*dir_ / "ref.yuv");
    const size_t frame = 1280 * 720 * 3 / 2;
    // Checked first, since the comparison below reads ref at i * frame for each picture and would
    // run past the end of a shorter decode.
    ASSERT_EQ(ref.size(), pics.size() * frame);

    ASSERT_EQ(set_up(), 0);
    ASSERT_EQ(start(), 0);
    // Request 44 discards the decoding state. Sent before the first unit it must cost nothing, as
    // that unit is a key picture: the statistics below show 0 dropped.
    ASSERT_EQ(ioctl(V_DECODER_REQUEST44, nullptr), 0);
    for (const auto &p : pics) ASSERT_EQ(push(p), 0);
    EXPECT_EQ(decoder_done, 1);
    // No waiting is needed: the hook has run by the time a push returns, so each unit has its
    // picture already.
    ASSERT_EQ(g_pictures.size(), pics.size());
    for (size_t i = 0; i < pics.size(); ++i) {
        EXPECT_EQ(g_descs[i].ch, 0);
        EXPECT_EQ(g_descs[i].width, 1280u);
        EXPECT_EQ(g_descs[i].height, 720u);
        // The Cb plane follows directly on the Y plane, 1280 * 720 = 921600 bytes further on. That
        // is why one copy starting at d->y takes in the whole picture.
        EXPECT_EQ(g_descs[i].cb, g_descs[i].y + 1280 * 720);
        ASSERT_TRUE(std::equal(g_pictures[i].begin(), g_pictures[i].end(), ref.begin() + long(i * frame))) << i;
    }
    const std::string stats = ctl({"decoder", "stats"});
    // These are running totals, so this test counts on no unit having been pushed before it; the
    // next test compares differences instead.
    EXPECT_NE(stats.find("pushed 60 decoded 60 errors 0 dropped 0 last 1280x720"), std::string::npos) << stats;
    ioctl(V_DECODER_STOP, nullptr);
}

// The requests in playback's order and out of it: places handed out in
// turn, pushes outside start..stop refused and counted, request 44 waiting
// for a key picture, the two faults, a unit outside the area.
TEST_F(Decoder, RequestsPlacesFaultsAndCounts) {
    const auto &pics = fixture::h264_pictures(320, 240, 30, 30, 60, 0);
    const std::string before = ctl({"decoder", "stats"});
    // Makes just the next set-up fail; the one after it succeeds. The failed one is not counted,
    // hence the difference of 1 for param below.
    ctl({"fault", "dec-param", "1"});
    EXPECT_EQ(set_up(), -EIO);
    EXPECT_EQ(set_up(), 0);
    // Asks once more than the area has places: queries 0 to 9 get places 0 to 9, and query 10 gets
    // offset 0 again. The start value 7 is no valid offset, so an answer that was never written
    // would be noticed.
    for (uint32_t i = 0; i <= VDEC_INPUT_AREA / VDEC_INPUT_PLACE; ++i) {
        uint32_t at = 7;
        ASSERT_EQ(ioctl(V_DECODER_BUFFER_QUARY, &at), 0);
        EXPECT_EQ(at, (i % 10) * VDEC_INPUT_PLACE);
    }
    ctl({"fault", "dec-query", "2"});
    uint32_t at;
    EXPECT_EQ(ioctl(V_DECODER_BUFFER_QUARY, &at), -EIO);
    EXPECT_EQ(ioctl(V_DECODER_BUFFER_QUARY, &at), -EIO);
    // Both query faults are used up by now, so the query inside push succeeds and the refusal
    // comes from the push itself.
    EXPECT_EQ(push(pics[0]), -EINVAL) << "not started";
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(push(pics[1]), 0) << "a P picture before the first key picture is dropped";
    EXPECT_EQ(push(pics[0]), 0);
    EXPECT_EQ(push(pics[1]), 0);
    // Starts 100 bytes before the end of the area and is a full place long, so it runs over the
    // end. The decoder is started at this point, so the range is the reason for the refusal.
    dec_push outside{VDEC_INPUT_PLACE, 0, VDEC_INPUT_AREA - 100};
    EXPECT_EQ(ioctl(V_DECODER_STREAM_PUSH, &outside), -EINVAL);
    EXPECT_EQ(ioctl(V_DECODER_REQUEST44, nullptr), 0);
    EXPECT_EQ(push(pics[2]), 0) << "dropped: the state went with request 44";
    // Key pictures come every 30 units, so unit 30 can be decoded without the state that was
    // discarded.
    EXPECT_EQ(push(pics[30]), 0);
    uint32_t on = 1;
    EXPECT_EQ(ioctl(V_DECODER_DEBUG_MSG, &on), 0);
    EXPECT_TRUE(logged("vpu_dec: debug messages on"));
    EXPECT_EQ(ioctl(V_DECODER_STOP, nullptr), 0);
    EXPECT_EQ(push(pics[31]), -EINVAL) << "stopped";
    // Units 0, 1 and 30 were decoded; the others were refused or dropped and never reached the
    // hook.
    EXPECT_EQ(g_pictures.size(), 3u);

    // Counts of this test: a second open's map, one set-up, one start and one stop, ...
    const std::string stats = ctl({"decoder", "stats"});
    // Reads the number after a name, so "pushed 60" gives 60. A name missing from both texts gives
    // -1 - -1 = 0, which matches none of the wanted differences.
    auto field = [](const std::string &line, const std::string &name) {
        size_t at = line.find(name + " ");
        return at == std::string::npos ? -1L : std::stol(line.substr(at + name.size() + 1));
    };
    struct {
        const char *name;
        long delta;
    } want[] = {{"param", 1}, {"starts", 1}, {"stops", 1}, {"req44", 1}, {"pushed", 3},
                {"decoded", 3}, {"errors", 1}, {"dropped", 4}};
    // Dropped rises by 4: the pushes before the start and after the stop, and the two P pictures
    // with no key picture before them. The unit outside the area is the one error.
    for (const auto &w : want) EXPECT_EQ(field(stats, w.name) - field(before, w.name), w.delta) << w.name << ": " << stats;
    EXPECT_NE(stats.find("last 320x240"), std::string::npos) << stats;
    // A bad count is answered with the usage text, and the command still reports success, as the
    // check inside ctl requires.
    EXPECT_EQ(ctl({"fault", "dec-query", "x"}), "usage: fault dec-query N\n");
}

}  // namespace
