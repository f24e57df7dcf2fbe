// updui: the updater. The board's start-up runs it instead of the camera
// user interface when the card holds an update set. It flashes the set
// image by image under a progress popup, removes (or keeps) the set and
// has the board reset; it never goes back to normal operation by itself.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "Command.h"
#include "Signals.h"
#include "SysCtrl.h"
#include "UpdateSet.h"
#include "core/CamLog.h"
#include "devio/devio.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmsinit.h"
#include "shared/ffat.h"

using namespace updui;

int main(int argc, char **argv) {
    // The console is a file on the board: whole lines, in order with the
    // log lines on stderr.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    int card = open(kCardDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (card >= 0) {
        devio_ioctl(card, FFAT_IOC_NOTIFY_UPDATER, nullptr);
        close(card);
    }
    installSignalHandlers();
    runCommand("/usr/bin/amixer cset numid=17 26");

    if (!mmsInit(829, argc, argv, "./etc/diskorc_arm.xml", "Roadlens", "VEXA")) {
        // No screen: try again after a reboot. A set on the card counts the
        // attempt, so a board that never gets its screen stops trying.
        CAMLOG("main", "the GUI kit did not start");
        if (fileExists(std::string(kCardDir) + "/" + kMarkerFile)) countFailedAttempt();
        sleep(5);
        runCommand("/sbin/reboot");
        for (;;) pause();
    }

    static MMSDialogManager mainDialogs;
    static MMSDialogManager popupDialogs;
    auto *sysCtrl = new SysCtrl(&mainDialogs, &popupDialogs);
    sysCtrl->start();  // refused while the heartbeat runs
    pause();
    CAMLOG("main", "Exit Roadlens");
    return 0;
}
