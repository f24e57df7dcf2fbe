#include "screens/ProductCtrl.h"

#include "core/CamLog.h"
#include "core/Globals.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmswindow.h"

namespace {

constexpr const char *kProductDialog = "share/script/product/main_menu.xml";

}  // namespace

ProductCtrl::ProductCtrl() {
    ctrlName = "ProductCtrl";
    if (!loadDialog()) CAMLOG(ctrlName.c_str(), "%s loadDialog() Error", ctrlName.c_str());
}

bool ProductCtrl::loadDialog() {
    dialogs_ = std::make_unique<MMSDialogManager>();
    try {
        window_ = dialogs_->loadDialog(kProductDialog);
    } catch (const MMSDialogManagerError &e) {
        CAMLOG(ctrlName.c_str(), "(%s) loading XML Error", kProductDialog);
        return false;
    }
    // In factory mode the factory screen's window is the main window.
    mainWindow = window_;
    return window_ != nullptr;
}

void ProductCtrl::show(bool on) {
    if (!window_) return;
    if (on) {
        window_->show();
        window_->waitUntilShown();
        CAMLOG(ctrlName.c_str(), "factory test screen shown");
    } else {
        window_->hide();
        window_->waitUntilHidden();
    }
}
