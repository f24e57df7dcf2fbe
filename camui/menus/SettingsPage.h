// SettingsPage: the one template every settings page of camui is built on.
// A page names its dialog (and the silver theme's), its widgets in their
// order (plain buttons of one value, settings of several values bound to a
// SysInfo field and drawn from an image base, links to sub-pages), the
// pictures it releases when it closes, and its own steps of the apply
// ("save"). Everything else is here:
//
// - opening: the dialog is loaded into a child window of the root window,
//   every widget registered as a toggle (a widget the dialog lacks is
//   logged and left out: it is neither drawn nor stored), the toggles set
//   from SysInfo, the input timer made, the page registered and pushed;
// - a touch: the input hook swallows every event on the page window; a
//   release on a toggle advances it and hands it to the 1 ms input timer,
//   whose thread dispatches by the widget's name ("home", "save", a
//   setting's redraw, a link); events while a click is handled are
//   swallowed, a click while the timer still runs is dropped;
// - "save": only changed fields are stored, each with its own effect, then
//   the page's common effect, one write of the settings file, and the
//   saved popup (waited) only when the write succeeded;
// - closing ("home", "save", runTimeOutEvent from a mode change or a close
//   of all windows) never stores anything else; the page's pictures are
//   released from the image cache, each twice.
//
// Threads: show from any thread (uiMutex); onPageInput on the kit's input
// thread; runHandleInput, setSysInfo and the sub-pages' opening on the
// page's input timer thread.
#pragma once

#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "core/BaseCtrl.h"
#include "core/SysInfo.h"

struct PageWidget {
    PageWidget(std::string n, int c = 1, int32_t SysInfo::*f = nullptr, std::string base = "", BaseCtrl *sub = nullptr,
               std::string silver = "")
        : name(std::move(n)), count(c), field(f), imageBase(std::move(base)), silverBase(std::move(silver)),
          link(sub) {}
    std::string name;
    int count = 1;                     // 1: a plain button or a link
    int32_t SysInfo::*field = nullptr;  // a setting's field
    std::string imageBase;             // a setting's pictures, default theme ("share/images/...")
    std::string silverBase;            // the silver theme's; "" = the same under share/silver_images
    BaseCtrl *link = nullptr;          // the sub-page a link opens
};

class SettingsPage : public BaseCtrl {
public:
    void show(bool open) override;
    void getSysInfo() override;
    void setSysInfo() override;
    void runHandleInput() override;
    bool init() override;
    bool loadDialog() override;
    bool unloadDialog() override;

    // Where "save" writes the settings (tests move it).
    std::string sysEnvPath = kSysEnvFile;

    // Pages the main menu opens clear menuPageOpening once open.
    bool opensFromMainMenu = false;

protected:
    // silverDialog "": the page has one dialog for both themes.
    SettingsPage(const std::string &name, const std::string &dialog, const std::string &silverDialog);

    bool onPageInput(MMSWindow *window, MMSInputEvent *ev) override;

    // The page's own parts of the apply: one changed setting (already
    // stored in SysInfo), then once after all of them.
    virtual void applySetting(const PageWidget &, int) {}
    virtual void applyCommon() {}
    // Steps of "save" before the settings are compared (a value the page
    // applied while it was open); true when they changed something.
    virtual bool applyFirst() { return false; }
    // A setting stepped to `value` and redrawn; "home" before the page
    // closes.
    virtual void onStepped(const PageWidget &, int) {}
    virtual void onHome() {}
    // After the page was pushed, before a main-menu page clears
    // menuPageOpening; after that; and after the page was unloaded.
    virtual void onPushed() {}
    virtual void onOpened() {}
    virtual void onClosed() {}

    // The image base of a setting under the theme in use.
    virtual std::string imageBaseOf(const PageWidget &w) const;
    // The theme's folder for a default-theme base.
    std::string themed(const std::string &base, const std::string &silverBase = "") const;
    bool isRegistered(const std::string &name) const;
    // Releases the page's pictures (releaseImages under releaseFolder),
    // each twice; names that are not cached are ignored.
    void releasePageImages();
    // Adds a setting's pictures "<base>_NN_n.png" and "_p.png" for the
    // values 0..count-1 to releaseImages.
    void releaseSettingImages(const std::string &base, int count);

    std::vector<PageWidget> widgets;
    // The order "save" compares and applies the settings in (names);
    // empty: the order of widgets.
    std::vector<std::string> applyOrder;
    std::string releaseFolder;  // "share/images/menu_cam"
    std::vector<std::string> releaseImages;

private:
    std::string dialog_, silverDialog_;
};

// Sleeps of the pages' bounded polls (milliseconds); tests count instead.
void pageSleepMs(int ms);
void setPageSleep(std::function<void(int)> sleep);
