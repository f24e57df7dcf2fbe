/*
 * Shows the system clock in labels and sets it from them. A touch selects a field; "up" or "down"
 * then goes through the input timer to stepSelected, which either edits the date and time labels
 * and sets the clock from their text, or changes the zone. Between steps the labels are the
 * working copy, and a one-second timer rewrites them from the clock. labelMutex_ keeps these two
 * users of the labels apart and is not recursive, so it must be released before calling
 * refreshLabels, setCurrentClock or setTimeZone.
 */
#include "MenuTimeZoneCtrl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PageServices.h"
#include "core/CamLog.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/NandRecords.h"
#include "core/SysFunc.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmstimer.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "shared/system_msg.h"

namespace {

// The order must match the Field enum, which indexes this array, fields_ and labels_ alike. init
// also adds "_label" to each name to find the label.
const char *const kFieldNames[MenuTimeZoneCtrl::kFields] = {"year", "month", "day", "afternoon",
                                                             "hour", "minute", "utc"};

// {last index of the row, offset}
constexpr int kZoneRows[][2] = {
    {0, -39600}, {1, -36000}, {2, -32400}, {4, -28800}, {7, -25200}, {11, -21600}, {14, -18000}, {15, -16200},
    {20, -14400}, {21, -12600}, {27, -10800}, {28, -7200}, {30, -3600}, {34, 0}, {40, 3600}, {50, 7200},
    {55, 10800}, {56, 12600}, {62, 14400}, {63, 16200}, {65, 18000}, {67, 19800}, {68, 20700}, {71, 21600},
    {72, 23400}, {74, 25200}, {80, 28800}, {83, 32400}, {85, 34200}, {90, 36000}, {92, 39600}, {96, 43200},
};

// Divisibility by 4 is enough between 2013 and 2037, as no century year lies there.
int februaryDays(int year) { return year % 4 == 0 ? 29 : 28; }

int monthDays(int year, int month) {
    if (month == 2) return februaryDays(year);
    if (month == 4 || month == 6 || month == 9 || month == 11) return 30;
    return 31;
}

// The day label becomes 1 when the day does not exist in the new month.
void fitDay(MenuTimeZoneCtrl::Shown &s) {
    if (s.day > monthDays(s.year, s.month)) s.day = 1;
}

// The zone in TinyStorage; a stored index outside the table reads as the
// default before anything looks it up.
int storedZone() {
    int z = getTinyStorage()->utcOffset;
    return z >= 0 && z <= MenuTimeZoneCtrl::kZoneLast ? z : MenuTimeZoneCtrl::kZoneDefault;
}

// With hwclock, -w copies the system clock to the RTC and -u keeps the RTC in UTC terms, so the
// system clock must be set before this call.
void writeRtc(const char *program) { runProgram({program, "-wu"}); }

int labelNumber(MMSLabelWidget *l) { return l ? atoi(l->getText().c_str()) : 0; }

}  // namespace

// Returns the one shared instance by reference, so replacing its functions changes the clock for
// every later call.
PageClock &pageClock() {
    static PageClock c{[] { return time(nullptr); },
                       [](time_t t) {
                           timespec ts{t, 0};
                           if (clock_settime(CLOCK_REALTIME, &ts) == 0) return true;
                           CAMLOG("MenuTimeZoneCtrl", "clock_settime: %s", strerror(errno));
                           return false;
                       },
                       [](struct tm *tm) { return mktime(tm); }};
    return c;
}

MenuTimeZoneCtrl::MenuTimeZoneCtrl()
    : SettingsPage("MenuTimeZoneCtrl", "menu_timezone.xml", "") {
    releaseFolder = "share/images/menu_timezone";
    for (const char *f : {"04_n.png", "04_p.png", "2014_n.png", "2014_p.png", "down_n.png", "down_p.png",
                          "icon_setting_clock_bg.png", "img_setting_title_timezone.png", "up_n.png", "up_p.png",
                          "utc.png", "utc_p.png"})
        releaseImages.push_back(f);
    getSysInfo();
}

// Takes the first row whose last index is not below the given one, so the rows must stay in
// ascending order. Index 83 matches its own row and gives 32400; index 84 falls through to the row
// ending at 85 and gives 34200.
int MenuTimeZoneCtrl::zoneOffset(int index) {
    if (index < 0 || index > kZoneLast) return 0;
    for (const auto &row : kZoneRows)
        if (index <= row[0]) return row[1];
    return 0;
}

