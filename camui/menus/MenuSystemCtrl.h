// MenuSystemCtrl: the "system" sub-menu: links to the parking protection,
// display, sensitivity and LDWS pages; "home" and "save" close it (it
// stores nothing). Its dialog must have all six buttons, else it does not
// initialise. A touch is given its pressed look and click before the busy
// test, so a second touch while a click is handled looks pressed and plays
// the click but opens nothing.
#pragma once

#include "SettingsPage.h"

class MenuDisplayCtrl;
class MenuSensCtrl;
class MenuProtectCtrl;
class MenuLdwsCtrl;

class MenuSystemCtrl : public SettingsPage {
public:
    MenuSystemCtrl();

    bool init() override;

    MenuDisplayCtrl *displayPage() const { return display_; }
    MenuSensCtrl *sensitivityPage() const { return sens_; }
    MenuProtectCtrl *protectPage() const { return protect_; }
    MenuLdwsCtrl *ldwsPage() const { return ldws_; }

protected:
    bool onPageInput(MMSWindow *window, MMSInputEvent *ev) override;

private:
    MenuDisplayCtrl *display_;
    MenuSensCtrl *sens_;
    MenuProtectCtrl *protect_;
    MenuLdwsCtrl *ldws_;
};
