// The micom link on a host pty: the test holds the master and plays the
// micom; the commands the link starts (the mute) are recorded with their
// time instead of being run.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "updui/BaseCtrl.h"
#include "updui/Command.h"
#include "updui/M3Link.h"

using namespace updui;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

const Bytes kPoll = {0x32, 0x01, 0x00, 0x33};
const Bytes kReset = {0x32, 0x02, 0x00, 0x34};
const Bytes kFrame = {0x43, 0xC0, 0x23, 0x00, 0x01, 0x8C, 0xB3};

class UpdaterMicomLink : public ::testing::Test {
protected:
    void SetUp() override {
        char name[128];
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        close(slave);  // the link opens it by name
        slavePath = name;
        commandRunner() = [this](const std::string &cmd) {
            std::lock_guard<std::mutex> g(m);
            commands.push_back({cmd, Clock::now()});
            return 0;
        };
    }
    void TearDown() override {
        commandRunner() = saved;
        if (master >= 0) close(master);
    }
    void micomSends(const Bytes &b) { ASSERT_EQ(write(master, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // The next n bytes the link wrote (bounded wait), and when the last came.
    Bytes received(size_t n, Clock::time_point *at = nullptr) {
        Bytes out;
        auto until = Clock::now() + std::chrono::seconds(3);
        while (out.size() < n && Clock::now() < until) {
            pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[64];
            ssize_t r = read(master, buf, std::min(sizeof buf, n - out.size()));
            if (r > 0) out.insert(out.end(), buf, buf + r);
        }
        if (at) *at = Clock::now();
        return out;
    }
    bool nothingMore() {
        pollfd p = {master, POLLIN, 0};
        return poll(&p, 1, 100) == 0;
    }
    std::vector<std::string> commandTexts() {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        for (auto &c : commands) out.push_back(c.first);
        return out;
    }

    int master = -1;
    std::string slavePath;
    std::function<int(const std::string &)> saved = commandRunner();
    std::mutex m;
    std::vector<std::pair<std::string, Clock::time_point>> commands;
    BaseCtrl speaker;
    std::unique_ptr<M3Link> link;
    void makeLink() { link = std::make_unique<M3Link>(slavePath, [this] { speaker.setSpeakerVolume(0); }); }
};

// The port wakes its reader once 7 bytes are in (VMIN 7), so a frame with a
// stray byte before it is read as 7 bytes and the last one on its own, with
// the next frame.
TEST_F(UpdaterMicomLink, SplitFramesAreGatheredAndTheResetStillGoesOut) {
    makeLink();
    ASSERT_TRUE(link->openOnce());
    Bytes strayThenFrame = kFrame;
    strayThenFrame.insert(strayThenFrame.begin(), 0x00);
    micomSends(strayThenFrame);
    link->pollOnce(1000);
    EXPECT_EQ(received(4), kPoll);
    EXPECT_EQ(link->framesRead(), 0u) << "6 bytes of the frame so far";
    EXPECT_FALSE(link->linkError());

    // The micom answers the poll: the frame's last byte, then a whole one.
    micomSends(kFrame);
    for (int i = 0; i < 5 && link->framesRead() < 2; ++i) {
        link->pollOnce(1000);
        EXPECT_EQ(received(4), kPoll);
    }
    EXPECT_EQ(link->framesRead(), 2u);
    auto last = link->lastFrame();
    EXPECT_EQ(Bytes(last.begin(), last.end()), kFrame);

    // A frame cut short (3 bytes, then the next whole frame): dropped up to
    // the next start; the frames after it, one an answered poll, are read
    // whole.
    micomSends({0x43, 0xC0, 0x00});
    micomSends(kFrame);
    for (int i = 0; i < 5 && link->framesRead() < 4; ++i) {
        link->pollOnce(1000);
        EXPECT_EQ(received(4), kPoll);
        micomSends(kFrame);
    }
    EXPECT_EQ(link->framesRead(), 4u);
    last = link->lastFrame();
    EXPECT_EQ(Bytes(last.begin(), last.end()), kFrame);
    EXPECT_FALSE(link->linkError());

    link->send(M3_CMD_RESET, 0);
    EXPECT_EQ(received(4), kReset);
}

TEST_F(UpdaterMicomLink, TheResetMutesThenWaitsThenSends) {
    makeLink();
    ASSERT_TRUE(link->openOnce());
    link->send(M3_CMD_POLL, 0);
    EXPECT_EQ(received(4), kPoll);
    EXPECT_TRUE(commandTexts().empty()) << "a poll does not touch the speaker";

    Clock::time_point bytesAt;
    link->send(M3_CMD_RESET, 0);
    EXPECT_EQ(received(4, &bytesAt), kReset);
    ASSERT_EQ(commandTexts(), std::vector<std::string>{"/usr/bin/amixer cset numid=17  0"});
    EXPECT_GE(bytesAt - commands[0].second, std::chrono::milliseconds(250));
}

TEST_F(UpdaterMicomLink, ASilentMicomGetsAPollAfterEveryWait) {
    makeLink();
    ASSERT_TRUE(link->openOnce());
    auto t0 = Clock::now();
    link->pollOnce(200);
    link->pollOnce(200);
    EXPECT_EQ(received(8), (Bytes{0x32, 0x01, 0x00, 0x33, 0x32, 0x01, 0x00, 0x33}));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(400));
    EXPECT_FALSE(link->linkError());
}

TEST_F(UpdaterMicomLink, WithoutThePortNothingGoesOut) {
    M3Link closed("/nonexistent/ttyTCC2", [this] { speaker.setSpeakerVolume(0); });
    EXPECT_FALSE(closed.openOnce());
    EXPECT_EQ(closed.fd(), -1);
    closed.send(M3_CMD_RESET, 0);
    closed.send(M3_CMD_POLL, 0);
    EXPECT_TRUE(commandTexts().empty());
}

TEST_F(UpdaterMicomLink, AReadErrorStopsThePollsButNotTheReset) {
    makeLink();
    ASSERT_TRUE(link->openOnce());
    close(master);  // the line hangs up: reads fail with EIO
    master = -1;
    link->pollOnce(1000);
    EXPECT_TRUE(link->linkError());
    link->send(M3_CMD_POLL, 0);
    EXPECT_TRUE(commandTexts().empty());
    link->send(M3_CMD_RESET, 0);
    EXPECT_EQ(commandTexts(), std::vector<std::string>{"/usr/bin/amixer cset numid=17  0"});
}

}  // namespace
