// Windows: root windows (full screen, below everything), popup windows
// (above the root windows, optionally with a display time after which they
// hide themselves) and child windows (inside a root or popup window, moved
// with it). A window holds widgets and, for top-level windows, child
// windows; it owns both.
//
// show and hide take effect before they return (the picture is composed on
// the calling thread), so waiting for a window to be shown or hidden never
// needs another thread and cannot deadlock, whichever thread calls: the
// input thread, a timer's thread or the event dispatcher.
//
// When hide or delete return, no signal of the window (its input hook, its
// widgets' clicks, its show and hide signals) is still running on another
// thread, and none starts: the usual "hide, disconnect, delete" is safe.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mmserror.h"
#include "mmsfbsurface.h"
#include "mmsinputevent.h"
#include "mmswidget.h"

class MMSImageManager;
class MMSTimer;

enum MMSWINDOWTYPE {
    MMSWINDOWTYPE_ROOTWINDOW,
    MMSWINDOWTYPE_POPUPWINDOW,
    MMSWINDOWTYPE_CHILDWINDOW,
};

// Result of a signal with several slots: true when any slot said true.
struct MMSAnyTrue {
    typedef bool result_type;
    template <class I>
    result_type operator()(I first, I last) const {
        bool any = false;
        for (; first != last; ++first)
            if (*first) any = true;
        return any;
    }
};

class MMSWindow : public sigc::trackable {
public:
    // A child window needs its parent (a root or popup window); top-level
    // windows have none. The kit must be initialised.
    MMSWindow(MMSWINDOWTYPE type, MMSWindow *parent, const std::string &name, const MMSFBRectangle &geometry);
    virtual ~MMSWindow();
    MMSWindow(const MMSWindow &) = delete;
    MMSWindow &operator=(const MMSWindow &) = delete;

    MMSWINDOWTYPE getType() const { return type_; }
    const std::string &getName() const { return name_; }
    MMSWindow *getParent() const { return parent_; }
    const std::vector<MMSWindow *> &getChildWindows() const { return children_; }
    MMSWindow *findWindow(const std::string &name);  // this or a child window

    bool show();
    bool hide();
    bool isShown() const;      // the window's own flag
    bool isOnScreen() const;   // shown, and its parent too
    bool isShowing() const;    // a show or hide is under way on some thread
    // Bounded waits for the flag (another thread may be showing the window).
    bool waitUntilShown(int timeoutMs = 2000) const;
    bool waitUntilHidden(int timeoutMs = 2000) const;

    // Position relative to the parent window (the screen for top-level ones).
    MMSFBRectangle getGeometry() const;
    void setGeometry(const MMSFBRectangle &r);
    void moveTo(int x, int y);
    void resize(int w, int h);
    // "x", "y", "width", "height" as the dialog files give them ("120px"
    // or "120"); false for other names and bad values.
    bool setAttribute(const std::string &name, const std::string &value);
    std::string getAttribute(const std::string &name) const;  // "" when unknown

    void setBgColor(const MMSFBColor &c);
    MMSFBColor getBgColor() const { return bgColor_; }
    void setBgImage(const std::string &path);  // "" removes it
    const std::string &getBgImage() const { return bgImagePath_; }

    void setFocusable(bool f) { focusable_ = f; }
    bool getFocusable() const { return focusable_; }
    // Key events go to the focused window; false for a window that is not
    // focusable.
    bool setFocus();
    bool isFocused() const;
    // A shown modal window takes every pointer event, wherever it lands.
    void setModal(bool m) { modal_ = m; }
    bool getModal() const { return modal_; }

    // Above (or below) the other windows of its level.
    void raiseToTop();
    void lowerToBottom();

    // Widgets at the top of the window, in drawing order.
    MMSWidget *addWidget(std::unique_ptr<MMSWidget> w);
    const std::vector<std::unique_ptr<MMSWidget>> &getWidgets() const { return widgets_; }
    // The first widget of that name, or null.
    MMSWidget *findWidget(const std::string &name) const;
    // The widget of that name as kind T; raises MMSDialogManagerError when
    // the window has none or it is of another kind.
    template <class T = MMSWidget>
    T *getWidget(const std::string &name) const {
        MMSWidget *w = findWidget(name);
        if (!w) throw MMSDialogManagerError(MMSDM_ERR_WIDGET, widgetError(name, "not found"));
        T *t = dynamic_cast<T *>(w);
        if (!t) throw MMSDialogManagerError(MMSDM_ERR_WIDGET, widgetError(name, std::string("is a ") + w->getTypeName()));
        return t;
    }
    // True when w is one of this window's widgets (at any depth).
    bool holds(const MMSWidget *w) const;

