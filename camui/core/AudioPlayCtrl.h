// AudioPlayCtrl: plays camui's voice prompts and clicks, raw 16-bit mono
// PCM at 22050 Hz, one file at a time, each by an aplay child process that
// the worker thread waits for. The screens reach it through BaseCtrl's
// playVoice, playVoiceIfIdle, playSoundIfIdle and playClick.
//
// Requests: playFile never waits (a sound is dropped while another one is
// waiting or while the worker takes one off the queue); queueFile waits for
// the lock and never drops; mute is final (what was queued still plays).
//
// Threads: requests from any thread; threadMain is the one worker, started
// once by the system controller (or the factory screen) and never ended.
// queueMutex guards the queue and the hand-over; the worker holds it except
// while a sound plays.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>

#include "guikit/mmsthread.h"

// The click of every button and answer.
inline constexpr const char *kClickSound = "share/sound/waterdrop.pcm";

class AudioPlayCtrl : public MMSThread {
public:
    // The one player of the program, made on first use.
    static AudioPlayCtrl *getInstance();

    AudioPlayCtrl();
    ~AudioPlayCtrl() override;

    // Queues path unless a path is already waiting or the lock is taken
    // (then the sound is dropped); false when dropped, muted or null.
    bool playFile(const char *path);
    // Queues path, waiting for the lock; false only once muted (a null path
    // does nothing and gives true).
    bool queueFile(const char *path);
    void mute();
    bool isMuted() const { return stopped; }
    // The user's speaker level, restored after a prompt played at level 4.
    void setVolumeLevel(int level) { volumeLevel = level; }
    int getVolumeLevel() const { return volumeLevel; }
    bool isBusy() const { return busy; }

    void threadMain() override;

    // What starts a player: the kit's command runner by default (the
    // child's pid, or a value below 1 when none started). Tests put their
    // own children in.
    using Spawner = std::function<pid_t(const std::string &commandLine)>;
    void setSpawner(Spawner s) { spawner_ = std::move(s); }

    // The player's command line for a file.
    static std::string commandLine(const std::string &path);

private:
    void play(const std::string &path);

    std::string ctrlName = "AudioPlayCtrl";
    std::deque<std::string> queue;
    pthread_mutex_t queueMutex;
    pthread_cond_t queueCond;  // on the monotonic clock
    std::atomic<int> volumeLevel{0};
    std::atomic<bool> busy{false};
    std::atomic<bool> stopped{false};
    Spawner spawner_;
};
