// The sound player with players of the test's own: each "aplay" is a real
// child process that lives until the test lets it end, so the tests see
// which command started when, and that the next one waits for the last.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "camui_test.h"
#include "core/AudioPlayCtrl.h"
#include "core/BaseCtrl.h"
#include "core/Globals.h"
#include "core/SysFunc.h"
#include "core/SysInfo.h"

using camtest::eventually;

namespace {

// Children that block on a pipe until released; what was asked of them and
// the mixer commands in between, in order.
class Players {
public:
    pid_t spawn(const std::string &cmd) {
        std::lock_guard<std::mutex> g(m_);
        if (failNext_) {
            failNext_ = false;
            log_.push_back("fail " + cmd);
            errno = EAGAIN;
            return -1;
        }
        int fds[2];
        if (pipe(fds) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            char c;
            close(fds[1]);
            ssize_t n = read(fds[0], &c, 1);
            _exit(n == 1 ? 0 : 1);
        }
        close(fds[0]);
        release_.push_back(fds[1]);
        log_.push_back(cmd);
        return pid;
    }
    void mixer(const std::string &cmd) {
        std::lock_guard<std::mutex> g(m_);
        log_.push_back(cmd);
    }
    // Lets the n-th player (from 0) end; once.
    void finish(size_t n) {
        std::lock_guard<std::mutex> g(m_);
        ASSERT_LT(n, release_.size());
        if (release_[n] < 0) return;
        ASSERT_EQ(1, write(release_[n], "x", 1));
        close(release_[n]);
        release_[n] = -1;
    }
    size_t started() {
        std::lock_guard<std::mutex> g(m_);
        return release_.size();
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> g(m_);
        return log_;
    }
    void failNext() {
        std::lock_guard<std::mutex> g(m_);
        failNext_ = true;
    }

private:
    std::mutex m_;
    std::vector<std::string> log_;
    std::vector<int> release_;
    bool failNext_ = false;
};

std::string cmd(const std::string &path) { return "/usr/bin/aplay -Dplug:tcc -t raw -r 22050 -f S16_LE -q -M " + path; }

class SoundPlayer : public ::testing::Test {
protected:
    void SetUp() override {
        // Workers never end: each test's player lives on with the program.
        player = new AudioPlayCtrl();
        player->setSpawner([this](const std::string &c) { return players.spawn(c); });
        setSysCommandHook([this](const std::string &c) {
            players.mixer(c);
            return 0;
        });
    }
    void TearDown() override { setSysCommandHook(nullptr); }
    void start() {
        ASSERT_TRUE(player->start());
        ASSERT_TRUE(eventually([&] { return player->isRunning(); }));
    }
    bool startedCount(size_t n) { return eventually([&] { return players.started() == n; }); }

    Players players;
    AudioPlayCtrl *player = nullptr;
};

}  // namespace

TEST_F(SoundPlayer, PlayFileDropsWhileAPathWaitsAndQueueFileNeverDoes) {
    // The worker is not running yet: the first path waits in the queue.
    EXPECT_TRUE(player->playFile("a.pcm"));
    EXPECT_TRUE(player->isBusy());
    EXPECT_FALSE(player->playFile("dropped.pcm"));
    EXPECT_FALSE(player->playFile(nullptr));
    EXPECT_TRUE(player->queueFile("b.pcm"));
    EXPECT_TRUE(player->queueFile(nullptr));  // nothing queued
    start();

    ASSERT_TRUE(startedCount(1));
    EXPECT_FALSE(player->playFile("dropped.pcm"));  // "b" still waits
    players.finish(0);
    ASSERT_TRUE(startedCount(2));
    // While a sound plays the queue is empty: a click during a click plays
    // next, a second one behind it is lost.
    EXPECT_TRUE(player->playFile("c.pcm"));
    EXPECT_FALSE(player->playFile("lost.pcm"));
    for (size_t n = 1; n < 3; ++n) {
        // One player at a time: the next starts only when the last ended.
        ASSERT_TRUE(startedCount(n + 1));
        EXPECT_FALSE(eventually([&] { return players.started() > n + 1; }, 50));
        players.finish(n);
    }
    ASSERT_TRUE(eventually([&] { return players.log().size() == 3; }));
    EXPECT_EQ((std::vector<std::string>{cmd("a.pcm"), cmd("b.pcm"), cmd("c.pcm")}), players.log());

    // Nothing stays behind: a path queued after the worker went idle plays.
    EXPECT_TRUE(player->playFile("d.pcm"));
    ASSERT_TRUE(startedCount(4));
    players.finish(3);
}

