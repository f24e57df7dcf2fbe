// The settings pages the main menu opens whose own screens are not part of
// this program yet. Each is an object of its page's class, in ctrlList like
// every page; opening one logs "<class> is not built yet", clears
// menuPageOpening (so the menu reacts again) and opens nothing.
#pragma once

#include <string>

#include "core/BaseCtrl.h"

class PendingPage : public BaseCtrl {
public:
    void show(bool open) override;

protected:
    explicit PendingPage(const std::string &name);
};

class MenuCamCtrl : public PendingPage {
public:
    MenuCamCtrl() : PendingPage("MenuCamCtrl") {}
};
class MenuMmcCtrl : public PendingPage {
public:
    MenuMmcCtrl() : PendingPage("MenuMmcCtrl") {}
};
class MenuSndCtrl : public PendingPage {
public:
    MenuSndCtrl() : PendingPage("MenuSndCtrl") {}
};
class MenuSystemCtrl : public PendingPage {
public:
    MenuSystemCtrl() : PendingPage("MenuSystemCtrl") {}
};
class MenuInfoCtrl : public PendingPage {
public:
    MenuInfoCtrl() : PendingPage("MenuInfoCtrl") {}
};
