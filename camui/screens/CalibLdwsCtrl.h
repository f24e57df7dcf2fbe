// CalibLdwsCtrl: the LDWS calibration wizard over the live front picture.
// The LDWS settings page owns the one object, sets the way of working
// (setAutoMode: 1 automatic, 0 manual) and opens it with show(true).
//
// - Automatic: the recorder's lane finder is switched into its calibration
//   mode (7008 1); pollTimer reads the finder's segment (1588, attached
//   read-only) once a second, follows the lanes with the markers and, at
//   stage 240, stores lpoint / rpoint as the tyre points and closes.
// - Manual: a step menu (bottom line, top line, both markers, left tyre,
//   right tyre) with arrow buttons; stored when the user leaves.
// - First run (nothing calibrated yet): a guide popup, only the bottom-line
//   step; leaving it stores the values and starts the automatic run.
//
// Seven windows, children of the root window, never on the window stack:
// the top bar (title, "common_home", "common_back"), the body (arrows,
// "function"), the step menu, the two lines and the two markers. The values
// and their moves are CalibLdwsValues.
//
// Threads: show on the caller's thread (the LDWS page's input timer; the
// whole opening, the guide popup's 10 s included); onWindowInput and
// buttons_getPress on the kit's input thread; runHandleInput, where every
// window change of a click happens, on the input timer's thread;
// pollLaneFinder on pollTimer's thread; runTimeOutEvent on the thread that
// closes the pages. The busy flag lets one code at a time through.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "CalibLdwsValues.h"
#include "core/BaseCtrl.h"

class MMSTimer;

class CalibLdwsCtrl : public BaseCtrl, public CalibLdwsValues, private CalibLdwsView {
public:
    // Input codes: the buttons, then the poll's two.
    enum Code {
        kHome = 0, kBack, kBonnet, kVanish, kTire, kLTire, kRTire, kLeft, kRight, kUp, kDown, kFunction,
        kComplete = 13, kLanes = 14, kNone = 15
    };
    enum Win { WTop, WBody, WSteps, WTopLine, WBottomLine, WLeftMarker, WRightMarker, kWindows };

    CalibLdwsCtrl();

    void setAutoMode(int value) { autoMode = value ? 1 : 0; }
    int getAutoMode() const { return autoMode; }

    // Emitted when the wizard closes by "common_back" or at the end of an
    // automatic calibration; when a time-out or mode event closed it.
    sigc::signal<void> closedSignal;
    sigc::signal<void> timedOutSignal;

    void runHandleInput() override;
    void startHandleInputTimer() override;
    void runRecordEvent(const std::string &, const std::string &) override {}
    void setSysInfo() override {}
    void getSysInfo() override { CalibLdwsValues::getSysInfo(); }
    void pushWindows(MMSWindow *top, MMSWindow *steps, MMSWindow *body, MMSWindow *, MMSWindow *, bool showTop,
                     bool showSteps, bool showBody, bool, bool) override;
    void popWindows(bool pop) override;
    void runTimeOutEvent() override;
    bool init() override;
    bool loadDialog() override;
    void show(bool open) override;
    bool unloadDialog() override;
    bool loadingCurrentWindows() override;
    void buttons_getPress(MMSWindow *window, int x, int y) override;

    // The poll's code hand-over: waits (51 x 10 ms at most) while a code is
    // pending; false when the code was not taken.
    bool postInput(int code);
    // One tick of pollTimer.
    void pollLaneFinder();

    bool isCalibRunning() const { return calibRunning; }
    bool isShownNow() const;
    MMSWindow *windowOf(Win w) const { return windows_[w]; }
    int inputCode() const { return code_; }
    // The title picture set last (its file name).
    std::string title() const;

protected:
    // The finder's segment, copied whole; false when it is not attached.
    virtual bool readSegment(void *record, size_t size);
    // Called between the two copies of one poll (tests tear the record
    // here, as the recorder may while it copies its state in).
    std::function<void()> betweenCopies;

    std::atomic<int> code_{kNone};
    std::atomic<uint8_t> inputBusy{0};

private:
    // CalibLdwsView
    bool partShown(Part p) const override;
    int partX(Part p) const override;
    void movePart(Part p, int x, int y) override;
    void setMarkerPicture(Part p, const std::string &path) override;
    void redrawBody() override;

    MMSWindow *partWindow(Part p) const;
    bool startInput();
    bool onWindowInput(MMSWindow *window, MMSInputEvent *ev);
    void setTitleImage(const std::string &file);
    void showStepMenu(bool on);
    void startAutoCalibration();
    void goLive();
    void closeWizard();
    void backToStepMenu();
    void enterStep(int code);
    void setBodyButtons(bool left, bool right, bool up, bool down, bool function);
    void setArrowPictures();
    void hideLinesAndMarkers();
    void showWindow(Win w, bool on);
    void sendColourKeyAndAlpha(int alpha);
    void waitRecorderReady();
    void hidePopups();

    std::atomic<uint8_t> autoMode{0};
    std::atomic<uint8_t> calibRunning{0};
    MMSTimer *pollTimer = nullptr;
    sigc::connection pollConnection_;
    MMSWindow *windows_[kWindows] = {};
    sigc::connection hooks_[3];  // top, body, step menu
    MMSWidget *home_ = nullptr, *back_ = nullptr;
    MMSWidget *left_ = nullptr, *right_ = nullptr, *up_ = nullptr, *down_ = nullptr, *function_ = nullptr;
    MMSWidget *steps_[5] = {};
    std::string title_;
    int shmId_ = -1;
    const void *segment_ = nullptr;
};
