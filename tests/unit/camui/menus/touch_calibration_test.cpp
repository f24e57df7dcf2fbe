// The touch calibration page: its single-precision solve against numpy's,
// the check's 20-pixel window, a run of presses on the test display with a
// skewed panel, what a success stores and puts in force, and what leaving
// without one puts back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/DebugConfig.h"
#include "core/NandRecords.h"
#include "core/SysFunc.h"
#include "guikit/mmsimagemanager.h"
#include "guikit/mmsinputmanager.h"
#include "guikit/mmswidget.h"
#include "menus/MenuCalCtrl.h"
#include "page_fixture.h"

using pagetest::PageTest;

namespace {

// The marks of an 800 x 480 window: T0, T1, T2, then V0, V1, V2.
const TouchPoint kTargets[6] = {{100, 240}, {700, 60}, {700, 420}, {100, 60}, {700, 240}, {100, 420}};

struct Skew {
    double c[6];
    TouchPoint raw(const TouchPoint &p) const {
        return {int(std::lround(c[0] * p.x + c[1] * p.y + c[2])), int(std::lround(c[3] * p.x + c[4] * p.y + c[5]))};
    }
};

// numpy.linalg.solve on the rows (x, y, 1) of each raw set against the
// calibration targets: c0..c5 per line.
std::vector<std::vector<double>> numpySolve(const std::vector<std::vector<TouchPoint>> &sets) {
    std::string cmd = std::string(camtest::kPython) +
                      " -c 'import sys, numpy as np\n"
                      "t = np.array([[100, 240], [700, 60], [700, 420]], dtype=float)\n"
                      "for s in sys.argv[1:]:\n"
                      "    p = np.array(s.split(\",\"), dtype=float).reshape(3, 2)\n"
                      "    a = np.column_stack([p, np.ones(3)])\n"
                      "    print(*np.linalg.solve(a, t[:, 0]), *np.linalg.solve(a, t[:, 1]))'";
    for (const auto &s : sets) {
        cmd += " ";
        for (int k = 0; k < 3; ++k)
            cmd += (k ? "," : "") + std::to_string(s[k].x) + "," + std::to_string(s[k].y);
    }
    std::istringstream in(camtest::run(cmd));
    std::vector<std::vector<double>> out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::vector<double> c(6);
        for (double &v : c) ls >> v;
        out.push_back(c);
    }
    return out;
}

}  // namespace

TEST(TouchSolve, SinglePrecisionAgreesWithNumpyAndASingularSetKeepsTheCoefficients) {
    const Skew skews[] = {
        {{0.98, 0.02, 100, 0.03, 0.95, 10}},
        {{1.1, -0.05, -30, -0.08, 0.9, 25}},
        {{0.9, 0.1, 5, 0.2, 1.05, -12}},
        {{1.6, 0.3, 40, -0.25, 1.4, 300}},  // a large y-on-x term, raw points past the screen
    };
    struct Case {
        const char *what;
        std::vector<TouchPoint> raw;
        double tolerance;  // of a coefficient against numpy's double solve, relative above 1
    };
    std::vector<Case> cases;
    for (const auto &s : skews) cases.push_back({"skew", {s.raw(kTargets[0]), s.raw(kTargets[1]), s.raw(kTargets[2])}, 1e-4});
    // Nearly on one line: det(A) = 600 against some 2e5 above.
    cases.push_back({"near-singular", {{100, 240}, {700, 60}, {400, 151}}, 1e-4});
    // The first pivot is exactly 0: a row is exchanged.
    cases.push_back({"zero pivot", {{0, 240}, {700, 60}, {700, 420}}, 1e-4});
    cases.push_back({"identity", {kTargets[0], kTargets[1], kTargets[2]}, 1e-4});

    std::vector<std::vector<TouchPoint>> sets;
    for (const auto &c : cases) sets.push_back(c.raw);
    const auto want = numpySolve(sets);
    ASSERT_EQ(cases.size(), want.size()) << "numpy gave no answer";
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].what) + " " + std::to_string(i));
        double c[6];
        testing::internal::CaptureStdout();
        ASSERT_TRUE(solveTouchCalibration(cases[i].raw.data(), kTargets, c));
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(want[i][k], c[k], cases[i].tolerance * std::max(1.0, std::fabs(want[i][k]))) << k;
        // Every calibration point maps onto its mark through the kit.
        for (int k = 0; k < 3; ++k) {
            int x, y;
            ASSERT_TRUE(mmsCalibratePoint(c, cases[i].raw[k].x, cases[i].raw[k].y, &x, &y));
            EXPECT_LE(std::abs(x - kTargets[k].x), 1) << k;
            EXPECT_LE(std::abs(y - kTargets[k].y), 1) << k;
        }
    }
    double c[6];
    const double id[6] = {1, 0, 0, 0, 1, 0};
    ASSERT_TRUE(solveTouchCalibration(cases.back().raw.data(), kTargets, c));
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(id[k], c[k], 1e-4) << k;

    // Three points on one line: the determinant is 0.
    const double before[6] = {7, 6, 5, 4, 3, 2};
    std::copy(before, before + 6, c);
    const TouchPoint line[3] = {{100, 100}, {200, 200}, {300, 300}};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(solveTouchCalibration(line, kTargets, c));
    EXPECT_EQ("Error D==0\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, memcmp(before, c, sizeof c));
}

