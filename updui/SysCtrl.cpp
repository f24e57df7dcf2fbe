/*
 * Drives the update from start-up to reset on one thread while a second one runs the micom
 * heartbeat; both use link. The constructor prepares window, popups, devices and debug settings,
 * then calls systemUpgrade, which checks the card and the marker and leaves the flashing to
 * flashUpdateSet. Success or a missing card ends in systemReboot, which does not return. No marker
 * or a failed image leads back to the constructor, which asks for one reset and waits.
 */
#include "SysCtrl.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "Command.h"
#include "UpdateSet.h"
#include "core/CamLog.h"
#include "core/DebugConfig.h"
#include "guikit/mmsdialogmanager.h"
#include "guikit/mmswindow.h"
#include "shared/shm_records.h"

namespace updui {

void loadDebugConfig(SysStat &stat, const char *path) {
    forEachDebugKey(path, "SysCtrl", [&stat](const std::string &key, const std::string &value) {
        // Only the exact text "true" gives 1; "1" or "TRUE" gives 0, and a further nodelete entry
        // overwrites the one before.
        if (key == "nodelete") stat.nodelete = value == "true" ? 1 : 0;
    });
}

const char *languagePicture(int language) {
    switch (language) {
    case 1: return "share/images/eng.png";
    case 2: return "share/images/jpn.png";
    default: return "share/images/kor.png";
    }
}

SysCtrl::SysCtrl(MMSDialogManager *mainDm, MMSDialogManager *popupDm)
    : mainDialogs(mainDm), popupDialogs(popupDm), link(kMicomPort, [this] { setSpeakerVolume(0); }) {
    name = "SysCtrl";
    const char *who = name.c_str();
    overlayShm = get_shm(OVERLAY_SHM_KEY);

    // threadMain begins here on its own thread, and the loop holds the start-up back until
    // isRunning() confirms it.
    start();
    while (!isRunning()) usleep(10 * 1000);
    sleep(1);

    // A failed load is only logged: mainWindow stays null, the later uses test it, and the update
    // still runs without a main window.
    if (!loadDialog()) CAMLOG(who, "%s loadDialog() Error", who);
    tinyStorageToSysConfig();
    const int language = getTinyStorage()->language;
    popupCtrl = std::make_unique<PopupCtrl>(popupDialogs);
    if (mainWindow) {
        mainWindow->setBgImage(languagePicture(language));
        refreshPanel();  // the panel shows what it is asked to
    }

    setTouchEnable(true);
    setBacklight(2);
    setSpeakerVolume(3);
    setLedModes(0);

    // Must come before systemUpgrade, because systemReboot reads nodelete to choose between
    // keeping and removing the set.
    loadDebugConfig(sysStat);
    systemUpgrade();

    CAMLOG(who, "Creator ... Complete");
    sendM3Command(M3_CMD_RESET, 0);
    pause();
}

void SysCtrl::threadMain() { link.heartbeat(); }

void SysCtrl::sendM3Command(uint8_t cmd, uint8_t arg) { link.send(cmd, arg); }

int SysCtrl::loadDialog() {
    try {
        mainWindow = mainDialogs->loadDialog(kMainXml);
    } catch (const MMSDialogManagerError &e) {
        CAMLOG(name.c_str(), "(%s) loading XML Error", kMainXml);
        CAMLOG(name.c_str(), "%s", e.what());
        return 0;
    }
    if (!mainWindow) return 0;
    // A root window stays below every popup: the kit's fixed order.
    mainWindow->show();
    return 1;
}

int SysCtrl::systemUpgrade() {
    const char *who = name.c_str();
    if (!mmc_mounted()) {
        CAMLOG(who, "/mnd/SD0:::::::::::::::::::::::::::::::::mount fail.");
        systemReboot(false);
    }
    CAMLOG(who, "/mnd/SD0:::::::::::::::::::::::::::::::::mount success.");
    char marker[64];
    snprintf(marker, sizeof marker, "%s/%s", kCardDir, kMarkerFile);
    if (!fileExists(marker)) {
        CAMLOG(who, "File Error (%s)", marker);
        CAMLOG(who, "File Not Exist");
        return 1;
    }
    const int language = getTinyStorage()->language;
    // A popup operation that misses its window raises; the update goes on
    // without that popup.
    try {
        if (popupCtrl->isShown()) popupCtrl->showWindow(false);
    } catch (const std::runtime_error &e) {
        CAMLOG(who, "%s", e.what());
    }
    popupCtrl->popup_firmware_upgrade(kUpgradeSeconds, language);
    if (mainWindow) {
        mainWindow->setBgImage("share/images/bg.png");
        refreshPanel();
    }

    // flashUpdateSet has already counted the failure. The set stays on the card, so the next start
    // tries again until the count retires it.
    if (!flashUpdateSet()) return 0;  // the popup stays up

    while (popupCtrl->isPopupPending() && !popupCtrl->progressBarTimeOut()) usleep(250 * 1000);
    try {
        if (popupCtrl->isPopupPending() && popupCtrl->isShown()) popupCtrl->showWindow(false);
    } catch (const std::runtime_error &e) {
        CAMLOG(who, "%s", e.what());
    }
    try {
        popupCtrl->popup_sys_off(1, language);
    } catch (const std::runtime_error &e) {
        CAMLOG(who, "%s", e.what());
    }
    sleep(2);
    printf("SysStat.nodelete: [%d] \n", sysStat.nodelete);
    systemReboot(true);
}

void SysCtrl::systemReboot(bool cardMounted) {
    CAMLOG(name.c_str(), "systemReboot..nodelete: %d", sysStat.nodelete);
    char cmd[128];
    if (sysStat.nodelete) {
        // The shell command is only printed; touchFile does the work. The file's name lacks
        // kSetPrefix, so removeUpdateSet would leave it.
        snprintf(cmd, sizeof cmd, "/bin/touch %s/%s", kCardDir, kNoDeleteFile);
        printf("[%s:%d] %s\n", "sys_ctrl", __LINE__, cmd);
        if (!touchFile(std::string(kCardDir) + "/" + kNoDeleteFile)) CAMLOG(name.c_str(), "cannot create %s", kNoDeleteFile);
        // The set stays; its count of failed attempts does not.
        clearFailedAttempts();
    } else {
        snprintf(cmd, sizeof cmd, "/bin/rm -rf %s/%s*", kCardDir, kSetPrefix);
        printf("[%s:%d] %s\n", "sys_ctrl", __LINE__, cmd);
        // Without the card the folder is the mount point's own: nothing of
        // an update set is there to remove.
        if (cardMounted) removeUpdateSet();
    }
    // Pushes the changes out to the card; otherwise the marker could still be there after the
    // reset and start the update again.
    sync();
    if (mainWindow) mainWindow->hide();
    sleep(1);
    setBacklight(255);
    // Repeats both requests with a second after each, so one that has no effect is made again.
    for (;;) {
        sendM3Command(M3_CMD_RESET, 0);
        sleep(1);
        runCommand("/sbin/reboot");
        sleep(1);
    }
}

}  // namespace updui
