/*
 * Keeps the list of windows, composes their surfaces into one screen picture and routes input
 * events to them. Top-level windows are ordered from bottom to top: drawing walks the list upwards
 * and the pointer search downwards, so the window seen on top is hit first. An event passes the
 * hooks from the outermost window to the innermost, after which pointer events become presses and
 * clicks on widgets. The kit's lock guards the lists and the press state, and the methods here
 * release their hold on it before calling slots.
 */
#include "mmswindowmanager.h"

#include <algorithm>

#include "mmsfb.h"
#include "mmslog.h"
#include "mmswindow.h"

// While this is null, constructing a window throws and destroying one skips the unregistering.
MMSWindowManager *mmsWindowManager = nullptr;

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;

// Popup windows stay above root windows whatever the order of raising.
int level(const MMSWindow *w) { return w->getType() == MMSWINDOWTYPE_POPUPWINDOW ? 1 : 0; }
}  // namespace

// Recursive because locked methods call one another, as setGeometry does with redrawScreen.
std::recursive_mutex &mmsGuiLock() {
    static std::recursive_mutex m;
    return m;
}

MMSWindowManager::MMSWindowManager(MMSFB &fb, const Resources &res)
    : fb_(fb), themes_(res.themeDir), translator_(res.languageDir), screen_(fb.getWidth(), fb.getHeight()) {
    if (!fonts_.open(res.fonts) && !fonts_.open(MMSFontManager::debianDefaults()))
        MMS_LOG("no font could be opened: labels stay empty");
}

MMSWindowManager::~MMSWindowManager() = default;

bool MMSWindowManager::setThemeAndLanguage(const std::string &theme, int language) {
    bool ok = themes_.loadTheme(theme);
    // The language changes and the screen is redrawn even if the theme fails to load; the result
    // speaks for the theme alone.
    translator_.setTargetLang(language);
    redrawAll();
    return ok;
}

int MMSWindowManager::getScreenWidth() const { return screen_.getWidth(); }
int MMSWindowManager::getScreenHeight() const { return screen_.getHeight(); }

void MMSWindowManager::addWindow(MMSWindow *w) {
    Guard g(mmsGuiLock());
    windows_.insert(w);
    if (!w->getParent()) {
        toplevels_.push_back(w);
        // Moves the new window to its level: root2 added to [root1, popup1] gives [root1, root2,
        // popup1].
        raise(w, true);
    }
}

// Drops every pointer the manager keeps to the window, so later events and redraws cannot reach
// it.
void MMSWindowManager::removeWindow(MMSWindow *w) {
    Guard g(mmsGuiLock());
    windows_.erase(w);
    toplevels_.erase(std::remove(toplevels_.begin(), toplevels_.end(), w), toplevels_.end());
    if (toplevel_ == w) toplevel_ = nullptr;
    if (focused_ == w) focused_ = nullptr;
    if (pressWindow_ == w) pressWindow_ = nullptr, pressWidget_ = nullptr;
}

// A release that follows finds no pressed widget and makes no click.
void MMSWindowManager::forgetWidget(const MMSWidget *w) {
    Guard g(mmsGuiLock());
    if (pressWidget_ == w) pressWidget_ = nullptr, pressWindow_ = nullptr;
}

void MMSWindowManager::raise(MMSWindow *w, bool top) {
    Guard g(mmsGuiLock());
    auto it = std::find(toplevels_.begin(), toplevels_.end(), w);
    // Child windows are not in this list; their parent orders them.
    if (it == toplevels_.end()) return;
    toplevels_.erase(it);
    if (top) {
        // Goes in before the first window of a higher level: raising root1 in [root1, root2,
        // popup1] gives [root2, root1, popup1].
        auto pos = std::find_if(toplevels_.begin(), toplevels_.end(), [&](MMSWindow *o) { return level(o) > level(w); });
        toplevels_.insert(pos, w);
    } else {
        // Goes in before the first window of its own level or higher: lowering popup2 in [root1,
        // popup1, popup2] gives [root1, popup2, popup1].
        auto pos = std::find_if(toplevels_.begin(), toplevels_.end(), [&](MMSWindow *o) { return level(o) >= level(w); });
        toplevels_.insert(pos, w);
    }
}

