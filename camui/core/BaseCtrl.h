// BaseCtrl: the base of every screen, settings page and controller of
// camui. Its registrations tell the event dispatcher (SysCtrl::onInputEvent)
// which events an object takes; its 24 virtual operations, in this order,
// are how the dispatcher, the page life cycle and the touch input reach it.
//
// Pages open and close on the process-wide window stack (a vector of
// levels, each a group of windows shown and hidden together; the last level
// is on screen). The touch panel is off around every change and the LCD is
// refreshed after it.
//
// Threads: the registrations are written by the object's own code on any
// thread and read by the dispatcher on the kit's event thread (atomics).
// ctrlList is appended to while objects are built and walked by the
// dispatcher; ctrlListSnapshot gives the walk a copy. show runs on the kit's
// timer threads, the dispatcher and the screens' threads, serialised by
// uiMutex (recursive: a page may close itself from inside another's show).
// A page's input hook runs on the kit's input thread; its runHandleInput on
// its input timer's thread.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class MMSTimer;
class MMSWidget;
class MMSWindow;
class MMSLabelWidget;
class MMSImageWidget;
struct MMSInputEvent;

// Registration values the dispatcher compares with.
enum : int {
    REG_RECORD_EVENT = 4,   // "VEXAINPUTEVENT.RECORDER" -> runRecordEvent
    REG_TIMEOUT_EVENT = 5,  // the page is open: TIMEOUT and MODE -> runTimeOutEvent
    REG_PLAYER_EVENT = 6,   // "VEXAINPUTEVENT.PLAYER" -> runRecordEvent
    REG_HANDLE_INPUT = 7,   // clicks may start the page input timer
    REG_SHUTDOWN_EVENT = 8, // "VEXAINPUTEVENT.SHUTDOWN" -> runShutDownEvent
};

// One toggle button of a page: its widget, an optional label and image, the
// current value, and the values' texts and picture names.
struct ButtonConn {
    MMSWidget *widget = nullptr;
    MMSLabelWidget *label = nullptr;
    MMSImageWidget *image = nullptr;
    int index = 0;
    int count = 0;
    std::vector<std::string> texts;
    std::vector<std::string> images;
};

class BaseCtrl {
public:
    BaseCtrl();
    BaseCtrl(const BaseCtrl &) = delete;
    BaseCtrl &operator=(const BaseCtrl &) = delete;

    // Registrations: the value, or 0.
    std::atomic<int> recordEvent{0};
    std::atomic<int> timeOutEvent{0};
    std::atomic<int> shutDownEvent{0};  // written by its one user, SysCtrl
    std::atomic<int> playerEvent{0};
    std::atomic<int> handleInputEvent{0};

    void registerRecordEvent() { recordEvent = REG_RECORD_EVENT; }
    void unregisterRecordEvent() { recordEvent = 0; }
    void registerTimeOutEvent() { timeOutEvent = REG_TIMEOUT_EVENT; }
    void unregisterTimeOutEvent() { timeOutEvent = 0; }
    void registerPlayerEvent() { playerEvent = REG_PLAYER_EVENT; }
    void unregisterPlayerEvent() { playerEvent = 0; }
    void registerHandleInputEvent() { handleInputEvent = REG_HANDLE_INPUT; }
    void unregisterHandleInputEvent() { handleInputEvent = 0; }

    const std::string &name() const { return ctrlName; }

