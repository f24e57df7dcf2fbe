// MenuSensCtrl: the sensitivity page (opened from the system page): the
// levels of motion detection, of the G-sensor while parked and while
// driving. "save" stores each changed level and sends it to the recorder
// at once (motion, parked, driving).
#pragma once

#include "SettingsPage.h"

class MenuSensCtrl : public SettingsPage {
public:
    MenuSensCtrl();

protected:
    void applySetting(const PageWidget &w, int value) override;
};
