// What the mode control and the power paths ask of the popups and the
// sound player: the notices shown while the mode changes and the unit
// shuts down, and the voice prompts; safe before either exists.
//
// Threads: any (the mode thread, the status-check timer, the micom thread,
// the kit's event thread).
#pragma once

namespace screens {

// popup_shutdown for `seconds`, picture type 0 plain, 1 parking shutdown,
// 2 and 3 rear camera restart.
void showShutdownPopup(int image, int seconds);
// popup_protect_shutdown for `seconds`; returns once it has closed.
void showProtectShutdownPopupAndWait(int seconds);
// popup_parking_mode for `seconds` (the cut-voltage picture when asked).
void showParkingModePopup(bool cutVoltagePicture, int seconds);
// popup_rcam_out for `seconds`.
void showRearCameraOutPopup(int seconds);
// A popup is up or about to be.
bool popupPending();
// Hides the current popup and returns once it has closed.
void hidePopupAndWait();
bool popupWindowShown();

// The voice prompt "sound/NNN.pcm" (theme's language folder).
void playVoice(const char *name);
// No prompt is accepted any more (those queued still play).
void muteSound();
bool soundBusy();

}  // namespace screens
