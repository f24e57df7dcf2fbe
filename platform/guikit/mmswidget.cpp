/*
 * Keeps a tree of widgets, paints it into a window's surface and finds the widget under a point.
 * Attribute texts reach the derived class first and fall through to the base class, which reports
 * unknown names. Setters change state under the kit's recursive lock, then ask the window to
 * repaint the widget's rectangle; without a window that request does nothing, so a tree can be
 * built before it is attached. Positions are stored relative to the parent and turned into window
 * coordinates on demand. Menus clone a template into items, so a new field must also enter the
 * copying code or items lose it.
 */
#include "mmswidget.h"

#include <algorithm>
#include <sstream>

#include "mmswindow.h"
#include "mmswindowmanager.h"
#include "mmsxml.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Gives null for an empty path, which is how a picture gets removed, and also while there is no
// window manager, so widgets can be created without one.
std::shared_ptr<MMSFBSurface> loadImage(const std::string &path) {
    if (path.empty() || !mmsWindowManager) return nullptr;
    return mmsWindowManager->getImageManager()->getImage(path);
}

bool colorAttr(const std::string &value, MMSFBColor &out, std::string &error) {
    if (MMSFBColor::parse(value, out)) return true;
    error = "'" + value + "' is not a colour (#RRGGBB or #RRGGBBAA)";
    return false;
}

bool intAttr(const std::string &value, int &out, std::string &error) {
    if (mmsxml::parseInt(value, out)) return true;
    error = "'" + value + "' is not a number";
    return false;
}

// One of a few named values, e.g. align="left".
template <class T>
bool choiceAttr(const std::string &value, std::initializer_list<std::pair<const char *, T>> choices, T &out,
                std::string &error) {
    // Gathers the accepted names while searching, so that a label aligned to "middle" is told it
    // is not one of left, center, right.
    std::string names;
    for (auto &[name, v] : choices) {
        // The comma expression stores the value and returns true in one statement; out keeps its
        // old value when nothing matches.
        if (value == name) return out = v, true;
        names += (names.empty() ? "" : ", ") + std::string(name);
    }
    error = "'" + value + "' is not one of " + names;
    return false;
}

bool boolAttr(const std::string &value, bool &out, std::string &error) {
    if (mmsxml::parseBool(value, out)) return true;
    error = "'" + value + "' is not true or false";
    return false;
}

}  // namespace

MMSWidget::MMSWidget(MMSWIDGETTYPE type) : type_(type) {}

// The derived part is already gone when this runs, so the manager may use the pointer only as an
// identity. The children are destroyed after this body and report themselves in the same way.
MMSWidget::~MMSWidget() {
    if (mmsWindowManager) mmsWindowManager->forgetWidget(this);
}

const char *MMSWidget::getTypeName() const {
    switch (type_) {
    case MMSWIDGETTYPE_LABEL: return "label";
    case MMSWIDGETTYPE_IMAGE: return "image";
    case MMSWIDGETTYPE_BUTTON: return "button";
    case MMSWIDGETTYPE_MENU: return "menu";
    case MMSWIDGETTYPE_PROGRESSBAR: return "progressbar";
    default: return "widget";
    }
}

// Adds up the offsets of all ancestors, so moving a parent moves its subtree without touching the
// children. A label at (10, 5) in an item at (0, 90) of a menu at (100, 50) comes out at (110,
// 145).
MMSFBRectangle MMSWidget::getGeometry() const {
    Guard g(mmsGuiLock());
    if (!parent_) return rel_;
    MMSFBRectangle p = parent_->getGeometry();
    return rel_.moved(p.x, p.y);
}

void MMSWidget::setGeometry(const MMSFBRectangle &r) {
    Guard g(mmsGuiLock());
    // The old rectangle has to be read before rel_ changes: the repaint covers both places, or the
    // widget's former picture would stay on screen.
    MMSFBRectangle old = getGeometry();
    MMSFBRectangle origin = parent_ ? parent_->getGeometry() : MMSFBRectangle();
    // Undoes the parent's offset, the reverse of getGeometry. With the parent at (100, 50), a
    // request for (110, 145) is stored as (10, 95).
    rel_ = r.moved(-origin.x, -origin.y);
    if (window_) window_->refresh(old.unite(getGeometry()));
}

void MMSWidget::refresh() {
    Guard g(mmsGuiLock());
    if (window_) window_->refresh(getGeometry());
}

