// ModeCtrl: every switch of the recorder between driving, parking, stopped
// (the settings menu) and restarted (a new frame rate, the rear camera
// unplugged) goes through here. Mode events wait in a queue and run one
// after the other on QueueingRecordThread; each sends the recorder the
// commands that fit its state and waits for the recorder's confirmation
// before the next event is taken.
//
// Threads: pushModeEvent from any thread; the handlers on the queue's
// thread; runRecordEvent on the kit's event thread (the dispatcher), where
// it only ends a wait or sends the rear restart's continuation.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "BaseCtrl.h"
#include "guikit/mmsthread.h"

enum ModeEvent : int {
    MODE_STOP = 1,
    MODE_START = 2,
    MODE_RCAMIN = 4,
    MODE_RCAMOUT = 8,
    MODE_ACCHI = 16,
    MODE_ACCLO = 32,
    MODE_ACCNOTEQUAL = 0x10000040,
};
// The event's name in the log ("MODE_STOP:  " ...), "" for others.
const char *modeEventName(int event);

// A FIFO of events and the thread that hands them, in push order and one at
// a time, to its signal. Every wait looks at the FIFO first, so an event
// pushed at any moment is taken at once.
class QueueingRecordThread : public MMSThread {
public:
    explicit QueueingRecordThread(int waitSeconds = 3600, bool detach = true);
    void push(int event);
    void threadMain() override;
    void requestQuit();  // tests: the thread ends after the event in hand
    sigc::signal<void(int)> eventSignal;

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<int> fifo_;
    int waitSeconds_;
    bool quit_ = false;
};

class ModeCtrl : public BaseCtrl {
public:
    explicit ModeCtrl(bool detach = true);

    void pushModeEvent(int event);
    bool isModeChanging() const { return currentEvent_ != 0; }
    void setPlayerRunning(bool on) { playerRunning_ = on; }
    bool isPlayerRunning() const { return playerRunning_; }

    void runRecordEvent(const std::string &status, const std::string &value) override;
    bool init() override { return true; }
    bool loadDialog() override { return true; }
    bool unloadDialog() override { return true; }
    bool loadingCurrentWindows() override { return true; }
    void show(bool) override {}
    void runTimeOutEvent() override {}
    void closeAllWindows() override {}

    // Emitted with false on the mode thread once the rear camera was
    // unplugged.
    sigc::signal<void(bool)> modeChangeSignal;

    QueueingRecordThread &queue() { return thread_; }
    // Events handled to their end since the start.
    long eventsDone() const { return done_; }
    // How long a return to the live view waits for it to show (ms).
    static constexpr int kLiveShownWaitMs = 5000;

private:
    void onQueuingCallback(int event);
    // Sets the pending flag, sends {200, command, param} and waits for the
    // recorder's confirmation; a command that could not be queued is not
    // waited for.
    bool confirm(int command, int param);
    void waitConfirmation();
    void returnToLive();
    void stopForMenu();
    void restartAfterMenu();
    void toDrive();
    void toParking(bool postMode);
    void accNotEqual();
    void rearCameraOut(bool postMode);

    std::atomic<bool> modeConfirmPending_{false};
    std::atomic<int> currentEvent_{0};
    std::atomic<bool> playerRunning_{false};
    std::atomic<long> done_{0};
    QueueingRecordThread thread_;
};

extern ModeCtrl *modeCtrl;
