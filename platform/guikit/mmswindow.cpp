/*
 * Draws a window's background and widgets into a surface of its own and has the window manager
 * copy that surface to the screen. Changes to content go through refresh, which renders the window
 * and then composes it; while the window is off the screen they are only stored, and show renders
 * them later. The kit's recursive lock guards geometry, children and widgets, while the shown flag
 * is atomic so that waits can read it without that lock. Signals are emitted after the method's
 * own hold on the lock ends, under an EmitGuard that lets hide and delete wait for slots on other
 * threads.
 */
#include "mmswindow.h"

#include <algorithm>
#include <chrono>

#include "mmslog.h"
#include "mmstimer.h"
#include "mmswindowmanager.h"
#include "mmsxml.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Wakes the waits for a window's shown flag.
std::mutex g_stateM;
std::condition_variable g_stateCv;

// One condition serves all windows, so every waiter is woken and rechecks the flag of its own
// window. Call it after the flag has changed: taking the mutex closes the gap between a waiter's
// check and its sleep, where the wake-up would otherwise be lost.
void notifyState() {
    std::lock_guard<std::mutex> g(g_stateM);
    g_stateCv.notify_all();
}

// How long hide and delete wait for another thread to leave a slot of the
// window; only a slot that waits for the hiding thread itself runs so long.
constexpr auto kEmitterWait = std::chrono::seconds(2);

}  // namespace

MMSWindow::MMSWindow(MMSWINDOWTYPE type, MMSWindow *parent, const std::string &name, const MMSFBRectangle &geometry)
    : type_(type), name_(name), parent_(parent), geom_(geometry) {
    if (!mmsWindowManager) throw MMSError(0, "window " + name + ": the GUI kit is not initialised");
    if ((type == MMSWINDOWTYPE_CHILDWINDOW) != (parent != nullptr))
        throw MMSError(0, "window " + name + ": only child windows have a parent window");
    // Windows nest at most two levels deep.
    if (parent && parent->parent_) throw MMSError(0, "window " + name + ": a child window cannot hold windows");
    geom_.w = std::max(geom_.w, 1);
    geom_.h = std::max(geom_.h, 1);
    surface_ = std::make_unique<MMSFBSurface>(geom_.w, geom_.h);
    surface_->setFlipHandler([this](const MMSFBRectangle &r) { compose(r); });
    Guard g(mmsGuiLock());
    // Registration comes last: once listed, the window can be rendered by the manager, which needs
    // the surface, and a constructor that threw above leaves nothing to undo.
    if (parent_) parent_->children_.push_back(this);
    mmsWindowManager->addWindow(this);
}

MMSWindow::~MMSWindow() {
    detachFromKit();
    std::vector<MMSWindow *> children;
    {
        Guard g(mmsGuiLock());
        // A copy, because each child erases itself from children_ as it is deleted. The lock is
        // given up before the deletes, which wait for slots that may need it.
        children = children_;
    }
    for (MMSWindow *c : children) delete c;
    Guard g(mmsGuiLock());
    widgets_.clear();
}

void MMSWindow::detachFromKit() {
    {
        Guard g(mmsGuiLock());
        // A second call does nothing; the popup window's destructor calls this before the base
        // destructor does.
        if (detached_) return;
        detached_ = true;
        // Read before shown_ is cleared, since isOnScreen() would be false afterwards and the area
        // would not be repainted.
        bool wasOnScreen = isOnScreen();
        MMSFBRectangle where = getScreenGeometry();
        shown_ = false;
        if (parent_) parent_->children_.erase(std::find(parent_->children_.begin(), parent_->children_.end(), this));
        if (mmsWindowManager) {
            // From here a new EmitGuard for this window fails, so the wait at the end has only
            // slots already running to deal with.
            mmsWindowManager->removeWindow(this);
            if (wasOnScreen) mmsWindowManager->redrawScreen(where);
        }
    }
    notifyState();
    waitForOtherEmitters();
}

// The window's own name wins, then the children from the bottom of the z-order up; with duplicate
// names, restacking can change which one is found.
MMSWindow *MMSWindow::findWindow(const std::string &name) {
    Guard g(mmsGuiLock());
    if (name_ == name) return this;
    for (MMSWindow *c : children_)
        if (MMSWindow *w = c->findWindow(name)) return w;
    return nullptr;
}

bool MMSWindow::isShown() const { return shown_; }

bool MMSWindow::isOnScreen() const {
    Guard g(mmsGuiLock());
    return shown_ && (!parent_ || parent_->isOnScreen());
}

