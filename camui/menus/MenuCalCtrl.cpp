#include "MenuCalCtrl.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "PageServices.h"
#include "core/CamLog.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/NandRecords.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmserror.h"
#include "guikit/mmsimagemanager.h"
#include "guikit/mmsinputevent.h"
#include "guikit/mmsinputmanager.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"

namespace {

constexpr int kTolerance = 20;  // pixels, in x and in y
constexpr const char *kMarkNames[6] = {"point10", "point01", "point21", "point00", "point11", "point20"};
constexpr const char *kPictures[] = {"complete.png", "point.png", "retry.png", "start.png", "verify.png"};

}  // namespace

bool solveTouchCalibration(const TouchPoint raw[3], const TouchPoint target[3], double c[6]) {
    // [A | I], A's rows (x, y, 1).
    float a[3][6];
    for (int k = 0; k < 3; ++k) {
        const float row[6] = {float(raw[k].x), float(raw[k].y), 1.0f, k == 0 ? 1.0f : 0.0f, k == 1 ? 1.0f : 0.0f,
                              k == 2 ? 1.0f : 0.0f};
        for (int j = 0; j < 6; ++j) a[k][j] = row[j];
    }
    const float det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                      a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                      a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    if (std::fabs(det) < 0.001f) {
        printf("Error D==0\n");
        fflush(stdout);
        return false;
    }
    // The pivot of a column on the diagonal, a row below taken in its place
    // only where it is exactly 0 (the first calibration point at x = 0).
    auto pivot = [&a](int col) {
        if (a[col][col] == 0.0f)
            for (int r = col + 1; r < 3; ++r)
                if (a[r][col] != 0.0f) {
                    std::swap(a[col], a[r]);
                    break;
                }
        const float p = a[col][col];
        for (float &v : a[col]) v /= p;
    };
    auto subtract = [&a](int row, int from, int col) {
        const float f = a[row][col];
        for (int j = 0; j < 6; ++j) a[row][j] -= f * a[from][j];
    };
    pivot(0);
    subtract(1, 0, 0);
    subtract(2, 0, 0);
    pivot(1);
    subtract(2, 1, 1);
    pivot(2);
    subtract(1, 2, 2);
    subtract(0, 2, 2);
    subtract(0, 1, 1);
    const float xs[3] = {float(target[0].x), float(target[1].x), float(target[2].x)};
    const float ys[3] = {float(target[0].y), float(target[1].y), float(target[2].y)};
    for (int r = 0; r < 3; ++r) {
        const float *inv = &a[r][3];
        c[r] = inv[0] * xs[0] + inv[1] * xs[1] + inv[2] * xs[2];
        c[3 + r] = inv[0] * ys[0] + inv[1] * ys[1] + inv[2] * ys[2];
    }
    return true;
}

bool checkTouchCalibration(const double c[6], const TouchPoint raw[3], const TouchPoint target[3]) {
    for (int i = 0; i < 3; ++i) {
        int x, y;
        if (!mmsCalibratePoint(c, raw[i].x, raw[i].y, &x, &y)) return false;
        if (std::llabs(static_cast<long long>(x) - target[i].x) > kTolerance ||
            std::llabs(static_cast<long long>(y) - target[i].y) > kTolerance)
            return false;
    }
    return true;
}

MenuCalCtrl::MenuCalCtrl() {
    ctrlName = "MenuCalCtrl";
    unregisterTimeOutEvent();
    unregisterHandleInputEvent();
    dialogFile = "menu_cal.xml";
    clickPending = false;
    ctrlListAppend(this);
}

void MenuCalCtrl::coefficients(double out[6]) const {
    for (int i = 0; i < 6; ++i) out[i] = coef_[i];
}

std::string MenuCalCtrl::imageFolder() const {
    return silverTheme ? "share/silver_images/menu_touch/" : "share/images/menu_touch/";
}

bool MenuCalCtrl::loadDialog() {
    if (!BaseCtrl::loadDialog()) return false;
    const std::string path = std::string(scriptFolder()) + "menu_cal_bottom.xml";
    try {
        bottom_ = pageDialogManager->loadDialog(path);
    } catch (const MMSError &) {
        bottom_ = nullptr;
    }
    if (!bottom_) {
        CAMLOG(ctrlName.c_str(), "(%s) loading XML Error", path.c_str());
        delete pageWindow;
        pageWindow = nullptr;
        return false;
    }
    return true;
}

bool MenuCalCtrl::loadingCurrentWindows() {
    if (pageWindow) {
        CAMLOG(ctrlName.c_str(), "**************");
        return false;
    }
    const bool ok = BaseCtrl::loadingCurrentWindows();
    if (!pageWindow) return ok;
    // Presses arrive as raw panel points while the page is open.
    TouchOff off;
    setTouchCalibrationEnable(false);
    succeeded_ = false;
    return ok;
}

bool MenuCalCtrl::init() {
    const MMSFBRectangle g = pageWindow->getGeometry();
    const int w = g.w, h = g.h;
    const TouchPoint t[6] = {{w / 8, h / 2},     {7 * w / 8, h / 8}, {7 * w / 8, 7 * h / 8},
                             {w / 8, h / 8},     {7 * w / 8, h / 2}, {w / 8, 7 * h / 8}};
    for (int i = 0; i < 6; ++i) targets_[i] = t[i];
    ready_ = false;
    for (int i = 0; i < 6; ++i) {
        marks_[i] = dynamic_cast<MMSImageWidget *>(pageWindow->findWidget(kMarkNames[i]));
        if (!marks_[i]) return false;
    }
    touch_ = dynamic_cast<MMSImageWidget *>(pageWindow->findWidget("touch"));
    if (!touch_) return false;
    for (MMSImageWidget *m : marks_) m->setVisible(false, false);
    bottomHook_ = bottom_->onBeforeHandleInput.connect(sigc::mem_fun(*this, &MenuCalCtrl::onPageInput));
    setButtonsConn(bottom_, "save", 1);
    for (double &v : coef_) v = 0;
    step_ = 0;
    getSysInfo();
    clickedWidget = nullptr;
    ready_ = true;
    return true;
}

