// The stand-in streaming server against the recorder's stream copy, in an
// IPC namespace of this test: the recorder's data_queue_rtsp_push fills the
// copy with real H.264 (openh264) across wraps of its data area and its
// table; the server's files must hold exactly the pictures pushed, from each
// channel's first key picture on, and after a stall only whole pictures
// again from a key picture.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "encoder/encoder.data_queue.h"
#include "h264_fixture.h"
#include "private_ns.h"
#include "shared/rtsp_queue.h"

extern char **environ;

namespace {

using fixture::Picture;

class StreamServer : public testing::Test {
protected:
    void SetUp() override {
        fixture::private_ipc();
        id_ = shmget(RTSP_SHM_KEY, sizeof(rtsp_queue), IPC_CREAT | 0600);
        ASSERT_GE(id_, 0);
        copy_ = static_cast<rtsp_queue *>(shmat(id_, nullptr, 0));
        ASSERT_NE(copy_, reinterpret_cast<rtsp_queue *>(-1));
        data_queue_rtsp_attach(copy_);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string log = dir_ / "server.log";
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string out = dir_.path;
        char *argv[] = {const_cast<char *>(STREAM_SERVER), out.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, STREAM_SERVER, &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        // it attaches and positions itself at the copy's push_id
        for (int i = 0; i < 500 && server_log().find("reading the stream copy") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        data_queue_rtsp_attach(nullptr);
        shmdt(copy_);
        shmctl(id_, IPC_RMID, nullptr);
    }
    // Ends the server (it closes its files) and gives what it printed.
    std::string stop_server() {
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        return server_log();
    }
    std::string server_log() {
        std::ifstream f(dir_ / "server.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    size_t file_size(int ch) {
        std::ifstream f(dir_ / ("ch" + std::to_string(ch) + ".h264"), std::ios::binary | std::ios::ate);
        return f ? static_cast<size_t>(f.tellg()) : 0;
    }
    std::vector<uint8_t> file(int ch) { return fixture::read_file(dir_ / ("ch" + std::to_string(ch) + ".h264")); }
    // One picture and, as audio travels, two empty records behind it.
    void push(const Picture &p, int ch, uint32_t sec) {
        ASSERT_EQ(data_queue_rtsp_push(p.data.data(), static_cast<uint32_t>(p.data.size()), ch, 1, p.key, 1, 30, sec, 0),
                  1);
        static const uint8_t none = 0;
        for (int i = 0; i < 2; ++i) ASSERT_EQ(data_queue_rtsp_push(&none, 0, 0, 1, 0, 0, 0, sec, 0), 1);
    }
    bool wait_for_size(int ch, size_t n) {
        for (int i = 0; i < 1000; ++i) {
            if (file_size(ch) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    static int decode(const std::string &path) {
        std::string out;
        int rc = fixture::run("ffmpeg -v error -xerror -f h264 -i " + path + " -f null - 2>&1", &out);
        return rc == 0 && out.empty() ? 0 : 1;
    }

    fixture::TempDir dir_{"streamsrv"};
    int id_ = -1;
    rtsp_queue *copy_ = nullptr;
    pid_t pid_ = -1;
};

const std::vector<Picture> &gop(int scene) { return fixture::h264_pictures(640, 480, 30, 30, 30, scene); }

TEST_F(StreamServer, WritesEveryPicturePushedFromTheFirstKeyPictureAcrossWraps) {
    const auto &front = gop(0), &rear = gop(1);
    push(front[1], 0, 1);  // a P picture before any key picture: no decoder could use it
    std::vector<uint8_t> want[2];
    // 100 GOPs a channel: the copy's data area (14.7 MB between base and
    // threshold) wraps, and with the empty records its table wraps too.
    for (int g = 0; g < 100; ++g) {
        for (int i = 0; i < 30; ++i) {
            push(front[i], 0, 100 + g);
            push(rear[i], 1, 100 + g);
            want[0].insert(want[0].end(), front[i].data.begin(), front[i].data.end());
            want[1].insert(want[1].end(), rear[i].data.begin(), rear[i].data.end());
        }
        // the server reads as fast as it is fed; keep it within a lap
        if (g % 10 == 9) {
            ASSERT_TRUE(wait_for_size(0, want[0].size()) && wait_for_size(1, want[1].size())) << g;
        }
    }
    EXPECT_NE(copy_->queue_loop_cnt, 1u) << "the table wrapped";
    ASSERT_TRUE(wait_for_size(0, want[0].size()) && wait_for_size(1, want[1].size()));
    std::string log = stop_server();
    EXPECT_NE(log.find("rtsp_server_pearl: 0 resyncs"), std::string::npos) << log;
    EXPECT_NE(log.find("ch0 3000 pictures"), std::string::npos) << log;
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_TRUE(file(ch) == want[ch]) << "channel " << ch;
        EXPECT_EQ(decode(dir_ / ("ch" + std::to_string(ch) + ".h264")), 0);
    }
}

// The server stands still while the recorder writes far more than the copy
// holds: it must not write what was overwritten, and goes on at a key picture.
TEST_F(StreamServer, AfterAStallOnlyWholePicturesFromAKeyPicture) {
    const auto &front = gop(2);
    size_t sent = 0;
    for (int i = 0; i < 30; ++i) {
        push(front[i], 0, 1);
        sent += front[i].data.size();
    }
    ASSERT_TRUE(wait_for_size(0, sent));
    kill(pid_, SIGSTOP);
    for (int g = 0; g < 300; ++g)  // about three laps of the data area
        for (int i = 0; i < 30; ++i) push(front[i], 0, 2);
    kill(pid_, SIGCONT);
    for (int g = 0; g < 10; ++g) {
        for (int i = 0; i < 30; ++i) push(front[i], 0, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // until the server has written what it takes
    for (size_t before = 0, n = 0; n < 50; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        size_t now = file_size(0);
        if (now == before && now > sent) break;
        before = now;
    }
    std::string log = stop_server();
    EXPECT_EQ(log.find("rtsp_server_pearl: 0 resyncs"), std::string::npos) << log;

    // The file is whole pictures of the GOP in order, each run starting at
    // the key picture.
    std::vector<uint8_t> got = file(0);
    size_t pos = 0, pictures = 0;
    int next = 0;
    while (pos < got.size()) {
        const auto &p = front[next].data;
        if (pos + p.size() <= got.size() && memcmp(got.data() + pos, p.data(), p.size()) == 0) {
            pos += p.size();
            next = (next + 1) % 30;
            ++pictures;
            continue;
        }
        if (next == 0) {
            int k = -1;
            for (int i = 0; i < 30; ++i)
                if (pos + front[i].data.size() <= got.size() &&
                    memcmp(got.data() + pos, front[i].data.data(), front[i].data.size()) == 0)
                    k = i;
            ADD_FAILURE() << "bytes at " << pos << " of " << got.size() << " are no whole picture; picture " << k
                          << " there; " << log;
            break;
        }
        next = 0;  // a resync starts at the key picture
    }
    EXPECT_GE(pictures, 30u + 150u) << "the first GOP and the pictures after the stall";
    EXPECT_LT(pictures, 30u * 311) << "not everything: the stall lost what was written over";
    EXPECT_EQ(decode(dir_ / "ch0.h264"), 0);
}

}  // namespace
