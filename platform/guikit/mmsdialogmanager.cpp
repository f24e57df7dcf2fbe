/*
 * Turns a dialog XML file into a window with its tree of widgets. The manager checks the root
 * element and picks the theme, then a loader builds the window and descends through the child
 * elements, passing each level's size down so that missing widths and heights can be filled in. An
 * error at any depth is thrown as MMSDialogManagerError, and the partly built tree is freed by its
 * unique_ptrs on the way out. The first root or popup window that loads completely is remembered
 * as the parent of later child windows.
 */
#include "mmsdialogmanager.h"

#include <memory>
#include <set>

#include "mmswindowmanager.h"
#include "mmsxml.h"

namespace {

using Attributes = std::map<std::string, std::string>;

// Serves one load of one file. The theme is held by reference, so the caller must keep it alive
// until window() has returned.
class Loader {
public:
    Loader(const std::string &path, const MMSTheme &theme) : path_(path), theme_(theme) {}

    // Prefixes the message with the file and, when a node is given, its line, as in "main.xml:12:
    // ...". Being noreturn, it can end a chain of cases without a value to return.
    [[noreturn]] void fail(int code, const xmlNode *n, const std::string &what) const {
        std::string where = path_;
        if (n) where += ":" + std::to_string(xmlGetLineNo(n));
        throw MMSDialogManagerError(code, where + ": " + what);
    }

    // The theme's defaults for the element's kind, overridden by the element.
    Attributes merged(const xmlNode *n) const {
        Attributes a = theme_.defaults(mmsxml::name(n));
        for (auto &[k, v] : mmsxml::attributes(n)) a[k] = v;
        return a;
    }

    std::string describe(const xmlNode *n, const Attributes &a) const {
        auto it = a.find("name");
        return "<" + mmsxml::name(n) + (it != a.end() ? " name='" + it->second + "'" : "") + ">";
    }

    // Builds the widget for one element and, through fill(), everything beneath it; the two call
    // each other down the tree.
    std::unique_ptr<MMSWidget> widget(const xmlNode *n, const MMSFBRectangle &parent) const {
        std::string kind = mmsxml::name(n);
        std::unique_ptr<MMSWidget> w;
        if (kind == "widget") w = std::make_unique<MMSWidget>();
        else if (kind == "label") w = std::make_unique<MMSLabelWidget>();
        else if (kind == "image") w = std::make_unique<MMSImageWidget>();
        else if (kind == "button") w = std::make_unique<MMSButtonWidget>();
        else if (kind == "menu") w = std::make_unique<MMSMenuWidget>();
        else if (kind == "progressbar") w = std::make_unique<MMSProgressBarWidget>();
        else fail(MMSDM_ERR_FORMAT, n, "unknown element <" + kind + ">");
        // Only a real MMSMenuWidget is filled with isMenu set, which is what makes the casts in
        // fill() valid.
        fill(*w, n, parent, kind == "menu");
        return w;
    }

    // Attributes and children of a widget; parent is the rectangle the
    // widget sits in, which sizes it when w or h are not given.
    void fill(MMSWidget &w, const xmlNode *n, const MMSFBRectangle &parent, bool isMenu) const {
        Attributes a = merged(n);
        w.setImageFolder(folder_);
        // The map hands attributes over sorted by name, not in the order of the file, and theme
        // defaults pass through the same check as the element's own attributes.
        for (auto &[k, v] : a) {
            std::string err;
            if (!w.setAttribute(k, v, err)) fail(MMSDM_ERR_FORMAT, n, describe(n, a) + ": " + err);
        }
        // Read back after the attributes have been applied, so a missing size takes what the
        // parent has left beyond the offset: in a parent 300 wide, x = 20 without w gives a width
        // of 280.
        MMSFBRectangle r = w.getGeometry();
        if (!a.count("w")) r.w = parent.w - r.x;
        if (!a.count("h")) r.h = parent.h - r.y;
        w.setGeometry(r);
        for (const xmlNode *c = n->children; c; c = c->next) {
            if (!mmsxml::isElement(c)) continue;
            std::string kind = mmsxml::name(c);
            if (isMenu && (kind == "template" || kind == "item")) {
                auto &menu = static_cast<MMSMenuWidget &>(w);
                auto item = std::make_unique<MMSWidget>();
                item->setClickable(true);
                // Items and the template are plain widgets measured against the whole menu. They
                // are filled with isMenu off, so their children are ordinary elements; a menu
                // nested inside comes through widget() and gets its own menu handling.
                fill(*item, c, {0, 0, r.w, r.h}, false);
                if (kind == "template") {
                    if (menu.getTemplate()) fail(MMSDM_ERR_FORMAT, c, "a menu has one <template>");
                    menu.setTemplate(std::move(item));
                } else {
                    menu.add(std::move(item));
                }
            } else if (isMenu) {
                fail(MMSDM_ERR_FORMAT, c, "a <menu> holds only <template> and <item>");
            } else {
                w.add(widget(c, {0, 0, r.w, r.h}));
            }
        }
        // Waits until all children are in, because the template may stand after the items in the
        // file.
        if (isMenu) static_cast<MMSMenuWidget &>(w).layout();
    }

