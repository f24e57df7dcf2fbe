// Widgets: the pieces of a dialog window. Every kind is a small class over
// MMSWidget with its own attributes (as dialog files name them) and its own
// drawing; state changes redraw the widget at once when its window is on
// screen. All calls may come from any thread (the kit's lock serialises
// them); signals are emitted on the kit's input thread.
//
// Geometry: getGeometry and setGeometry use window coordinates, the ones
// the window's before-input hook receives.
#pragma once

#include <sigc++/sigc++.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mmsfbsurface.h"

class MMSWindow;
class MMSMenuWidget;

// A picture path of a dialog: a name not starting with '/' or "share/" is
// taken from the dialog's picture folder ("imagepath"), when it has one.
std::string mmsResolveImagePath(const std::string &folder, const std::string &path);

enum MMSWIDGETTYPE {
    MMSWIDGETTYPE_BASIC,  // <widget>: a container, or a plain picture
    MMSWIDGETTYPE_LABEL,
    MMSWIDGETTYPE_IMAGE,
    MMSWIDGETTYPE_BUTTON,
    MMSWIDGETTYPE_MENU,
    MMSWIDGETTYPE_PROGRESSBAR,
};

// The four background pictures of a widget, by state.
enum MMSWIDGETIMAGE {
    MMSWIDGETIMAGE_NORMAL,
    MMSWIDGETIMAGE_SELECTED,
    MMSWIDGETIMAGE_PRESSED,
    MMSWIDGETIMAGE_SELECTED_PRESSED,
};

class MMSWidget : public sigc::trackable {
public:
    explicit MMSWidget(MMSWIDGETTYPE type = MMSWIDGETTYPE_BASIC);
    virtual ~MMSWidget();
    MMSWidget(const MMSWidget &) = delete;
    MMSWidget &operator=(const MMSWidget &) = delete;

    MMSWIDGETTYPE getType() const { return type_; }
    const char *getTypeName() const;  // the element name in dialog files
    const std::string &getName() const { return name_; }
    void setName(const std::string &name) { name_ = name; }
    MMSWindow *getWindow() const { return window_; }
    MMSWidget *getParent() const { return parent_; }

    MMSFBRectangle getGeometry() const;
    void setGeometry(const MMSFBRectangle &r);

    bool isVisible() const { return visible_; }
    void setVisible(bool visible, bool refresh = true);
    // Selection passes on to the children (a selected menu item shows the
    // selected looks of its pictures and labels).
    bool isSelected() const { return selected_; }
    void setSelected(bool selected, bool refresh = true);
    bool isPressed() const { return pressed_; }
    void setPressed(bool pressed, bool refresh = true);
    // Inactive widgets are drawn as they are but take no touch of the kit.
    bool isActivated() const { return active_; }
    void setActivated(bool active, bool refresh = true);
    // Whether the kit's own touch handling presses and clicks it.
    bool isClickable() const { return clickable_; }
    void setClickable(bool c) { clickable_ = c; }

    const std::string &getData() const { return data_; }
    void setData(const std::string &data) { data_ = data; }

    void setBgColor(const MMSFBColor &c, bool refresh = true);
    void setSelBgColor(const MMSFBColor &c, bool refresh = true);
    MMSFBColor getBgColor() const { return bgColor_; }

    // Background pictures by path; "" removes one. Each assignment takes
    // one reference in the image cache.
    void setBgImage(MMSWIDGETIMAGE which, const std::string &path, bool refresh = true);
    void setBgImages(const std::string &normal, const std::string &selected, const std::string &pressed,
                     const std::string &selectedPressed, bool refresh = true);
    const std::string &getBgImage(MMSWIDGETIMAGE which) const { return bgImages_[which].path; }

    void setBorder(const MMSFBColor &c, int thickness, bool refresh = true);

    // Children in drawing order (the last one on top).
    MMSWidget *add(std::unique_ptr<MMSWidget> child);
    const std::vector<std::unique_ptr<MMSWidget>> &getChildren() const { return children_; }
    // This widget or the first descendant with that name, depth first.
    MMSWidget *findWidget(const std::string &name);
    // True when w is this widget or one of its descendants.
    bool holds(const MMSWidget *w) const;

    // Redraws the widget where it is.
    void refresh();

    sigc::signal<void, MMSWidget *> onClick;

    // Dialog file attribute (the kit applies the theme's defaults first);
    // false with a reason for unknown names and bad values.
    virtual bool setAttribute(const std::string &key, const std::string &value, std::string &error);
    // A deep copy, for menu items made from a template.
    virtual std::unique_ptr<MMSWidget> clone() const;

    // Drawing into the window's surface, clipped to clip (window coordinates).
    void draw(MMSFBSurface &s, const MMSFBRectangle &clip);
    // The topmost visible, active, clickable widget at (x, y) in this tree.
    MMSWidget *hitTest(int x, int y);

    // The dialog's picture folder, for the picture attributes.
    void setImageFolder(const std::string &folder) { imageFolder_ = folder; }
    std::string resolveImage(const std::string &path) const;

protected:
    friend class MMSWindow;
    friend class MMSMenuWidget;
    virtual void drawContent(MMSFBSurface &, const MMSFBRectangle &) {}
    void copyBaseTo(MMSWidget &w) const;  // properties and children, for clone()
    // The body of a setter: one field under the kit's lock, then a redraw.
    template <class T, class V>
    void change(T &field, const V &value, bool refreshNow);
    void setWindow(MMSWindow *w);
    MMSFBRectangle rel_;  // relative to the parent widget (or the window)
    std::vector<std::unique_ptr<MMSWidget>> children_;

