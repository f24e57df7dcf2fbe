// calib_check auto|manual|first SECONDS: the LDWS calibration wizard on the
// board's screen and touch panel, as the LDWS page opens it, beside a
// recorder started by the scenario in the same sandbox (uipeer.py): the
// kit from ./etc/diskorc_arm.xml, the root window, the popup manager, the
// message queue (sends only: the reports stay the peer's). Waits for the
// lane finder's segment, opens the wizard (auto: calibrated, automatic;
// manual: calibrated, manual; first: nothing calibrated, automatic) and
// prints one "state ..." line whenever its title, lines or markers change,
// "closed" at its closedSignal, then the values stored ("stored T B L R OL
// OR"). Writes "done" into /tmp/calib.done as it ends (after SECONDS at the
// latest).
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
#include "core/PopupCtrl.h"
#include "core/SysInfo.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmsinit.h"
#include "guikit/mmswindow.h"
#include "screens/CalibLdwsCtrl.h"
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
        printf("kit failed\n");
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

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (shmget(LDWS_SHM_KEY, 0, 0) < 0 && std::chrono::steady_clock::now() < until) usleep(50 * 1000);
    recorderReady = 1;

    auto *wizard = new CalibLdwsCtrl();
    std::atomic<bool> closed{false};
    wizard->closedSignal.connect([&] {
        printf("closed\n");
        closed = true;
    });
    wizard->setAutoMode(mode == "manual" ? 0 : 1);
    wizard->show(true);
    printf("open\n");
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
        std::string now = state(*wizard);
        if (now != last) printf("%s\n", now.c_str());
        last = now;
        if (closed) break;
        usleep(50 * 1000);
    }
    const SysInfo *s = getGlobalSysInfo();
    printf("stored %d %d %d %d %d %d\n", s->TopHLineYPoint, s->BottomHLineYPoint, s->lTireXPoint, s->rTireXPoint,
           s->ldwsOffsetX, s->ldwsOffsetY);
    done();
    _exit(0);
}