    // The window's own pixels (background and widgets). Screens may draw
    // into it and flip a region to show what they drew; the next redraw of
    // the widgets there paints over it. The kit draws into it too: hold
    // mmsGuiLock() from the first drawing call to the flip.
    MMSFBSurface *getSurface() { return surface_.get(); }
    // Redraws all of the window (or a rectangle of it, window coordinates).
    void refresh();
    void refresh(const MMSFBRectangle &r);

    MMSImageManager *getImageManager() const;
    // File the window was loaded from ("" when built in code).
    const std::string &getDialogFile() const { return dialogFile_; }
    void setDialogFile(const std::string &f) { dialogFile_ = f; }

    // Input hook: called on the input thread for every event that reaches
    // the window, before the kit handles it; true from any slot ends the
    // kit's handling of the event.
    sigc::signal<bool, MMSWindow *, MMSInputEvent *>::accumulated<MMSAnyTrue> onBeforeHandleInput;
    sigc::signal<void, MMSWindow *> onAfterShow;  // on the thread that showed it
    sigc::signal<void, MMSWindow *> onHide;       // on the thread that hid it

    // Position on the screen.
    MMSFBRectangle getScreenGeometry() const;

    // Marks the calling thread as running a signal of this window (the
    // input manager's dispatch); false when the window has been deleted.
    struct EmitGuard {
        EmitGuard(MMSWindow *w);
        ~EmitGuard();
        bool ok() const { return w_ != nullptr; }

    private:
        MMSWindow *w_;
    };

protected:
    friend class MMSWindowManager;
    friend class MMSWidget;
    // What hide() does besides the flag, for the popup window's timer.
    virtual void shownChanged(bool) {}
    void render(const MMSFBRectangle &r);
    void compose(const MMSFBRectangle &windowRect);
    std::string widgetError(const std::string &name, const std::string &what) const;
    void waitForOtherEmitters();
    void emitHide();
    // Leaves the screen and the kit's lists and waits for slots running on
    // other threads; the first thing every destructor of a window does.
    void detachFromKit();
    void restack(bool top);

    MMSWINDOWTYPE type_;
    std::string name_;
    MMSWindow *parent_;
    std::vector<MMSWindow *> children_;  // z-order, the last on top
    MMSFBRectangle geom_;
    std::unique_ptr<MMSFBSurface> surface_;
    std::vector<std::unique_ptr<MMSWidget>> widgets_;
    MMSFBColor bgColor_;
    std::string bgImagePath_;
    std::shared_ptr<MMSFBSurface> bgImage_;
    std::atomic<bool> shown_{false};
    bool focusable_ = true;
    bool modal_ = false;
    std::atomic<int> showing_{0};
    bool detached_ = false;
    std::string dialogFile_;

    // Threads running a signal of this window right now.
    mutable std::mutex emitM_;
    mutable std::condition_variable emitCv_;
    std::vector<std::thread::id> emitters_;
};

class MMSRootWindow : public MMSWindow {
public:
    MMSRootWindow(const std::string &name, const MMSFBRectangle &geometry);
};

class MMSChildWindow : public MMSWindow {
public:
    MMSChildWindow(MMSWindow *parent, const std::string &name, const MMSFBRectangle &geometry);
};

class MMSPopupWindow : public MMSWindow {
public:
    MMSPopupWindow(const std::string &name, const MMSFBRectangle &geometry);
    ~MMSPopupWindow() override;
    // Seconds the window stays once shown; 0 keeps it. Setting it while the
    // window is shown starts the count again.
    void setDisplayTime(int seconds);
    int getDisplayTime() const { return displayTime_; }

protected:
    void shownChanged(bool shown) override;

private:
    void startCountdown();
    int displayTime_ = 0;
    std::unique_ptr<MMSTimer> timer_;
    std::shared_ptr<int> alive_;
};
