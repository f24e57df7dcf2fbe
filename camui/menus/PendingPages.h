// The settings pages the main menu opens whose own screens are not part of
// this program yet. Each is an object of its page's class, in ctrlList like
// every page; opening one logs "<class> is not built yet", opens nothing,
// and, for a page of the main menu, clears menuPageOpening (so the menu
// reacts again).
#pragma once

#include <string>

#include "core/BaseCtrl.h"

class PendingPage : public BaseCtrl {
public:
    void show(bool open) override;

protected:
    explicit PendingPage(const std::string &name, bool fromMainMenu = true);

private:
    bool fromMainMenu_;
};

class MenuMmcCtrl : public PendingPage {
public:
    MenuMmcCtrl() : PendingPage("MenuMmcCtrl") {}
};
class MenuInfoCtrl : public PendingPage {
public:
    MenuInfoCtrl() : PendingPage("MenuInfoCtrl") {}
};

// Pages opened from other pages.
class MenuTimeZoneCtrl : public PendingPage {
public:
    MenuTimeZoneCtrl() : PendingPage("MenuTimeZoneCtrl", false) {}
};
class MenuLdwsCtrl : public PendingPage {
public:
    MenuLdwsCtrl() : PendingPage("MenuLdwsCtrl", false) {}
};
