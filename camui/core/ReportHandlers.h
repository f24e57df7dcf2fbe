// What the unit does with each hardware report (ReporterCtrl's signals, as
// SysCtrl::init connects them). After the DC supply went away (jackLost)
// the rear-camera, GPS and navigation reports are ignored and a card
// change no longer reboots: the power-down runs already.
//
// Threads: the report reader's; the rear-camera and card handlers may
// block it for good (a shutdown, a format or a reboot).
#pragma once

class ReporterCtrl;

namespace reports {

// Plugged in: the unit restarts (a shutdown whose last command is a reset,
// with the rear-camera restart picture). Pulled out: the recorder goes on
// without it.
void onRearCameraReport(bool plugged);
// The card changed: while booting with a card mounted, the card question
// first (yes formats); then the unit reboots.
void onCardReport();
void onGpsReport(bool connected);
void onNaviReport(bool detected);
void onGpsPowerReport(bool on);
// The GPS port overran: the recorder reopens it.
void onUartOeCallback();

void connectReportHandlers(ReporterCtrl &reporter);

}  // namespace reports
