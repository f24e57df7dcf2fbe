// calib_check auto|manual|first SECONDS [reports]: the LDWS calibration wizard on the
// board's screen and touch panel, as the LDWS page opens it, beside a
// recorder started by the scenario in the same sandbox (uipeer.py): the
// kit from ./etc/diskorc_arm.xml, the root window, the popup manager, the
// message queue (sends only: the reports stay the peer's). Waits until the
// peer has created /tmp/calib.go (the recorder is up), opens the wizard (auto: calibrated, automatic;
// manual: calibrated, manual; first: nothing calibrated, automatic) and
// prints (each line after "calib: ") one "state ..." line whenever its title, lines or markers change,
// "closed" at its closedSignal, then the values stored ("stored T B L R OL
// OR"). Writes "done" into /tmp/calib.done as it ends (after SECONDS at the
// latest). With "reports" the board's hardware reports reach the core's
// handlers and mode controller and its MODE events the core's dispatcher,
// as in camui: an unplugged rear camera closes the wizard ("timed out");
// the program then waits (5 s at most) for the lane finder's calibration
// stage to fall back to 0 and prints "segment stage N".
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "core/AudioPlayCtrl.h"
#include "core/BaseCtrl.h"
#include "core/Globals.h"
#include "core/ModeCtrl.h"
#include "core/ReportHandlers.h"
#include "core/ReporterCtrl.h"
#include "core/SysCtrl.h"
#include "core/PopupCtrl.h"
#include "core/SysInfo.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmsevent.h"
#include "guikit/mmsinit.h"
#include "guikit/mmswindow.h"
#include "screens/CalibLdwsCtrl.h"
#include "shared/ldws_shm.h"
#include "shared/shm_records.h"

namespace {

std::string state(CalibLdwsCtrl &w) {
    // The wizard's windows go away only inside a show, under this lock.
    std::lock_guard<std::recursive_mutex> ui(uiMutex());
    if (!w.isShownNow()) return "state closed title=" + w.title();
    auto part = [&](CalibLdwsCtrl::Win which) {
        MMSWindow *win = w.windowOf(which);
        if (!win || !win->isShown()) return std::string("-");
        MMSFBRectangle g = win->getGeometry();
        return std::to_string(g.x) + "," + std::to_string(g.y);
    };
    return "state title=" + w.title() + " top=" + part(CalibLdwsCtrl::WTopLine) +
           " bottom=" + part(CalibLdwsCtrl::WBottomLine) + " left=" + part(CalibLdwsCtrl::WLeftMarker) +
           " right=" + part(CalibLdwsCtrl::WRightMarker) + " offsets=" + std::to_string(w.leftOffset) + "," +
           std::to_string(w.rightOffset) + " mode=" + std::to_string(w.markerMode);
}

void done() {
    std::ofstream("/tmp/calib.done") << "done";
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string mode = argc > 1 ? argv[1] : "auto";
    int seconds = argc > 2 ? atoi(argv[2]) : 60;
    if (!mmsInit(0, argc, argv, "./etc/diskorc_arm.xml", "calib_check", "calib_check")) {
        printf("calib: kit failed\n");
        done();
        return 1;
    }
    initScreenFramework();
    pageDialogManager = new MMSDialogManager();
    mainWindow = pageDialogManager->loadDialog("share/script/main.xml");
    mainWindow->show();
    AudioPlayCtrl::getInstance()->start();
    popupDialogManager = new MMSDialogManager();
    new PopupCtrl(popupDialogManager, mainWindow);
    systemMsgQ = new SystemMsgQ();
    systemMsgQ->openQueues();

    mkdir(kSystemDir, 0755);
    readSysInfo(kSysEnvFile);
    getGlobalSysInfo()->ldwsCalibrated = mode == "first" ? 0 : 1;
    // The LDWS page lies under the wizard (the live view below it).
    MMSWindow *live = pageDialogManager->loadDialog("share/script/live.xml");
    MMSWindow *page = pageDialogManager->loadDialog("share/script/menu_system.xml");
    windowStackPush({live});
    windowStackPush({page});
    live->show();

    // The peer says when the recorder's start-up exchange is over (the
    // calibration command is ignored during it).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (access("/tmp/calib.go", F_OK) != 0 && std::chrono::steady_clock::now() < until) usleep(50 * 1000);
    recorderReady = 1;

    if (argc > 3 && std::string(argv[3]) == "reports") {
        new ModeCtrl();
        auto *reader = new ReporterCtrl();
        reports::connectReportHandlers(*reader);
        reader->start();
        BaseCtrl::setRearCameraPlugOutCheck(1);  // as the start-up arms it
        auto *signup = new MMSEventSignup("VEXAINPUTEVENT.MODE");
        signup->onEvent.connect([](MMSEvent *ev) {
            printf("calib: mode event\n");
            dispatchInputEvent(*ev);
        });
        signup->executeSignup();
    }

    auto *wizard = new CalibLdwsCtrl();
    std::atomic<bool> closed{false}, timedOut{false};
    wizard->timedOutSignal.connect([&] {
        printf("calib: timed out\n");
        timedOut = true;
    });
    wizard->closedSignal.connect([&] {
        printf("calib: closed\n");
        closed = true;
    });
    wizard->setAutoMode(mode == "manual" ? 0 : 1);
    wizard->show(true);
    printf("calib: open\n");
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
        std::string now = state(*wizard);
        if (now != last) printf("calib: %s\n", now.c_str());
        last = now;
        if (closed || (timedOut && !wizard->isShownNow())) break;
        usleep(50 * 1000);
    }
    if (state(*wizard) != last) printf("calib: %s\n", state(*wizard).c_str());
    if (timedOut) {
        int id = shmget(LDWS_SHM_KEY, 0, 0);
        auto *seg = id < 0 ? nullptr : static_cast<const ldws_shm_t *>(shmat(id, nullptr, SHM_RDONLY));
        if (seg == reinterpret_cast<const ldws_shm_t *>(-1)) seg = nullptr;
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (seg && seg->calib_stage != 0 && std::chrono::steady_clock::now() < limit) usleep(20 * 1000);
        printf("calib: segment stage %d\n", seg ? int(seg->calib_stage) : -1);
    }
    const SysInfo *s = getGlobalSysInfo();
    printf("calib: stored %d %d %d %d %d %d\n", s->TopHLineYPoint, s->BottomHLineYPoint, s->lTireXPoint, s->rTireXPoint,
           s->ldwsOffsetX, s->ldwsOffsetY);
    done();
    _exit(0);
}
