// The LDWS calibration values without windows: loading, storing (clamps,
// defaults, the unchanged case, what is sent and in which order around the
// file), the line and marker moves with their limits, the drawing positions.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/SysInfo.h"
#include "screens/CalibLdwsValues.h"
#include "shared/system_msg.h"

namespace {

// Runs the calibration arithmetic with its outside effects replaced by recorders. The fake view
// keeps the last position and picture given to a part, while messages, file writes and popups go
// into one list so that their order can be compared. Values travel from the global SysInfo through
// getSysInfo into screen-scale members, are edited or moved there, and return through setSysInfoT.
// Because those settings are global, the fixture resets them before each test, and tables that
// reuse one object clear its records between rows.
struct FakeView : CalibLdwsView {
    std::map<Part, bool> shown{{TopLine, true}, {BottomLine, true}, {LeftMarker, true}, {RightMarker, true}};
    std::map<Part, std::pair<int, int>> at;
    std::map<Part, std::string> picture;
    int redraws = 0;
    // at() throws for a part without an entry, so the map starts with all four parts; a test hides
    // one by changing its flag.
    bool partShown(Part p) const override { return shown.at(p); }
    // The top line gets an x of its own, 140, so a test can tell that a vertical move keeps the
    // part's horizontal place.
    int partX(Part p) const override { return p == TopLine ? 140 : 0; }
    void movePart(Part p, int x, int y) override { at[p] = {x, y}; }
    void setMarkerPicture(Part p, const std::string &path) override { picture[p] = path; }
    void redrawBody() override { ++redraws; }
};

// The values with their effects written down in order: "send ID VALUE",
// "write", "popup".
struct Values : CalibLdwsValues {
    explicit Values(FakeView &v) : CalibLdwsValues(v) {}
    std::vector<std::string> effects;
    // 1 stands for a written file and 0 for a failed write; a test sets it before storing.
    int writeResult = 1;
    void sendLdws(int id, int value) override {
        effects.push_back("send " + std::to_string(id) + " " + std::to_string(value));
    }
    int writeSettings() override {
        effects.push_back("write");
        return writeResult;
    }
    void savedPopup() override { effects.push_back("popup"); }
};

class CalibValues : public ::testing::Test {
protected:
    void SetUp() override { *getGlobalSysInfo() = defaultSysInfo(); }
    SysInfo &sys() { return *getGlobalSysInfo(); }
    // The view is declared before the values because they are constructed with a reference to it:
    // members are built in this order and destroyed in reverse.
    FakeView view;
    Values v{view};
};

// Builds the expected messages from the settings after the store, so they must carry the clamped
// or defaulted numbers and not the edited ones. The order matters: offsets, lines, tyre points,
// then 7007 last.
std::vector<std::string> storeMessages(const SysInfo &s) {
    return {"send 7010 " + std::to_string(s.ldwsOffsetX), "send 7011 " + std::to_string(s.ldwsOffsetY),
            "send 7003 " + std::to_string(s.TopHLineYPoint), "send 7004 " + std::to_string(s.BottomHLineYPoint),
            "send 7005 " + std::to_string(s.lTireXPoint), "send 7006 " + std::to_string(s.rTireXPoint),
            "send 7007 0"};
}

}  // namespace

// Lines and the left marker are doubled, and the right marker is doubled less 60: 300 gives 540
// and 400 gives 740. Only the bottom line is held, to 240..460, so 235 doubles to 470 and becomes
// 460. The offsets are taken over unscaled.
TEST_F(CalibValues, LoadingDoublesAndHoldsTheBottomLine) {
    struct Case {
        int top, bottom, left, right;
        int topY, bottomY, leftX, rightX;
    } cases[] = {
        {136, 206, 100, 300, 272, 412, 200, 540},  // the defaults
        {60, 100, 10, 390, 120, 240, 20, 720},      // bottom raised to 240
        {60, 235, 0, 400, 120, 460, 0, 740},        // bottom lowered to 460
    };
    for (const auto &c : cases) {
        sys().TopHLineYPoint = c.top;
        sys().BottomHLineYPoint = c.bottom;
        sys().lTireXPoint = c.left;
        sys().rTireXPoint = c.right;
        sys().ldwsOffsetX = 3;
        sys().ldwsOffsetY = 8;
        v.getSysInfo();
        EXPECT_EQ(std::vector<int>({c.topY, c.bottomY, c.leftX, c.rightX, 3, 8}),
                  std::vector<int>({v.topLineY, v.bottomLineY, v.leftMarkerX, v.rightMarkerX, v.leftOffset,
                                    v.rightOffset}))
            << c.bottom;
    }
}

