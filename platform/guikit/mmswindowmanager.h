// The window manager: every window of the program, their order on the
// screen, the composition of the shown ones into the framebuffer, and the
// routing of input events to the windows' hooks and widgets. It also holds
// the resources the windows share: the image cache, the fonts, the themes
// and the translator.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "mmsfbsurface.h"
#include "mmsfont.h"
#include "mmsimagemanager.h"
#include "mmsinputevent.h"
#include "mmstheme.h"

class MMSFB;
class MMSWindow;
class MMSWidget;

// The one lock of windows and widgets. Kit code never calls a slot while
// holding it, so a slot may take its own locks and call the kit freely.
std::recursive_mutex &mmsGuiLock();

class MMSWindowManager {
public:
    struct Resources {
        std::vector<MMSFontFile> fonts;
        std::string themeDir = "share/themes";
        std::string languageDir = "share/language";
    };
    MMSWindowManager(MMSFB &fb, const Resources &res);
    ~MMSWindowManager();

    MMSImageManager *getImageManager() { return &images_; }
    MMSFontManager *getFontManager() { return &fonts_; }
    MMSThemeManager *getThemeManager() { return &themes_; }
    MMSTranslator *getTranslator() { return &translator_; }
    // Loads a theme and sets the target language, then redraws every shown
    // window so labels show the new language.
    bool setThemeAndLanguage(const std::string &theme, int language);

    int getScreenWidth() const;
    int getScreenHeight() const;

    // The window raised above its level and given the keys.
    void setToplevelWindow(MMSWindow *w);
    MMSWindow *getToplevelWindow() const { return toplevel_; }
    MMSWindow *getFocusedWindow() const { return focused_; }

    // Called by the input manager on its thread for every event.
    void handleInput(const MMSInputEvent &ev);

    // Composes the shown windows in a screen rectangle and writes it to the
    // framebuffer.
    void redrawScreen(const MMSFBRectangle &r);
    void redrawAll();  // renders every window again, then the whole screen
    const MMSFBSurface &getScreen() const { return screen_; }

    bool isRegistered(const MMSWindow *w) const { return windows_.count(w) != 0; }
    std::vector<MMSWindow *> getWindows() const;  // every window, for mmsRelease

private:
    friend class MMSWindow;
    friend class MMSWidget;
    void addWindow(MMSWindow *w);
    void removeWindow(MMSWindow *w);
    void raise(MMSWindow *w, bool top);
    void setFocused(MMSWindow *w) { focused_ = w; }
    void forgetWidget(const MMSWidget *w);
    void composeTree(MMSWindow *w, int ox, int oy, const MMSFBRectangle &clip);
    std::vector<MMSWindow *> pointerChain(int x, int y) const;
    void kitHandlePointer(MMSWindow *w, const MMSInputEvent &local);

    MMSFB &fb_;
    MMSImageManager images_;
    MMSFontManager fonts_;
    MMSThemeManager themes_;
    MMSTranslator translator_;
    MMSFBSurface screen_;
    std::set<const MMSWindow *> windows_;
    std::vector<MMSWindow *> toplevels_;  // z-order, the last on top
    MMSWindow *toplevel_ = nullptr;
    MMSWindow *focused_ = nullptr;
    // The widget the kit pressed at the last touch down, until touch up.
    MMSWindow *pressWindow_ = nullptr;
    MMSWidget *pressWidget_ = nullptr;
};

extern MMSWindowManager *mmsWindowManager;
