// MenuMmcCtrl: the memory card page: how the card is divided between the
// recording areas (five rows of the area formatter) and "format". A new
// ratio saved and confirmed, and a confirmed format, stop the recorder and
// the card log, reformat the card keeping its SYSTEM folder and reset the
// board: neither comes back. A question answered "no" (or left to close)
// puts the stored ratio back on the page, which stays open.
//
// With the debug switch "debugFFAT" the card is checked (fsck.fat) each
// time the page opens, before the menu reacts again.
//
// Threads: as the template; the questions and the format sequence run on
// the page's input timer thread.
#pragma once

#include "SettingsPage.h"

class MenuMmcCtrl : public SettingsPage {
public:
    MenuMmcCtrl();

    void setSysInfo() override;
    void runHandleInput() override;

    // "mmc_format": the question, then the core's format with the ratio
    // last applied; "no" puts the stored ratio back on the page.
    void confirmFormat();
    // The format sequence with the area row of `index` (the settings'
    // rows, "50/10/30/5/4/1" outside 0..4); never returns.
    [[noreturn]] void setMemRatio(int index);

protected:
    void onPushed() override;
};

// The card's device on /mnt/SD0 checked by "./bin/fsck.fat DEVICE", waited
// for; nothing when no card device is mounted there.
void checkCardFileSystem();
