// MenuTimeZoneCtrl: the date, time and time zone page (opened from the
// display page). It shows the clock, refreshed every second; a field
// (year, month, day, hour, minute, zone) is picked by a touch and stepped
// with "up" and "down". A date or time step sets the clock at once; a zone
// step moves the clock by the difference of the two zones' offsets, writes
// it to the RTC, tells the recorder and stores the zone in TinyStorage.
// "home" confirms: the zone to the recorder again, the RTC, the saved
// popup, and the page closes. The clock runs in local time.
//
// The page has no toggles: its presses and releases are its own.
//
// Threads: show from any thread (uiMutex); the presses on the kit's input
// thread; the steps on the page's input timer thread; the label refresh on
// the clock timer's thread (both under the page's label lock).
#pragma once

#include <ctime>
#include <functional>
#include <mutex>

#include "SettingsPage.h"

class MMSLabelWidget;
class MMSTimer;

// The clock the page reads and sets: the system's by default (set with
// clock_settime); tests put their own in place.
struct PageClock {
    std::function<time_t()> now;
    std::function<bool(time_t)> set;
    std::function<time_t(struct tm *)> toTime;  // mktime
};
PageClock &pageClock();

class MenuTimeZoneCtrl : public SettingsPage {
public:
    enum Field { YEAR = 0, MONTH, DAY, AFTERNOON, HOUR, MINUTE, UTC, kFields };

    MenuTimeZoneCtrl();

    void show(bool open) override;
    bool init() override;
    bool unloadDialog() override;
    void getSysInfo() override;
    void setSysInfo() override;
    void runHandleInput() override;
    void startHandleInputTimer() override;
    void buttons_getPress(MMSWindow *window, int x, int y) override;
    MMSWidget *buttons_getRelese(MMSWindow *window, int x, int y) override;

    // The zones' offsets from UTC in seconds; 0 outside 0..96.
    static int zoneOffset(int index);
    static constexpr int kZoneLast = 96, kZoneDefault = 83;

    // The shown date and time; a step of one field by the page's rules.
    struct Shown {
        int year, month, day, hour, minute;
    };
    // False when the step is refused (a year beyond 2037 shown).
    static bool step(Shown &s, Field field, bool up);

    int zoneIndex() const { return zone_; }
    int selectedField() const;
    bool clockRunning() const;

private:
    void refreshLabels();
    void setCurrentClock();
    void setTimeZone(int index);
    void stepSelected(bool up);
    void selectField(MMSWidget *field);

    std::mutex labelMutex_;
    MMSWidget *fields_[kFields] = {};
    MMSLabelWidget *labels_[kFields] = {};
    MMSWidget *home_ = nullptr, *up_ = nullptr, *down_ = nullptr;
    MMSWidget *selected_ = nullptr;
    MMSTimer *clockTimer_ = nullptr;
    int zone_ = kZoneDefault;
};