// Storing reverses the load: lines and the left marker are halved, and the right marker is halved
// after adding 60, so 600 gives 330. A change is judged before bad values are replaced: a top line
// of -4 ends as the stored 136 and still counts as a store. Lines and tyre points fall back to
// their defaults as separate pairs, except that a lone bad line can be replaced by itself.
TEST_F(CalibValues, StoringClampsDefaultsAndSkipsWhatIsUnchanged) {
    struct Case {
        const char *what;
        std::function<void(SysInfo &)> stored;   // before the load
        std::function<void(Values &)> edit;      // after the load
        bool stores;
        int top, bottom, left, right;
    } cases[] = {
        {"nothing changed", [](SysInfo &) {}, [](Values &) {}, false, 136, 206, 100, 300},
        {"a stored bottom line of 100 is stored as 120",
         [](SysInfo &s) {
             // The load raises this bottom line from 200 to 240, which already differs from the
             // stored 100; the store therefore happens without an edit and writes 120.
             s.TopHLineYPoint = 100;
             s.BottomHLineYPoint = 100;
         },
         [](Values &) {}, true, 100, 120, 100, 300},
        {"with the default top line above it, the defaults", [](SysInfo &s) { s.BottomHLineYPoint = 100; },
         [](Values &) {}, true, 136, 206, 100, 300},
        {"right marker 540 stores 300", [](SysInfo &) {}, [](Values &x) { x.leftMarkerX = 180; }, true, 136, 206, 90,
         300},
        {"right marker 600 stores 330", [](SysInfo &) {}, [](Values &x) { x.rightMarkerX = 600; }, true, 136, 206,
         100, 330},
        {"top not above bottom: default lines", [](SysInfo &) {},
         [](Values &x) {
             x.topLineY = 420;
             x.bottomLineY = 420;
             x.leftMarkerX = 150;
         },
         true, 136, 206, 75, 300},
        {"left not left of right: default tyres", [](SysInfo &) {},
         [](Values &x) {
             // The markers are compared in screen pixels. After conversion 500 and 500 would be
             // 250 and 280, which would look correctly ordered.
             x.topLineY = 200;
             x.leftMarkerX = 500;
             x.rightMarkerX = 500;
         },
         true, 100, 206, 100, 300},
        {"a negative top line becomes 272", [](SysInfo &) {}, [](Values &x) { x.topLineY = -4; }, true, 136, 206,
         100, 300},
        {"lines out of the screen", [](SysInfo &) {},
         [](Values &x) {
             // Only the bottom line is out of range here. The top line keeps its 100 and is stored
             // as 50, although the buttons would not move it above 110.
             x.topLineY = 100;
             x.bottomLineY = 500;
         },
         true, 50, 206, 100, 300},
        {"markers out of the screen", [](SysInfo &) {},
         [](Values &x) {
             x.leftMarkerX = -20;
             x.rightMarkerX = 760;
         },
         true, 136, 206, 100, 300},
        {"an offset alone counts", [](SysInfo &) {}, [](Values &x) { x.rightOffset = 7; }, true, 136, 206, 100, 300},
        {"the calibration flag alone counts", [](SysInfo &) {}, [](Values &x) { x.calibratedFlag = 1; }, true, 136,
         206, 100, 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sys() = defaultSysInfo();
        sys().ldwsSpeed = 2;
        c.stored(sys());
        v.getSysInfo();
        c.edit(v);
        // One object serves all rows, so its list is emptied after the edit and holds only what
        // this store does.
        v.effects.clear();
        EXPECT_EQ(c.stores, v.setSysInfoT(true));
        if (!c.stores) {
            EXPECT_TRUE(v.effects.empty());
            // The default settings have the warning off; an unchanged store must leave it off as
            // well as send nothing.
            EXPECT_EQ(0, sys().ldwsOnOff);
            continue;
        }
        EXPECT_EQ(std::vector<int>({c.top, c.bottom, c.left, c.right}),
                  std::vector<int>({sys().TopHLineYPoint, sys().BottomHLineYPoint, sys().lTireXPoint,
                                    sys().rTireXPoint}));
        // Storing switches the warning on at the stored speed; 7002 goes
        // before the file, the values and the reload after it.
        EXPECT_EQ(1, sys().ldwsOnOff);
        // With the speed set to 2 above, the switch value is 3, the same number that message 7002
        // carries.
        EXPECT_EQ(3, sys().ldwsOnSwitch);
        std::vector<std::string> expect{"send 7002 3", "write", "popup"};
        for (const auto &m : storeMessages(sys())) expect.push_back(m);
        EXPECT_EQ(expect, v.effects);
        EXPECT_TRUE(v.calibSaved);
        // Reset by hand because the object is reused; a flag left from this row would hide a later
        // store that fails to set it.
        v.calibSaved = false;
    }
}

TEST_F(CalibValues, AFileThatWasNotWrittenShowsNoSavedPopup) {
    v.getSysInfo();
    v.leftOffset = 4;
    v.writeResult = 0;
    // The return value tells that there was something to store, not that the file was written: it
    // is true even though the write gives 0.
    ASSERT_TRUE(v.setSysInfoT(true));
    EXPECT_EQ(v.effects.end(), std::find(v.effects.begin(), v.effects.end(), "popup"));
    EXPECT_EQ("send 7007 0", v.effects.back());  // the recorder still takes the values in memory
    // Without the popup nothing but the order changes.
    v.effects.clear();
    v.writeResult = 1;
    // A different offset gives the second call a change to find; with nothing changed it would
    // return false and send nothing.
    v.leftOffset = 6;
    ASSERT_TRUE(v.setSysInfoT(false));
    EXPECT_EQ("write", v.effects.at(1));
    // Without the popup the offset message moves up to index 2, directly behind the write at index
    // 1; index 0 is message 7002.
    EXPECT_EQ("send 7010 6", v.effects.at(2));
}

// A step is 10 pixels. From 140 the top line passes 130 and 120 and rests at 110 for the remaining
// presses; from 330 the bottom line halts at 310, which keeps it 10 below a top line at 300.
TEST_F(CalibValues, LinesMoveInStepsWithinTheirLimits) {
    struct Case {
        const char *what;
        int top, bottom;
        bool topShown, bottomShown, up;
        int presses;
        int topAfter, bottomAfter;
    } cases[] = {
        {"top up stops at 110", 140, 412, true, false, true, 5, 110, 412},
        {"top down stops 10 above the bottom", 380, 400, true, false, false, 4, 390, 400},
        {"bottom down stops at 460", 272, 440, false, true, false, 5, 272, 460},
        {"bottom up stops at 240", 200, 260, false, true, true, 5, 200, 240},
        {"bottom up stops 10 below the top", 300, 330, false, true, true, 5, 300, 310},
        {"a hidden line does not move", 272, 412, false, false, true, 3, 272, 412},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        view.shown[CalibLdwsView::TopLine] = c.topShown;
        view.shown[CalibLdwsView::BottomLine] = c.bottomShown;
        view.at.clear();
        v.topLineY = c.top;
        v.bottomLineY = c.bottom;
        // Both lines are selected in the call, so it is the view's visibility that decides which
        // one moves.
        for (int i = 0; i < c.presses; ++i) v.moveLines(true, true, c.up, true);
        EXPECT_EQ(c.topAfter, v.topLineY);
        EXPECT_EQ(c.bottomAfter, v.bottomLineY);
        if (c.topShown) {
            EXPECT_EQ(std::make_pair(140, c.topAfter), view.at[CalibLdwsView::TopLine]);
        }
        // A hidden line is not even placed again, which the cleared position map shows.
        if (!c.topShown && !c.bottomShown) {
            EXPECT_TRUE(view.at.empty());
        }
    }
    // Without a step only the clamps and the placement.
    view.shown[CalibLdwsView::TopLine] = true;
    v.topLineY = 90;
    v.bottomLineY = 412;
    // The last row left both lines hidden and only the top one was shown again. The direction is
    // ignored without a step: 90 is lifted to 110 by the limit alone.
    v.moveLines(true, true, true, false);
    EXPECT_EQ(110, v.topLineY);
    EXPECT_EQ(412, v.bottomLineY);
}

// In mode 0 both markers shift the same way; in mode 1 the left button moves them apart and the
// right button together, 10 pixels each. When one marker reaches its limit the other stops too:
// widening 40 and 500 ends at 20 and 520 although the right one has room. Narrowing takes the gap
// from 120 to 80 and no further.
TEST_F(CalibValues, BothMarkersMoveAndWidenWithinTheirLimits) {
    struct Case {
        const char *what;
        int mode, left, right;
        bool leftButton;
        int presses;
        int leftAfter, rightAfter;
    } cases[] = {
        {"position left stops at 20", 0, 50, 400, true, 5, 20, 370},
        {"position right stops at 730", 0, 300, 710, false, 5, 320, 730},
        {"widen stops at the left edge", 1, 40, 500, true, 5, 20, 520},
        {"widen stops at the right edge", 1, 300, 710, true, 5, 280, 730},
        {"narrow keeps 80 pixels", 1, 300, 420, false, 5, 320, 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        v.markerMode = c.mode;
        v.leftMarkerX = c.left;
        v.rightMarkerX = c.right;
        // 430 is past the markers' lowest position, so the checks below see 409 instead.
        v.bottomLineY = 430;
        for (int i = 0; i < c.presses; ++i) v.moveTireMarkers(true, true, c.leftButton, true);
        EXPECT_EQ(c.leftAfter, v.leftMarkerX);
        EXPECT_EQ(c.rightAfter, v.rightMarkerX);
        // Together they stand at their own x, never below y 409.
        EXPECT_EQ(std::make_pair(c.leftAfter, 409), view.at[CalibLdwsView::LeftMarker]);
        EXPECT_EQ(std::make_pair(c.rightAfter, 409), view.at[CalibLdwsView::RightMarker]);
    }
}

// An offset of 5 is neutral. The left marker is drawn at leftMarkerX + (5 - offset) x 10, so 6
// puts it at 50 and 0 at 110; the right marker mirrors this.
TEST_F(CalibValues, OneMarkersOffsetStepsOutwardAndIsRefusedAtTheEdge) {
    v.bottomLineY = 300;
    // Left marker: the left button raises the offset (the marker goes left).
    v.leftMarkerX = 60;
    v.leftOffset = 5;
    v.moveTireMarkers(true, false, true, true);
    EXPECT_EQ(6, v.leftOffset);
    EXPECT_EQ(std::make_pair(50, 300), view.at[CalibLdwsView::LeftMarker]);
    EXPECT_EQ("share/images/calibration/tire06_n.png", view.picture[CalibLdwsView::LeftMarker]);
    // Three of these five presses count, taking the offset through 7 and 8 to 9, where the marker
    // stands at 20; the last two are refused.
    for (int i = 0; i < 5; ++i) v.moveTireMarkers(true, false, true, true);
    // 60 + (4 - 8) x 10 = 20 was the last allowed; 9 would stand at 10.
    EXPECT_EQ(9, v.leftOffset);
    // Emptied so that a picture from an accepted press cannot be mistaken for one set by the
    // refused press.
    view.picture.clear();
    v.moveTireMarkers(true, false, true, true);
    EXPECT_EQ(9, v.leftOffset);
    EXPECT_TRUE(view.picture.empty());  // refused: nothing at all
    // Lowering stops at 0, the marker stays.
    v.leftOffset = 0;
    v.moveTireMarkers(true, false, false, true);
    EXPECT_EQ(0, v.leftOffset);
    EXPECT_EQ(std::make_pair(110, 300), view.at[CalibLdwsView::LeftMarker]);

    // Right marker: the right button raises it (outward), refused past 730.
    v.rightMarkerX = 690;
    v.rightOffset = 5;
    // The first four presses raise the offset from 5 to 9 and the marker from 690 to 730; the
    // remaining two change nothing.
    for (int i = 0; i < 6; ++i) v.moveTireMarkers(false, true, false, true);
    EXPECT_EQ(9, v.rightOffset);  // 690 + (9 - 4) x 10 > 730 stops the fifth
    EXPECT_EQ(std::make_pair(730, 300), view.at[CalibLdwsView::RightMarker]);
    v.moveTireMarkers(false, true, true, true);
    EXPECT_EQ(8, v.rightOffset);
    // Set directly to a value that the presses above could not reach: another step would need 690
    // + (10 - 4) x 10 = 750, so it is refused.
    v.rightOffset = 10;
    v.moveTireMarkers(false, true, false, true);
    EXPECT_EQ(10, v.rightOffset);
}

// Lane points use the scale of the stored tyre points: 80 becomes 160, and 320 becomes 640 - 60 =
// 580. Offsets of 2 and 9 would shift the markers to 190 and 620, so the plain positions prove
// that they are left out.
TEST_F(CalibValues, LanePointsBecomeMarkersAndArePlacedWithoutOffsets) {
    v.leftOffset = 2;
    v.rightOffset = 9;
    v.bottomLineY = 460;
    v.markersFromLanePoints(80, 320);
    EXPECT_EQ(160, v.leftMarkerX);
    EXPECT_EQ(580, v.rightMarkerX);
    v.placeTireMarkers();
    EXPECT_EQ(std::make_pair(160, 409), view.at[CalibLdwsView::LeftMarker]);
    EXPECT_EQ(std::make_pair(580, 409), view.at[CalibLdwsView::RightMarker]);
    // Counts both calls above together: setting the points and placing the two markers cause a
    // single redraw.
    EXPECT_EQ(1, view.redraws);
    // Stored, they give back the lane finder's points.
    v.leftOffset = v.rightOffset = 5;
    v.getSysInfo();  // a load, then the points again
    // The points must follow the load, which overwrites both markers from the settings. Storing
    // then gives 160 / 2 = 80 and (580 + 60) / 2 = 320, so the round trip loses nothing.
    v.markersFromLanePoints(80, 320);
    ASSERT_TRUE(v.setSysInfoT(false));
    EXPECT_EQ(80, sys().lTireXPoint);
    EXPECT_EQ(320, sys().rTireXPoint);
}