    // The operations, in their fixed order. The page operations (the
    // screens fill them in) do nothing here.
    virtual void createHandleInputTimer();
    virtual void runHandleInput() {}
    virtual void startHandleInputTimer();
    virtual void reserved3() {}
    virtual void reserved4() {}
    virtual void runRecordEvent(const std::string &status, const std::string &value);
    virtual void closeAllWindows();
    virtual void closeAllWindowsAndPopup() {}
    virtual void runMainMenuEvent() {}
    virtual void runShutDownEvent() {}
    virtual void setSysInfo() {}
    virtual void getSysInfo() {}
    virtual void pushWindows(MMSWindow *w1, MMSWindow *w2, MMSWindow *w3, MMSWindow *w4, MMSWindow *w5, bool s1,
                             bool s2, bool s3, bool s4, bool s5);
    virtual void popWindows(bool pop);
    virtual void runTimeOutEvent() { show(false); }
    virtual bool init() { return true; }
    // The page's dialog (dialogFile in the theme's script folder) into
    // pageWindow, a child of the root window; false on a kit error.
    virtual bool loadDialog();
    virtual void reserved17() {}
    virtual void show(bool open);
    virtual bool unloadDialog();
    virtual bool loadingCurrentWindows();
    virtual void buttons_init(int) {}
    virtual void buttons_getPress(MMSWindow *window, int x, int y);
    virtual MMSWidget *buttons_getRelese(MMSWindow *window, int x, int y);

    // ---- page life cycle ---------------------------------------------------
    bool isOpen() const { return pageWindow != nullptr && timeOutEvent == REG_TIMEOUT_EVENT; }
    MMSWindow *window() const { return pageWindow; }
    // The common part of every page window's input hook: press and release
    // of the toggles; the released toggle or null.
    MMSWidget *window_onBeforeHandleInput(MMSWindow *window, MMSInputEvent *ev);
    void deleteHandleInputTimer();
    bool isClickPending() const { return clickPending; }

    // ---- toggle buttons ----------------------------------------------------
    // Registers the widget `name` of `window` as a toggle of `count` values
    // (the non-empty texts and pictures of `values` in value order); false
    // when the widget is missing or count is below 1.
    bool setButtonsConn(MMSWindow *window, const std::string &name, int count,
                        const std::vector<std::pair<std::string, std::string>> &values = {});
    // Sets every toggle of that name (a value outside 0..count-1 gives 0);
    // how many it set.
    int setButtonsConnItemPos(const std::string &name, int value);
    int getButtonsConnItemPos(const std::string &name) const;
    void setButtonsDisConn(const std::string &name);
    size_t buttonsConnCount() const { return buttonConns.size(); }

    // ---- toggle pictures (paths of at most 127 characters) -----------------
    static void setWidgetImage(MMSWidget *w, const std::string &base, int n);
    static void setButtonImages(MMSWidget *w, int n, const std::string &base);
    static void setButtonImageEnable(MMSWidget *w, const std::string &base, bool enabled);
    void setButtonsConnImage(MMSWidget *w, const std::string &base);
    void setButtonsConnImageEnable(MMSWidget *w, const std::string &base, bool enabled);
    static void refreshWindows(MMSWindow *a, MMSWindow *b = nullptr, MMSWindow *c = nullptr);

    // ---- device helpers (DeviceHelpers.cpp): one value into a driver's
    // attribute each, nothing read back -----------------------------------------
    static void setRearCameraEnable(int on);
    static void setRearCameraMirror(int on);  // the chip takes the inverse
    static void setAudioLed(int on);          // the driver takes the inverse
    static void setFrontLedSwing(int on);     // LED values by SysInfo fLed / rLed
    static void setFrontLedMode(int on);
    static void setRearLedSwing(int on);
    static void setRearLedMode(int on);
    static void setGpsEnable(int on);
    static void setBacklight(int on);  // on only for exactly 1 (backlightOn)
    static void setMicMute(int mute);  // 0 microphone on, 1 off, else nothing
    // The rear camera's plug reports, armed only while it is watched
    // (parkRearRec set or ACC on).
    static bool rearCameraWatched();
    static void setRearCameraPlugOutCheck(int on);
    static void setRearCameraPluginCheck(int on);
    // The device of the card's mount ("/mnt/SD0") in `mounts`; only "/dev/"
    // names of [A-Za-z0-9/._-] that fit `size`.
    static bool getMmcDevice(char *buf, size_t size, const char *mounts = "/proc/mounts");
    // The kit's theme and language by region code; the start-up's default.
    static bool setRegionTheme(int code);
    static bool setDefaultTheme(int unused = 0);
    static bool tinyStorageToLanguage();

