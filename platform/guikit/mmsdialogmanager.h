// Dialog files: windows and their widgets described in XML (the format is
// in docs/guikit.md). A dialog manager loads top-level dialogs (root and
// popup windows; the first one becomes the manager's root window) and child
// dialogs, which it places into its root window. Every window it returns
// belongs to the caller, who deletes it (a root window deletes its child
// windows with it).
//
// A missing file, bad XML, an unknown element or attribute and a bad value
// raise MMSDialogManagerError with the file, the line and the reason.
#pragma once

#include <string>

#include "mmserror.h"
#include "mmstheme.h"
#include "mmswindow.h"

class MMSDialogManager {
public:
    explicit MMSDialogManager(MMSWindow *rootWindow = nullptr) : root_(rootWindow) {}

    // A root or popup window, or a child window placed into the root window.
    MMSWindow *loadDialog(const std::string &path, const MMSTheme *theme = nullptr);
    // A child window (the file must hold one) placed into the root window.
    MMSChildWindow *loadChildDialog(const std::string &path, const MMSTheme *theme = nullptr);

    MMSWindow *getRootWindow() const { return root_; }
    void setRootWindow(MMSWindow *w) { root_ = w; }

private:
    MMSWindow *load(const std::string &path, const MMSTheme *theme, bool childOnly);
    MMSWindow *root_;
};