void MenuCalCtrl::pushWindows(MMSWindow *w1, MMSWindow *w2, MMSWindow *w3, MMSWindow *w4, MMSWindow *w5, bool s1,
                              bool s2, bool s3, bool s4, bool s5) {
    if (w1 == pageWindow && !w2) w2 = bottom_, s2 = true;
    BaseCtrl::pushWindows(w1, w2, w3, w4, w5, s1, s2, s3, s4, s5);
}

bool MenuCalCtrl::onPageInput(MMSWindow *window, MMSInputEvent *ev) {
    // The bottom bar's "save" is a click of the page input timer.
    if (window != pageWindow) return BaseCtrl::onPageInput(window, ev);
    onMainInput(ev);
    return true;
}

void MenuCalCtrl::runHandleInput() {
    MMSWidget *clicked = clickedWidget.load();
    if (clicked && clicked->getName() == "save") show(false);
}

void MenuCalCtrl::onMainInput(const MMSInputEvent *ev) {
    if (ev->type == MMSINPUTEVENTTYPE_BUTTONRELEASE) {
        startDisplayTimeOut();
        return;
    }
    if (ev->type != MMSINPUTEVENTTYPE_BUTTONPRESS || !ready_) return;
    if (bottom_->isShown()) {
        bottom_->hide();
        bottom_->waitUntilHidden();
        if (succeeded_) {
            // A new run measures raw points again.
            TouchOff off;
            setTouchCalibrationEnable(false);
            succeeded_ = false;
        }
        setPicture("start.png");
        lcdRefresh();
        return;
    }
    last_ = {ev->posx, ev->posy};
    runStep();
    if (step_ == 4) runStep();
}

void MenuCalCtrl::showMark(int mark, bool on) {
    marks_[mark]->setVisible(on);
    lcdRefresh();
}

void MenuCalCtrl::setPicture(const char *name) { touch_->setImage(imageFolder() + name); }

void MenuCalCtrl::runStep() {
    const int s = step_++;
    switch (s) {
    case 0:
        showMark(0, true);
        break;
    case 1:
        raw_[0] = last_;
        showMark(0, false);
        showMark(1, true);
        break;
    case 2:
        raw_[1] = last_;
        showMark(2, true);
        break;
    case 3:
        raw_[2] = last_;
        solve();
        for (int m = 0; m < 3; ++m) showMark(m, false);
        setPicture("verify.png");
        break;
    case 4:
        showMark(3, true);
        break;
    case 5:
        raw_[0] = last_;
        showMark(3, false);
        showMark(4, true);
        break;
    case 6:
        raw_[1] = last_;
        showMark(5, true);
        break;
    case 7:
        raw_[2] = last_;
        for (int m = 3; m < 6; ++m) showMark(m, false);
        verify();
        break;
    default:
        step_ = 0;
        break;
    }
}

void MenuCalCtrl::solve() {
    const TouchPoint t[3] = {targets_[0], targets_[1], targets_[2]};
    // A singular set keeps the coefficients it had; the check then decides.
    solveTouchCalibration(raw_, t, coef_);
}

void MenuCalCtrl::verify() {
    const TouchPoint v[3] = {targets_[3], targets_[4], targets_[5]};
    if (checkTouchCalibration(coef_, raw_, v)) {
        setPicture("complete.png");
        step_ = 0;
        {
            TouchOff off;
            setTouchCalibration(coef_);
            setTouchCalibrationEnable(true);
        }
        succeeded_ = true;
        setSysInfo();
    } else {
        setPicture("retry.png");
        step_ = 0;
    }
    bottom_->show();
    bottom_->waitUntilShown();
    lcdRefresh();
}

void MenuCalCtrl::setSysInfo() {
    SysInfo *s = getGlobalSysInfo();
    s->touchCalibrated = 1;
    for (int i = 0; i < 6; ++i) s->touchCoef[i] = coef_[i];
    const int written = writeSysInfo(sysEnvPath.c_str(), s);
    sysInfoToTinyStorage();
    if (written == 1)
        pagePopups().popup_save_check(1, true);
    else
        CAMLOG(ctrlName.c_str(), "%s not written: no saved popup", sysEnvPath.c_str());
}

bool MenuCalCtrl::unloadDialog() {
    ready_ = false;
    // The main window goes first: once deleted, its hook runs no more.
    const bool had = BaseCtrl::unloadDialog();
    if (bottom_) {
        if (bottom_->isShown()) {
            bottom_->hide();
            bottom_->waitUntilHidden();
        }
        setButtonsDisConn("save");
        windowStackRemove(bottom_);
        delete bottom_;
        bottom_ = nullptr;
    }
    bottomHook_.disconnect();
    for (auto &m : marks_) m = nullptr;
    touch_ = nullptr;
    if (mainWindow)
        if (MMSImageManager *images = mainWindow->getImageManager())
            for (const char *f : kPictures) {
                images->releaseImage("share/images/menu_touch", f);
                images->releaseImage("share/images/menu_touch", f);
            }
    // Leaving without a calibration of this visit in force: the stored one
    // applies again, as at the start.
    if (had && !succeeded_) restoreTouchCalibration();
    succeeded_ = false;
    return had;
}
