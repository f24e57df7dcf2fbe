// The date, time and time zone page: the step rules against Python's
// calendar, the zone table against tzdata, and the page on the test
// display with a clock of its own (the host's clock is never set).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include "core/NandRecords.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "menus/MenuTimeZoneCtrl.h"
#include "page_fixture.h"

using pagetest::PageTest;
using Shown = MenuTimeZoneCtrl::Shown;

namespace {

// The month lengths of 2013..2037 from Python's calendar: [year - 2013][month - 1].
std::vector<std::vector<int>> pythonMonthLengths() {
    // Python prints one line per year with twelve numbers, so row 0 is 2013 and row 24 is 2037.
    // The end of the range is exclusive, hence 2038.
    std::istringstream in(camtest::run(
        "python3 -c 'import calendar\nfor y in range(2013, 2038): print(*[calendar.monthrange(y, m)[1] for m in "
        "range(1, 13)])'"));
    std::vector<std::vector<int>> out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        out.emplace_back(std::istream_iterator<int>(l), std::istream_iterator<int>());
    }
    return out;
}

// Dates are compared as this text, so a failed check prints two readable dates instead of raw
// structs.
std::string text(const Shown &s) {
    char b[40];
    snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d", s.year, s.month, s.day, s.hour, s.minute);
    return b;
}

}  // namespace

// Two passes over step(): a hand-written table for the edges, then six steps from each date in
// range, with the expected results built from Python's month lengths.
TEST(TimePageSteps, EdgeCasesAndEveryDateAgainstPythonsCalendar) {
    using F = MenuTimeZoneCtrl::Field;
    struct Case {
        Shown from;
        F field;
        bool up;
        const char *to;  // nullptr: refused
    } cases[] = {
        {{2013, 5, 10, 8, 0}, F::YEAR, false, "2013-05-10 08:00"},
        {{2037, 5, 10, 8, 0}, F::YEAR, true, "2037-05-10 08:00"},
        {{2016, 2, 29, 8, 0}, F::YEAR, true, "2017-02-01 08:00"},
        {{2016, 2, 29, 8, 0}, F::YEAR, false, "2015-02-01 08:00"},
        {{2016, 3, 31, 8, 0}, F::MONTH, false, "2016-02-01 08:00"},
        {{2016, 5, 31, 8, 0}, F::MONTH, true, "2016-06-01 08:00"},
        {{2016, 12, 31, 8, 0}, F::MONTH, true, "2016-01-31 08:00"},
        {{2016, 3, 1, 8, 0}, F::DAY, false, "2016-03-31 08:00"},
        {{2015, 2, 28, 8, 0}, F::DAY, true, "2015-02-01 08:00"},
        {{2016, 4, 9, 23, 5}, F::HOUR, true, "2016-04-09 00:05"},
        {{2016, 4, 9, 7, 0}, F::MINUTE, false, "2016-04-09 07:59"},
        // beyond 2037 only "down" on the year works
        {{2040, 4, 9, 7, 0}, F::YEAR, false, "2039-04-09 07:00"},
        {{2040, 4, 9, 7, 0}, F::YEAR, true, nullptr},
        {{2040, 4, 9, 7, 0}, F::DAY, false, nullptr},
        {{2040, 4, 9, 7, 0}, F::MINUTE, true, nullptr},
    };
    // A refused step must return false and also leave its argument untouched, which is why a null
    // "to" is compared with the starting date.
    for (const auto &c : cases) {
        Shown s = c.from;
        bool ok = MenuTimeZoneCtrl::step(s, c.field, c.up);
        SCOPED_TRACE(text(c.from) + (c.up ? " up " : " down ") + std::to_string(int(c.field)));
        EXPECT_EQ(c.to != nullptr, ok);
        EXPECT_EQ(c.to ? c.to : text(c.from), text(s));
    }

    // Every date of the page's years: the day is kept when it exists in the
    // new month or year, else it becomes 1; the day wraps in its month.
    auto lengths = pythonMonthLengths();
    // The lookup below indexes without bounds checks, so a failed Python run, which gives too few
    // rows, has to end the test here.
    ASSERT_EQ(25u, lengths.size());
    // Takes the real year and a month from 1 to 12 and turns both into zero-based indexes.
    auto days = [&](int y, int m) { return lengths[size_t(y - 2013)][size_t(m - 1)]; };
    int checked = 0;
    for (int y = 2013; y <= 2037; ++y)
        for (int m = 1; m <= 12; ++m)
            for (int d = 1; d <= days(y, m); ++d) {
                // Steps a fresh copy, so the six results don't build on each other. The step must
                // report success even at the year limits, where the date stays as it was.
                auto after = [&](F f, bool up) {
                    Shown s{y, m, d, 12, 30};
                    EXPECT_TRUE(MenuTimeZoneCtrl::step(s, f, up));
                    return s;
                };
                // The day rule: from 31 March one month down, 31 exceeds February's length, so the
                // day becomes 1, not 28 or 29.
                auto fit = [&](int yy, int mm) { return d <= days(yy, mm) ? d : 1; };
                // Months wrap without carrying into the year: for December 12 % 12 + 1 gives 1,
                // and January down gives 12 of the same year.
                int mu = m % 12 + 1, md = m == 1 ? 12 : m - 1;
                // Years stop at the ends instead of wrapping: 2037 up stays 2037 and 2013 down
                // stays 2013.
                int yu = y < 2037 ? y + 1 : y, yd = y > 2013 ? y - 1 : y;
                const std::pair<Shown, Shown> want[] = {
                    {after(F::DAY, true), {y, m, d < days(y, m) ? d + 1 : 1, 12, 30}},
                    {after(F::DAY, false), {y, m, d > 1 ? d - 1 : days(y, m), 12, 30}},
                    {after(F::MONTH, true), {y, mu, fit(y, mu), 12, 30}},
                    {after(F::MONTH, false), {y, md, fit(y, md), 12, 30}},
                    {after(F::YEAR, true), {yu, m, fit(yu, m), 12, 30}},
                    {after(F::YEAR, false), {yd, m, fit(yd, m), 12, 30}},
                };
                // ASSERT ends the test at the first wrong date, so a broken rule doesn't print
                // thousands of failures.
                for (const auto &[got, expected] : want) {
                    ASSERT_EQ(text(expected), text(got)) << "from " << text({y, m, d, 12, 30});
                    ++checked;
                }
            }
    // 25 years of 365 days are 9125, plus the 6 leap days of 2016 to 2036, gives 9131 dates with
    // six steps each. The count proves that no part of the loops was skipped.
    EXPECT_EQ(6 * 9131, checked);  // the days of 2013..2037
}

