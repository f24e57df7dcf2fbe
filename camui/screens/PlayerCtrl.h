// PlayerCtrl: the playback screen. The recorder decodes the file and shows
// it on the LCD; this screen lays its controls over the picture (the file
// name, a progress bar with its ball, the current and total time, six
// buttons: back, previous, play/pause, next, keep, switch camera), sends
// the playback commands, follows the recorder's playback reports and asks
// the browser for the next or previous file (nextFileSignal).
//
// Keep copies the file played into the keep folder under its "_M" name,
// making room there when the keep area is full (a question: "yes" empties
// the folder of its recordings, "no" removes the oldest entries one by one).
//
// Windows: the bottom window (buttons, times) is loaded once and kept; the
// top, body, progress-bar and ball windows are loaded at every show.
//
// Threads: the hooks on the kit's input thread; runHandleInput (and keep)
// on the input timer's thread; runRecordEvent on the dispatcher; the
// position timer on its own thread. The mutex keeps show and the position
// update apart ("pos" is skipped while show holds it).
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/BaseCtrl.h"

class MMSTimer;
class MMSLabelWidget;

class PlayerCtrl : public BaseCtrl {
public:
    PlayerCtrl();

    void startHandleInputTimer() override;
    void runHandleInput() override;
    void runRecordEvent(const std::string &status, const std::string &value) override;
    void runTimeOutEvent() override;
    bool init() override;
    bool loadDialog() override;
    void show(bool open) override;
    bool unloadDialog() override;
    bool loadingCurrentWindows() override;

    void play(const std::string &path);
    void togglePause();
    void setPlaying(bool on);
    void quitPlayer();

    // 0 refused, 1 copied, 2 copied after emptying the folder, 3 copied
    // after removing old keeps.
    int KeepRunning();
    // The keep folder (tests move it).
    std::string keepFolder = "/mnt/SD0/MYFOLDER";

    sigc::signal<void, bool> nextFileSignal;  // true: next file

    bool isShown() const { return pageWindow != nullptr; }
    bool isPlaying() const { return playing; }
    bool controlsVisible() const { return controlsShown; }
    int64_t getTotalSeconds() const { return totalSeconds; }
    int64_t getCurrentSeconds() const { return currentSeconds; }
    int getUsPerFrame() const { return usPerFrame; }
    const std::string &getCurrentPath() const { return currentPath; }
    MMSWindow *bottomWindow() const { return bottom_; }
    MMSWindow *progressWindow() const { return progress_; }
    MMSWindow *ballWindow() const { return ball_; }
    MMSWindow *topWindow() const { return top_; }

protected:
    bool onPageInput(MMSWindow *window, MMSInputEvent *ev) override;

private:
    bool onBottomInput(MMSWindow *window, MMSInputEvent *ev);
    void onPositionTimer();
    void setPlayImages();
    void showControls(bool on);
    bool diskUsage(int64_t *fileKB, int64_t *freeKB);
    bool keepCopy(const std::string &target);
    void send(int command, int param);
    bool pressGuard() const;
    bool takesPart(MMSWidget *b) const;
    MMSWindow *loadWindow(const std::string &path);

    std::mutex mutex_;
    std::atomic<int> totalFrames{0};
    std::atomic<int> usPerFrame{0};
    std::atomic<bool> alreadyKept{false}, keepFile{false}, skipRequested{false};
    MMSWindow *top_ = nullptr, *bottom_ = nullptr, *progress_ = nullptr, *ball_ = nullptr;  // body: pageWindow
    MMSLabelWidget *filename_ = nullptr, *currtime_ = nullptr, *alltime_ = nullptr;
    MMSWidget *btnBack_ = nullptr, *btnRewind_ = nullptr, *btnPlay_ = nullptr, *btnWind_ = nullptr,
              *btnKeep_ = nullptr, *btnToggle_ = nullptr;
    sigc::connection bottomConnection_;
    MMSTimer *positionTimer = nullptr;
    std::string currentPath, firstKeepFile;
    std::atomic<bool> controlsShown{true}, playing{false}, frontChannel{true}, twoChannels{false};
    std::atomic<int64_t> totalSeconds{0}, currentSeconds{0};
};
