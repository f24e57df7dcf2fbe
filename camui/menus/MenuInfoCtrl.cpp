#include "MenuInfoCtrl.h"

#include <cstdio>
#include <cstring>

#include "PageServices.h"
#include "core/CamLog.h"
#include "core/CardCheck.h"
#include "core/DebugConfig.h"
#include "core/Globals.h"
#include "core/NandRecords.h"
#include "core/SysCtrl.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"

namespace {

// The labels in the order they are looked up; "led" (a picture) follows.
const char *const kLabels[9] = {"f_cam_res", "f_cam_frame", "r_cam_res", "r_cam_frame", "m_drv_nor",
                                "m_drv_evt", "m_prk_mot",   "speaker",   "version"};
enum { F_RES, F_FRAME, R_RES, R_FRAME, NOR, EVT, PRK, SPEAKER, VERSION };


}  // namespace

MenuInfoCtrl::MenuInfoCtrl() : SettingsPage("MenuInfoCtrl", "menu_info.xml", "menu_info.xml") {
    opensFromMainMenu = true;
    widgets = {{"save", 1}, {"factory", 1}};
    releaseFolder = "share/images/menu_info";
    for (const char *f : {"btn_setting_factory_reset_n.png", "btn_setting_factory_reset_p.png",
                          "img_setting_informationbg_00.png", "img_setting_informationbg_01.png",
                          "img_setting_informationbg_02.png", "img_setting_title_info.png", "set_inf.png"})
        releaseImages.push_back(f);
}

bool MenuInfoCtrl::areaShares(int mmcRatio, int shares[3]) {
    // normal, event, parking: the formatter's rows in the page's order
    static const int kShares[5][3] = {{50, 10, 30}, {40, 10, 40}, {50, 20, 20}, {20, 10, 60}, {30, 20, 40}};
    if (mmcRatio < 0 || mmcRatio > 4) return false;
    memcpy(shares, kShares[mmcRatio], sizeof kShares[0]);
    return true;
}

bool MenuInfoCtrl::init() {
    SettingsPage::init();
    for (int i = 0; i < 9; ++i) {
        labels_[i] = dynamic_cast<MMSLabelWidget *>(pageWindow->findWidget(kLabels[i]));
        if (!labels_[i]) return false;
    }
    led_ = dynamic_cast<MMSImageWidget *>(pageWindow->findWidget("led"));
    if (!led_) return false;
    // Filled before the page is pushed: it opens with its values.
    fill();
    return true;
}

void MenuInfoCtrl::fill() {
    if (!pageWindow || !led_) return;
    const SysInfo *sys = getGlobalSysInfo();
    labels_[F_RES]->setText("1280x720p", false);
    labels_[F_FRAME]->setText(sys->fFrame != 0 ? "30" : "15", false);
    labels_[R_RES]->setText("1280x720p", false);
    labels_[R_FRAME]->setText(sys->rFrame != 0 ? "30" : "15", false);
    int shares[3];
    if (areaShares(sys->mmc_ratio, shares))
        for (int i = 0; i < 3; ++i) labels_[NOR + i]->setText(std::to_string(shares[i]), false);
    static const char *const kSpeaker[5] = {"OFF", "Volume 1", "Volume 2", "Volume 3", "Volume 4"};
    if (sys->speakerVolume >= 0 && sys->speakerVolume <= 4) labels_[SPEAKER]->setText(kSpeaker[sys->speakerVolume], false);
    char version[32];
    snprintf(version, sizeof version, "ver %d.%03d", kVersionMajor, kVersionMinor);
    labels_[VERSION]->setText(version, false);
    char led[96];
    snprintf(led, sizeof led, "share/images/menu_info/img_setting_informationbg_%02d.png", sys->fLed);
    led_->setImage(led, false);
    pageWindow->refresh();
}

void MenuInfoCtrl::updateInfo(int fillOnly) {
    if (fillOnly) {
        fill();
        return;
    }
    // The service record of the start times goes first, whatever the
    // answer.
    if (debugConfig().debugMonitor) {
        memset(getBootStorage(), 0, sizeof(BootStorage));
        saveBootStorageShown();
    }
    menuOpening = 1;
    if (askQuestion(&PagePopups::popup_factory_reset, 30)) {
        writeSysInfo(sysEnvPath.c_str(), getSysInfoBackup());
        restoreSysInfo();
        setMemRatio(getGlobalSysInfo()->mmc_ratio);
    }
    pagePopups().hidePopup();
    menuOpening = 0;
    fill();
}

void MenuInfoCtrl::setMemRatio(int index) { runPageFormat(index, kFactoryResetFormat, pageCardUnit()); }

void MenuInfoCtrl::runHandleInput() {
    MMSWidget *clicked = clickedWidget.load();
    if (clicked && clicked->getName() == "factory")
        updateInfo(0);
    else
        SettingsPage::runHandleInput();
}
