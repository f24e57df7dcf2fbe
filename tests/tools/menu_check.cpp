// The settings main menu on the board without the live view: starts the
// kit from "./etc/diskorc_arm.xml" (the board's framebuffer and touch
// panel), opens the menu through the screen framework with the recorder
// taken as stopped, and plays the recorder's end of the message queue:
// every command the screens send is printed as "sent ID PARAM [TEXT]".
// The card's stored touch calibration is put in force as at the start-up
// ("calibration on"). Prints "ready" once the menu is up and ends after
// SECONDS.
//
//   menu_check SECONDS
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/BaseCtrl.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/SysInfo.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmsinit.h"
#include "guikit/mmswindow.h"
#include "menus/MenuMainCtrl.h"
#include "shared/system_msg.h"

int main(int argc, char **argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 30;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!mmsInit(0, argc, argv, "./etc/diskorc_arm.xml", "menu_check", "menu_check")) {
        printf("kit failed\n");
        return 1;
    }
    initScreenFramework();
    if (readSysInfo(kSysEnvFile) == 1 && restoreTouchCalibration()) printf("calibration on\n");
    pageDialogManager = new MMSDialogManager();
    mainWindow = pageDialogManager->loadDialog("share/script/main.xml");
    mainWindow->show();
    systemMsgQ = new SystemMsgQ();
    systemMsgQ->openQueues();
    int q = msgget(SYSTEM_MSGQ_KEY, 0);
    std::thread([q] {
        system_msg_t m;
        while (msgrcv(q, &m, SYSTEM_MSG_BODY_SIZE, 200, 0) >= 0)
            printf("sent %d %d%s%s\n", int(m.command), int(m.param), m.text[0] ? " " : "", m.text);
    }).detach();

    recorderReady = 0;  // the stop the live screen asks for is confirmed
    auto *menu = new MenuMainCtrl();
    menu->show(true);
    printf("%s\n", menu->isOpen() ? "ready" : "menu failed");
    sleep(unsigned(seconds));
    printf("end\n");
    fflush(stdout);
    _exit(0);
}