TEST(TouchSolve, TheCheckTakesTwentyPixelsAndRefusesWhatCannotBeMapped) {
    const double id[6] = {1, 0, 0, 0, 1, 0};
    const TouchPoint *v = kTargets + 3;
    struct {
        int dx, dy;
        bool pass;
    } table[] = {{0, 0, true}, {20, 0, true}, {-20, 20, true}, {21, 0, false}, {0, -21, false}, {-21, 0, false}};
    for (const auto &t : table)
        for (int which = 0; which < 3; ++which) {
            TouchPoint raw[3] = {v[0], v[1], v[2]};
            raw[which].x += t.dx, raw[which].y += t.dy;
            EXPECT_EQ(t.pass, checkTouchCalibration(id, raw, v)) << t.dx << "," << t.dy << " at " << which;
        }
    // Truncation toward zero: 20.9 pixels off is 20.
    const double shifted[6] = {1, 0, 20.9, 0, 1, 0};
    EXPECT_TRUE(checkTouchCalibration(shifted, v, v));
    const double nan[6] = {NAN, 0, 0, 0, 1, 0}, huge[6] = {1e300, 0, 0, 0, 1, 0}, zero[6] = {};
    EXPECT_FALSE(checkTouchCalibration(nan, v, v));
    EXPECT_FALSE(checkTouchCalibration(huge, v, v));
    EXPECT_FALSE(checkTouchCalibration(zero, v, v));  // a fresh page's coefficients
}

namespace {

class TouchPage : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        mkdir((dir / "SYSTEM").c_str(), 0755);
        *getGlobalSysInfo() = defaultSysInfo();
        *getTinyStorage() = defaultTinyStorage();
        nand = dir / "ndda1", tinyTmp = dir / "tinyStorage.cfg";
        camtest::writeFile(nand, "");
        camtest::writeFile(tinyTmp, std::string(1024, '\0'));  // as the start-up's read leaves it
        nandFiles().device = nand.c_str();
        nandFiles().tinyTmp = tinyTmp.c_str();
        debugConfig().resetTouch = false;
        // NAND and the touch switch are commands: noted, not run.
        setSysCommandHook([this](const std::string &c) {
            std::lock_guard<std::mutex> g(commandsMutex);
            commands.push_back(c);
            return 0;
        });
        page = new MenuCalCtrl();
        page->sysEnvPath = dir / "SYSTEM/sysenv.cfg";
    }
    void TearDown() override {
        if (page->isOpen()) page->show(false);
        setSysCommandHook(nullptr);
        nandFiles() = NandFiles();
        setTouchCalibrationEnable(false);
        debugConfig().resetTouch = false;
        *getGlobalSysInfo() = defaultSysInfo();
        PageTest::TearDown();
    }
    // A press and release at a raw panel point, handled.
    void press(const TouchPoint &p) { tap(p.x, p.y); }
    std::string picture() {
        auto *w = dynamic_cast<MMSImageWidget *>(page->window()->findWidget("touch"));
        return w ? w->getImage().substr(w->getImage().rfind('/') + 1) : "";
    }
    bool kitCorrects() { return mmsInputManager->getTouchCalibrationEnable(); }
    // A whole run after the press that hides the bottom bar; the steps
    // seen after each press.
    std::vector<int> run(const Skew &panel, const TouchPoint checks[3] = nullptr) {
        std::vector<int> steps;
        press({400, 300});  // hides the bottom bar
        steps.push_back(page->step());
        press({400, 300});  // shows the first mark
        steps.push_back(page->step());
        for (int k = 0; k < 6; ++k) {
            press(k < 3 || !checks ? panel.raw(kTargets[k]) : checks[k - 3]);
            steps.push_back(page->step());
        }
        return steps;
    }
    int ddWrites() {
        std::lock_guard<std::mutex> g(commandsMutex);
        int n = 0;
        for (const auto &c : commands) n += c.find("dd ") != std::string::npos && c.find(" seek=") != std::string::npos;
        return n;
    }

    MenuCalCtrl *page = nullptr;
    std::string nand, tinyTmp;
    std::mutex commandsMutex;
    std::vector<std::string> commands;
};

