// MenuSndCtrl: the sound page. The speaker level is put on the sound card
// at each step, so the next click is heard at it; leaving without "save"
// (by "home" or the time-out) puts back the level the page opened with.
// The microphone switch is applied at "save", the event-sound switch is
// only stored (the live screen reads it). Nothing goes to the recorder.
#pragma once

#include "SettingsPage.h"

class MenuSndCtrl : public SettingsPage {
public:
    MenuSndCtrl();

    void getSysInfo() override;
    void runTimeOutEvent() override;

    int openedVolume() const { return volumeAtOpen; }

protected:
    bool applyFirst() override;
    void applySetting(const PageWidget &w, int value) override;
    void onStepped(const PageWidget &w, int value) override;
    void onHome() override;

private:
    void restoreVolume();

    int volumeAtOpen = 0;
};

// The speaker level on the sound card and for the voice player, which
// restores it after a prompt played loud.
void applySpeakerVolume(int level);