// Each zone's name is "UTC+hh:mm <place>" with the table's offset, and the
// place kept that offset as its standard time in some year of 2013..2037.
TEST(TimePageZones, TheNamesOffsetsAndPlacesAgreeWithTzdata) {
    std::string table = camtest::readFile(std::string(CAMUI_SHARE_SOURCE) + "/language/lang_2.xml");
    const char *tz = getenv("TZ");
    // The value is copied because the setenv calls below may invalidate the pointer from getenv.
    // From then on the pointer only tells whether TZ was set at all.
    std::string oldTz = tz ? tz : "";
    for (int i = 0; i <= MenuTimeZoneCtrl::kZoneLast; ++i) {
        char key[40];
        snprintf(key, sizeof key, "key=\"UTC_TIMEZONE_%03d_STR\">", i);
        size_t at = table.find(key);
        ASSERT_NE(std::string::npos, at) << key;
        at += strlen(key);
        // The name runs from the end of the key to the next "<", the start of the closing tag.
        std::string name = table.substr(at, table.find('<', at) - at);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(UTC([+-])(\d\d):(\d\d) (.+))"))) << name;
        // The sign covers hours and minutes together: "-03:30" gives -(10800 + 1800) = -12600
        // seconds, not -3 hours plus 30 minutes.
        int offset = (m[1] == "-" ? -1 : 1) * (std::stoi(m[2]) * 3600 + std::stoi(m[3]) * 60);
        EXPECT_EQ(MenuTimeZoneCtrl::zoneOffset(i), offset) << name;
        std::string place = m[4];
        for (char &c : place)
            if (c == ' ') c = '_';
        // Looks for the place one and two directories deep, as tzdata has both Area/City and
        // Area/Region/City. The posix and right trees repeat the same zones, so they are dropped,
        // and the first match is used.
        std::string zone = camtest::run("cd /usr/share/zoneinfo && ls -d */" + place + " */*/" + place +
                                        " 2>/dev/null | grep -v '^\\(posix\\|right\\)/' | head -1");
        while (!zone.empty() && zone.back() == '\n') zone.pop_back();
        ASSERT_FALSE(zone.empty()) << "no tzdata zone for " << name;
        // The C library takes up the new zone through tzset, so both calls must come before mktime
        // and localtime_r.
        setenv("TZ", zone.c_str(), 1);
        tzset();
        bool kept = false;
        for (int y = 2013; y <= 2037 && !kept; ++y)
            for (int month : {0, 6}) {
                // January and July are both tried because southern zones can have summer time in
                // January. An isdst of -1 lets the library decide whether summer time applies on
                // that day.
                struct tm t {};
                t.tm_year = y - 1900, t.tm_mon = month, t.tm_mday = 15, t.tm_hour = 12, t.tm_isdst = -1;
                time_t when = mktime(&t);
                struct tm local;
                localtime_r(&when, &local);
                if (local.tm_isdst == 0 && local.tm_gmtoff == offset) kept = true;
            }
        EXPECT_TRUE(kept) << name << " (" << zone << ")";
    }
    // 97 is one past the last index, and such an index gives offset 0.
    EXPECT_EQ(0, MenuTimeZoneCtrl::zoneOffset(97));
    // An unset TZ is not the same as an empty one, so it is removed again rather than set to "".
    if (tz)
        setenv("TZ", oldTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

namespace {

// Fields: year (110, 145), month (250, 145), day (370, 145), hour
// (610, 145), minute (725, 145), zone (400, 255); up (290, 395), down
// (510, 395), home (65, 30).
class TimePage : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        // With TZ at UTC, local time equals what at() and clockText() work with, so labels and
        // clock can be compared directly.
        setenv("TZ", "UTC0", 1);
        tzset();
        *getTinyStorage() = defaultTinyStorage();
        page = new MenuTimeZoneCtrl();
    }
    void TearDown() override {
        // The page is closed before the base fixture is torn down, also when an ASSERT ended the
        // test with the page still open.
        page->show(false);
        *getTinyStorage() = defaultTinyStorage();
        unsetenv("TZ");
        tzset();
        PageTest::TearDown();
    }
    std::string label(const char *name) {
        auto *l = dynamic_cast<MMSLabelWidget *>(page->window()->findWidget(name));
        // A missing widget or one of another type gives "?", so the comparison fails with a
        // message instead of crashing.
        return l ? l->getText() : "?";
    }
    std::string shown() {
        return label("year_label") + "-" + label("month_label") + "-" + label("day_label") + " " +
               label("hour_label") + ":" + label("minute_label") + " " + label("afternoon_label");
    }
    std::string clockText() {
        time_t t = clock.now();
        char b[40];
        strftime(b, sizeof b, "%Y-%m-%d %H:%M", gmtime(&t));
        return b;
    }
    // Takes the month as 1 to 12. timegm reads the fields as UTC whatever TZ says.
    static time_t at(int y, int mo, int d, int h, int mi) {
        struct tm t {};
        t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi;
        return timegm(&t);
    }
    MenuTimeZoneCtrl *page = nullptr;
};

}  // namespace

