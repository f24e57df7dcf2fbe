// camui: the camera user interface. Started by the board's start-up in its
// working directory (./bin, ./etc, share/); brings the interface up, starts
// the recorder and then waits for it for the rest of its life: a recorder
// that ends makes the board reboot, unless a power-down runs already.
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "core/CamLog.h"
#include "core/Globals.h"
#include "core/ModeCtrl.h"
#include "core/SensorTuning.h"
#include "core/SysCtrl.h"
#include "core/SysFunc.h"
#include "core/Supervision.h"
#include "guikit/mmsinit.h"
#include "menus/PageServices.h"
#include "screens/LiveCtrl.h"
#include "screens/ProductCtrl.h"

int main(int argc, char **argv) {
    bootTime = time(nullptr);
    // The console is a file on the virtual board: keep lines whole and in
    // order with the log lines on stderr.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    installFatalHandler();
    sysCommand("/usr/bin/amixer -q cset numid=17 26");
    bool frontCameraOk = initFrontCamera();

    if (!mmsInit(0, argc, argv, "./etc/diskorc_arm.xml", "Roadlens", "camui")) {
        // No screen and no micom link: reboot and try again.
        CAMLOG("main", "the GUI kit did not start");
        sleep(5);
        run_reboot_cmd();
    }

    if (access("/mnt/SD0/PRODUCT.cfg", F_OK) == 0) {
        auto *product = new ProductCtrl();
        product->show(true);
        for (;;) pause();
    }

    new SysCtrl();
    sysCtrl->initialize(frontCameraOk);
    keepAreaClusters = readKeepAreaClusters();

    if (access(sensorPaths().frontFile.c_str(), F_OK) == 0) {
        sysCommand("cat /nand1/nt142.RAW  > /dev/fb0");
        tunning_hm1375();
    }

    new LiveCtrl();
    new ModeCtrl();
    // The player and the pages ask the mode controller whether a mode change
    // runs, and hold mode changes off while a recording plays.
    setModeHooks([](bool on) { modeCtrl->setPlayerRunning(on); }, [] { return modeCtrl->isPlayerRunning(); },
                 [] { return modeCtrl->isModeChanging(); });
    liveCtrl->connectModeCtrl();
    liveCtrl->show(true);
    sysCtrl->setRecorderSystemCfg();

    if (recorderPID > 0) monitorRecord(recorderPID);
    recorderPID = 0;
    sleep(5);
    sysCommand("ps");
    CAMLOG("main", "Tracor Process Died");

    if (!powerDownStarted) sysCtrl->requestDirectReboot();
    pause();
    CAMLOG("main", "Exit Roadlens");
    return 0;
}
