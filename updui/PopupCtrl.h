// The updater's popups: a base popup window ("share/script/popup_main.xml")
// holding one popup dialog at a time, the upgrade popup with a progress bar
// driven by time alone, and the system-off popup. Pictures follow the
// language of the TinyStorage record (1 English, 2 Japanese, else Korean).
//
// An operation that needs a window that did not load raises
// std::runtime_error "Catch OPERATION:LINE" (isShown without the base
// window, popup_sys_off without its dialog).
//
// Threads: every operation on the updater's main thread, except
// show_progress_bar (the progress timer's thread) and onHide (whichever
// thread hides the base window: the main thread, or the kit's thread that
// ends its display time). One mutex covers the popup dialog, the bar's
// window and the timer; onHide takes them out of reach under it before it
// deletes them, so a tick under way or a look at the bar never meets a
// deleted window.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <mutex>
#include <string>

class MMSDialogManager;
class MMSPopupWindow;
class MMSChildWindow;
class MMSTimer;

namespace updui {

inline constexpr const char *kPopupMainXml = "share/script/popup_main.xml";
inline constexpr const char *kPopupUpgradeXml = "share/script/popup_upgrade.xml";
inline constexpr const char *kProgressBarXml = "share/script/upgrade_progressbar.xml";
inline constexpr const char *kPopupSysOffXml = "share/script/popup_sysoff.xml";

// One refresh request of the panel (framebuffer request 9): what the kit
// drew reaches the LCD.
void refreshPanel();

const char *upgradePicture(int language);
const char *sysOffPicture(int language);

class PopupCtrl : public sigc::trackable {
public:
    // Loads the base window with `dialogManager` (kept for every popup).
    explicit PopupCtrl(MMSDialogManager *dialogManager);
    // Takes the popups, the bar's timer and the base window down.
    ~PopupCtrl();
    PopupCtrl(const PopupCtrl &) = delete;
    PopupCtrl &operator=(const PopupCtrl &) = delete;

    // The upgrade popup, its bar full after `seconds` and the popup closing
    // itself after twice that; 1 when it is up, 0 when its dialog did not
    // load (nothing is shown, no timer runs).
    int popup_firmware_upgrade(int seconds, int language);
    // The system-off popup for `seconds`; 1.
    int popup_sys_off(int seconds, int language);
    // 1 when the bar is full (wider than 582 px); 0 without a bar.
    int progressBarTimeOut();

    // true: the base window and the popup (and bar) on the screen; false:
    // all hidden (which runs onHide). Both end with one panel refresh.
    void showWindow(bool show);
    // The base window is shown (its own flag).
    int isShown();
    // Sleeps 100 ms, then: a popup is loaded and not closed yet.
    int isPopupPending();

    // The bar's tick (every 100 ms).
    void show_progress_bar();
    // The base window was hidden: the popup, its bar and timer go.
    void onHide();

    MMSPopupWindow *baseWindow() const { return popupMainWindow; }

private:
    bool loadDialog();
    int init();
    // A child dialog of the base window; null after "(%s) loading XML Error".
    MMSChildWindow *loadChild(const char *file);
    void loadChildPopupDialog(const char *file);

    std::string name = "PopupCtrl";
    MMSDialogManager *dialogManager;
    MMSPopupWindow *popupMainWindow = nullptr;
    std::atomic<int> popupPending{0};
    std::atomic<int> displaySeconds{0};

    std::mutex windowsMutex;  // popupWindow, progressWindow, progressTimer and the counts
    MMSChildWindow *popupWindow = nullptr;
    MMSChildWindow *progressWindow = nullptr;
    MMSTimer *progressTimer = nullptr;
    int progressCount = 0;
    int progressTicks = 0;
};

}  // namespace updui
