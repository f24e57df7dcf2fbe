/*
 * Edits three parking settings: rear recording, cut voltage and parking time. The template drives
 * the page from the widget table; the overrides here pick the voltage pictures and add what
 * happens when a value is applied.
 */
#include "MenuProtectCtrl.h"

#include "PageServices.h"
#include "core/Globals.h"
#include "core/SystemMsgQ.h"
#include "shared/system_msg.h"

namespace {
const char *const kVolt = "share/images/menu_protect/lowvolt";
const char *const kVolt24 = "share/images/menu_protect/lowvolt24";
}  // namespace

MenuProtectCtrl::MenuProtectCtrl() : SettingsPage("MenuProtectCtrl", "menu_protect.xml", "menu_protect.xml") {
    widgets = {
        {"home", 1},
        {"save", 1},
        {"park_r_rec", 2, &SysInfo::parkRearRec, "share/images/menu_protect/btn_setting_rear"},
        {"voltage", 5, &SysInfo::cutVoltage, kVolt},
        {"time", 5, &SysInfo::parkingTime, "share/images/menu_protect/clock"},
    };
    // The voltage comes first, so its notice is over before the other two values are applied.
    applyOrder = {"voltage", "time", "park_r_rec"};
    releaseFolder = "share/images/menu_protect";
    releaseSettingImages("btn_setting_rear", 2);
    releaseSettingImages("clock", 5);
    releaseSettingImages("lowvolt", 5);
    releaseSettingImages("lowvolt24", 5);
    releaseImages.push_back("img_setting_title_parking.png");
}

std::string MenuProtectCtrl::imageBaseOf(const PageWidget &w) const {
    // The same five positions have two sets of pictures; battery24V selects the set, not the
    // stored value.
    if (w.field == &SysInfo::cutVoltage) return themed(battery24V == 1 ? kVolt24 : kVolt);
    return SettingsPage::imageBaseOf(w);
}

void MenuProtectCtrl::applySetting(const PageWidget &w, int value) {
    // Position 4 is the last of the five. The sleep holds this thread while the notice is up.
    if (w.field == &SysInfo::cutVoltage && value == 4) {
        pagePopups().popup_use_general(2, "share/images/popup/popup_volt.png");
        pageSleepMs(2000);
    } else if (w.field == &SysInfo::parkRearRec) {
        if (systemMsgQ) systemMsgQ->sendQ(200, MSG_UI_SET_PARK_REAR_REC, value);
    }
}