void MMSWidget::setVisible(bool visible, bool refreshNow) {
    Guard g(mmsGuiLock());
    if (visible_ == visible) return;
    visible_ = visible;
    if (refreshNow) refresh();
}

// Has no early return for an unchanged value, unlike setVisible and setPressed, because a child
// may have been selected or deselected on its own and must be brought back in line. The children
// are told not to redraw, since one repaint of this widget's rectangle follows.
void MMSWidget::setSelected(bool selected, bool refreshNow) {
    Guard g(mmsGuiLock());
    selected_ = selected;
    for (auto &c : children_) c->setSelected(selected, false);
    if (refreshNow) refresh();
}

void MMSWidget::setPressed(bool pressed, bool refreshNow) {
    Guard g(mmsGuiLock());
    if (pressed_ == pressed) return;
    pressed_ = pressed;
    if (refreshNow) refresh();
}

void MMSWidget::setActivated(bool active, bool refreshNow) { change(active_, active, refreshNow); }

void MMSWidget::setBgColor(const MMSFBColor &c, bool refreshNow) { change(bgColor_, c, refreshNow); }

void MMSWidget::setSelBgColor(const MMSFBColor &c, bool refreshNow) {
    Guard g(mmsGuiLock());
    selBgColor_ = c;
    hasSelBgColor_ = true;
    if (refreshNow) refresh();
}

void MMSWidget::assignPicture(Picture &p, const std::string &path, bool refreshNow) {
    // Loading comes before the lock so that a slow file does not by itself make other threads wait
    // for the kit.
    std::shared_ptr<MMSFBSurface> img = loadImage(path);
    Guard g(mmsGuiLock());
    // The path is kept even when the image is null, so the getters and clone still know which
    // picture was asked for.
    p = {path, img};
    if (refreshNow) refresh();
}

void MMSWidget::setBgImage(MMSWIDGETIMAGE which, const std::string &path, bool refreshNow) {
    assignPicture(bgImages_[which], path, refreshNow);
}

void MMSWidget::setBgImages(const std::string &normal, const std::string &selected, const std::string &pressed,
                            const std::string &selectedPressed, bool refreshNow) {
    // The four assignments suppress their own redraw, which leaves one repaint for the whole set.
    setBgImage(MMSWIDGETIMAGE_NORMAL, normal, false);
    setBgImage(MMSWIDGETIMAGE_SELECTED, selected, false);
    setBgImage(MMSWIDGETIMAGE_PRESSED, pressed, false);
    setBgImage(MMSWIDGETIMAGE_SELECTED_PRESSED, selectedPressed, false);
    if (refreshNow) refresh();
}

void MMSWidget::setBorder(const MMSFBColor &c, int thickness, bool refreshNow) {
    Guard g(mmsGuiLock());
    borderColor_ = c;
    borderThickness_ = std::max(0, thickness);
    if (refreshNow) refresh();
}

// Takes ownership; child must not be null. The returned pointer stays valid while the child lives,
// also when the vector grows, because the vector holds pointers and not the widgets themselves.
MMSWidget *MMSWidget::add(std::unique_ptr<MMSWidget> child) {
    Guard g(mmsGuiLock());
    child->parent_ = this;
    child->setWindow(window_);
    children_.push_back(std::move(child));
    return children_.back().get();
}

// Goes down the whole subtree, because a child added earlier to a detached parent has no window
// yet and its refresh would do nothing.
void MMSWidget::setWindow(MMSWindow *w) {
    window_ = w;
    for (auto &c : children_) c->setWindow(w);
}

MMSWidget *MMSWidget::findWidget(const std::string &name) {
    Guard g(mmsGuiLock());
    if (name_ == name) return this;
    for (auto &c : children_)
        if (MMSWidget *w = c->findWidget(name)) return w;
    return nullptr;
}

// Compares addresses only and never looks into w, so it may be asked about a widget that no longer
// exists. Null gives false.
bool MMSWidget::holds(const MMSWidget *w) const {
    if (w == this) return true;
    for (auto &c : children_)
        if (c->holds(w)) return true;
    return false;
}

std::string mmsResolveImagePath(const std::string &folder, const std::string &path) {
    // rfind with position 0 tests for a prefix only. With the folder "pics", "ok.png" becomes
    // "pics/ok.png", while "/tmp/ok.png" and "share/ok.png" stay as they are.
    if (path.empty() || folder.empty() || path[0] == '/' || path.rfind("share/", 0) == 0) return path;
    return folder + "/" + path;
}

std::string MMSWidget::resolveImage(const std::string &path) const { return mmsResolveImagePath(imageFolder_, path); }

