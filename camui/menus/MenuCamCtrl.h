// The camera page and its two picture pages.
//
// MenuCamCtrl: the front and rear frame rates (sent to the recorder at
// "save"; a changed rate marks the capture restart that the mode
// controller sends when recording starts again) and the links to the
// picture pages. While it is open the LCD refreshes by itself.
//
// MenuFbrightCtrl / MenuRbrightCtrl: sharpness, shade and brightness of
// the front sensor (register presets) and of the rear chip (its driver's
// attributes), and the rear camera's location (the chip's mirror). Saved
// levels reach the hardware at once.
#pragma once

#include "SettingsPage.h"

class MenuFbrightCtrl : public SettingsPage {
public:
    MenuFbrightCtrl();

protected:
    void applyCommon() override;
};

class MenuRbrightCtrl : public SettingsPage {
public:
    MenuRbrightCtrl();

protected:
    void applySetting(const PageWidget &w, int value) override;
    void applyCommon() override;
};

class MenuCamCtrl : public SettingsPage {
public:
    MenuCamCtrl();

    MenuFbrightCtrl *frontPage() const { return front_; }
    MenuRbrightCtrl *rearPage() const { return rear_; }

protected:
    void applySetting(const PageWidget &w, int value) override;
    void onOpened() override;
    void onClosed() override;

private:
    MenuFbrightCtrl *front_;
    MenuRbrightCtrl *rear_;
};
