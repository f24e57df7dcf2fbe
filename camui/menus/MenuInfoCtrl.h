// MenuInfoCtrl: the information page: what the cameras record, how the
// card is divided, the speaker level, the software version and the front
// LED's picture, as they were when the page opened; and the factory reset,
// which puts every setting back to its built-in default, reformats the
// card with the default ratio and resets the board. The page stores
// nothing itself ("save" only closes it).
//
// Threads: as the template; the question and the reset run on the page's
// input timer thread.
#pragma once

#include "SettingsPage.h"

class MMSLabelWidget;
class MMSImageWidget;

class MenuInfoCtrl : public SettingsPage {
public:
    MenuInfoCtrl();

    bool init() override;
    void runHandleInput() override;

    // 1: fills the widgets from SysInfo; 0: the factory reset's question
    // first, the widgets filled when it was not answered "yes".
    void updateInfo(int fill);
    // The factory reset's format with the area row of `index`; never
    // returns.
    [[noreturn]] void setMemRatio(int index);

    // The shares the page shows for a ratio (normal, event, parking);
    // false for a ratio without a row.
    static bool areaShares(int mmcRatio, int shares[3]);

private:
    void fill();

    MMSLabelWidget *labels_[9] = {};
    MMSImageWidget *led_ = nullptr;
};