// Falls back before the onAfterShow or onHide slots run, so it does not cover them.
bool MMSWindow::isShowing() const { return showing_ > 0; }

// Returns false when the time runs out; a timeout of 0 just tests the flag.
bool MMSWindow::waitUntilShown(int timeoutMs) const {
    std::unique_lock<std::mutex> lk(g_stateM);
    return g_stateCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return isShown(); });
}

bool MMSWindow::waitUntilHidden(int timeoutMs) const {
    std::unique_lock<std::mutex> lk(g_stateM);
    return g_stateCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return !isShown(); });
}

bool MMSWindow::show() {
    {
        Guard g(mmsGuiLock());
        // Showing a shown window emits nothing and does not restart a popup's countdown.
        if (shown_) return true;
        showing_++;
        shown_ = true;
        // A child shown inside a hidden parent is not drawn here; the loop below reaches it when
        // the parent is shown.
        if (isOnScreen()) {
            // Changes made while the window was off the screen were not drawn.
            std::vector<MMSWindow *> todo{this};
            while (!todo.empty()) {
                MMSWindow *w = todo.back();
                todo.pop_back();
                w->render({0, 0, w->geom_.w, w->geom_.h});
                for (MMSWindow *c : w->children_)
                    if (c->shown_) todo.push_back(c);
            }
            // Once is enough for the children too, as the manager copies the whole tree below a
            // window.
            compose({0, 0, geom_.w, geom_.h});
        }
        shownChanged(true);
        showing_--;
    }
    notifyState();
    EmitGuard e(this);
    if (e.ok()) onAfterShow.emit(this);
    return true;
}

bool MMSWindow::hide() {
    {
        Guard g(mmsGuiLock());
        if (!shown_) return true;
        showing_++;
        // Taken before the flag is cleared; the redraw must come after, so that the manager leaves
        // this window out and paints what lies beneath.
        bool wasOnScreen = isOnScreen();
        shown_ = false;
        if (wasOnScreen) mmsWindowManager->redrawScreen(getScreenGeometry());
        shownChanged(false);
        showing_--;
    }
    notifyState();
    // Slots on other threads finish before onHide is emitted. Entries of the calling thread are
    // ignored, so a click slot can hide its own window.
    waitForOtherEmitters();
    emitHide();
    return true;
}

void MMSWindow::emitHide() {
    EmitGuard e(this);
    if (e.ok()) onHide.emit(this);
}

MMSFBRectangle MMSWindow::getGeometry() const {
    Guard g(mmsGuiLock());
    return geom_;
}

// A child at 10,20 in a parent at 100,50 is at 110,70 on the screen; the size stays its own.
MMSFBRectangle MMSWindow::getScreenGeometry() const {
    Guard g(mmsGuiLock());
    if (!parent_) return geom_;
    MMSFBRectangle p = parent_->getScreenGeometry();
    return geom_.moved(p.x, p.y);
}

void MMSWindow::setGeometry(const MMSFBRectangle &r) {
    Guard g(mmsGuiLock());
    MMSFBRectangle old = getScreenGeometry();
    bool resized = r.w != geom_.w || r.h != geom_.h;
    geom_ = {r.x, r.y, std::max(r.w, 1), std::max(r.h, 1)};
    if (resized) {
        // The new surface is blank and has no flip handler, so both are supplied again. A pointer
        // taken from getSurface() before a resize is no longer valid.
        surface_ = std::make_unique<MMSFBSurface>(geom_.w, geom_.h);
        surface_->setFlipHandler([this](const MMSFBRectangle &rr) { compose(rr); });
        render({0, 0, geom_.w, geom_.h});
    }
    // Covers the old and the new place: a window 100 wide moved from x 0 to 50 repaints 0 to 150,
    // which also wipes what it left behind.
    if (isOnScreen()) mmsWindowManager->redrawScreen(old.unite(getScreenGeometry()));
}

void MMSWindow::moveTo(int x, int y) { setGeometry({x, y, geom_.w, geom_.h}); }
void MMSWindow::resize(int w, int h) { setGeometry({geom_.x, geom_.y, w, h}); }

bool MMSWindow::setAttribute(const std::string &name, const std::string &value) {
    int v;
    if (!mmsxml::parseInt(value, v)) return false;
    // Held from the copy of the geometry to its return through setGeometry, so a change by another
    // thread in between is not overwritten.
    Guard g(mmsGuiLock());
    MMSFBRectangle r = geom_;
    if (name == "x") r.x = v;
    else if (name == "y") r.y = v;
    else if (name == "width" || name == "w") r.w = v;
    else if (name == "height" || name == "h") r.h = v;
    else return false;
    setGeometry(r);
    return true;
}

