#include "MenuCamCtrl.h"

#include "core/Display.h"
#include "core/Globals.h"
#include "core/SensorTuning.h"
#include "core/SystemMsgQ.h"
#include "shared/system_msg.h"

namespace {

// The picture pages' three levels, under the page's own image folder.
std::vector<PageWidget> levelWidgets(const char *prefix, const std::string &folder, int32_t SysInfo::*sharp,
                                     int32_t SysInfo::*shade, int32_t SysInfo::*bright) {
    const std::string p = prefix;
    const std::string base = "share/images/" + folder + "/";
    const std::string silver = "share/silver_images/" + folder + "/";
    return {
        {"home", 1},
        {"save", 1},
        {p + "_sharp", 3, sharp, base + "btn_setting_sharp", nullptr, silver + "btn_setting_sharp"},
        {p + "_shade", 3, shade, base + "btn_setting_bright", nullptr, silver + "btn_setting_bright"},
        {p + "_bright", 3, bright, base + "btn_setting_night_bright", nullptr, silver + "btn_setting_night_bright"},
    };
}

}  // namespace

MenuFbrightCtrl::MenuFbrightCtrl() : SettingsPage("MenuFbrightCtrl", "menu_fbright.xml", "menu_fbright.xml") {
    widgets = levelWidgets("f", "menu_cam/f_bright", &SysInfo::fSharp, &SysInfo::fShade, &SysInfo::fBright);
    releaseFolder = "share/images/menu_cam/f_bright";
    releaseSettingImages("btn_setting_sharp", 3);
    releaseSettingImages("btn_setting_bright", 3);
    releaseSettingImages("btn_setting_night_bright", 3);
    releaseImages.push_back("img_setting_title_f_bright.png");
}

void MenuFbrightCtrl::applyCommon() {
    const SysInfo *sys = getGlobalSysInfo();
    set_hm1375(sys->fSharp, sys->fShade, sys->fBright);
}

MenuRbrightCtrl::MenuRbrightCtrl() : SettingsPage("MenuRbrightCtrl", "menu_rbright.xml", "menu_rbright.xml") {
    widgets = levelWidgets("r", "menu_cam/r_bright", &SysInfo::rSharp, &SysInfo::rShade, &SysInfo::rBright);
    widgets.push_back({"r_location", 2, &SysInfo::rLocation, "share/images/menu_cam/r_bright/btn_setting_location",
                       nullptr, "share/silver_images/menu_cam/r_bright/btn_setting_location"});
    releaseFolder = "share/images/menu_cam/r_bright";
    releaseSettingImages("btn_setting_sharp", 3);
    releaseSettingImages("btn_setting_bright", 3);
    releaseSettingImages("btn_setting_night_bright", 3);
    releaseSettingImages("btn_setting_location", 2);
    releaseImages.push_back("img_setting_title_r_bright.png");
}

void MenuRbrightCtrl::applySetting(const PageWidget &w, int value) {
    // The chip mirrors for location 0. Without a recording rear camera the
    // location reaches the chip at the next start-up.
    if (w.field == &SysInfo::rLocation && rearRecording == 1) setRearCameraMirror(value);
}

void MenuRbrightCtrl::applyCommon() {
    const SysInfo *sys = getGlobalSysInfo();
    rearCamerasetBrightness(sys->rBright, sys->rShade, sys->rSharp);
}

MenuCamCtrl::MenuCamCtrl() : SettingsPage("MenuCamCtrl", "menu_cam.xml", "menu_fcam.xml") {
    opensFromMainMenu = true;
    front_ = new MenuFbrightCtrl();
    rear_ = new MenuRbrightCtrl();
    widgets = {
        {"home", 1},
        {"save", 1},
        {"f_frame", 2, &SysInfo::fFrame, "share/images/menu_cam/btn_setting_f_fps", nullptr,
         "share/silver_images/menu_cam/btn_setting_fps"},
        {"r_frame", 2, &SysInfo::rFrame, "share/images/menu_cam/btn_setting_r_fps", nullptr,
         "share/silver_images/menu_cam/btn_setting_fps"},
        {"f_brightness", 1, nullptr, "", front_},
        {"r_brightness", 1, nullptr, "", rear_},
    };
    releaseFolder = "share/images/menu_cam";
    releaseImages = {"btn_setting_brightness_normal.png", "btn_setting_brightness_press.png",
                     "btn_setting_brightness_rear_normal.png", "btn_setting_brightness_rear_press.png"};
    releaseSettingImages("btn_setting_f_fps", 2);
    releaseSettingImages("btn_setting_r_fps", 2);
    releaseImages.push_back("img_setting_title_camera.png");
}

void MenuCamCtrl::applySetting(const PageWidget &w, int value) {
    const bool front = w.field == &SysInfo::fFrame;
    if (systemMsgQ) systemMsgQ->sendQ(200, front ? MSG_UI_SET_FRONT_FPS : MSG_UI_SET_REAR_FPS, value != 0 ? 30 : 15);
    // A rear rate restarts the capture only while the rear camera records.
    if (front || rearRecording == 1) frameRateChanged = 1;
}

void MenuCamCtrl::onOpened() { lcdAutoRefresh(true); }
void MenuCamCtrl::onClosed() { lcdAutoRefresh(false); }