void MMSWindowManager::setToplevelWindow(MMSWindow *w) {
    Guard g(mmsGuiLock());
    // An unregistered window is ignored, while null clears the toplevel window and leaves the
    // focus alone.
    if (w && !isRegistered(w)) return;
    toplevel_ = w;
    if (!w) return;
    w->raiseToTop();
    if (w->getFocusable()) focused_ = w;
}

std::vector<MMSWindow *> MMSWindowManager::getWindows() const {
    Guard g(mmsGuiLock());
    std::vector<MMSWindow *> out;
    for (const MMSWindow *w : windows_) out.push_back(const_cast<MMSWindow *>(w));
    return out;
}

void MMSWindowManager::redrawScreen(const MMSFBRectangle &r) {
    Guard g(mmsGuiLock());
    MMSFBRectangle area = r.intersect({0, 0, screen_.getWidth(), screen_.getHeight()});
    if (area.empty()) return;
    screen_.setClip(area);
    screen_.clear();
    // Bottom to top, so later windows paint over earlier ones.
    for (MMSWindow *w : toplevels_)
        if (w->shown_) composeTree(w, 0, 0, area);
    screen_.setClip(nullptr);
    // Without a framebuffer device the picture is still composed in screen_.
    if (MMSFBDev *dev = fb_.getFBDev()) dev->flush(screen_, area);
}

// Offsets are the parent's screen position. With a window at x 280 and a clip starting at 290, the
// copy starts at column 10 of the window's surface.
void MMSWindowManager::composeTree(MMSWindow *w, int ox, int oy, const MMSFBRectangle &clip) {
    MMSFBRectangle at = w->geom_.moved(ox, oy);
    MMSFBRectangle r = at.intersect(clip);
    if (r.empty()) return;
    screen_.setClip(r);
    screen_.blit(*w->surface_, {r.x - at.x, r.y - at.y, r.w, r.h}, r.x, r.y);
    // Children are drawn over their parent and clipped to its visible part: a child 50 wide at x
    // 280 in a parent ending at 300 shows 20 columns.
    for (MMSWindow *c : w->children_)
        if (c->shown_) composeTree(c, at.x, at.y, r);
}

void MMSWindowManager::redrawAll() {
    Guard g(mmsGuiLock());
    // Hidden windows are rendered too. The order does not matter, as each has its own surface.
    for (const MMSWindow *cw : windows_) {
        auto *w = const_cast<MMSWindow *>(cw);
        w->render({0, 0, w->geom_.w, w->geom_.h});
    }
    redrawScreen({0, 0, screen_.getWidth(), screen_.getHeight()});
}

std::vector<MMSWindow *> MMSWindowManager::pointerChain(int x, int y) const {
    Guard g(mmsGuiLock());
    std::vector<MMSWindow *> chain;
    MMSWindow *top = nullptr;
    // The topmost shown modal window wins wherever the pointer is; the position counts only when
    // there is none.
    for (auto it = toplevels_.rbegin(); it != toplevels_.rend() && !top; ++it)
        if ((*it)->shown_ && (*it)->modal_) top = *it;
    for (auto it = toplevels_.rbegin(); it != toplevels_.rend() && !top; ++it)
        if ((*it)->shown_ && (*it)->geom_.contains(x, y)) top = *it;
    // Goes down through the topmost shown child under the pointer, so the chain runs from the
    // outermost window to the innermost.
    for (MMSWindow *w = top; w;) {
        chain.push_back(w);
        MMSFBRectangle at = w->getScreenGeometry();
        MMSWindow *next = nullptr;
        for (auto it = w->children_.rbegin(); it != w->children_.rend() && !next; ++it)
            if ((*it)->shown_ && (*it)->geom_.moved(at.x, at.y).contains(x, y)) next = *it;
        w = next;
    }
    return chain;
}