const Skew kBoardSkew = {{0.98, 0.02, 100, 0.03, 0.95, 10}};

}  // namespace

TEST_F(TouchPage, ARunOfSevenPressesCalibratesAStoresAndCorrectsTheNextTouch) {
    page->show(true);
    ASSERT_TRUE(page->isOpen());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(kTargets[i].x, page->target(i).x) << i;
        EXPECT_EQ(kTargets[i].y, page->target(i).y) << i;
    }
    EXPECT_TRUE(page->bottomWindow()->isShown());
    EXPECT_FALSE(kitCorrects()) << "raw points while open";

    // The first press only hides the bar, the next only shows T0; the third
    // calibration press also shows V0.
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 5, 6, 7, 0}), run(kBoardSkew));
    EXPECT_EQ("complete.png", picture());
    EXPECT_TRUE(page->bottomWindow()->isShown());
    EXPECT_TRUE(kitCorrects());
    EXPECT_EQ((std::vector<std::string>{"save 1 wait"}), popups.taken());

    double c[6];
    page->coefficients(c);
    SysInfo *s = getGlobalSysInfo();
    EXPECT_EQ(1, s->touchCalibrated);
    EXPECT_EQ(0, memcmp(c, s->touchCoef, sizeof c));
    EXPECT_EQ(0, memcmp(c, getTinyStorage()->touchCoef, sizeof c));
    // The record dd copies to NAND.
    const std::string work = camtest::readFile(tinyTmp);
    ASSERT_EQ(1024u, work.size());
    EXPECT_EQ(0, memcmp(c, work.data() + offsetof(TinyStorage, touchCoef), sizeof c));
    const int nandWrites = ddWrites();
    EXPECT_GT(nandWrites, 0);
    auto f = camtest::records("sysenv", dir / "SYSTEM/sysenv.cfg");
    EXPECT_EQ("1", f["touchCalibrated"]);
    // Each mark's raw point maps onto it in the stored file.
    std::istringstream stored(f["touchCoef"]);
    double fc[6];
    for (double &v : fc) stored >> v;
    for (int k = 0; k < 6; ++k) {
        int x, y;
        TouchPoint raw = kBoardSkew.raw(kTargets[k]);
        ASSERT_TRUE(mmsCalibratePoint(fc, raw.x, raw.y, &x, &y));
        EXPECT_LE(std::abs(x - kTargets[k].x), 1) << k;
        EXPECT_LE(std::abs(y - kTargets[k].y), 1) << k;
    }

    // "save" (in screen points now) closes the page and keeps the new
    // correction; it stores nothing more.
    const TouchPoint save = {400, 440};
    tap(kBoardSkew.raw(save).x, kBoardSkew.raw(save).y);
    EXPECT_FALSE(page->isOpen());
    EXPECT_TRUE(kitCorrects());
    EXPECT_TRUE(popups.taken().empty());
    EXPECT_EQ(nandWrites, ddWrites());
}