bool MenuTimeZoneCtrl::step(Shown &s, Field field, bool up) {
    // Beyond 2037 the one step accepted is year down: 2040 becomes 2039, while a month or day step
    // is refused.
    if (s.year > 2037 && (up || field != YEAR)) return false;
    switch (field) {
    case YEAR:
        // Stops at both ends instead of wrapping. A clock showing 1970 jumps to 2013 on a step
        // down, but goes to 1971 on a step up.
        s.year = up ? (s.year + 1 > 2037 ? 2037 : s.year + 1) : (s.year - 1 < 2013 ? 2013 : s.year - 1);
        // February is the one month whose length depends on the year: 29 February 2024 stepped to
        // 2025 becomes 1 February.
        if (s.month == 2) fitDay(s);
        break;
    case MONTH:
        s.month = up ? (s.month + 1 > 12 ? 1 : s.month + 1) : (s.month - 1 <= 0 ? 12 : s.month - 1);
        // 31 January stepped up gives 1 February, since the day restarts at 1 and is not cut to
        // the month's last day.
        fitDay(s);
        break;
    case DAY:
        if (up)
            s.day = s.day + 1 > monthDays(s.year, s.month) ? 1 : s.day + 1;
        else
            s.day = s.day - 1 <= 0 ? monthDays(s.year, s.month) : s.day - 1;
        break;
    case HOUR:
        // Fields wrap without a carry: hour 23 stepped up becomes 0 on the same day.
        s.hour = up ? (s.hour + 1) % 24 : (s.hour - 1 < 0 ? 23 : s.hour - 1);
        break;
    case MINUTE:
        s.minute = up ? (s.minute + 1) % 60 : (s.minute - 1 < 0 ? 59 : s.minute - 1);
        break;
    default:
        // AFTERNOON follows from the hour and UTC is stepped by setTimeZone, so neither is handled
        // here.
        return false;
    }
    return true;
}

// Takes the stored index unchecked; setTimeZone later replaces one outside the table with the
// default.
void MenuTimeZoneCtrl::getSysInfo() { zone_ = getTinyStorage()->utcOffset; }

bool MenuTimeZoneCtrl::init() {
    SettingsPage::init();
    for (int i = 0; i < kFields; ++i) {
        fields_[i] = pageWindow->findWidget(kFieldNames[i]);
        if (!fields_[i]) return false;
    }
    for (int i = 0; i < kFields; ++i) {
        labels_[i] = dynamic_cast<MMSLabelWidget *>(pageWindow->findWidget(std::string(kFieldNames[i]) + "_label"));
        if (!labels_[i]) return false;
    }
    home_ = pageWindow->findWidget("home");
    up_ = pageWindow->findWidget("up");
    down_ = pageWindow->findWidget("down");
    if (!home_ || !up_ || !down_) return false;
    getSysInfo();
    // The index equals storedZone(), so this sets zone_ and the zone label and returns before the
    // clock is moved or anything is stored.
    setTimeZone(storedZone());
    refreshLabels();
    clockTimer_ = new MMSTimer(false);
    clockTimer_->timeOut.connect(sigc::mem_fun(*this, &MenuTimeZoneCtrl::refreshLabels));
    clockTimer_->start(1000);
    return true;
}

void MenuTimeZoneCtrl::show(bool open) {
    std::lock_guard<std::recursive_mutex> ui(uiMutex());
    if (!open) {
        SettingsPage::show(false);
        return;
    }
    // LCD refresh stays off until the year field is selected, so opening and selection appear in
    // one update. Every path from here must turn it on again.
    setLcdRefreshEnable(false);
    SettingsPage::show(true);
    if (isOpen()) selectField(fields_[YEAR]);
    setLcdRefreshEnable(true);
    lcdRefresh();
}

// Detaches the timer and clears all widget pointers under the label lock, so a refresh that runs
// late finds no year label and returns.
bool MenuTimeZoneCtrl::unloadDialog() {
    MMSTimer *timer;
    {
        std::lock_guard<std::mutex> g(labelMutex_);
        timer = clockTimer_;
        clockTimer_ = nullptr;
        for (auto &l : labels_) l = nullptr;
        for (auto &f : fields_) f = nullptr;
        home_ = up_ = down_ = selected_ = nullptr;
    }
    // Deleted after the lock is released: refreshLabels takes the same lock, so a destructor that
    // waited for a running refresh would otherwise deadlock.
    delete timer;
    return SettingsPage::unloadDialog();
}

