// MenuMainCtrl: the settings main menu. Seven buttons: "camera", "memory",
// "playback", "sound", "info" and "system" open their page (the browser
// for "playback"), "live" hands the screen back to the live view. It has no
// settings, no "home" and no "save"; it departs from the page template:
//
// - clicks are dispatched by a code (0 camera, 1 memory, 2 playback,
//   3 sound, 4 info, 5 live, 6 system; 7 none);
// - touches are left to the kit while a page opens or after "live", and
//   dropped (after the click) while the recorder has not confirmed the
//   stop the live screen asked for (recorderReady 1);
// - its window is a level of the stack that neither hides the level below
//   when pushed nor shows it again when popped, and the menu is not one of
//   the open pages of the stack;
// - "live" posts the display time-out and waits, bounded (5000 polls of
//   10 ms), until the live screen's time-out handling moved its stage.
//
// Threads: show from any thread (uiMutex); onPageInput on the kit's input
// thread; runHandleInput (and with it the pages' opening) on the menu's
// input timer thread. openEventFileList on the live screen's queue thread.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>

#include "core/BaseCtrl.h"

class BrowserCtrl;

class MenuMainCtrl : public BaseCtrl {
public:
    MenuMainCtrl();

    enum Item { CAMERA = 0, MEMORY, PLAYBACK, SOUND, INFO, LIVE, SYSTEM, NONE };

    void startHandleInputTimer() override;
    void runHandleInput() override;
    void pushWindows(MMSWindow *w1, MMSWindow *w2, MMSWindow *w3, MMSWindow *w4, MMSWindow *w5, bool s1, bool s2,
                     bool s3, bool s4, bool s5) override;
    void popWindows(bool pop) override;
    bool init() override;
    void show(bool open) override;
    bool unloadDialog() override;
    bool loadingCurrentWindows() override;

    // The live screen's offer after parking: the menu, then the browser on
    // the event recordings of [from, to].
    void openEventFileList(time_t from, time_t to);

    BaseCtrl *page(Item item) const;
    BrowserCtrl *browser() const { return browser_; }
    int item() const { return menuItem; }

    // What "live" posts (the display time-out event); tests replace it.
    std::function<void()> postDisplayTimeOut;

protected:
    bool onPageInput(MMSWindow *window, MMSInputEvent *ev) override;

private:
    void onMenuShown(MMSWindow *window);
    void releasePageImages();

    std::atomic<int> menuItem{NONE};
    MMSWidget *buttons_[7] = {};
    sigc::connection shownConnection_;
    BaseCtrl *camera_, *memory_;
    BrowserCtrl *browser_;
    BaseCtrl *sound_, *system_, *info_;
};