TEST_F(TimePage, DateStepsSetTheClockAndZoneStepsShiftIt) {
    std::vector<std::string> commands;
    std::mutex m;
    // Only commands naming hwclock are kept, with or without a path. The others are ignored, and
    // each call returns 0.
    setSysCommandHook([&](const std::string &c) {
        std::lock_guard<std::mutex> g(m);
        if (c.find("hwclock") != std::string::npos) commands.push_back(c);
        return 0;
    });
    // 29 February makes the first year step hit the missing-day rule, and 13:07 lets two hour
    // steps cross noon.
    clock.setNow(at(2016, 2, 29, 13, 7));
    page->show(true);
    ASSERT_TRUE(page->isOpen());
    EXPECT_EQ(MenuTimeZoneCtrl::YEAR, page->selectedField());
    EXPECT_EQ("2016-02-29 13:07 PM", shown());
    EXPECT_EQ("UTC_TIMEZONE_083_STR", label("utc_label"));
    EXPECT_TRUE(page->clockRunning());

    // The year is already selected when the page opens, so the arrow works without picking a field
    // first.
    tap(290, 395);  // year up: the day becomes 1
    EXPECT_EQ("2017-02-01 13:07", clockText());
    EXPECT_EQ("2017-02-01 13:07 PM", shown());
    tap(610, 145), tap(510, 395), tap(510, 395);  // hour down twice
    EXPECT_EQ(MenuTimeZoneCtrl::HOUR, page->selectedField());
    EXPECT_EQ("2017-02-01 11:07", clockText());
    EXPECT_EQ("AM", label("afternoon_label"));
    tap(490, 145);  // AM/PM cannot be picked
    EXPECT_EQ(MenuTimeZoneCtrl::HOUR, page->selectedField());
    EXPECT_TRUE(commands.empty()) << "date steps leave the RTC alone";
    EXPECT_TRUE(pagetest::recorderCommands().empty());

    // Zone steps: "down" is the next index, "up" the one before, wrapping.
    struct {
        int stored;
        int x;  // up or down
        int zone;
        // The clock moves by the difference of the two zone offsets: between zones 0 and 96 that
        // is 23 hours, or 82800 seconds, with opposite signs for the two wraps.
        long shift;
    } zones[] = {{83, 510, 84, 1800}, {0, 290, 96, 82800}, {96, 510, 0, -82800}};
    tap(400, 255);
    ASSERT_EQ(MenuTimeZoneCtrl::UTC, page->selectedField());
    for (const auto &z : zones) {
        SCOPED_TRACE(z.stored);
        // The stored zone is changed while the page is open, so the step has to start from storage
        // and not from the zone shown last.
        getTinyStorage()->utcOffset = z.stored;
        time_t before = clock.now();
        tap(z.x, 395);
        long shift = long(clock.now() - before);
        // Two seconds of tolerance allow for time passing between the two clock readings.
        EXPECT_NEAR(z.shift, shift, 2);
        EXPECT_EQ(z.zone, getTinyStorage()->utcOffset);
        EXPECT_EQ(z.zone, page->zoneIndex());
        char key[32];
        snprintf(key, sizeof key, "UTC_TIMEZONE_%03d_STR", z.zone);
        EXPECT_EQ(key, label("utc_label"));
        EXPECT_EQ((std::vector<pagetest::Command>{{MSG_UI_SET_TIMEZONE, z.zone, ""}}), pagetest::recorderCommands());
        std::lock_guard<std::mutex> g(m);
        // Unlike a date step, each zone step writes the RTC at once, exactly one time. The list is
        // then cleared so the next pass counts from zero.
        EXPECT_EQ(std::vector<std::string>{"hwclock -wu"}, commands);
        commands.clear();
    }

    // "home" confirms whatever changed: the zone again, the RTC, the popup.
    popups.taken();
    tap(65, 30);
    EXPECT_FALSE(page->isOpen());
    // The last pass wrapped from 96 to 0, so zone 0 is what gets confirmed.
    EXPECT_EQ((std::vector<pagetest::Command>{{MSG_UI_SET_TIMEZONE, 0, ""}}), pagetest::recorderCommands());
    EXPECT_EQ(std::vector<std::string>{"/sbin/hwclock -wu"}, commands);
    EXPECT_EQ(std::vector<std::string>{"save 1 wait"}, popups.taken());
}

