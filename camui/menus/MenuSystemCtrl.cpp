/*
 * Builds the system menu as a table of links, each row carrying the page object it opens. The
 * constructor creates those pages first, because the table copies their pointers. Input is only
 * recorded here: onPageInput notes the touched widget and starts the timer that handles it.
 */
#include "MenuSystemCtrl.h"

#include "MenuDisplayCtrl.h"
#include "MenuProtectCtrl.h"
#include "MenuSensCtrl.h"
#include "MenuLdwsCtrl.h"
#include "guikit/mmswindow.h"

MenuSystemCtrl::MenuSystemCtrl()
    : SettingsPage("MenuSystemCtrl", "menu_system.xml", "menu_system.xml") {
    opensFromMainMenu = true;
    // The sub-pages live as long as the program.
    display_ = new MenuDisplayCtrl();
    sens_ = new MenuSensCtrl();
    protect_ = new MenuProtectCtrl();
    ldws_ = new MenuLdwsCtrl();
    widgets = {
        {"home", 1},
        {"save", 1},
        {"parking", 1, nullptr, "", protect_},
        {"display", 1, nullptr, "", display_},
        {"sensitivity", 1, nullptr, "", sens_},
        {"ldws", 1, nullptr, "", ldws_},
    };
    releaseFolder = "share/images/menu_system";
    for (const char *b : {"display", "ldws", "parking", "sensitivity"})
        for (const char *look : {"_normal.png", "_press.png"})
            releaseImages.push_back(std::string("btn_setting_") + b + look);
    releaseImages.push_back("img_setting_title_system.png");
}

bool MenuSystemCtrl::init() {
    SettingsPage::init();
    // Walks the same table that the constructor filled, so a row added there also becomes a
    // required widget of the dialog.
    for (const auto &w : widgets)
        if (!pageWindow->findWidget(w.name)) return false;
    return true;
}

bool MenuSystemCtrl::onPageInput(MMSWindow *window, MMSInputEvent *ev) {
    MMSWidget *w = window_onBeforeHandleInput(window, ev);
    // The event counts as consumed even when no widget was hit or a click is pending.
    if (!w || clickPending) return true;
    clickPending = true;
    clickedWidget = w;
    startHandleInputTimer();
    return true;
}