    struct Picture {
        std::string path;
        std::shared_ptr<MMSFBSurface> image;
    };
    // Loads the file (outside the kit's lock), then sets p under it.
    void assignPicture(Picture &p, const std::string &path, bool refreshNow);

private:
    const Picture *stateImage() const;

    MMSWIDGETTYPE type_;
    std::string name_;
    MMSWindow *window_ = nullptr;
    MMSWidget *parent_ = nullptr;
    bool visible_ = true, selected_ = false, pressed_ = false, active_ = true, clickable_ = false;
    std::string data_;
    MMSFBColor bgColor_, selBgColor_;
    bool hasSelBgColor_ = false;
    Picture bgImages_[4];
    MMSFBColor borderColor_;
    int borderThickness_ = 0;
    std::string imageFolder_;
};

std::recursive_mutex &mmsGuiLock();

template <class T, class V>
void MMSWidget::change(T &field, const V &value, bool refreshNow) {
    std::lock_guard<std::recursive_mutex> g(mmsGuiLock());
    field = value;
    if (refreshNow) refresh();
}

class MMSLabelWidget : public MMSWidget {
public:
    enum Align { LEFT, CENTER, RIGHT };
    MMSLabelWidget();
    // A text that is a key of the current language table shows its
    // translation (unless translation is switched off for the label).
    void setText(const std::string &text, bool refresh = true);
    const std::string &getText() const { return text_; }
    std::string getShownText() const;
    void setColor(const MMSFBColor &c, bool refresh = true);
    void setSelColor(const MMSFBColor &c, bool refresh = true);
    MMSFBColor getColor() const { return color_; }
    MMSFBColor getSelColor() const { return hasSelColor_ ? selColor_ : color_; }
    void setFontSize(int px, bool refresh = true);
    int getFontSize() const { return fontSize_; }
    void setAlignment(Align a, bool refresh = true);
    void setTranslate(bool t) { translate_ = t; }

    bool setAttribute(const std::string &key, const std::string &value, std::string &error) override;
    std::unique_ptr<MMSWidget> clone() const override;

protected:
    void drawContent(MMSFBSurface &s, const MMSFBRectangle &r) override;

private:
    std::string text_;
    MMSFBColor color_{255, 255, 255, 255}, selColor_{255, 255, 255, 255};
    bool hasSelColor_ = false;
    int fontSize_ = 24;
    Align align_ = CENTER;
    bool translate_ = true;
};

class MMSImageWidget : public MMSWidget {
public:
    MMSImageWidget();
    // The picture, and its highlighted look shown while selected.
    void setImage(const std::string &path, bool refresh = true);
    void setSelImage(const std::string &path, bool refresh = true);
    const std::string &getImage() const { return image_.path; }
    const std::string &getSelImage() const { return selImage_.path; }

    bool setAttribute(const std::string &key, const std::string &value, std::string &error) override;
    std::unique_ptr<MMSWidget> clone() const override;

protected:
    void drawContent(MMSFBSurface &s, const MMSFBRectangle &r) override;

private:
    Picture image_, selImage_;
};

class MMSButtonWidget : public MMSWidget {
public:
    MMSButtonWidget();
    std::unique_ptr<MMSWidget> clone() const override;
};

class MMSProgressBarWidget : public MMSWidget {
public:
    MMSProgressBarWidget();
    void setProgress(int percent, bool refresh = true);  // clamped to 0..100
    int getProgress() const { return progress_; }
    void setColor(const MMSFBColor &c, bool refresh = true);

    bool setAttribute(const std::string &key, const std::string &value, std::string &error) override;
    std::unique_ptr<MMSWidget> clone() const override;

protected:
    void drawContent(MMSFBSurface &s, const MMSFBRectangle &r) override;

private:
    int progress_ = 0;
    MMSFBColor color_{40, 140, 240, 255};
};

// A list of items laid out from the top (or the left). Items are widgets
// made from the menu's item template, each with named children ("type",
// "prefix", ...) and a data string; the kit selects an item when it is
// touched and emits onSelectItem when it is released on it.
class MMSMenuWidget : public MMSWidget {
public:
    MMSMenuWidget();
    // A new item from the template at the end of the list.
    MMSWidget *newItem();
    MMSWidget *getItem(int index) const;
    int getSize() const { return int(getChildren().size()); }
    void clear();
    int getSelectedIndex() const;  // -1 when none
    void setSelectedItem(int index, bool refresh = true);

    void setTemplate(std::unique_ptr<MMSWidget> item) { template_ = std::move(item); }
    // The template's first widget with that name (to shape new items).
    MMSWidget *getTemplate() const { return template_.get(); }

    sigc::signal<void, MMSMenuWidget *, MMSWidget *> onSelectItem;

    bool setAttribute(const std::string &key, const std::string &value, std::string &error) override;
    std::unique_ptr<MMSWidget> clone() const override;
    void layout();  // places every item by its index

private:
    std::unique_ptr<MMSWidget> template_;
    int itemW_ = 0, itemH_ = 0, spacing_ = 0;
    bool horizontal_ = false;
};