TEST_F(TimePage, AStoredZoneOutsideTheTableShowsTheDefaultAndAFailedConversionStopsTheClock) {
    // 97 lies just past the last zone, so the page falls back to 83 when it opens, without sending
    // a command or moving the clock.
    getTinyStorage()->utcOffset = 97;
    clock.setNow(at(2020, 6, 1, 9, 0));
    page->show(true);
    ASSERT_TRUE(page->isOpen());
    EXPECT_EQ(83, page->zoneIndex());
    EXPECT_EQ("UTC_TIMEZONE_083_STR", label("utc_label"));
    EXPECT_TRUE(clock.sets.empty()) << "nothing shifts";
    EXPECT_TRUE(pagetest::recorderCommands().empty());

    testing::internal::CaptureStderr();
    clock.failConversion = true;
    tap(370, 145), tap(290, 395);  // day up
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("ERROR")) << err;
    // A failed conversion must not reach the clock: no set call is recorded for the refused day
    // step.
    EXPECT_TRUE(clock.sets.empty());
    EXPECT_FALSE(page->clockRunning()) << "the labels stop until the page opens again";
    page->show(false);
    clock.failConversion = false;
    page->show(true);
    EXPECT_TRUE(page->clockRunning());
    // Still 1 June, so the failed step left no half-changed date behind for the reopened page.
    EXPECT_EQ("2020-06-01 09:00 AM", shown());
}