void MMSWindowManager::handleInput(const MMSInputEvent &ev) {
    std::vector<MMSWindow *> chain;
    if (ev.isPointer()) {
        chain = pointerChain(ev.posx, ev.posy);
    } else {
        Guard g(mmsGuiLock());
        // Keys go to one window only: the focused one if it is on the screen, else the toplevel
        // one. Parents do not see them.
        MMSWindow *w = focused_ && focused_->isOnScreen() ? focused_ : toplevel_;
        if (w && w->isOnScreen()) chain.push_back(w);
    }
    MMSInputEvent local = ev;
    for (MMSWindow *w : chain) {
        // The chain is walked without the lock, so each window is checked again just before its
        // hook runs.
        MMSWindow::EmitGuard guard(w);
        if (!guard.ok()) return;  // deleted by a hook further out
        // A fresh copy per window: what one hook changes in the event does not reach the next, but
        // the innermost hook's changes do reach the kit's handling.
        local = ev;
        if (ev.isPointer()) {
            MMSFBRectangle at = w->getScreenGeometry();
            // A pointer at 150,80 over a window at 100,50 arrives as 50,30.
            local.posx = int16_t(ev.posx - at.x);
            local.posy = int16_t(ev.posy - at.y);
        }
        if (w->onBeforeHandleInput.emit(w, &local)) return;
    }
    if (!chain.empty() && ev.isPointer()) kitHandlePointer(chain.back(), local);
}

void MMSWindowManager::kitHandlePointer(MMSWindow *w, const MMSInputEvent &local) {
    MMSWidget *clicked = nullptr;
    MMSMenuWidget *menu = nullptr;
    {
        Guard g(mmsGuiLock());
        if (!isRegistered(w)) return;
        if (local.type == MMSINPUTEVENTTYPE_BUTTONPRESS) {
            // Covers a second press with no release in between, which would leave the old widget
            // drawn as pressed.
            if (pressWidget_) pressWidget_->setPressed(false);
            pressWidget_ = nullptr;
            pressWindow_ = nullptr;
            // Last drawn is tested first, so the widget on top gets the press.
            for (auto it = w->widgets_.rbegin(); it != w->widgets_.rend() && !pressWidget_; ++it)
                pressWidget_ = (*it)->hitTest(local.posx, local.posy);
            if (!pressWidget_) return;
            pressWindow_ = w;
            pressWidget_->setPressed(true);
            // A menu item becomes the selected one on the press already; onSelectItem waits for
            // the click.
            if (auto *m = dynamic_cast<MMSMenuWidget *>(pressWidget_->getParent())) {
                const auto &items = m->getChildren();
                for (size_t i = 0; i < items.size(); i++)
                    if (items[i].get() == pressWidget_) m->setSelectedItem(int(i));
            }
        } else if (local.type == MMSINPUTEVENTTYPE_AXISMOTION) {
            // Leaving the widget with the button down shows it released and coming back shows it
            // pressed; no other widget takes over the press.
            if (pressWidget_ && pressWindow_ == w)
                pressWidget_->setPressed(pressWidget_->getGeometry().contains(local.posx, local.posy));
        } else if (local.type == MMSINPUTEVENTTYPE_BUTTONRELEASE) {
            if (!pressWidget_) return;
            // A click needs the release in the same window and inside the pressed widget. The
            // press state is cleared either way.
            if (pressWindow_ == w && pressWidget_->getGeometry().contains(local.posx, local.posy))
                clicked = pressWidget_;
            pressWidget_->setPressed(false);
            pressWidget_ = nullptr;
            pressWindow_ = nullptr;
            if (clicked) menu = dynamic_cast<MMSMenuWidget *>(clicked->getParent());
        }
    }
    if (!clicked) return;
    MMSWindow::EmitGuard guard(w);
    if (!guard.ok()) return;
    clicked->onClick.emit(clicked);
    // The click's own slot may have cleared the menu; look the item up again.
    bool stillThere;
    {
        Guard g(mmsGuiLock());
        // The order matters: the window confirms that it still holds the menu before the menu is
        // used.
        stillThere = menu && w->holds(menu) && menu->holds(clicked);
    }
    if (stillThere) menu->onSelectItem.emit(menu, clicked);
}
