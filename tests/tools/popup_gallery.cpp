// popup_gallery [--silver] OPERATION [SECONDS [ARG]]: shows one popup of
// camui's popup manager on the board's screen, as the system shows it: the
// kit from ./etc/diskorc_arm.xml, the root window under it, the card's
// stored touch calibration applied as the start-up does. Prints "shown",
// then "yes X Y W H" and "no X Y W H" (screen pixels) for a question's
// buttons, follows the callers' protocol (wait while pending, hide, read
// the answer) and prints "answer yes|no|none" and "closed".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/AudioPlayCtrl.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/PopupCtrl.h"
#include "core/SysInfo.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmsinit.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "popup_operations.h"

namespace {

template <class F>
bool waitFor(F ready, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(2000);
    }
    return true;
}

void printButton(MMSWindow *child, const char *name, const char *word) {
    MMSWidget *w = child->findWidget(name);
    if (!w) return;
    MMSFBRectangle at = child->getScreenGeometry(), g = w->getGeometry();
    printf("%s %d %d %d %d\n", word, at.x + g.x, at.y + g.y, g.w, g.h);
}

int usage() {
    fprintf(stderr, "usage: popup_gallery [--silver] OPERATION [SECONDS [ARG]]\noperations:");
    for (const auto &op : popupops::all()) fprintf(stderr, " %s", op.name);
    fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int a = 1;
    bool silver = a < argc && strcmp(argv[a], "--silver") == 0;
    if (silver) ++a;
    if (a >= argc) return usage();
    const popupops::Operation *op = popupops::find(argv[a]);
    if (!op) return usage();
    int seconds = a + 1 < argc ? atoi(argv[a + 1]) : op->seconds;
    std::string arg = a + 2 < argc ? argv[a + 2] : op->arg;

    if (!mmsInit(0, argc, argv, "./etc/diskorc_arm.xml", "popup_gallery", "popup_gallery")) {
        fprintf(stderr, "the GUI kit did not start\n");
        return 1;
    }
    pageDialogManager = new MMSDialogManager();
    try {
        mainWindow = pageDialogManager->loadDialog("share/script/main.xml");
        mainWindow->show();
    } catch (const MMSError &e) {
        fprintf(stderr, "%s\n", e.what());
    }
    if (readSysInfo(kSysEnvFile) && restoreTouchCalibration()) printf("calibration on\n");
    AudioPlayCtrl::getInstance()->start();
    popupDialogManager = new MMSDialogManager();
    auto *popup = new PopupCtrl(popupDialogManager, mainWindow);
    popup->setSilverTheme(silver ? 1 : 0);

    std::atomic<int> result{-1};
    std::thread shower([&] { result = op->show(*popup, seconds, arg) ? 1 : 0; });
    auto up = [&] {
        MMSWindow *w = popup->childWindow();
        if (!w) w = popup->formatChildWindow();
        if (!w && popup->loadingWindow() && popup->loadingWindow()->isShown()) w = popup->loadingWindow();
        return w && w->isOnScreen() ? w : nullptr;
    };
    if (!waitFor([&] { return up() || result == 0; }, 5000) || result == 0) {
        printf("failed\n");
        fflush(stdout);
        _exit(1);
    }
    printf("shown\n");
    MMSWindow *child = up();
    printButton(child, "popup_yes", "yes");
    printButton(child, "popup_no", "no");

    // The callers' protocol. The format notice is not pending: it stays
    // its seconds.
    if (popup->isPopupPending())
        while (popup->isPopupPending()) usleep(10000);
    else
        sleep(static_cast<unsigned>(seconds));
    popup->showWindow(false);
    shower.join();
    printf("answer %s\n", popup->getPopupYes() ? "yes" : popup->getPopupNo() ? "no" : "none");
    bool closed = waitFor([&] { return !popup->childWindow() && !popup->formatChildWindow(); }, 5000);
    printf("%s\n", closed ? "closed" : "not closed");
    fflush(stdout);
    _exit(closed ? 0 : 1);
}