const MMSWidget::Picture *MMSWidget::stateImage() const {
    // One row per state, in order of preference, indexed by the sum computed below. Selected and
    // pressed together give 1 + 2 = 3, the last row, where the pressed look wins over the selected
    // one before the normal picture is tried.
    static const MMSWIDGETIMAGE order[4][4] = {
        {MMSWIDGETIMAGE_NORMAL, MMSWIDGETIMAGE_NORMAL, MMSWIDGETIMAGE_NORMAL, MMSWIDGETIMAGE_NORMAL},
        {MMSWIDGETIMAGE_SELECTED, MMSWIDGETIMAGE_NORMAL, MMSWIDGETIMAGE_NORMAL, MMSWIDGETIMAGE_NORMAL},
        {MMSWIDGETIMAGE_PRESSED, MMSWIDGETIMAGE_NORMAL, MMSWIDGETIMAGE_NORMAL, MMSWIDGETIMAGE_NORMAL},
        {MMSWIDGETIMAGE_SELECTED_PRESSED, MMSWIDGETIMAGE_PRESSED, MMSWIDGETIMAGE_SELECTED, MMSWIDGETIMAGE_NORMAL},
    };
    // The state's own picture, else the nearest one that is set.
    int state = (selected_ ? 1 : 0) + (pressed_ ? 2 : 0);
    // Tests the loaded image and not the path, so a picture that could not be loaded is passed
    // over like one that was never set.
    for (MMSWIDGETIMAGE which : order[state])
        if (bgImages_[which].image) return &bgImages_[which];
    return nullptr;
}

// Paints from back to front: background colour, state picture, the kind's own content, border,
// then the children, which therefore lie over the border. A hidden or fully clipped widget returns
// early and takes its whole subtree with it.
void MMSWidget::draw(MMSFBSurface &s, const MMSFBRectangle &clip) {
    if (!visible_) return;
    MMSFBRectangle abs = getGeometry();
    MMSFBRectangle r = abs.intersect(clip);
    if (r.empty()) return;
    MMSFBRectangle saved = s.getClip();
    s.setClip(r);
    MMSFBColor bg = selected_ && hasSelBgColor_ ? selBgColor_ : bgColor_;
    // A colour with alpha 0 means no background at all, and what lies beneath stays visible.
    if (bg.a) {
        s.setColor(bg);
        s.fillRectangle(abs.x, abs.y, abs.w, abs.h);
    }
    if (const Picture *p = stateImage()) s.stretchBlit(*p->image, abs);
    drawContent(s, abs);
    if (borderThickness_ > 0 && borderColor_.a) {
        s.setColor(borderColor_);
        // Draws nested one-pixel frames growing inwards: thickness 2 on a 100 by 40 widget gives a
        // frame of 100 by 40 and, one pixel further in, one of 98 by 38.
        for (int i = 0; i < borderThickness_; i++) s.drawRectangle(abs.x + i, abs.y + i, abs.w - 2 * i, abs.h - 2 * i);
    }
    // Passing r and not clip keeps children inside the visible part of their parent.
    for (auto &c : children_) c->draw(s, r);
    // The next sibling and the parent rely on the clip they had set, so it has to be put back.
    s.setClip(saved);
}

// Searches the children backwards because the last one is drawn on top, and tries them before the
// widget itself. A hidden widget hides its subtree from touches; an inactive or unclickable one
// only steps aside itself, and its children can still be hit.
MMSWidget *MMSWidget::hitTest(int x, int y) {
    if (!visible_) return nullptr;
    for (auto it = children_.rbegin(); it != children_.rend(); ++it)
        if (MMSWidget *w = (*it)->hitTest(x, y)) return w;
    if (clickable_ && active_ && getGeometry().contains(x, y)) return this;
    return nullptr;
}

