/*
 * Previews the speaker level while it is stepped and can undo it. Each step writes the level to
 * SysInfo and applies it, while volumeAtOpen keeps the value to return to until applyFirst accepts
 * the new one. getSysInfo must therefore run before the first step.
 */
#include "MenuSndCtrl.h"

#include "core/AudioPlayCtrl.h"
#include "core/SysFunc.h"

void applySpeakerVolume(int level) {
    setSpeakerVolume(level);
    // The player takes 0 to 4, matching the five looks of the speaker widget; another value still
    // reaches setSpeakerVolume.
    if (level >= 0 && level <= 4) AudioPlayCtrl::getInstance()->setVolumeLevel(level);
}

MenuSndCtrl::MenuSndCtrl() : SettingsPage("MenuSndCtrl", "menu_sound.xml", "menu_sound.xml") {
    opensFromMainMenu = true;
    widgets = {
        {"home", 1},
        {"save", 1},
        {"speaker", 5, &SysInfo::speakerVolume, "share/images/menu_sound/btn_setting_speaker"},
        {"sound", 2, &SysInfo::micMute, "share/images/menu_sound/btn_setting_sound"},
        {"alarm", 2, &SysInfo::alarmOnSwitch, "share/images/menu_sound/btn_setting_event"},
    };
    releaseFolder = "share/images/menu_sound";
    releaseSettingImages("btn_setting_event", 2);
    releaseSettingImages("btn_setting_sound", 2);
    releaseSettingImages("btn_setting_speaker", 5);
    releaseImages.push_back("img_setting_title_sound.png");
}

void MenuSndCtrl::getSysInfo() {
    volumeAtOpen = getGlobalSysInfo()->speakerVolume;
    SettingsPage::getSysInfo();
}

void MenuSndCtrl::restoreVolume() {
    getGlobalSysInfo()->speakerVolume = volumeAtOpen;
    applySpeakerVolume(volumeAtOpen);
}

void MenuSndCtrl::onStepped(const PageWidget &w, int value) {
    if (w.field != &SysInfo::speakerVolume) return;
    getGlobalSysInfo()->speakerVolume = value;
    applySpeakerVolume(value);
}

// Undoes the steps: a page opened at 2 and stepped to 4 puts 2 back.
void MenuSndCtrl::onHome() { restoreVolume(); }

void MenuSndCtrl::runTimeOutEvent() {
    restoreVolume();
    show(false);
}

bool MenuSndCtrl::applyFirst() {
    // The level is already in SysInfo and on the card from the steps; it
    // counts as a change against the level the page opened with.
    int level = getGlobalSysInfo()->speakerVolume;
    if (level == volumeAtOpen) return false;
    applySpeakerVolume(level);
    // Moves the undo point, so that a later restoreVolume keeps the accepted level.
    volumeAtOpen = level;
    return true;
}

void MenuSndCtrl::applySetting(const PageWidget &w, int value) {
    if (w.field == &SysInfo::micMute) setMicMute(value);
}
