// MenuProtectCtrl: the parking protection page (opened from the system
// page): whether the rear camera records while parked (sent to the
// recorder at "save"), the low-voltage cut and the parking timer (read by
// the power logic when next used). Switching the cut off is confirmed by
// its own popup before the saved one. The cut's pictures follow the
// supply: the 24 V set while it is above 19 V.
#pragma once

#include "SettingsPage.h"

class MenuProtectCtrl : public SettingsPage {
public:
    MenuProtectCtrl();

protected:
    std::string imageBaseOf(const PageWidget &w) const override;
    void applySetting(const PageWidget &w, int value) override;
};
