// MenuDisplayCtrl: the display page (opened from the system page): the LCD
// time-out, the live screen's menu hiding and the front and rear LED
// patterns, only stored (the backlight, the live screen and the LEDs read
// them when next used), and the links to the date, time and time zone page
// and to the touch calibration.
#pragma once

#include "SettingsPage.h"

class MenuCalCtrl;
class MenuTimeZoneCtrl;

class MenuDisplayCtrl : public SettingsPage {
public:
    MenuDisplayCtrl();

    MenuCalCtrl *calibrationPage() const { return cal_; }
    MenuTimeZoneCtrl *timePage() const { return time_; }

private:
    MenuCalCtrl *cal_;
    MenuTimeZoneCtrl *time_;
};