TEST_F(SoundPlayer, TheLoudPromptPlaysAtLevelFourAndTheUserLevelComesBack) {
    start();
    for (int stored : {0, 2}) {
        SCOPED_TRACE(stored);
        player->setVolumeLevel(stored);
        size_t before = players.log().size();
        ASSERT_TRUE(player->queueFile("share/themes/default/sound/011.pcm"));
        ASSERT_TRUE(eventually([&] { return players.log().size() == before + 4; }));
        std::vector<std::string> after = {"/usr/bin/amixer -q cset numid=17 0", "/usr/bin/amixer -q cset numid=28 0",
                                          "/usr/bin/amixer -q cset numid=29 0"};
        if (stored == 2)
            after = {"/usr/bin/amixer -q cset numid=17 19", "/usr/bin/amixer -q cset numid=28 1",
                     "/usr/bin/amixer -q cset numid=29 1"};
        players.finish(players.started() - 1);
        ASSERT_TRUE(eventually([&] { return players.log().size() == before + 7; }));
        std::vector<std::string> log = players.log();
        std::vector<std::string> expected = {"/usr/bin/amixer -q cset numid=17 25", "/usr/bin/amixer -q cset numid=28 1",
                                             "/usr/bin/amixer -q cset numid=29 1",
                                             cmd("share/themes/default/sound/011.pcm")};
        expected.insert(expected.end(), after.begin(), after.end());
        EXPECT_EQ(expected, std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()));
    }
    // Other prompts leave the mixer alone.
    size_t before = players.log().size();
    ASSERT_TRUE(player->queueFile("share/themes/default/sound/012.pcm"));
    ASSERT_TRUE(startedCount(3));
    players.finish(2);
    EXPECT_EQ(before + 1, players.log().size());
}

TEST_F(SoundPlayer, AfterMuteNothingIsTakenButWhatWasQueuedPlays) {
    ASSERT_TRUE(player->queueFile("a.pcm"));
    ASSERT_TRUE(player->queueFile("b.pcm"));
    player->mute();
    EXPECT_FALSE(player->playFile("c.pcm"));
    EXPECT_FALSE(player->queueFile("d.pcm"));
    EXPECT_FALSE(player->queueFile(nullptr));
    // A player that cannot start is skipped; the next path still plays.
    players.failNext();
    start();
    ASSERT_TRUE(startedCount(1));
    players.finish(0);
    EXPECT_EQ((std::vector<std::string>{"fail " + cmd("a.pcm"), cmd("b.pcm")}), players.log());
}

TEST_F(SoundPlayer, BaseCtrlSoundsFollowTheSpeakerAndTheHeat) {
    // The program's player, with the test's children.
    // Its children outlive the test: they belong to the program too.
    static Players &sp = *new Players;
    AudioPlayCtrl *shared = AudioPlayCtrl::getInstance();
    shared->setSpawner([](const std::string &c) { return sp.spawn(c); });
    ASSERT_TRUE(shared->start());
    ASSERT_TRUE(eventually([&] { return shared->isRunning(); }));
    struct Page : BaseCtrl {};
    Page page;
    SysInfo *s = getGlobalSysInfo();
    int oldVolume = s->speakerVolume;

    struct {
        int volume, highTemp;
        std::function<void()> call;
        const char *played;  // null: nothing
    } table[] = {
        {2, 0, [] { BaseCtrl::playVoice("sound/000.pcm"); }, "share/themes/default/sound/000.pcm"},
        {0, 0, [] { BaseCtrl::playVoice("sound/000.pcm"); }, nullptr},
        {0, 1, [] { BaseCtrl::playVoice("sound/014.pcm"); }, "share/themes/default/sound/014.pcm"},
        {0, 1, [] { BaseCtrl::playVoiceIfIdle("sound/014.pcm"); }, "share/themes/default/sound/014.pcm"},
        {0, 1, [] { BaseCtrl::playSoundIfIdle("sound/002.pcm"); }, nullptr},
        {1, 0, [] { BaseCtrl::playSoundIfIdle("sound/002.pcm"); }, "share/sound/002.pcm"},
        {3, 0, [&] { page.playClick(false); }, "share/sound/waterdrop.pcm"},
        {0, 0, [&] { page.playClick(false); }, nullptr},
    };
    for (const auto &t : table) {
        SCOPED_TRACE(t.played ? t.played : "nothing");
        s->speakerVolume = t.volume;
        highTempState = t.highTemp;
        size_t before = sp.log().size();
        t.call();
        // A marker behind it shows that everything before it was taken.
        ASSERT_TRUE(shared->queueFile("marker.pcm"));
        std::vector<std::string> expected;
        if (t.played) expected.push_back(cmd(t.played));
        expected.push_back(cmd("marker.pcm"));
        ASSERT_TRUE(eventually([&] {
            for (size_t n = 0; n < sp.started(); ++n) sp.finish(n);
            return sp.log().size() >= before + expected.size() && sp.log().back() == cmd("marker.pcm");
        }));
        std::vector<std::string> log = sp.log();
        EXPECT_EQ(expected, std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()));
    }
    s->speakerVolume = oldVolume;
    highTempState = 0;
}
