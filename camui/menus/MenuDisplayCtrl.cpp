#include "MenuDisplayCtrl.h"

#include "MenuCalCtrl.h"
#include "MenuTimeZoneCtrl.h"

MenuDisplayCtrl::MenuDisplayCtrl()
    : SettingsPage("MenuDisplayCtrl", "menu_display.xml", "menu_display.xml") {
    // The sub-pages live as long as the program.
    cal_ = new MenuCalCtrl();
    time_ = new MenuTimeZoneCtrl();
    const std::string base = "share/images/menu_display/";
    widgets = {
        {"home", 1},
        {"save", 1},
        {"lcd_off", 4, &SysInfo::lcdOffTime, base + "btn_setting_lcd"},
        {"time", 1, nullptr, "", time_},
        {"menu_hide", 2, &SysInfo::menuHide, base + "btn_setting_menu_type"},
        {"f_led", 3, &SysInfo::fLed, base + "btn_setting_led_front"},
        {"r_led", 3, &SysInfo::rLed, base + "btn_setting_led_rear"},
        {"touch", 1, nullptr, "", cal_},
    };
    releaseFolder = "share/images/menu_display";
    releaseSettingImages("btn_setting_lcd", 4);
    releaseSettingImages("btn_setting_led_front", 3);
    releaseSettingImages("btn_setting_led_rear", 3);
    releaseSettingImages("btn_setting_menu_type", 2);
    for (const char *f : {"btn_setting_time_normal.png", "btn_setting_time_press.png", "btn_setting_touch_normal.png",
                          "btn_setting_touch_press.png", "img_setting_title_display.png"})
        releaseImages.push_back(f);
}
