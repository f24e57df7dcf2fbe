/*
 * Lets the user choose one of five card layouts or format the card, with a question before either.
 * runHandleInput gives "save" and "mmc_format" their own methods and leaves the other widgets to
 * the template. Both methods hold menuOpening at 1 while the question is up.
 */
#include "MenuMmcCtrl.h"

#include "PageServices.h"
#include "core/CamLog.h"
#include "core/CardCheck.h"
#include "core/DebugConfig.h"
#include "core/Globals.h"
#include "core/SysFunc.h"
#include "guikit/mmswidget.h"

MenuMmcCtrl::MenuMmcCtrl() : SettingsPage("MenuMmcCtrl", "menu_mmc.xml", "menu_mmc.xml") {
    opensFromMainMenu = true;
    widgets = {
        {"home", 1},
        {"save", 1},
        {"mmc_ratio", 5, &SysInfo::mmc_ratio, "share/images/menu_mmc/btn_setting_memory_alloc"},
        {"mmc_format", 1},
    };
    releaseFolder = "share/images/menu_mmc";
    releaseSettingImages("btn_setting_memory_alloc", 5);
    for (const char *f : {"btn_setting_microsd_format_n.png", "btn_setting_microsd_format_p.png",
                          "img_setting_title_mmc.png"})
        releaseImages.push_back(f);
}

void checkCardFileSystem() {
    char dev[32];
    std::string mounts = cardRoot() + "/proc/mounts";
    // Both tests have to pass before the name reaches fsck.fat: a device found for the card, and a
    // name that is a card device's.
    if (!BaseCtrl::getMmcDevice(dev, sizeof dev, mounts.c_str()) || !isCardDeviceName(dev)) {
        CAMLOG("MenuMmcCtrl", "no card device on /mnt/SD0: no check");
        return;
    }
    runProgram({"./bin/fsck.fat", dev});
}

void MenuMmcCtrl::onPushed() {
    if (debugConfig().debugFFAT) checkCardFileSystem();
}

void MenuMmcCtrl::setSysInfo() {
    SysInfo *sys = getGlobalSysInfo();
    int index = getButtonsConnItemPos("mmc_ratio");
    // The same ratio needs no format, so the page just closes without a question.
    if (index == sys->mmc_ratio) {
        show(false);
        return;
    }
    menuOpening = 1;
    if (askQuestion(&PagePopups::popup_mmc_ratio, 30)) {
        // Stored before setMemRatio, which never returns; afterwards there would be no chance to
        // write it.
        sys->mmc_ratio = index;
        // The SYSTEM folder kept across the format carries the new ratio.
        if (writeSysInfo(sysEnvPath.c_str(), sys) != 1) CAMLOG(ctrlName.c_str(), "%s not written", sysEnvPath.c_str());
        setMemRatio(index);
    }
    // Reached only without a "yes".
    getSysInfo();
    pagePopups().hidePopup();
    menuOpening = 0;
}

void MenuMmcCtrl::confirmFormat() {
    menuOpening = 1;
    // The format takes the ratio last applied (TinyStorage), not one the
    // page shows unsaved.
    if (askQuestion(&PagePopups::popup_mmc_data, 30)) runDiskFormat(pageCardUnit());
    getSysInfo();
    pagePopups().hidePopup();
    menuOpening = 0;
}

void MenuMmcCtrl::setMemRatio(int index) { runPageFormat(index, kMemoryPageFormat, pageCardUnit()); }

void MenuMmcCtrl::runHandleInput() {
    // Read once, so that the test for null and the name concern the same widget.
    MMSWidget *clicked = clickedWidget.load();
    if (!clicked) return;
    const std::string name = clicked->getName();
    if (name == "save")
        setSysInfo();
    else if (name == "mmc_format")
        confirmFormat();
    else
        SettingsPage::runHandleInput();
}