void MenuTimeZoneCtrl::refreshLabels() {
    std::lock_guard<std::mutex> g(labelMutex_);
    // Testing one label is enough, because init fails unless all are found and unloadDialog clears
    // them together.
    if (!pageWindow || !labels_[YEAR]) return;
    time_t now = pageClock().now();
    struct tm tm;
    localtime_r(&now, &tm);
    char text[16];
    auto put = [&](Field f, const char *fmt, int v) {
        snprintf(text, sizeof text, fmt, v);
        labels_[f]->setText(text);
    };
    put(YEAR, "%d", tm.tm_year + 1900);
    put(MONTH, "%02d", tm.tm_mon + 1);
    put(DAY, "%02d", tm.tm_mday);
    strftime(text, sizeof text, "%p", &tm);
    labels_[AFTERNOON]->setText(text);
    // The hour is shown as 0 to 23, so the AM/PM label merely accompanies it and is not read back
    // by setCurrentClock.
    put(HOUR, "%02d", tm.tm_hour);
    put(MINUTE, "%02d", tm.tm_min);
}

// Builds a time from the label text and sets the clock to it. The timer is stopped first and
// restarted at the end.
void MenuTimeZoneCtrl::setCurrentClock() {
    if (clockTimer_) clockTimer_->stop();
    struct tm tm;
    {
        std::lock_guard<std::mutex> g(labelMutex_);
        if (!labels_[YEAR]) return;
        time_t now = pageClock().now();
        // Starting from the current time keeps its seconds, which have no label.
        localtime_r(&now, &tm);
        int year = labelNumber(labels_[YEAR]), month = labelNumber(labels_[MONTH]);
        // struct tm counts years from 1900 and months from 0: 2024 becomes 124 and December
        // becomes 11.
        tm.tm_year = year > 1900 ? year - 1900 : 0;
        tm.tm_mon = month > 0 ? month - 1 : 0;
        tm.tm_mday = labelNumber(labels_[DAY]);
        tm.tm_hour = labelNumber(labels_[HOUR]);
        tm.tm_min = labelNumber(labels_[MINUTE]);
        // A negative value lets mktime work out daylight saving for the new date instead of
        // keeping the current date's flag.
        tm.tm_isdst = -1;
    }
    time_t t = pageClock().toTime(&tm);
    // mktime reports failure as -1; a date before 1970 is also negative and takes this path.
    if (t < 0) {
        // The labels stop until the page is opened again.
        CAMLOG(ctrlName.c_str(), "ERROR");
        return;
    }
    pageClock().set(t);
    if (clockTimer_) clockTimer_->start(1000);
}

// Shows the zone and, if it differs from the stored one, shifts the clock. An index outside the
// table becomes the default.
void MenuTimeZoneCtrl::setTimeZone(int index) {
    zone_ = index >= 0 && index <= kZoneLast ? index : kZoneDefault;
    {
        std::lock_guard<std::mutex> g(labelMutex_);
        char key[32];
        snprintf(key, sizeof key, "UTC_TIMEZONE_%03d_STR", zone_);
        if (labels_[UTC]) labels_[UTC]->setText(key);
    }
    // The old zone must be read before utcOffset is overwritten below, as the shift is the
    // difference of the two offsets. Going from 83 (32400) to 80 (28800) moves the clock back 3600
    // seconds.
    int stored = storedZone();
    if (zone_ == stored) return;
    pageClock().set(pageClock().now() + zoneOffset(zone_) - zoneOffset(stored));
    writeRtc("hwclock");
    getTinyStorage()->utcOffset = zone_;
    if (systemMsgQ) systemMsgQ->sendQ(MSGQ_APP, MSG_UI_SET_TIMEZONE, zone_);
    saveTinyStorage();
    refreshLabels();
}