// Changes fields without a redraw, as suits a dialog being loaded. Here x, y, w and h go straight
// into rel_ and are thus relative to the parent, while setGeometry takes window coordinates.
bool MMSWidget::setAttribute(const std::string &key, const std::string &value, std::string &error) {
    if (key == "name") return name_ = value, true;
    if (key == "x") return intAttr(value, rel_.x, error);
    if (key == "y") return intAttr(value, rel_.y, error);
    if (key == "w") return intAttr(value, rel_.w, error);
    if (key == "h") return intAttr(value, rel_.h, error);
    if (key == "visible") return boolAttr(value, visible_, error);
    if (key == "selected") return boolAttr(value, selected_, error);
    if (key == "active") return boolAttr(value, active_, error);
    if (key == "clickable") return boolAttr(value, clickable_, error);
    if (key == "data") return data_ = value, true;
    if (key == "bgcolor") return colorAttr(value, bgColor_, error);
    if (key == "selbgcolor") return hasSelBgColor_ = true, colorAttr(value, selBgColor_, error);
    if (key == "border.color") return colorAttr(value, borderColor_, error);
    if (key == "border.thickness") return intAttr(value, borderThickness_, error);
    static const std::pair<const char *, MMSWIDGETIMAGE> images[] = {
        {"image", MMSWIDGETIMAGE_NORMAL},
        {"selimage", MMSWIDGETIMAGE_SELECTED},
        {"pressedimage", MMSWIDGETIMAGE_PRESSED},
        {"selpressedimage", MMSWIDGETIMAGE_SELECTED_PRESSED},
    };
    // The picture folder is applied at this moment, so setImageFolder has to come before the
    // picture attributes.
    for (auto &[name, which] : images)
        if (key == name) return setBgImage(which, resolveImage(value), false), true;
    error = "unknown attribute '" + key + "'";
    return false;
}

// Expects a freshly made w, since children are appended to whatever it holds. The pressed state,
// the parent, the window and the slots connected to onClick are not carried over; add supplies
// parent and window later.
void MMSWidget::copyBaseTo(MMSWidget &w) const {
    w.name_ = name_;
    w.rel_ = rel_;
    w.visible_ = visible_;
    w.selected_ = selected_;
    w.active_ = active_;
    w.clickable_ = clickable_;
    w.data_ = data_;
    w.bgColor_ = bgColor_;
    w.selBgColor_ = selBgColor_;
    w.hasSelBgColor_ = hasSelBgColor_;
    w.borderColor_ = borderColor_;
    w.borderThickness_ = borderThickness_;
    w.imageFolder_ = imageFolder_;
    // Goes through setBgImage again, and not a plain copy of the struct, so that the copy takes
    // its own reference in the image cache.
    for (int i = 0; i < 4; i++)
        if (!bgImages_[i].path.empty()) w.setBgImage(MMSWIDGETIMAGE(i), bgImages_[i].path, false);
    // clone is virtual, so a label inside a template stays a label in the copy.
    for (auto &c : children_) w.add(c->clone());
}

// Every kind with fields of its own has to override this, because the base version builds a plain
// MMSWidget that merely carries the type value.
std::unique_ptr<MMSWidget> MMSWidget::clone() const {
    auto w = std::make_unique<MMSWidget>(type_);
    copyBaseTo(*w);
    return w;
}

// --- label

MMSLabelWidget::MMSLabelWidget() : MMSWidget(MMSWIDGETTYPE_LABEL) {}

void MMSLabelWidget::setText(const std::string &text, bool refreshNow) { change(text_, text, refreshNow); }

// Looks the text up anew on each call and stores nothing, so a change of language shows at the
// next drawing while getText still returns the key.
std::string MMSLabelWidget::getShownText() const {
    Guard g(mmsGuiLock());
    std::string out;
    if (translate_ && mmsWindowManager && mmsWindowManager->getTranslator()->translate(text_, out)) return out;
    return text_;
}

void MMSLabelWidget::setColor(const MMSFBColor &c, bool refreshNow) { change(color_, c, refreshNow); }

void MMSLabelWidget::setSelColor(const MMSFBColor &c, bool refreshNow) {
    Guard g(mmsGuiLock());
    selColor_ = c;
    hasSelColor_ = true;
    if (refreshNow) refresh();
}

void MMSLabelWidget::setFontSize(int px, bool refreshNow) { change(fontSize_, px, refreshNow); }

void MMSLabelWidget::setAlignment(Align a, bool refreshNow) { change(align_, a, refreshNow); }

void MMSLabelWidget::drawContent(MMSFBSurface &s, const MMSFBRectangle &r) {
    MMSFont *font = mmsWindowManager ? mmsWindowManager->getFontManager()->getFont(fontSize_) : nullptr;
    if (!font) return;
    std::vector<std::string> lines;
    std::stringstream ss(getShownText());
    // Splits at line breaks. An empty text gives no lines and draws nothing, and a break at the
    // very end adds no empty line.
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    int lineH = font->getHeight();
    // Centres the block of lines vertically: two lines of 30 pixels in a height of 100 start 20
    // pixels below the top. A block taller than the label starts above it and is cut by the clip.
    int y = r.y + (r.h - lineH * int(lines.size())) / 2;
    s.setColor(isSelected() && hasSelColor_ ? selColor_ : color_);
    for (const std::string &line : lines) {
        int tw = font->getStringWidth(line);
        // Each line is aligned by its own width, so the lines of a centred text are centred one by
        // one.
        int x = align_ == LEFT ? r.x : align_ == RIGHT ? r.x + r.w - tw : r.x + (r.w - tw) / 2;
        s.drawString(line, x, y, *font);
        y += lineH;
    }
}

