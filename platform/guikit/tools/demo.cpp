// guikit_demo: shows the kit's demo screen on the board's framebuffer.
//
//   guikit_demo [--config FILE] [--dialog FILE] [--seconds N] [--png FILE]
//
// Starts the kit with its configuration (default ./etc/diskorc_arm.xml),
// loads the dialog (default share/guikit/demo.xml), fills it, draws a
// frame on the window's surface, asks for a panel refresh and keeps the
// screen for N seconds (0 by default), the progress bar moving on a timer
// and touches on the buttons logged. With --png the memory display stands
// in for the framebuffer and the picture is saved to FILE.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "mmsgui.h"

int main(int argc, char **argv) {
    std::string config = "./etc/diskorc_arm.xml", dialog = "share/guikit/demo.xml", png;
    int seconds = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--config" && more) config = argv[++i];
        else if (a == "--dialog" && more) dialog = argv[++i];
        else if (a == "--png" && more) png = argv[++i];
        else if (a == "--seconds" && more) seconds = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--config FILE] [--dialog FILE] [--seconds N] [--png FILE]\n", argv[0]);
            return 2;
        }
    }

    MMSInitSetup setup;
    std::string err;
    if (!setup.config.load(config, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    setup.memoryDisplay = !png.empty();
    if (!mmsInit(setup)) {
        std::fprintf(stderr, "the GUI kit could not start\n");
        return 1;
    }

    int status = 0;
    try {
        MMSDialogManager dm;
        std::unique_ptr<MMSWindow> w(dm.loadDialog(dialog));
        auto *menu = w->getWidget<MMSMenuWidget>("items");
        const char *lines[] = {"20140313_143000 normal", "20140313_150512 event", "20140314_080102 parking"};
        for (const char *l : lines)
            static_cast<MMSLabelWidget *>(menu->newItem()->findWidget("prefix"))->setText(l);
        menu->setSelectedItem(1);
        char now[64];
        std::time_t t = std::time(nullptr);
        std::strftime(now, sizeof now, "%Y.%m.%d %H:%M:%S", std::localtime(&t));
        w->getWidget<MMSLabelWidget>("clock")->setText(now);
        auto *bar = w->getWidget<MMSProgressBarWidget>("progress");
        bar->setProgress(40);
        for (const char *name : {"bottom_rec", "bottom_mic", "bottom_parking"})
            w->getWidget(name)->onClick.connect([](MMSWidget *b) { std::printf("clicked %s\n", b->getName().c_str()); });
        w->show();

        // The window's surface takes drawing of its own: a frame and a cross.
        std::unique_lock<std::recursive_mutex> drawing(mmsGuiLock());
        MMSFBSurface *s = w->getSurface();
        MMSFBRegion region{540, 230, 779, 369};
        s->setClip(&region);
        s->clear(30, 42, 58, 255);
        s->setColor(255, 210, 122, 255);
        s->drawRectangle(540, 230, 240, 140);
        s->drawLine(540, 230, 779, 369);
        s->drawLine(540, 369, 779, 230);
        s->flip(&region);
        s->setClip(nullptr);
        drawing.unlock();
        mmsfb->getFBDev()->refreshDisplay();

        if (!png.empty()) {
            MMSFBSurface shown = mmsfb->getFBDev()->snapshot();
            if (!shown.savePNG(png, &err)) {
                std::fprintf(stderr, "%s: %s\n", png.c_str(), err.c_str());
                status = 1;
            }
        } else if (seconds > 0) {
            std::atomic<int> step{40};
            MMSTimer timer;
            timer.timeOut.connect([&] {
                bar->setProgress(step = (step + 5) % 105);
                mmsfb->getFBDev()->refreshDisplay();
            });
            timer.start(250);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            timer.stop();
            // A tick under way ends before the window goes.
            for (int i = 0; i < 100 && timer.isRunning(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } catch (const MMSDialogManagerError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    mmsRelease();
    return status;
}
