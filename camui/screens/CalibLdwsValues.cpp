/*
 * Keeps the line and marker positions of a lane calibration, moves them by button presses and
 * stores them. getSysInfo has to fill the working values first; moveLines and moveTireMarkers then
 * change them and hand the result to view_, and setSysInfoT halves them into stored units, writes
 * the settings and sends them on. The moves touch neither SysInfo nor the queue, so a calibration
 * that is not stored leaves both as they were.
 */
#include "CalibLdwsValues.h"

#include <cstdio>

#include "core/CamLog.h"
#include "core/Globals.h"
#include "core/SystemMsgQ.h"
#include "menus/PageServices.h"
#include "shared/system_msg.h"

namespace {

constexpr const char *kLog = "CalibLdwsCtrl";

bool within(int v, int lo, int hi) { return v >= lo && v <= hi; }

}  // namespace

// Only the reference is kept, so the view has to outlive this object.
CalibLdwsValues::CalibLdwsValues(CalibLdwsView &view) : view_(view) {}

std::string CalibLdwsValues::markerPicture(int offset) {
    char path[64];
    snprintf(path, sizeof path, "share/images/calibration/tire%02d_n.png", offset);
    return path;
}

void CalibLdwsValues::getSysInfo() {
    const SysInfo *sys = getGlobalSysInfo();
    topLineY = 2 * sys->TopHLineYPoint;
    bottomLineY = 2 * sys->BottomHLineYPoint;
    // The clamp can make the loaded value differ from the stored one: a stored 100 loads as 240,
    // not 200, so setSysInfoT then finds a change even if nothing was moved.
    if (bottomLineY < 240)
        bottomLineY = 240;
    else if (bottomLineY > 460)
        bottomLineY = 460;
    leftMarkerX = 2 * sys->lTireXPoint;
    rightMarkerX = 2 * sys->rTireXPoint - kMarkerWidth;
    leftOffset = sys->ldwsOffsetX;
    rightOffset = sys->ldwsOffsetY;
    calibratedFlag = sys->ldwsCalibrated;
    CAMLOG(kLog, "T:(%3d) B:(%3d) lT:(%3d) RT:(%3d) offset:(%3d,%3d)", topLineY, bottomLineY, leftMarkerX,
           rightMarkerX, leftOffset, rightOffset);
}

bool CalibLdwsValues::setSysInfoT(bool withPopup) {
    SysInfo *sys = getGlobalSysInfo();
    // Compared in screen pixels, with the marker width added back on the right. Loads double the
    // stored value and steps are 10, so values loaded and stepped here stay even and halving them
    // loses nothing.
    if (2 * sys->TopHLineYPoint == topLineY && 2 * sys->BottomHLineYPoint == bottomLineY &&
        2 * sys->lTireXPoint == leftMarkerX && 2 * sys->rTireXPoint == rightMarkerX + kMarkerWidth &&
        sys->ldwsOffsetX == leftOffset && sys->ldwsOffsetY == rightOffset && sys->ldwsCalibrated == calibratedFlag)
        return false;
    sys->ldwsOffsetX = leftOffset;
    sys->ldwsOffsetY = rightOffset;

    // Replaced before the order test, so that test sees 272: with the bottom line at 240 it fails,
    // and both lines get their defaults.
    if (topLineY < 0) topLineY = 272;
    if (topLineY < bottomLineY) {
        if (!within(topLineY, 0, 480)) topLineY = 272;
        if (!within(bottomLineY, 0, 480)) bottomLineY = 412;
        sys->TopHLineYPoint = topLineY / 2;
        sys->BottomHLineYPoint = bottomLineY / 2;
    } else {
        sys->TopHLineYPoint = 136;
        sys->BottomHLineYPoint = 206;
    }
    if (leftMarkerX < rightMarkerX) {
        // The range is for left edges: 740 plus the marker's 60 reaches 800. The fallback 600 is
        // already a right edge, so no width is added to it.
        int left = within(leftMarkerX, 0, 740) ? leftMarkerX : 200;
        int right = within(rightMarkerX, 0, 740) ? rightMarkerX + kMarkerWidth : 600;
        sys->lTireXPoint = left / 2;
        sys->rTireXPoint = right / 2;
    } else {
        sys->lTireXPoint = 100;
        sys->rTireXPoint = 300;
    }
    // Storing a calibration switches the warning on.
    sys->ldwsCalibrated = calibratedFlag;
    sys->ldwsOnSwitch = sys->ldwsSpeed + 1;
    sys->ldwsOnOff = 1;
    sendLdws(MSG_LDWS_SET_ENABLE, sys->ldwsSpeed + 1);

    // Comes after every field is set, because writeSettings saves SysInfo and not the working
    // values.
    bool written = writeSettings() == 1;
    if (withPopup) {
        // A file that was not written is not reported as saved.
        if (written)
            savedPopup();
        else
            CAMLOG(kLog, "%s not written: no saved popup", sysEnvPath.c_str());
        calibSaved = true;
    }
    CAMLOG(kLog, "T:(%3d) B:(%3d) lT:(%3d) RT:(%3d)", sys->TopHLineYPoint, sys->BottomHLineYPoint, sys->lTireXPoint,
           sys->rTireXPoint);
    // Sent from SysInfo, so the recorder gets the halved numbers and any default put in above.
    sendLdws(MSG_LDWS_SET_LEFT_OFFSET, sys->ldwsOffsetX);
    sendLdws(MSG_LDWS_SET_RIGHT_OFFSET, sys->ldwsOffsetY);
    sendLdws(MSG_LDWS_SET_TOP_LINE, sys->TopHLineYPoint);
    sendLdws(MSG_LDWS_SET_BOTTOM_LINE, sys->BottomHLineYPoint);
    sendLdws(MSG_LDWS_SET_LEFT_TIRE, sys->lTireXPoint);
    sendLdws(MSG_LDWS_SET_RIGHT_TIRE, sys->rTireXPoint);
    sendLdws(MSG_LDWS_RESET_AXIS, 0);
    return true;
}