// Handles the label's own keys and leaves the rest to the base class, whose error message then
// covers names unknown to both.
bool MMSLabelWidget::setAttribute(const std::string &key, const std::string &value, std::string &error) {
    if (key == "text") return text_ = value, true;
    if (key == "font.size") return intAttr(value, fontSize_, error);
    if (key == "color") return colorAttr(value, color_, error);
    if (key == "selcolor") return hasSelColor_ = true, colorAttr(value, selColor_, error);
    if (key == "translate") return boolAttr(value, translate_, error);
    if (key == "align") return choiceAttr(value, {{"left", LEFT}, {"center", CENTER}, {"right", RIGHT}}, align_, error);
    return MMSWidget::setAttribute(key, value, error);
}

std::unique_ptr<MMSWidget> MMSLabelWidget::clone() const {
    auto w = std::make_unique<MMSLabelWidget>();
    copyBaseTo(*w);
    w->text_ = text_;
    w->color_ = color_;
    w->selColor_ = selColor_;
    w->hasSelColor_ = hasSelColor_;
    w->fontSize_ = fontSize_;
    w->align_ = align_;
    w->translate_ = translate_;
    return w;
}

// --- image

MMSImageWidget::MMSImageWidget() : MMSWidget(MMSWIDGETTYPE_IMAGE) {}

void MMSImageWidget::setImage(const std::string &path, bool refreshNow) { assignPicture(image_, path, refreshNow); }
void MMSImageWidget::setSelImage(const std::string &path, bool refreshNow) {
    assignPicture(selImage_, path, refreshNow);
}

void MMSImageWidget::drawContent(MMSFBSurface &s, const MMSFBRectangle &r) {
    // A selected image without a loaded highlighted picture keeps showing its normal one.
    const Picture &p = isSelected() && selImage_.image ? selImage_ : image_;
    if (p.image) s.stretchBlit(*p.image, r);
}

bool MMSImageWidget::setAttribute(const std::string &key, const std::string &value, std::string &error) {
    if (key == "src") return assignPicture(image_, resolveImage(value), false), true;
    if (key == "selsrc") return assignPicture(selImage_, resolveImage(value), false), true;
    return MMSWidget::setAttribute(key, value, error);
}

std::unique_ptr<MMSWidget> MMSImageWidget::clone() const {
    auto w = std::make_unique<MMSImageWidget>();
    copyBaseTo(*w);
    if (!image_.path.empty()) w->setImage(image_.path, false);
    if (!selImage_.path.empty()) w->setSelImage(selImage_.path, false);
    return w;
}

// --- button

MMSButtonWidget::MMSButtonWidget() : MMSWidget(MMSWIDGETTYPE_BUTTON) { setClickable(true); }

std::unique_ptr<MMSWidget> MMSButtonWidget::clone() const {
    auto w = std::make_unique<MMSButtonWidget>();
    // Overwrites the clickable flag set by the constructor, so a button made unclickable stays so
    // in its copy.
    copyBaseTo(*w);
    return w;
}

// --- progress bar

MMSProgressBarWidget::MMSProgressBarWidget() : MMSWidget(MMSWIDGETTYPE_PROGRESSBAR) {}

void MMSProgressBarWidget::setProgress(int percent, bool refreshNow) { change(progress_, std::clamp(percent, 0, 100), refreshNow); }

void MMSProgressBarWidget::setColor(const MMSFBColor &c, bool refreshNow) { change(color_, c, refreshNow); }

void MMSProgressBarWidget::drawContent(MMSFBSurface &s, const MMSFBRectangle &r) {
    s.setColor(color_);
    // Multiplies before dividing, since progress_ / 100 in integers would be 0 for anything below
    // 100. A width of 250 at 33 percent fills 82 pixels.
    s.fillRectangle(r.x, r.y, r.w * progress_ / 100, r.h);
}