void MenuTimeZoneCtrl::stepSelected(bool up) {
    int field = selectedField();
    if (field == UTC) {
        // "up" lowers the index, and the ends wrap: up from 0 gives 96, down from 96 gives 0.
        int z = storedZone() + (up ? -1 : 1);
        setTimeZone(z < 0 ? kZoneLast : z > kZoneLast ? 0 : z);
        return;
    }
    if (field < 0) return;
    Shown s;
    {
        std::lock_guard<std::mutex> g(labelMutex_);
        if (!labels_[YEAR]) return;
        // The whole date is read, not just the selected field, because a year or month step can
        // also change the day.
        s = {labelNumber(labels_[YEAR]), labelNumber(labels_[MONTH]), labelNumber(labels_[DAY]),
             labelNumber(labels_[HOUR]), labelNumber(labels_[MINUTE])};
        if (!step(s, Field(field), up)) return;
        char text[16];
        snprintf(text, sizeof text, "%d", s.year);
        labels_[YEAR]->setText(text);
        const std::pair<Field, int> rest[] = {{MONTH, s.month}, {DAY, s.day}, {HOUR, s.hour}, {MINUTE, s.minute}};
        for (const auto &r : rest) {
            snprintf(text, sizeof text, "%02d", r.second);
            labels_[r.first]->setText(text);
        }
    }
    // Called after the lock above has ended, since both calls take it themselves. setCurrentClock
    // reads back the text just written, and refreshLabels then shows the clock as it really
    // stands, AM/PM included.
    setCurrentClock();
    refreshLabels();
}

void MenuTimeZoneCtrl::setSysInfo() {
    TinyStorage *tiny = getTinyStorage();
    // Differs only when the stored zone was outside the table.
    if (zone_ != tiny->utcOffset) {
        tiny->utcOffset = zone_;
        saveTinyStorage();
    }
    if (systemMsgQ) systemMsgQ->sendQ(MSGQ_APP, MSG_UI_SET_TIMEZONE, storedZone());
    writeRtc("/sbin/hwclock");
    // Waits for the popup to close, so runHandleInput closes the page after it has gone.
    pagePopups().popup_save_check(1, true);
}

void MenuTimeZoneCtrl::runHandleInput() {
    MMSWidget *clicked = clickedWidget.load();
    if (!clicked) return;
    if (clicked == home_) {
        setSysInfo();
        show(false);
    } else if (clicked == up_ || clicked == down_) {
        stepSelected(clicked == up_);
    }
}

void MenuTimeZoneCtrl::startHandleInputTimer() {
    if (!inputTimer) return;
    // A click that arrives while the timer runs is dropped. Clearing both the widget and the
    // pending flag lets the next touch in.
    if (inputTimer->isRunning()) {
        clickedWidget = nullptr;
        clickPending = false;
        return;
    }
    if (handleInputEvent == REG_HANDLE_INPUT) {
        inputTimer->start(1);
    } else {
        clickedWidget = nullptr;
        clickPending = false;
    }
}

int MenuTimeZoneCtrl::selectedField() const {
    for (int i = 0; i < kFields; ++i)
        if (selected_ && fields_[i] == selected_) return i;
    return -1;
}

bool MenuTimeZoneCtrl::clockRunning() const { return clockTimer_ && clockTimer_->isRunning(); }

void MenuTimeZoneCtrl::selectField(MMSWidget *field) {
    selected_ = field;
    for (MMSWidget *f : fields_)
        if (f) f->setSelected(f == field);
}

// A touch on a field moves the selection; one elsewhere keeps it, so "up" and "down" act on the
// field picked before. The three buttons are marked only while touched.
void MenuTimeZoneCtrl::buttons_getPress(MMSWindow *window, int x, int y) {
    if (window != pageWindow) return;
    for (int i = 0; i < kFields; ++i) {
        if (i == AFTERNOON || !fields_[i]) continue;
        if (fields_[i]->getGeometry().contains(x, y)) {
            selectField(fields_[i]);
            break;
        }
    }
    for (MMSWidget *b : {home_, up_, down_})
        if (b) b->setSelected(b->getGeometry().contains(x, y));
    lcdRefresh();
}

// Returns a button only if the finger went down and came up on it; sliding off cancels the click.
// A field gives its click sound but is not returned, as the press has already selected it.
MMSWidget *MenuTimeZoneCtrl::buttons_getRelese(MMSWindow *window, int x, int y) {
    if (window != pageWindow) return nullptr;
    for (int i = 0; i < kFields; ++i)
        if (i != AFTERNOON && fields_[i] && fields_[i]->isSelected() && fields_[i]->getGeometry().contains(x, y)) {
            playClick(true);
            break;
        }
    MMSWidget *released = nullptr;
    for (MMSWidget *b : {home_, up_, down_}) {
        if (!b) continue;
        if (!released && b->isSelected() && b->getGeometry().contains(x, y)) {
            released = b;
            playClick(true);
        }
        b->setSelected(false);
    }
    return released;
}