    // ---- sounds (AudioPlayCtrl) ------------------------------------------------
    // A voice prompt is "share/themes/" + the language's folder + name; other
    // sounds "share/" + name. Prompts play while the speaker is on (or in the
    // high-temperature state), other sounds while it is on.
    static const char *getRegionDir(int languageCode);
    static void playVoice(const std::string &name);        // queued, never dropped
    static void playVoiceIfIdle(const std::string &name);  // dropped while one waits
    static void playSoundIfIdle(const std::string &name);
    // A click ("share/sound/waterdrop.pcm"); restartTimeOut restarts the
    // display time-out whatever the speaker setting.
    virtual void playClick(bool restartTimeOut);

protected:
    // Objects live until the program ends; none is deleted through a base
    // pointer.
    ~BaseCtrl();

    MMSTimer *inputTimer = nullptr;  // the page input timer, owned
    sigc::connection inputTimerConnection;
    std::string ctrlName;                // the object's name in its log lines
    MMSWidget *releasedWidget = nullptr;  // borrowed
    std::vector<ButtonConn> buttonConns;

    // The page: its dialog file name ("menu_sound.xml"), its window (owned
    // while open), the widget of the pending click.
    std::string dialogFile;
    MMSWindow *pageWindow = nullptr;
    std::atomic<bool> clickPending{false};
    std::atomic<MMSWidget *> clickedWidget{nullptr};

    // The page window's input hook (the kit's input thread): a released
    // toggle becomes the pending click. The result ends the kit's own
    // handling of the event when true.
    virtual bool onPageInput(MMSWindow *window, MMSInputEvent *ev);

private:
    void handleClick();
    void showValue(ButtonConn &b);
    sigc::connection inputHook_;
};

// ---- the framework's process-wide state --------------------------------------------
// The window stack's levels, bottom first (a copy).
std::vector<std::vector<MMSWindow *>> windowLevels();
// The open pages, in the order they opened.
std::vector<BaseCtrl *> openCtrlsSnapshot();
// A level put on the stack as it is (no window shown or hidden), and a
// window taken out of every level (levels left empty go).
void windowStackPush(const std::vector<MMSWindow *> &level);
void windowStackRemove(MMSWindow *window);
// 5 while a bulk close runs (closeAllWindows, the MODE dispatch), else 0.
// Bulk closes nest: the state is 5 until the outermost ends.
int bulkCloseState();
// Shows or hides a window (null: nothing) and waits until it is done.
void setWindowShown(MMSWindow *w, bool on);
struct BulkClose {
    BulkClose();
    ~BulkClose();
    BulkClose(const BulkClose &) = delete;
    BulkClose &operator=(const BulkClose &) = delete;
};
std::recursive_mutex &uiMutex();

// The touch guard: "d" (off) or "i" (on) to the touch driver; off arms a
// 5 s guard that switches the panel on again.
void setTouchEnable(bool on);
void touchTimeOut();
std::string &touchControlPath();  // "/proc/tcc_ts"; tests move it
struct TouchOff {
    explicit TouchOff(bool active = true) : active_(active) {
        if (active_) setTouchEnable(false);
    }
    ~TouchOff() {
        if (active_) setTouchEnable(true);
    }
    TouchOff(const TouchOff &) = delete;
    TouchOff &operator=(const TouchOff &) = delete;

private:
    bool active_;
};

// The display time-out: {60, 180, 60, 60} s by lcdOffTime (180 s outside
// 0..3), 5 s with debugIntegrate.
int displayTimeOutSeconds(int lcdOffTime, bool debugIntegrate);
void startDisplayTimeOut();
void stopDisplayTimeOut();

// The dialog folder of the stored theme: "share/silver_script/" for theme 4.
const char *scriptFolder();

// Creates the touch guard timer (SysCtrl at start-up; tests); ends it.
void initScreenFramework();
void releaseScreenFramework();

// The objects the dispatcher walks, in the order they were added.
void ctrlListAppend(BaseCtrl *c);
std::vector<BaseCtrl *> ctrlListSnapshot();
