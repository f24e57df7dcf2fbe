#include "AudioPlayCtrl.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "CamLog.h"
#include "SysFunc.h"
#include "guikit/mmscommand.h"

namespace {

constexpr const char *kPlayer = "/usr/bin/aplay -Dplug:tcc -t raw -r 22050 -f S16_LE -q -M ";
// The prompt that must be heard whatever the user's level.
constexpr const char *kLoudPrompt = "sound/011.pcm";
constexpr int kLoudLevel = 4;

}  // namespace

AudioPlayCtrl *AudioPlayCtrl::getInstance() {
    // Never destroyed: the worker runs until the program ends.
    static AudioPlayCtrl *instance = new AudioPlayCtrl();
    return instance;
}

AudioPlayCtrl::AudioPlayCtrl() : MMSThread("AudioPlayCtrl"), spawner_(&MMSCommand::execute) {
    pthread_mutex_init(&queueMutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // A clock change (the start-up sets the date) must not stretch a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&queueCond, &attr);
    pthread_condattr_destroy(&attr);
}

AudioPlayCtrl::~AudioPlayCtrl() {
    pthread_cond_destroy(&queueCond);
    pthread_mutex_destroy(&queueMutex);
}

std::string AudioPlayCtrl::commandLine(const std::string &path) { return kPlayer + path; }

bool AudioPlayCtrl::playFile(const char *path) {
    if (stopped || !path) return false;
    int rc = pthread_mutex_trylock(&queueMutex);
    if (rc != 0) {
        CAMLOG(ctrlName.c_str(), "Drop Sound: rc: %d", rc);
        return false;
    }
    if (!queue.empty()) {
        pthread_mutex_unlock(&queueMutex);
        return false;
    }
    busy = true;
    queue.emplace_back(path);
    pthread_cond_signal(&queueCond);
    pthread_mutex_unlock(&queueMutex);
    return true;
}

bool AudioPlayCtrl::queueFile(const char *path) {
    if (stopped) return false;
    if (!path) return true;
    pthread_mutex_lock(&queueMutex);
    busy = true;
    queue.emplace_back(path);
    pthread_cond_signal(&queueCond);
    pthread_mutex_unlock(&queueMutex);
    return true;
}

void AudioPlayCtrl::mute() {
    pthread_mutex_lock(&queueMutex);
    stopped = true;
    pthread_cond_signal(&queueCond);
    pthread_mutex_unlock(&queueMutex);
}

void AudioPlayCtrl::play(const std::string &path) {
    bool loud = path.find(kLoudPrompt) != std::string::npos;
    if (loud) setSpeakerVolume(kLoudLevel);
    pid_t pid = spawner_(commandLine(path));
    if (pid > 0) {
        // Only this child: the recorder's supervision waits for its own.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    } else {
        int e = errno;
        CAMLOG(ctrlName.c_str(), "ERROR : pid: %d err: %d, %s\n", pid, e, strerror(e));
    }
    if (loud) setSpeakerVolume(volumeLevel);
}

void AudioPlayCtrl::threadMain() {
    pthread_mutex_lock(&queueMutex);
    for (;;) {
        busy = true;
        // The queue is looked at under the lock before and after each wait,
        // so a path queued while the worker played is never left behind.
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += 1;
        while (queue.empty()) {
            if (pthread_cond_timedwait(&queueCond, &queueMutex, &until) == ETIMEDOUT) break;
            if (stopped && queue.empty()) break;
        }
        if (queue.empty()) {
            busy = false;
            continue;
        }
        pthread_mutex_unlock(&queueMutex);
        for (;;) {
            pthread_mutex_lock(&queueMutex);
            if (queue.empty()) break;  // keeps the lock for the next cycle
            std::string path = std::move(queue.front());
            queue.pop_front();
            pthread_mutex_unlock(&queueMutex);
            if (!path.empty()) play(path);
        }
        busy = false;
    }
}
