/*
 * Binds three controls to SysInfo levels through the widget table and turns a level handed to
 * applySetting into one queued recorder message. The table's field pointers are also what tells
 * the three settings apart.
 */
#include "MenuSensCtrl.h"

#include "core/Globals.h"
#include "core/SystemMsgQ.h"
#include "shared/system_msg.h"

MenuSensCtrl::MenuSensCtrl() : SettingsPage("MenuSensCtrl", "menu_sensitive.xml", "menu_sensitive.xml") {
    const std::string base = "share/images/menu_sensitive/";
    // The parked G-sensor offers five levels; the recorder takes six.
    widgets = {
        {"home", 1},
        {"save", 1},
        {"motion", 6, &SysInfo::motion, base + "btn_setting_motion"},
        {"park_sensitive", 5, &SysInfo::parkSensitive, base + "btn_setting_parking"},
        {"drive_sensitive", 6, &SysInfo::driveSensitive, base + "btn_sub03_03"},
    };
    releaseFolder = "share/images/menu_sensitive";
    releaseSettingImages("btn_setting_motion", 6);
    releaseSettingImages("btn_setting_parking", 6);
    releaseSettingImages("btn_sub03_03", 6);
    releaseImages.push_back("img_setting_title_sensitive.png");
}

void MenuSensCtrl::applySetting(const PageWidget &w, int value) {
    // The field's member pointer selects the command. Whatever is neither motion nor parkSensitive
    // is sent as the driving level, so a new row in the table needs its own test here.
    int command = w.field == &SysInfo::motion          ? MSG_UI_MOTION_SENSITIVITY
                  : w.field == &SysInfo::parkSensitive ? MSG_UI_PARK_GSENSOR_SENSITIVITY
                                                       : MSG_UI_GSENSOR_SENSORTIVITY;
    if (systemMsgQ) systemMsgQ->sendQ(200, command, value);
}
