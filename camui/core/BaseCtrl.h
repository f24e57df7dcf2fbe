// BaseCtrl: the base of every screen, settings page and controller of
// camui. Its registrations tell the event dispatcher (SysCtrl::onInputEvent)
// which events an object takes; its 24 virtual operations, in this order,
// are how the dispatcher, the page life cycle and the touch input reach it.
//
// Threads: the registrations are written by the object's own code on any
// thread and read by the dispatcher on the kit's event thread (atomics).
// ctrlList is appended to while objects are built and walked by the
// dispatcher; ctrlListSnapshot gives the walk a copy.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <string>
#include <vector>

class MMSTimer;
class MMSWidget;
class MMSWindow;
class MMSLabelWidget;
class MMSImageWidget;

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
    virtual void createHandleInputTimer() {}
    virtual void runHandleInput() {}
    virtual void startHandleInputTimer() {}
    virtual void reserved3() {}
    virtual void reserved4() {}
    virtual void runRecordEvent(const std::string &status, const std::string &value);
    virtual void closeAllWindows() {}
    virtual void closeAllWindowsAndPopup() {}
    virtual void runMainMenuEvent() {}
    virtual void runShutDownEvent() {}
    virtual void setSysInfo() {}
    virtual void getSysInfo() {}
    virtual void pushWindows(MMSWindow *, MMSWindow *, MMSWindow *, MMSWindow *, MMSWindow *, bool, bool, bool,
                             bool, bool) {}
    virtual void popWindows(bool) {}
    virtual void runTimeOutEvent() { show(false); }
    virtual bool init() { return true; }
    virtual bool loadDialog() { return true; }
    virtual void reserved17() {}
    virtual void show(bool) {}
    virtual bool unloadDialog() { return true; }
    virtual bool loadingCurrentWindows() { return true; }
    virtual void buttons_init(int) {}
    virtual void buttons_getPress(MMSWindow *, int, int) {}
    virtual MMSWidget *buttons_getRelese(MMSWindow *, int, int) { return nullptr; }

protected:
    // Objects live until the program ends; none is deleted through a base
    // pointer.
    ~BaseCtrl();

    MMSTimer *inputTimer = nullptr;  // the page input timer, owned
    sigc::connection inputTimerConnection;
    std::string ctrlName;                // the object's name in its log lines
    MMSWidget *releasedWidget = nullptr;  // borrowed
    std::vector<ButtonConn> buttonConns;
};

// The objects the dispatcher walks, in the order they were added.
void ctrlListAppend(BaseCtrl *c);
std::vector<BaseCtrl *> ctrlListSnapshot();
