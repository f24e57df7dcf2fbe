// Every show operation of the popup manager by name, for the popup table of
// the tests and the board's popup gallery: a display time and one further
// argument (a picture path, a type, a count or a wait flag) as text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/PopupCtrl.h"

namespace popupops {

// One row of the table. Every operation is brought to one signature, so a caller can run a row
// without knowing whether the popup takes a path, a number, a flag or nothing beyond its time.
struct Operation {
    const char *name;
    // Takes the popup manager on each call, so the table holds no PopupCtrl and can serve several
    // of them.
    std::function<bool(PopupCtrl &, int seconds, const std::string &arg)> show;
    int seconds;      // the display time its callers use
    // Kept as text even for numeric operations; the row's lambda converts it.
    const char *arg;  // the argument the gallery uses when none is given
    bool waits;       // returns only once the popup has closed
};

// Empty text has to be caught first because std::stoi throws on it. "3" gives 3, and text that
// doesn't begin with a number still throws std::invalid_argument.
inline int number(const std::string &s) { return s.empty() ? 0 : std::stoi(s); }

// The table is built on the first call and lives until the program ends. It is const, so its rows
// never move and pointers to them stay valid.
inline const std::vector<Operation> &all() {
    using P = PopupCtrl;
    using S = const std::string &;
    // Lambdas that ignore the argument leave that parameter unnamed. Flags go through number(a) !=
    // 0, so popup_save_check gets false for "0" and true for "1" or "2".
    static const std::vector<Operation> ops = {
        {"popup_start_format", [](P &p, int s, S) { return p.popup_start_format(s); }, 10, "", false},
        {"popup_mmc_data", [](P &p, int s, S) { return p.popup_mmc_data(s); }, 30, "", false},
        {"popup_mmc_ratio", [](P &p, int s, S) { return p.popup_mmc_ratio(s); }, 30, "", false},
        {"popup_factory_reset", [](P &p, int s, S) { return p.popup_factory_reset(s); }, 30, "", false},
        {"popup_c1_booting", [](P &p, int s, S) { return p.popup_c1_booting(s); }, 15, "", false},
        {"popup_set_factory", [](P &p, int s, S) { return p.popup_set_factory(s); }, 5, "", false},
        {"popup_in_mmc", [](P &p, int s, S) { return p.popup_in_mmc(s); }, 3, "", false},
        {"popup_use_general", [](P &p, int s, S a) { return p.popup_use_general(s, a); }, 2,
         "share/images/popup/no_voice.png", false},
        {"popup_set_ldws", [](P &p, int s, S) { return p.popup_set_ldws(s); }, 5, "", false},
        {"popup_stop_drive", [](P &p, int s, S) { return p.popup_stop_drive(s); }, 3, "", false},
        {"popup_start_drive", [](P &p, int s, S) { return p.popup_start_drive(s); }, 3, "", false},
        {"popup_booting", [](P &p, int s, S) { return p.popup_booting(s); }, 15, "", false},
        {"popup_keep_empty", [](P &p, int s, S) { return p.popup_keep_empty(s); }, 3, "", false},
        {"popup_shutdown", [](P &p, int s, S a) { return p.popup_shutdown(s, number(a)); }, 10, "0", false},
        {"popup_damage_ffat", [](P &p, int s, S) { return p.popup_damage_ffat(s); }, 30, "", false},
        {"popup_keep_full", [](P &p, int s, S) { return p.popup_keep_full(s); }, 30, "", false},
        {"popup_keep_replace", [](P &p, int s, S) { return p.popup_keep_replace(s); }, 3, "", false},
        {"popup_keep", [](P &p, int s, S) { return p.popup_keep(s); }, 3, "", true},
        {"popup_gps_conn", [](P &p, int s, S) { return p.popup_gps_conn(s); }, 3, "", false},
        {"popup_save_check", [](P &p, int s, S a) { return p.popup_save_check(s, number(a) != 0); }, 1, "0", false},
        {"popup_check_mmc_empty", [](P &p, int s, S) { return p.popup_check_mmc_empty(s); }, 15, "", false},
        {"popup_check_mmc", [](P &p, int s, S) { return p.popup_check_mmc(s); }, 15, "", false},
        {"popup_rcam_out", [](P &p, int s, S) { return p.popup_rcam_out(s); }, 5, "", false},
        {"popup_rcam_in", [](P &p, int s, S) { return p.popup_rcam_in(s); }, 5, "", false},
        {"popup_lcd_off", [](P &p, int s, S) { return p.popup_lcd_off(s); }, 3, "", true},
        {"popup_protect_shutdown", [](P &p, int s, S) { return p.popup_protect_shutdown(s); }, 3, "", true},
        {"show_format_Window", [](P &p, int s, S) { return p.show_format_Window(s); }, 30, "", false},
        {"popup_mycar_guide", [](P &p, int s, S) { return p.popup_mycar_guide(s); }, 10, "", false},
        {"show_event_Window", [](P &p, int s, S a) { return p.show_event_Window(s, number(a)); }, 15, "3", false},
        {"popup_parking", [](P &p, int s, S) { return p.popup_parking(s); }, 5, "", false},
        {"popup_parking_mode", [](P &p, int s, S a) { return p.popup_parking_mode(s, number(a)); }, 5, "1", false},
        {"showloadingWindow",
         [](P &p, int s, S) {
             // The call's result isn't used here; the fixed true only makes the row fit the common
             // signature and doesn't tell whether a window appeared.
             p.showloadingWindow(s);
             return true;
         },
         10, "", false},
    };
    return ops;
}

// Matches the whole name, case included, by walking the table.
inline const Operation *find(const std::string &name) {
    // The loop variable must stay a reference: the address returned is that of the table's own
    // row, while a copy would be gone after the return.
    for (const Operation &op : all())
        if (name == op.name) return &op;
    // An unknown or empty name ends here, so callers must check for null before using the row.
    return nullptr;
}

}  // namespace popupops