std::string MMSWindow::getAttribute(const std::string &name) const {
    MMSFBRectangle r = getGeometry();
    if (name == "x") return std::to_string(r.x) + "px";
    if (name == "y") return std::to_string(r.y) + "px";
    if (name == "width" || name == "w") return std::to_string(r.w) + "px";
    if (name == "height" || name == "h") return std::to_string(r.h) + "px";
    if (name == "name") return name_;
    return "";
}

void MMSWindow::setBgColor(const MMSFBColor &c) {
    Guard g(mmsGuiLock());
    bgColor_ = c;
    refresh();
}

void MMSWindow::setBgImage(const std::string &path) {
    // Looked up before the lock is taken here. An empty path gives a null image, which render
    // skips.
    std::shared_ptr<MMSFBSurface> img = path.empty() ? nullptr : getImageManager()->getImage(path);
    Guard g(mmsGuiLock());
    bgImagePath_ = path;
    bgImage_ = img;
    refresh();
}

// A hidden window may take the focus; key events go to the toplevel window until it is on the
// screen.
bool MMSWindow::setFocus() {
    Guard g(mmsGuiLock());
    if (!focusable_) return false;
    mmsWindowManager->setFocused(this);
    return true;
}

bool MMSWindow::isFocused() const {
    Guard g(mmsGuiLock());
    return mmsWindowManager && mmsWindowManager->getFocusedWindow() == this;
}

void MMSWindow::raiseToTop() { restack(true); }
void MMSWindow::lowerToBottom() { restack(false); }

void MMSWindow::restack(bool top) {
    Guard g(mmsGuiLock());
    // A detached window is no longer in its parent's list, and erasing the end iterator that find
    // would return is undefined.
    if (detached_) return;
    if (parent_) {
        auto &v = parent_->children_;
        v.erase(std::find(v.begin(), v.end(), this));
        v.insert(top ? v.end() : v.begin(), this);
    } else {
        mmsWindowManager->raise(this, top);
    }
    if (isOnScreen()) mmsWindowManager->redrawScreen(getScreenGeometry());
}

MMSWidget *MMSWindow::addWidget(std::unique_ptr<MMSWidget> w) {
    Guard g(mmsGuiLock());
    // The widget knows its window before it joins the list and can be drawn.
    w->setWindow(this);
    widgets_.push_back(std::move(w));
    MMSWidget *added = widgets_.back().get();
    refresh(added->getGeometry());
    return added;
}

MMSWidget *MMSWindow::findWidget(const std::string &name) const {
    Guard g(mmsGuiLock());
    for (auto &w : widgets_)
        if (MMSWidget *found = w->findWidget(name)) return found;
    return nullptr;
}

bool MMSWindow::holds(const MMSWidget *w) const {
    Guard g(mmsGuiLock());
    for (auto &top : widgets_)
        if (top->holds(w)) return true;
    return false;
}

// Gives "window main: widget 'ok' not found", or the dialog file in place of "window main" when
// there is one.
std::string MMSWindow::widgetError(const std::string &name, const std::string &what) const {
    std::string where = dialogFile_.empty() ? "window " + name_ : dialogFile_;
    return where + ": widget '" + name + "' " + what;
}

void MMSWindow::refresh() { refresh({0, 0, geom_.w, geom_.h}); }

void MMSWindow::refresh(const MMSFBRectangle &r) {
    Guard g(mmsGuiLock());
    if (!isOnScreen()) return;  // drawn in full when it is shown
    render(r);
    compose(r);
}

// Takes no lock itself; callers hold the kit's lock. The area is cut to the window, so {-10, 0,
// 50, 20} becomes {0, 0, 40, 20}.
void MMSWindow::render(const MMSFBRectangle &r) {
    MMSFBRectangle area = r.intersect({0, 0, geom_.w, geom_.h});
    if (area.empty()) return;
    MMSFBSurface &s = *surface_;
    s.setClip(area);
    s.clear();
    if (bgColor_.a) {
        s.setColor(bgColor_);
        s.fillRectangle(area.x, area.y, area.w, area.h);
    }
    // Stretched over the whole window even for a partial redraw, with the clip limiting the
    // result, so the part lines up with the pixels around it.
    if (bgImage_) s.stretchBlit(*bgImage_, {0, 0, geom_.w, geom_.h});
    for (auto &w : widgets_) w->draw(s, area);
    // Screens draw into this surface as well and must not inherit the clip.
    s.setClip(nullptr);
}