TEST_F(TouchPage, FailedRunsShowRetryStoreNothingAndLeavingPutsTheStoredCorrectionBack) {
    const double stored[6] = {1, 0, 150, 0, 1, 40};
    struct Case {
        const char *what;
        int calibrated;
        bool resetTouch;
        bool collinear;  // else a check point is off by 30 pixels
        bool correctsAfter;
    } cases[] = {
        {"stored, off by 30", 1, false, false, true},
        {"stored, one line", 1, false, true, true},
        {"stored but resetTouch", 1, true, false, false},
        {"none stored", 0, false, false, false},
    };
    const Skew id = {{1, 0, 0, 0, 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SysInfo *s = getGlobalSysInfo();
        *s = defaultSysInfo();
        s->touchCalibrated = c.calibrated;
        std::copy(stored, stored + 6, s->touchCoef);
        debugConfig().resetTouch = c.resetTouch;
        setTouchCalibrationEnable(false);
        unlink((dir / "SYSTEM/sysenv.cfg").c_str());
        page->show(true);
        ASSERT_TRUE(page->isOpen());
        TouchPoint off[3] = {kTargets[3], kTargets[4], kTargets[5]};
        off[1].x += 30;
        testing::internal::CaptureStdout();
        if (c.collinear) {
            press({400, 300});
            press({400, 300});
            for (TouchPoint p : {TouchPoint{100, 100}, TouchPoint{200, 200}, TouchPoint{300, 300}}) press(p);
            for (int k = 3; k < 6; ++k) press(kTargets[k]);
        } else {
            run(id, off);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.collinear ? "Error D==0\n" : "", out);
        EXPECT_EQ("retry.png", picture());
        EXPECT_EQ(0, page->step());
        EXPECT_TRUE(page->bottomWindow()->isShown());
        EXPECT_FALSE(kitCorrects());
        struct stat st;
        EXPECT_NE(0, stat((dir / "SYSTEM/sysenv.cfg").c_str(), &st)) << "nothing stored";
        EXPECT_EQ(0, ddWrites());
        EXPECT_EQ(c.calibrated, s->touchCalibrated);
        // The next press starts again.
        press({400, 300});
        EXPECT_FALSE(page->bottomWindow()->isShown());
        EXPECT_EQ("start.png", picture());
        page->show(false);  // as a time-out would
        EXPECT_EQ(c.correctsAfter, kitCorrects());
        if (c.correctsAfter) {
            // The stored map is the one in force: raw (10, 20) -> (160, 60).
            int x, y;
            ASSERT_TRUE(mmsCalibratePoint(stored, 10, 20, &x, &y));
            EXPECT_EQ(160, x);
        }
    }
    EXPECT_TRUE(popups.taken().empty());
}

TEST_F(TouchPage, ASecondRunAfterASuccessMeasuresRawPointsAgain) {
    page->show(true);
    ASSERT_TRUE(page->isOpen());
    run(kBoardSkew);
    ASSERT_EQ("complete.png", picture());
    ASSERT_TRUE(kitCorrects());
    // The press that hides the bar arrives corrected; the run after it raw.
    press({400, 300});
    EXPECT_FALSE(kitCorrects());
    EXPECT_FALSE(page->bottomWindow()->isShown());
    press({400, 300});
    for (int k = 0; k < 6; ++k) press(kBoardSkew.raw(kTargets[k]));
    EXPECT_EQ("complete.png", picture());
    double c[6];
    page->coefficients(c);
    int x, y;
    TouchPoint raw = kBoardSkew.raw({400, 240});
    ASSERT_TRUE(mmsCalibratePoint(c, raw.x, raw.y, &x, &y));
    EXPECT_LE(std::abs(x - 400), 1);
    EXPECT_LE(std::abs(y - 240), 1);
}

TEST_F(TouchPage, OpensInBothThemesWithItsPicturesAndReleasesThem) {
    MMSImageManager *cache = mainWindow->getImageManager();
    for (int silver : {0, 1}) {
        SCOPED_TRACE(silver);
        silverTheme = silver;
        testing::internal::CaptureStderr();
        page->show(true);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(page->isOpen()) << err;
        EXPECT_EQ(std::string::npos, err.find("Error")) << err;
        const std::string folder = silver ? "share/silver_images/menu_touch/" : "share/images/menu_touch/";
        for (const char *name : {"touch", "point00", "point01", "point10", "point11", "point20", "point21"}) {
            auto *w = dynamic_cast<MMSImageWidget *>(page->window()->findWidget(name));
            ASSERT_NE(nullptr, w) << name;
            EXPECT_EQ(0u, w->getImage().find(folder)) << w->getImage();
            struct stat st;
            EXPECT_EQ(0, stat(w->getImage().c_str(), &st)) << w->getImage();
            EXPECT_EQ(std::string(name) == "touch", w->isVisible()) << name;
        }
        for (const char *f : {"start.png", "verify.png", "complete.png", "retry.png"}) {
            struct stat st;
            EXPECT_EQ(0, stat((folder + f).c_str(), &st)) << f;
        }
        EXPECT_NE(nullptr, page->bottomWindow()->findWidget("save"));
        page->show(false);
        if (!silver) {
            EXPECT_EQ(0, cache->getReferences("share/images/menu_touch/start.png"));
        }
    }
    silverTheme = 0;
}
