// The updater's one controller. Its constructor is the whole start-up and
// update on the program's main thread: the micom heartbeat (its own
// thread), the main window with the language picture, the settings record,
// the popups, the board's devices, the debug settings, the update, and the
// reset request. It does not come back in normal operation: every road ends
// with the micom's reset, and after an update also with /sbin/reboot.
//
// Threads: the constructor and everything it calls on the main thread;
// threadMain is the micom heartbeat (M3Link.h).
#pragma once

#include <memory>

#include "BaseCtrl.h"
#include "M3Link.h"
#include "PopupCtrl.h"
#include "UpdateSet.h"
#include "guikit/mmsthread.h"

class MMSDialogManager;
class MMSWindow;

namespace updui {

inline constexpr const char *kMainXml = "share/script/main.xml";
inline constexpr const char *kDebugXml = "/mnt/SD0/SYSTEM/debug.xml";
inline constexpr const char *kMicomPort = "/dev/ttyTCC2";
inline constexpr int kUpgradeSeconds = 120;

// The debug settings the updater uses.
struct SysStat {
    int nodelete = 0;  // 1 keeps the update set on the card after an update
};
// Reads `path` (when it exists) into `stat`: nodelete is 1 only for the
// value "true".
void loadDebugConfig(SysStat &stat, const char *path = kDebugXml);

const char *languagePicture(int language);

class SysCtrl : public BaseCtrl, public MMSThread {
public:
    SysCtrl(MMSDialogManager *mainDialogs, MMSDialogManager *popupDialogs);

    void threadMain() override;
    void sendM3Command(uint8_t cmd, uint8_t arg);

private:
    int loadDialog();
    // 1: no update set; 0: an image failed (the popup stays up). Does not
    // come back after an update or without a card.
    int systemUpgrade();
    // Removes (or keeps) the set, then asks for the reset for ever.
    [[noreturn]] void systemReboot(bool cardMounted);

    MMSDialogManager *mainDialogs;
    MMSDialogManager *popupDialogs;
    MMSWindow *mainWindow = nullptr;
    std::unique_ptr<PopupCtrl> popupCtrl;
    M3Link link;
    SysStat sysStat;
    void *overlayShm = nullptr;  // attached at start (the recorder's segment), not used after
};

}  // namespace updui
