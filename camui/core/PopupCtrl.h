// PopupCtrl: every popup of camui (notices, yes/no questions, the shutdown
// notice, the loading animation) goes through the one object `popupCtrl`.
// Only one popup is up at a time: a base popup window ("popup_main.xml",
// with the kit's display time) and above it one child dialog, loaded from
// its own file at each show and deleted when the popup closes.
//
// Caller protocol: show with a display time, poll isPopupPending until it
// is false, showWindow(false), then getPopupYes. A question left alone for
// its display time closes with neither answer.
//
// Closing: the base window's hide signal (a caller's hide, or the display
// time running out) starts closeTimer for 1 ms; its time-out runs
// closePopup, which deletes the child and clears pending.
//
// Threads: the show operations run on their callers' threads (one at a
// time: a show waits for the one under way); answers and the base window's
// hook on the kit's input thread; closePopup, the refresh, the animation
// and the event-count step on their timers' threads. The flags are atomics
// polled with short sleeps; the child pointers are guarded by stateMutex_.
#pragma once

#include <pthread.h>
#include <sigc++/sigc++.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class MMSDialogManager;
class MMSWindow;
class MMSWidget;
class MMSLabelWidget;
class MMSTimer;
struct MMSInputEvent;

class PopupCtrl : public sigc::trackable {
public:
    // Loads the base and the loading dialogs ("share/script/"), connects
    // the hooks, makes the timers and stores itself in popupCtrl. Child
    // dialogs are loaded by dialogManager into the base window.
    PopupCtrl(MMSDialogManager *dialogManager, MMSWindow *parentWindow);
    ~PopupCtrl();
    PopupCtrl(const PopupCtrl &) = delete;
    PopupCtrl &operator=(const PopupCtrl &) = delete;

    // The first step of every show: takes the popup (closing the one that
    // is up) and loads `file` from the theme's script folder into the
    // child slot; false when nothing could be loaded.
    bool loadChildPopupDialog(const std::string &file);
    // The format notice's second child slot; pending is left alone.
    bool formatNotiloadChildPopupDialog(const std::string &file);

    // true: shows the popup; false: hides it and waits until it is no
    // longer pending.
    void showWindow(bool show);
    bool isPopupPending() const;
    bool getPopupYes() const { return popupYes; }
    bool getPopupNo() const { return popupNo; }
    bool isRcamPopup() const { return rcamPopup; }
    bool isPopupWindowShown() const;
    // The background picture of the current child dialog.
    void setPopupImage(const std::string &path);
    void setSilverTheme(int on) { silverTheme = on; }
    // The loading animation (eight frames, 100 ms each); does not wait.
    void showloadingWindow(int seconds);

    // ---- the show operations: display time in seconds first ------------------
    bool popup_start_format(int seconds);
    bool popup_mmc_data(int seconds);
    bool popup_mmc_ratio(int seconds);
    bool popup_factory_reset(int seconds);
    bool popup_c1_booting(int seconds);
    bool popup_set_factory(int seconds);
    bool popup_in_mmc(int seconds);
    bool popup_use_general(int seconds, const std::string &imagePath);
    bool popup_set_ldws(int seconds);
    bool popup_stop_drive(int seconds);
    bool popup_start_drive(int seconds);
    bool popup_booting(int seconds);
    bool popup_keep_empty(int seconds);
    bool popup_shutdown(int seconds, int type);
    bool popup_damage_ffat(int seconds);
    bool popup_keep_full(int seconds);
    bool popup_keep_replace(int seconds);
    bool popup_keep(int seconds);  // waits
    bool popup_gps_conn(int seconds);
    bool popup_save_check(int seconds, bool wait);
    bool popup_check_mmc_empty(int seconds);
    bool popup_check_mmc(int seconds);
    bool popup_rcam_out(int seconds);
    bool popup_rcam_in(int seconds);
    bool popup_lcd_off(int seconds);           // waits
    bool popup_protect_shutdown(int seconds);  // waits
    bool show_format_Window(int seconds);
    bool popup_mycar_guide(int seconds);
    bool show_event_Window(int seconds, int eventFiles);
    bool popup_parking(int seconds);
    bool popup_parking_mode(int seconds, int cutVoltageOff);

    // true when a popup window is pressed and after a parking notice shows,
    // false when a parking notice closes (the system controller switches
    // the backlight with it).
    sigc::signal<void, bool> backlightSignal;
    // true after a yes to the event-file question, false when it closes.
    sigc::signal<void, bool> eventCountSignal;

    // For tests and tools: the windows of the current popup.
    MMSWindow *mainWindowForTest() const { return popupMainWindow; }
    MMSWindow *childWindow() const;
    MMSWindow *formatChildWindow() const;
    MMSWindow *loadingWindow() const { return popupLoadWindow; }

private:
    enum Kind { NOTICE, QUESTION };
    struct Row {
        const char *file;
        Kind kind;
        bool scriptOnly = false;  // "share/script/" whatever the theme
        bool waits = false;
        bool rcam = false;  // the rear-camera notices mark themselves
    };
    bool showPopup(int seconds, const Row &row, const std::function<void()> &further = {});
    bool loadDialog();
    bool init();
    bool acquirePopup();
    MMSWindow *loadFile(const std::string &path, bool &kitError);
    bool loadChild(const std::string &path);
    void waitWhilePending() const;
    void onMainHide(MMSWindow *);
    bool onMainInput(MMSWindow *window, MMSInputEvent *ev);
    void closeTimeOut();
    void closePopup();
    void onPopupYes(MMSWidget *);
    void onPopupNo(MMSWidget *);
    void answer(std::atomic<bool> &which);
    void evtCountWindow();
    void updateTimeOut();
    void refreshTimeOut();
    std::string folder(bool scriptOnly) const;

    std::string ctrlName = "PopupCtrl";
    std::atomic<int> displaySeconds{0};
    MMSDialogManager *dialogManager;  // borrowed
    MMSWindow *parentWindow;          // borrowed
    std::atomic<bool> popupYes{false};
    std::atomic<bool> popupNo{false};
    std::atomic<bool> pending{false};
    std::atomic<bool> rcamPopup{false};
    std::atomic<int> silverTheme{0};
    std::atomic<bool> eventCountActive{false};
    pthread_mutex_t closeMutex;  // error-checking
    std::unique_ptr<MMSTimer> closeTimer;
    std::unique_ptr<MMSTimer> refreshTimer;
    std::unique_ptr<MMSTimer> animationTimer;
    std::unique_ptr<MMSTimer> eventCountTimer;
    MMSWindow *popupMainWindow = nullptr;  // owned
    MMSWindow *popupLoadWindow = nullptr;  // owned by the base window
    MMSWidget *loadingImage = nullptr;

    // The current popup's windows and widgets; the show, the answers, the
    // hook and the close meet here.
    mutable std::mutex stateMutex_;
    MMSWindow *popupWindow = nullptr;  // owned, may be null
    MMSWindow *formatWindow = nullptr;  // owned, may be null
    MMSWidget *yesButton = nullptr;
    MMSWidget *noButton = nullptr;
    MMSLabelWidget *countLabel = nullptr;
    sigc::connection yesConnection, noConnection;
    // Show operations one at a time (from taking the popup to showing it).
    std::mutex showMutex_;
};

extern PopupCtrl *popupCtrl;
