// MenuCalCtrl: the touch calibration page, opened from the display page.
//
// The user touches three marks; the page solves for the six coefficients
// of the affine map from raw panel points to screen points (x' = c0*x +
// c1*y + c2, y' = c3*x + c4*y + c5), asks for three more touches to check
// them through the kit's own correction (mmsCalibratePoint), and on success
// puts them in force in the kit's input manager and stores them in
// SysInfo (sysenv.cfg) and TinyStorage (NAND). While the page is open the
// correction is off: presses arrive as raw panel points.
//
// A run: the first press on the main window hides the bottom bar; then
// one press shows the first mark, three presses are the calibration
// points (the third solves and shows the first check mark at once), three
// are the check points. The bottom bar comes back with "complete" or
// "retry"; the next press starts again, "save" closes the page (it stores
// nothing itself). Leaving without a successful run puts the stored
// calibration back in force (as the start-up would).
//
// Threads: the main window's hook runs on the kit's input thread (the
// step machine, the solve, the check and the storing); runHandleInput on
// the page input timer's thread; show under uiMutex.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <string>

#include "core/BaseCtrl.h"
#include "core/SysInfo.h"

class MMSImageWidget;

struct TouchPoint {
    int x = 0, y = 0;
};

// The coefficients that map the raw points onto the targets, solved in
// single precision: the determinant by cofactors, then Gauss-Jordan on the
// matrix of rows (x, y, 1) with the pivots taken in row order and a row
// exchanged only where a pivot is exactly 0. A determinant below 0.001 in
// magnitude prints "Error D==0" on standard output and leaves c as it was
// (false). A result may still not be finite; the check refuses it.
bool solveTouchCalibration(const TouchPoint raw[3], const TouchPoint target[3], double c[6]);

// The check of a calibration: each raw check point, mapped through the
// kit's correction, lies within 20 pixels of its target in x and in y.
bool checkTouchCalibration(const double c[6], const TouchPoint raw[3], const TouchPoint target[3]);

class MenuCalCtrl : public BaseCtrl {
public:
    MenuCalCtrl();

    void runHandleInput() override;
    void runRecordEvent(const std::string &, const std::string &) override {}
    void setSysInfo() override;
    void getSysInfo() override {}
    bool init() override;
    bool loadDialog() override;
    bool unloadDialog() override;
    bool loadingCurrentWindows() override;
    // The page's level holds the main window and its bottom bar.
    void pushWindows(MMSWindow *w1, MMSWindow *w2, MMSWindow *w3, MMSWindow *w4, MMSWindow *w5, bool s1, bool s2,
                     bool s3, bool s4, bool s5) override;

    // Where the settings are written (tests move it).
    std::string sysEnvPath = kSysEnvFile;

    // For tests and the board's checks: the run's state.
    int step() const { return step_; }
    void coefficients(double out[6]) const;
    const TouchPoint &target(int i) const { return targets_[i]; }  // T0, T1, T2, V0, V1, V2
    MMSWindow *bottomWindow() const { return bottom_; }

protected:
    // The hook of both windows: the main window's presses run the steps,
    // the bottom bar's are the template's clicks.
    bool onPageInput(MMSWindow *window, MMSInputEvent *ev) override;

private:
    void onMainInput(const MMSInputEvent *ev);
    void runStep();
    void solve();
    void verify();
    void showMark(int mark, bool on);
    void setPicture(const char *name);
    std::string imageFolder() const;

    // Marks in target order: T0, T1, T2, V0, V1, V2.
    MMSImageWidget *marks_[6] = {};
    MMSImageWidget *touch_ = nullptr;
    MMSWindow *bottom_ = nullptr;
    sigc::connection bottomHook_;
    std::atomic<bool> ready_{false};      // init found every widget
    std::atomic<bool> succeeded_{false};  // a run of this visit passed its check

    TouchPoint raw_[3];  // the calibration points, then the check points
    TouchPoint last_;
    TouchPoint targets_[6];
    std::atomic<int> step_{0};
    double coef_[6] = {};
};