// Turns window coordinates into screen ones. For a window of 200x100 at 100,50, the rectangle
// {190, 90, 20, 20} is cut to {190, 90, 10, 10} and moved to {290, 140, 10, 10}.
void MMSWindow::compose(const MMSFBRectangle &windowRect) {
    Guard g(mmsGuiLock());
    if (!isOnScreen()) return;
    MMSFBRectangle screen = getScreenGeometry();
    mmsWindowManager->redrawScreen(windowRect.intersect({0, 0, geom_.w, geom_.h}).moved(screen.x, screen.y));
}

MMSImageManager *MMSWindow::getImageManager() const { return mmsWindowManager->getImageManager(); }

void MMSWindow::waitForOtherEmitters() {
    std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lk(emitM_);
    auto others = [&] {
        // True at once for an empty list. Skipping the calling thread keeps a slot that hides its
        // window from waiting for itself.
        return std::all_of(emitters_.begin(), emitters_.end(), [&](std::thread::id t) { return t == me; });
    };
    if (!emitCv_.wait_for(lk, kEmitterWait, others))
        MMS_LOG("window %s: a slot on another thread still runs after %lld s", name_.c_str(),
                static_cast<long long>(kEmitterWait.count()));
}

// The check and the entry happen under the kit's lock, which removal also takes: either the window
// is found unregistered, or the waiting thread sees the entry. The lock order is the kit's lock,
// then emitM_.
MMSWindow::EmitGuard::EmitGuard(MMSWindow *w) : w_(nullptr) {
    Guard g(mmsGuiLock());
    if (!mmsWindowManager || !mmsWindowManager->isRegistered(w)) return;
    std::lock_guard<std::mutex> lk(w->emitM_);
    w->emitters_.push_back(std::this_thread::get_id());
    w_ = w;
}

MMSWindow::EmitGuard::~EmitGuard() {
    if (!w_) return;
    std::lock_guard<std::mutex> lk(w_->emitM_);
    // Removes one entry only, as nested signals list the same thread several times.
    auto it = std::find(w_->emitters_.begin(), w_->emitters_.end(), std::this_thread::get_id());
    if (it != w_->emitters_.end()) w_->emitters_.erase(it);
    // Notified with emitM_ held, because the waiter may be about to destroy the window and this
    // condition with it.
    w_->emitCv_.notify_all();
}

// --- kinds

MMSRootWindow::MMSRootWindow(const std::string &name, const MMSFBRectangle &geometry)
    : MMSWindow(MMSWINDOWTYPE_ROOTWINDOW, nullptr, name, geometry) {}

MMSChildWindow::MMSChildWindow(MMSWindow *parent, const std::string &name, const MMSFBRectangle &geometry)
    : MMSWindow(MMSWINDOWTYPE_CHILDWINDOW, parent, name, geometry) {}

MMSPopupWindow::MMSPopupWindow(const std::string &name, const MMSFBRectangle &geometry)
    : MMSWindow(MMSWINDOWTYPE_POPUPWINDOW, nullptr, name, geometry),
      timer_(std::make_unique<MMSTimer>(true)),
      alive_(std::make_shared<int>(0)) {
    // A weak reference, so the slot does not keep the token alive itself.
    std::weak_ptr<int> alive = alive_;
    timer_->timeOut.connect([this, alive] {
        // The window may be deleted while the time runs out; the token,
        // dropped under the kit's lock by the destructor, says it is not.
        std::unique_ptr<EmitGuard> guard;
        {
            Guard g(mmsGuiLock());
            if (!alive.lock()) return;
            // On the heap so that it outlives the lock's block and covers hide(), which runs after
            // this hold on the lock ends.
            guard = std::make_unique<EmitGuard>(this);
            if (!guard->ok()) return;
        }
        hide();
    });
}

// Detaches here because the base destructor runs after timer_ is gone.
MMSPopupWindow::~MMSPopupWindow() {
    {
        Guard g(mmsGuiLock());
        alive_.reset();
        timer_->stop();
    }
    // Before the timer goes: a time-out already under way ends first.
    detachFromKit();
}

void MMSPopupWindow::setDisplayTime(int seconds) {
    Guard g(mmsGuiLock());
    // Negative times count as 0, which stops a running countdown.
    displayTime_ = std::max(seconds, 0);
    if (shown_) startCountdown();
}

void MMSPopupWindow::startCountdown() {
    if (displayTime_ > 0) timer_->start(unsigned(displayTime_) * 1000u);
    else timer_->stop();
}

// Runs under the kit's lock. Stopping on hide keeps an old countdown from closing the window after
// it is shown again.
void MMSPopupWindow::shownChanged(bool shown) {
    if (shown) startCountdown();
    else timer_->stop();
}