void CalibLdwsValues::moveLines(bool topShown, bool bottomShown, bool up, bool step) {
    if (topShown && view_.partShown(CalibLdwsView::TopLine)) {
        if (step) topLineY += up ? -kStep : kStep;
        // With the bottom line at 240 and the top line at 230, a press down gives 240, which is no
        // longer above the bottom line, so the top line goes back to 230.
        if (topLineY < 110)
            topLineY = 110;
        else if (topLineY >= bottomLineY)
            topLineY = bottomLineY - kStep;
        view_.movePart(CalibLdwsView::TopLine, view_.partX(CalibLdwsView::TopLine), topLineY);
    }
    if (bottomShown && view_.partShown(CalibLdwsView::BottomLine)) {
        if (step) bottomLineY += up ? -kStep : kStep;
        if (bottomLineY < 240)
            bottomLineY = 240;
        else if (bottomLineY > 460)
            bottomLineY = 460;
        else if (topLineY >= bottomLineY)
            bottomLineY = topLineY + kStep;
        view_.movePart(CalibLdwsView::BottomLine, view_.partX(CalibLdwsView::BottomLine), bottomLineY);
    }
}

void CalibLdwsValues::moveTireMarkers(bool leftShown, bool rightShown, bool leftButton, bool step) {
    if (leftShown && rightShown) {
        if (step && markerMode == 1) {
            if (leftButton) {
                // Widening needs room on both sides; otherwise neither marker moves, which keeps
                // the pair's centre in place.
                if (leftMarkerX > 20 && rightMarkerX < 730) {
                    leftMarkerX -= kStep;
                    rightMarkerX += kStep;
                }
            } else if (leftMarkerX < rightMarkerX - 80) {
                // The gap is above 80 here and shrinks by 20, so it stays above the marker width
                // of 60 and the pictures do not overlap.
                leftMarkerX += kStep;
                rightMarkerX -= kStep;
            }
        } else if (step) {
            if (leftButton) {
                if (leftMarkerX > 20) {
                    leftMarkerX -= kStep;
                    rightMarkerX -= kStep;
                }
            } else if (rightMarkerX < 730) {
                leftMarkerX += kStep;
                rightMarkerX += kStep;
            }
        }
        view_.movePart(CalibLdwsView::LeftMarker, leftMarkerX, markerY());
        view_.movePart(CalibLdwsView::RightMarker, rightMarkerX, markerY());
        return;
    }
    // One marker alone changes its offset, not leftMarkerX. A higher offset lies further out on
    // either side, so the left button raises it here and lowers it for the right marker.
    if (leftShown) {
        if (step) {
            if (leftButton) {
                // A step that would put the marker left of x 20 is refused.
                if (leftMarkerX + (4 - leftOffset) * kStep < 20) return;
                ++leftOffset;
            } else {
                --leftOffset;
            }
        }
        // The inward direction has no position test; this clamp ends it, 50 pixels inside
        // leftMarkerX.
        if (leftOffset < 0) leftOffset = 0;
        if (leftOffset > 10) leftOffset = 10;
        view_.setMarkerPicture(CalibLdwsView::LeftMarker, markerPicture(leftOffset));
        view_.movePart(CalibLdwsView::LeftMarker, leftDrawX(), markerY());
        return;
    }
    if (rightShown) {
        if (step) {
            if (!leftButton) {
                // This is rightDrawX after the step: from 720 with offset 5 it is 730 and allowed,
                // with offset 6 it is 740 and the press is dropped.
                if (rightMarkerX + (rightOffset - 4) * kStep > 730) return;
                ++rightOffset;
            } else {
                --rightOffset;
            }
        }
        if (rightOffset < 0) rightOffset = 0;
        if (rightOffset > 10) rightOffset = 10;
        view_.setMarkerPicture(CalibLdwsView::RightMarker, markerPicture(rightOffset));
        view_.movePart(CalibLdwsView::RightMarker, rightDrawX(), markerY());
    }
}

void CalibLdwsValues::placeTireMarkers() {
    view_.movePart(CalibLdwsView::LeftMarker, leftMarkerX, markerY());
    view_.movePart(CalibLdwsView::RightMarker, rightMarkerX, markerY());
    view_.redrawBody();
}

// The inverse of the store: 100 and 300 become 200 and 540, and (540 + 60) / 2 is 300 again.
// Nothing is range-checked or drawn here.
void CalibLdwsValues::markersFromLanePoints(int left, int right) {
    leftMarkerX = 2 * left;
    rightMarkerX = 2 * right - kMarkerWidth;
}

void CalibLdwsValues::sendLdws(int id, int value) {
    if (systemMsgQ) systemMsgQ->sendQ(MSGQ_APP, id, value);
}

int CalibLdwsValues::writeSettings() { return writeSysInfo(sysEnvPath.c_str(), getGlobalSysInfo()); }

void CalibLdwsValues::savedPopup() {
    pagePopups().popup_save_check(2, true);
    pagePopups().hidePopup();
}
