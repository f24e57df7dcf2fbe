/*
 * Binds the reader's signals to free functions that set global state, queue messages or start a
 * shutdown or reboot. The handlers run inside the emitting call, so one that blocks also holds up
 * the reports behind it. Most controllers are tested for null first, so a report that comes early
 * skips those steps.
 */
#include "ReportHandlers.h"

#include "BaseCtrl.h"
#include "CamLog.h"
#include "CardCheck.h"
#include "Globals.h"
#include "LoggerCtrl.h"
#include "ModeCtrl.h"
#include "ReporterCtrl.h"
#include "SysCtrl.h"
#include "SystemMsgQ.h"
#include "screens/LiveCtrl.h"

namespace reports {

void onRearCameraReport(bool plugged) {
    if (jackLost) return;
    // The last command of any later shutdown becomes a reset.
    if (sysCtrl) sysCtrl->setRearCameraRestart();
    if (plugged) {
        if (loggerCtrl) loggerCtrl->writeLog("REAR CAMERA", "RCON\r\n");
        if (sysCtrl) sysCtrl->requestShutDown(1);
        return;
    }
    if (loggerCtrl) loggerCtrl->writeLog("REAR CAMERA", "RCOF\r\n");
    BaseCtrl::setRearCameraEnable(0);
    if (modeCtrl) modeCtrl->pushModeEvent(MODE_RCAMOUT);
}

void onCardReport() {
    // The question comes before the jackLost test, so a supply lost while it is being asked still
    // prevents the reboot below.
    if (bootPending && mmc_mounted()) cardDataQuestion();
    if (jackLost) return;
    if (systemMsgQ) systemMsgQ->sendQOnChange(0, alphaBlendLast);
    if (sysCtrl) sysCtrl->requestDirectReboot();
}

void onGpsReport(bool connected) {
    if (jackLost) return;
    gpsConnected = connected ? 1 : 0;
}

void onNaviReport(bool detected) {
    if (jackLost) return;
    naviDetected = detected ? 1 : 0;
    if (recorderReady == 1 && liveCtrl && liveCtrl->recordEvent == REG_RECORD_EVENT) liveCtrl->updateGpsStatus();
}

void onGpsPowerReport(bool on) { BaseCtrl::setGpsEnable(on ? 1 : 0); }

void onUartOeCallback() {
    CAMLOG("SysCtrl", "DISABLE");
    if (systemMsgQ) systemMsgQ->sendQ(MSGQ_APP, MSG_UI_GPS_REOPEN, 0);
}

// Call this once per reporter and before its thread starts: a second call would run every handler
// twice, and sigc signals have no locking of their own.
void connectReportHandlers(ReporterCtrl &r) {
    r.rearCameraReport.connect(sigc::ptr_fun(&onRearCameraReport));
    r.cardReport.connect(sigc::ptr_fun(&onCardReport));
    r.gpsReport.connect(sigc::ptr_fun(&onGpsReport));
    r.naviReport.connect(sigc::ptr_fun(&onNaviReport));
    r.gpsPowerReport.connect(sigc::ptr_fun(&onGpsPowerReport));
    r.uartOeReport.connect(sigc::ptr_fun(&onUartOeCallback));
}

}  // namespace reports