bool MMSProgressBarWidget::setAttribute(const std::string &key, const std::string &value, std::string &error) {
    if (key == "progress") {
        // The text is parsed first and then clamped, so "150" is accepted and becomes 100, while a
        // text that is no number is refused.
        if (!intAttr(value, progress_, error)) return false;
        progress_ = std::clamp(progress_, 0, 100);
        return true;
    }
    if (key == "color") return colorAttr(value, color_, error);
    return MMSWidget::setAttribute(key, value, error);
}

std::unique_ptr<MMSWidget> MMSProgressBarWidget::clone() const {
    auto w = std::make_unique<MMSProgressBarWidget>();
    copyBaseTo(*w);
    w->progress_ = progress_;
    w->color_ = color_;
    return w;
}

// --- menu

MMSMenuWidget::MMSMenuWidget() : MMSWidget(MMSWIDGETTYPE_MENU) {}

// Holds the lock over all steps, so no other thread sees an item that is not yet placed. The calls
// made from here take it again, which works because it is recursive.
MMSWidget *MMSMenuWidget::newItem() {
    Guard g(mmsGuiLock());
    // Without a template the item is an empty basic widget.
    std::unique_ptr<MMSWidget> item = template_ ? template_->clone() : std::make_unique<MMSWidget>();
    // Overrides the template's setting, because hitTest returns only clickable widgets and the
    // item could otherwise not be hit as a whole.
    item->setClickable(true);
    MMSWidget *w = add(std::move(item));
    layout();
    refresh();
    return w;
}

MMSWidget *MMSMenuWidget::getItem(int index) const {
    Guard g(mmsGuiLock());
    if (index < 0 || index >= int(getChildren().size())) return nullptr;
    return getChildren()[index].get();
}

// Destroys the items, so pointers obtained from newItem or getItem become invalid. The template
// stays for new items.
void MMSMenuWidget::clear() {
    Guard g(mmsGuiLock());
    children_.clear();
    refresh();
}

int MMSMenuWidget::getSelectedIndex() const {
    Guard g(mmsGuiLock());
    for (size_t i = 0; i < getChildren().size(); i++)
        if (getChildren()[i]->isSelected()) return int(i);
    return -1;
}

// Selects one item and deselects all others in the same pass; an index outside the list, such as
// -1, leaves nothing selected.
void MMSMenuWidget::setSelectedItem(int index, bool refreshNow) {
    Guard g(mmsGuiLock());
    for (size_t i = 0; i < getChildren().size(); i++) getChildren()[i]->setSelected(int(i) == index, false);
    if (refreshNow) refresh();
}

void MMSMenuWidget::layout() {
    Guard g(mmsGuiLock());
    // An item size of 0 or less means the menu's own size in that direction, so a vertical list
    // needs only an item height. Existing items follow a later change of size or spacing only when
    // layout runs again.
    int w = itemW_ > 0 ? itemW_ : rel_.w, h = itemH_ > 0 ? itemH_ : rel_.h;
    for (size_t i = 0; i < getChildren().size(); i++) {
        // Item 2 of a vertical menu with height 40 and spacing 5 lies at 2 * (40 + 5) = 90. The
        // position is relative to the menu, hence the direct write to rel_ in place of
        // setGeometry.
        int step = int(i) * ((horizontal_ ? w : h) + spacing_);
        getChildren()[i]->rel_ = horizontal_ ? MMSFBRectangle(step, 0, w, h) : MMSFBRectangle(0, step, w, h);
    }
}

bool MMSMenuWidget::setAttribute(const std::string &key, const std::string &value, std::string &error) {
    if (key == "itemw") return intAttr(value, itemW_, error);
    if (key == "itemh") return intAttr(value, itemH_, error);
    if (key == "spacing") return intAttr(value, spacing_, error);
    if (key == "orientation")
        return choiceAttr(value, {{"vertical", false}, {"horizontal", true}}, horizontal_, error);
    return MMSWidget::setAttribute(key, value, error);
}

std::unique_ptr<MMSWidget> MMSMenuWidget::clone() const {
    auto w = std::make_unique<MMSMenuWidget>();
    // Copies the existing items along with the base properties; onSelectItem's slots are not
    // copied.
    copyBaseTo(*w);
    w->itemW_ = itemW_;
    w->itemH_ = itemH_;
    w->spacing_ = spacing_;
    w->horizontal_ = horizontal_;
    // The template has a single owner, so the copy gets one of its own and can shape its items
    // independently.
    if (template_) w->template_ = template_->clone();
    // Has to follow the copying of size, spacing and direction, from which the item positions are
    // computed.
    w->layout();
    return w;
}
