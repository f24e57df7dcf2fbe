// CalibLdwsValues: the values behind the LDWS calibration wizard (the top
// and bottom lines, the two tyre markers and their offset steps), how they
// are loaded from SysInfo, how each arrow press moves them and where they
// stop, and how they are stored and sent to the recorder.
//
// Two coordinate systems meet here. Everything stored (SysInfo, the
// recorder's messages, the lane finder's segment) is in the lane finder's
// 400 x 240 picture; the working values are screen pixels (800 x 480):
// screen = 2 x lane, lane = screen / 2 rounded down. The marker windows are
// kMarkerWidth wide, so the right tyre point stored is the right end of the
// right marker: (rightMarkerX + 60) / 2, and the marker loads at
// 2 x rTireXPoint - 60.
//
// The windows are reached only through CalibLdwsView, so the value logic
// runs (and is tested) without any.
//
// Threads: the wizard's input timer thread (moves, stores), its poll timer
// thread (markersFromLanePoints, placeTireMarkers) and its opening (loads);
// the wizard lets one of them in at a time.
#pragma once

#include <atomic>
#include <string>

#include "core/SysInfo.h"

class CalibLdwsView {
public:
    enum Part { TopLine, BottomLine, LeftMarker, RightMarker };
    virtual bool partShown(Part p) const = 0;
    virtual int partX(Part p) const = 0;
    virtual void movePart(Part p, int x, int y) = 0;
    virtual void setMarkerPicture(Part p, const std::string &path) = 0;
    // After both markers were placed by placeTireMarkers.
    virtual void redrawBody() = 0;

protected:
    ~CalibLdwsView() = default;
};

class CalibLdwsValues {
public:
    static constexpr int kMarkerWidth = 60;
    static constexpr int kStep = 10;           // screen pixels a press
    static constexpr int kMarkerLowestY = 409;  // a marker is never placed lower

    explicit CalibLdwsValues(CalibLdwsView &view);

    // Loads the working values from SysInfo (the bottom line held to
    // 240..460).
    void getSysInfo();
    // Stores the working values into SysInfo and the settings file and
    // sends them to the recorder; nothing at all when they equal what is
    // stored. withPopup: the saved popup (only when the file was written)
    // and calibSaved. True when something was stored.
    bool setSysInfoT(bool withPopup);
    // One up (or down) press on the lines shown; without step only the
    // clamps and the placement.
    void moveLines(bool topShown, bool bottomShown, bool up, bool step);
    // One left (or right) press on the markers shown: both together (by
    // markerMode), or one marker's offset step.
    void moveTireMarkers(bool leftShown, bool rightShown, bool leftButton, bool step);
    // Both markers at leftMarkerX and rightMarkerX (no offset term).
    void placeTireMarkers();
    // A pair of lane-image points from the lane finder as marker positions.
    void markersFromLanePoints(int left, int right);

    // Drawing positions of the markers while one is adjusted or first shown.
    int leftDrawX() const { return leftMarkerX + (5 - leftOffset) * kStep; }
    int rightDrawX() const { return rightMarkerX + (rightOffset - 5) * kStep; }
    int markerY() const { return bottomLineY < kMarkerLowestY ? bottomLineY : kMarkerLowestY; }
    static std::string markerPicture(int offset);

    // Working values (screen pixels; offsets 0..10, 5 neutral).
    int topLineY = 0;
    int bottomLineY = 0;
    int leftMarkerX = 0;
    int rightMarkerX = 0;
    int leftOffset = 5;
    int rightOffset = 5;
    int calibratedFlag = 0;
    int markerMode = 0;  // 0 position (both move), 1 width (widen / narrow)

    // Set by a store with the saved popup during this opening (the LDWS
    // page then copies the calibration into TinyStorage).
    std::atomic<bool> calibSaved{false};
    // Where the settings are written (tests move it).
    std::string sysEnvPath = kSysEnvFile;

protected:
    ~CalibLdwsValues() = default;
    // One command to the recorder ({200, id, value}).
    virtual void sendLdws(int id, int value);
    // The settings file; 1 when it was written whole.
    virtual int writeSettings();
    // The saved popup (2 s, waited) and its hide.
    virtual void savedPopup();

private:
    CalibLdwsView &view_;
};