    // Root attributes are handled here, not through setAttribute, so they are checked against a
    // fixed list. parent is set only for a child window.
    std::unique_ptr<MMSWindow> window(const xmlNode *root, MMSWindow *parent) {
        std::string kind = mmsxml::name(root);
        Attributes a = merged(root);
        static const std::set<std::string> known = {"name", "x", "y", "w", "h", "bgcolor", "bgimage",
                                                    "imagepath", "focusable", "modal", "displaytime"};
        // The merged set is checked, so an unknown name among the theme's defaults fails as well.
        // Refusing displaytime on other kinds also guarantees that the later cast to
        // MMSPopupWindow is valid.
        for (auto &[k, v] : a)
            if (!known.count(k) || (k == "displaytime" && kind != "popupwindow"))
                fail(MMSDM_ERR_FORMAT, root, describe(root, a) + ": unknown attribute '" + k + "'");
        int screenW = mmsWindowManager->getScreenWidth(), screenH = mmsWindowManager->getScreenHeight();
        MMSFBRectangle space = parent ? parent->getGeometry() : MMSFBRectangle(0, 0, screenW, screenH);
        MMSFBRectangle g(0, 0, space.w, space.h);
        // Leaves out untouched when the attribute is absent, so the value set beforehand acts as
        // the default.
        auto number = [&](const char *key, int &out) {
            if (a.count(key) && !mmsxml::parseInt(a[key], out))
                fail(MMSDM_ERR_FORMAT, root, describe(root, a) + ": '" + a[key] + "' is not a number");
        };
        number("x", g.x);
        number("y", g.y);
        // The position must be known before the default size is worked out: in a space 800 wide, x
        // = 100 without w gives 700. A given w or h then replaces the default as it stands.
        if (!a.count("w")) g.w = space.w - g.x;
        if (!a.count("h")) g.h = space.h - g.y;
        number("w", g.w);
        number("h", g.h);
        if (g.w <= 0 || g.h <= 0) fail(MMSDM_ERR_FORMAT, root, describe(root, a) + ": empty window");
        // Must be set before the widgets are built, since fill() hands this folder to each of
        // them.
        folder_ = a.count("imagepath") ? a["imagepath"] : "";

        std::unique_ptr<MMSWindow> w;
        std::string name = a["name"];
        if (kind == "rootwindow") w = std::make_unique<MMSRootWindow>(name, g);
        else if (kind == "popupwindow") w = std::make_unique<MMSPopupWindow>(name, g);
        else w = std::make_unique<MMSChildWindow>(parent, name, g);
        w->setDialogFile(path_);

        auto flag = [&](const char *key, bool fallback) {
            bool v = fallback;
            if (a.count(key) && !mmsxml::parseBool(a[key], v))
                fail(MMSDM_ERR_FORMAT, root, describe(root, a) + ": '" + a[key] + "' is not true or false");
            return v;
        };
        w->setFocusable(flag("focusable", true));
        w->setModal(flag("modal", false));
        if (a.count("bgcolor")) {
            MMSFBColor c;
            if (!MMSFBColor::parse(a["bgcolor"], c))
                fail(MMSDM_ERR_FORMAT, root, describe(root, a) + ": '" + a["bgcolor"] + "' is not a colour");
            w->setBgColor(c);
        }
        if (a.count("bgimage")) w->setBgImage(mmsResolveImagePath(folder_, a["bgimage"]));
        if (a.count("displaytime")) {
            int s = 0;
            number("displaytime", s);
            static_cast<MMSPopupWindow &>(*w).setDisplayTime(s);
        }
        for (const xmlNode *c = root->children; c; c = c->next)
            if (mmsxml::isElement(c)) w->addWidget(widget(c, {0, 0, g.w, g.h}));
        return w;
    }

private:
    std::string path_;
    const MMSTheme &theme_;
    std::string folder_;
};

}  // namespace

// With childOnly set, any root other than childwindow is refused before a window is built.
MMSWindow *MMSDialogManager::load(const std::string &path, const MMSTheme *theme, bool childOnly) {
    if (!mmsWindowManager) throw MMSDialogManagerError(MMSDM_ERR_FILE, path + ": the GUI kit is not initialised");
    std::string err;
    mmsxml::Doc doc = mmsxml::readFile(path, err);
    if (!doc) throw MMSDialogManagerError(MMSDM_ERR_FILE, path + ": " + err);
    xmlNode *root = xmlDocGetRootElement(doc.get());
    // A document without a root element gets an empty kind and so fails the check below.
    std::string kind = root ? mmsxml::name(root) : "";
    if (kind != "rootwindow" && kind != "popupwindow" && kind != "childwindow")
        throw MMSDialogManagerError(MMSDM_ERR_FORMAT,
                                    path + ": the root element must be <rootwindow>, <popupwindow> or <childwindow>");
    if (childOnly && kind != "childwindow")
        throw MMSDialogManagerError(MMSDM_ERR_FORMAT, path + ": <" + kind + "> is not a child window");
    if (kind == "childwindow" && !root_)
        throw MMSDialogManagerError(MMSDM_ERR_FORMAT, path + ": a child window needs the manager's root window");

    // This shared pointer keeps the default theme alive while the loader refers to it.
    std::shared_ptr<const MMSTheme> current = mmsWindowManager->getThemeManager()->getDefaultTheme();
    Loader loader(path, theme ? *theme : *current);
    std::unique_ptr<MMSWindow> w = loader.window(root, kind == "childwindow" ? root_ : nullptr);
    // Reached only after a complete load, so a failed one leaves root_ as it was; later root or
    // popup windows do not replace it.
    if (!root_ && kind != "childwindow") root_ = w.get();
    return w.release();
}

MMSWindow *MMSDialogManager::loadDialog(const std::string &path, const MMSTheme *theme) {
    return load(path, theme, false);
}

MMSChildWindow *MMSDialogManager::loadChildDialog(const std::string &path, const MMSTheme *theme) {
    // The cast holds because load() with childOnly returns nothing but child windows.
    return static_cast<MMSChildWindow *>(load(path, theme, true));
}
