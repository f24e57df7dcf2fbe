// ProductCtrl: the factory test screen, shown instead of the user interface
// when "PRODUCT.cfg" is on the card. No recorder and no SysCtrl exist in
// this mode. Built and shown on main's thread, which then blocks for good.
#pragma once

#include <memory>

#include "core/BaseCtrl.h"

class MMSWindow;
class MMSDialogManager;

class ProductCtrl : public BaseCtrl {
public:
    ProductCtrl();

    void show(bool on) override;
    bool loadDialog() override;
    void runTimeOutEvent() override {}
    bool unloadDialog() override { return true; }
    bool loadingCurrentWindows() override { return true; }

private:
    std::unique_ptr<MMSDialogManager> dialogs_;
    MMSWindow *window_ = nullptr;
};
