// SysCtrl's power side: the micom's status frames, the status checks
// (temperature, ACC, low voltage), the parking timer, DC loss, the power key
// and every way the unit's run ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "CamLog.h"
#include "DebugConfig.h"
#include "Display.h"
#include "Globals.h"
#include "LoggerCtrl.h"
#include "MicomLink.h"
#include "ModeCtrl.h"
#include "NandRecords.h"
#include "ReporterCtrl.h"
#include "ScreenServices.h"
#include "SysCtrl.h"
#include "SysFunc.h"
#include "SysInfo.h"
#include "SystemMsgQ.h"
#include "guikit/mmsclock.h"
#include "guikit/mmstimer.h"
#include "screens/LiveCtrl.h"

namespace {

// Monotonic time: waits measured with it are not stretched or cut when the wall clock is set, as
// dateFloor() does.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void cardLog(const char *tag, const char *text) {
    if (loggerCtrl) loggerCtrl->writeLog(tag, "%s", text);
}

// The format must hold exactly one %s, which takes the path. A line longer than 191 characters
// would be cut.
void command(const char *fmt, const char *path) {
    char cmd[192];
    snprintf(cmd, sizeof cmd, fmt, path);
    sysCommand(cmd);
}

}  // namespace

// ---- the micom link ----------------------------------------------------------------------------

bool SysCtrl::sendM3(int cmd, int arg) {
    return micom_ && micom_->sendM3(static_cast<uint8_t>(cmd), static_cast<uint8_t>(arg));
}

void SysCtrl::serial_m3poweroff() {
    if (micom_) micom_->serial_m3poweroff();
}

void SysCtrl::serial_m3reset() {
    if (micom_) micom_->serial_m3reset();
}

// Takes one status frame: f[1] holds the status bits, f[2] and f[3] the temperature, f[4] and f[5]
// the voltage. An invalid frame changes nothing. The measured values are stored before any status
// bit is acted on, because a DC loss or the power key can start a shutdown that does not return.
int SysCtrl::m3PackParsing(const uint8_t *f) {
    if (!m3FrameValid(f, ctrlName.c_str())) return 0;
    temperature = m3Temperature(f[2], f[3]);
    double raw = m3RawVoltage(f[4], f[5]);
    int outOfRange = 0;
    double shown = m3ShownVoltage(raw, &outOfRange);
    rawSupplyVoltage = raw;
    supplyVoltage = shown;
    voltageOutOfRange = outOfRange;
    if (overlay_) m3StatusText(overlay_->info_text, shown, getGlobalSysInfo()->micMute);

    int acc = f[1] & M3_STATUS_ACC ? 1 : 0;
    if (!shutdownStarted_ && bootPending == 0) {
        // frameAcc_ changes only together with a timer start. Frames that arrive while the timer
        // runs leave the bit alone, so runStatusChecks() works with the ACC state that armed it.
        if (statusTimer_ && !statusTimer_->isRunning()) {
            frameAcc_ = acc;
            statusTimer_->start(1);
        }
    } else if (recorderPID == 0 || shutdownStarted_) {
        // Reached during a shutdown, or while the boot is pending and no recorder runs. The bit is
        // then taken over directly, without the sampling in accDecision(). runShutDownEvent()
        // reads accState in its final loop, so that choice follows the latest frame.
        accState = acc;
    }

    int dc = f[1] & M3_STATUS_DC ? 1 : 0;
    m3JackCallback(dc);
    if (!dc) {
        sendM3(M3_CMD_POLL, 0);
        return 0;
    }
    if (f[1] & M3_STATUS_KEY) {
        m3PowerKeyCallback();
        return 0;
    }
    return 1;
}

// jackLost makes the power-down start once per loss: the first frame without DC calls
// jackTimeOut(), and a frame with DC sets the flag back to 0. The ACC samples are cleared under
// the mutex that accDecision() samples under.
void SysCtrl::m3JackCallback(int dcPresent) {
    if (dcPresent) {
        if (jackLost == 1) {
            CAMLOG(ctrlName.c_str(), "JACK: TIMER STOP");
            if (dcLossTimer_) dcLossTimer_->stop();
        }
        jackLost = 0;
        return;
    }
    {
        std::lock_guard<std::mutex> g(accMutex_);
        acc_.clear();
    }
    if (jackLost == 0) {
        CAMLOG(ctrlName.c_str(), "JACK: TIMER START");
        // Before the power-down, which never returns: the report handlers
        // ignore the hardware from here on.
        jackLost = 1;
        jackTimeOut();
    }
    jackLost = 1;
}

void SysCtrl::m3PowerKeyCallback() {
    CAMLOG(ctrlName.c_str(), "m3PowerKeyCallback");
    cardLog("POWER", "KSOF\r\n");
    btnPowerOff_ = true;
    requestShutDown(3);
}

// ---- the status checks -----------------------------------------------------------------------

void SysCtrl::runStatusChecks() {
    const DebugConfig &d = debugConfig();
    // One copy serves both checks, so a frame arriving in between cannot give them different ACC
    // states. In debugChangeMode the simulated ACC goes to the decision instead, and the
    // low-voltage check returns at once.
    int bit = frameAcc_;
    if (!d.highTempNoCheck) temperatureCheck();
    accDecision(d.debugChangeMode ? simulatedAcc_.load() : bit);
    lowVoltageCheck(bit);
    if (loggerCtrl) loggerCtrl->setReportValues(supplyVoltage, temperature);
}

void SysCtrl::temperatureCheck() {
    if (!loggerRunning_) return;
    const SysInfo *s = getGlobalSysInfo();
    auto r = temperature_.sample(temperature, s->hotTempLevel, s->offTempLevel, recorderReady == 1);
    // Stored ahead of the switch because the power-off case does not come back.
    highTempState = temperature_.heatState();
    switch (r) {
    case TemperatureCheck::DisplayOn:
        if (liveCtrl) liveCtrl->setTempLcdOff(0);
        break;
    case TemperatureCheck::DisplayOff:
        if (liveCtrl) liveCtrl->setTempLcdOff(1);
        cardLog("TEMP", "HTLOF\r\n");
        break;
    case TemperatureCheck::PowerOff:
        screens::playVoice("sound/012.pcm");
        screens::showProtectShutdownPopupAndWait(3);
        screens::hidePopupAndWait();
        // Not a poll: it waits for the send lock rather than being dropped.
        if (micom_) micom_->sendM3Wait(M3_CMD_HEAT_POWEROFF, 0);
        cardLog("POWER", "TEMP-POWEROFF");
        btnPowerOff_ = true;
        // requestShutDown() ends in an endless loop, so control does not run on into the next
        // case.
        requestShutDown(3);
    case TemperatureCheck::None:
        break;
    }
}

// Feeds one ACC sample to the filter and acts only on an accepted change. The lock covers the
// sampling alone: the reactions below can take long or end the run, and m3JackCallback() needs the
// same mutex.
void SysCtrl::accDecision(int bit) {
    AccDecision::Result r;
    {
        std::lock_guard<std::mutex> g(accMutex_);
        r = acc_.sample(bit, accState, accChangePending == 1 || menuOpening == 1, accSampleThreshold(debugConfig()),
                        nowMs());
    }
    if (r == AccDecision::None) return;
    // Handed back to the filter with the next sample, so it knows that a change is still being
    // carried out.
    accChangePending = 1;
    setSpeakerVolume(getGlobalSysInfo()->speakerVolume);
    accState = bit;
    if (r == AccDecision::AcceptOn) {
        leavingParking = 1;
        if (modeCtrl) modeCtrl->pushModeEvent(MODE_ACCHI);
        stopParkingTimer();
        if (!debugConfig().debugMonitor) recordBootTime(false);
    } else if (getGlobalSysInfo()->noParking == 1) {
        // With noParking set, ACC off ends the run instead of entering parking. Reason 0 selects
        // picture 1 in requestShutDown().
        cardLog("POWER", "NPSOF\r\n");
        btnPowerOff_ = true;
        requestShutDown(0);
    } else {
        leavingParking = 0;
        if (modeCtrl) modeCtrl->pushModeEvent(MODE_ACCLO);
        chkBatteryTimerStart();
    }
}

void SysCtrl::lowVoltageCheck(int bit) {
    const DebugConfig &d = debugConfig();
    if (d.debugChangeMode || bootPending == 1) return;
    int is24 = 0;
    bool cut = lowVoltage_.sample(bit, supplyVoltage, getGlobalSysInfo()->cutVoltage, lowVoltageSampleThreshold(d), &is24);
    // Updated on every sample that gets this far, whether or not the voltage calls for a cut.
    battery24V = is24;
    if (!cut) return;
    cardLog("POWER", "LPSOF\r\n");
    btnPowerOff_ = true;
    requestShutDown(3);
}

// ---- parking ----------------------------------------------------------------------------------

void SysCtrl::chkBatteryTimerStart() {
    int64_t ms = parkingTimeMs(getGlobalSysInfo()->parkingTime);
    if (!parkingTimer_) return;
    // Zero stands for no limit. A timer left from an earlier setting must be stopped, or it would
    // still end the parking.
    if (ms == 0) {
        parkingTimer_->stop();
        return;
    }
    CAMLOG(ctrlName.c_str(), "PARKING TIMER RUN: %lld", static_cast<long long>(ms));
    parkingTimer_->stop();
    // The longest limit, 60 hours, is 216000000 ms and fits the unsigned argument.
    parkingTimer_->start(static_cast<unsigned>(ms));
}

void SysCtrl::stopParkingTimer() {
    if (parkingTimer_) parkingTimer_->stop();
}

void SysCtrl::batteryCutTimeTimeOut() {
    CAMLOG(ctrlName.c_str(), "Parking TimeOut");
    cardLog("POWER", "TSOF\r\n");
    btnPowerOff_ = true;
    requestShutDown(3);
}

// ---- the end of the run ---------------------------------------------------------------------

void SysCtrl::unregisterScreens() {
    // Screens that do not exist yet (a power-down during the start-up's
    // card checks) are left out.
    for (BaseCtrl *c : {static_cast<BaseCtrl *>(liveCtrl), menuLdwsCtrl, static_cast<BaseCtrl *>(this)}) {
        if (!c) continue;
        c->unregisterRecordEvent();
        c->unregisterTimeOutEvent();
    }
}

void SysCtrl::closeReportDevice() {
    if (reporterCtrl) reporterCtrl->reporterClose();
}

// Counts from popupShownMs_, which the caller must have set. Time already spent on closing counts
// towards the minimum, so the wait may be over at once.
void SysCtrl::waitPopupMinimum() {
    while (nowMs() - popupShownMs_ < minShutdownPopupMs_) powerSleepMs(10);
}

void SysCtrl::waitSoundIdle() {
    // Gives up after 1000 rounds of 1 ms, about a second, so a sound that does not end cannot hold
    // up the shutdown.
    for (int i = 0; i < 1000 && screens::soundBusy(); ++i) powerSleepMs(1);
}

void SysCtrl::jackTimeOut() {
    // Without a supply the run ends in a power-off: a reset would boot the
    // board into the same DC loss again.
    btnPowerOff_ = true;
    popupShownMs_ = nowMs();
    CAMLOG(ctrlName.c_str(), "jackTimeOut: Run Power Down Sequence Start");
    if (systemMsgQ) systemMsgQ->sendQOnChange(0, alphaBlendLast);
    setRearCameraEnable(0);
    cardLog("POWER", "DCUP\r\n");
    unregisterScreens();
    closeReportDevice();
    sysCommand("/bin/echo 0 > /sys/devices/platform/vexa-gpio/mode");
    sysCommand("/bin/echo 0 > /sys/devices/platform/vexa-gpio/gpsenable");
    sysCommand("/bin/echo 0 > /sys/devices/virtual/input/input0/enable");
    powerDownStarted = 1;
    if (systemMsgQ) systemMsgQ->sendQ(MSGQ_APP, MSG_POWER_OFF_ALL_INSTANTLY, 0);
    command("/bin/cat %s/disable", kFrontSensorDir);
    setBacklight(1);
    screens::hidePopupAndWait();
    screens::showShutdownPopup(0, 10);
    // Ten seconds for the recorder to act on the message above, before runShutDownEvent() syncs
    // and unmounts the card.
    powerSleepMs(10000);
    runShutDownEvent();
    for (;;) powerSleepMs(1000);
}

void SysCtrl::requestShutDown(int reason) {
    // exchange() returns the old value: the first caller goes straight on, a later one is held for
    // ten seconds first. Once the flag is set, m3PackParsing() no longer starts the status timer.
    if (shutdownStarted_.exchange(true)) powerSleepMs(10000);
    unregisterScreens();
    CAMLOG(ctrlName.c_str(), "requestShutDown");
    if (systemMsgQ) systemMsgQ->sendQOnChange(0, alphaBlendLast);
    if (screens::popupWindowShown()) screens::hidePopupAndWait();
    closeReportDevice();
    setRearCameraPluginCheck(0);
    setRearCameraPlugOutCheck(0);
    setBacklight(1);
    screens::hidePopupAndWait();
    static constexpr int kPicture[4] = {1, 2, 3, 0};
    // Reasons 0, 1 and 2 show pictures 1, 2 and 3; reason 3 and any value outside the table show
    // picture 0.
    screens::showShutdownPopup(reason >= 0 && reason <= 3 ? kPicture[reason] : 0, 120);
    popupShownMs_ = nowMs();
    screens::muteSound();
    if (recorderPID != 0) {
        // The recorder closes its files and ends.
        if (systemMsgQ) systemMsgQ->sendQ(MSGQ_APP, MSG_POWER_OFF_ALL_INSTANTLY, 0);
        // The wait applies only when a recorder runs; without one there are no recordings to close
        // and the shutdown goes straight on.
        powerSleepMs(10000);
    }
    runShutDownEvent();
    for (;;) powerSleepMs(1000);
}

// Last stage shared by jackTimeOut() and requestShutDown(); it does not return. The logger is
// asked to quit before the card is synced and unmounted, and the final micom command comes after
// both, since the supply may go as soon as it is obeyed.
void SysCtrl::runShutDownEvent() {
    setSpeakerVolume(0);
    CAMLOG(ctrlName.c_str(), "Post System Shutdown");
    if (loggerCtrl) loggerCtrl->requestQuit();
    command("/bin/echo 2 > %s/powerdown", kFrontSensorDir);
    setRearCameraEnable(0);
    waitPopupMinimum();
    CAMLOG(ctrlName.c_str(), "Get Die Tracor Application");
    setBacklight(0);
    sysCommand("/bin/sync");
    sysCommand("/bin/umount /mnt/SD0");
    // Copies the system time to the hardware clock, kept in UTC, so that the time outlasts the
    // power-off.
    sysCommand("/sbin/hwclock -wu\n");
    CAMLOG(ctrlName.c_str(), "Set System Time To H/W Time");
    sysCommand("/bin/df");
    waitSoundIdle();
    const bool changeRec = debugConfig().debugChangeRec;
    // The command is repeated every second until the unit goes down. The choice between reset and
    // power-off is made anew each round, because accState still follows incoming frames and ACC
    // may return meanwhile.
    for (;;) {
        CAMLOG(ctrlName.c_str(), "Send M3 Power Off :: BTN:(%d) ACC( %d)", btnPowerOff_ ? 1 : 0, accState.load());
        if (finalCommandIsReset(changeRec, rearCameraRestart_, btnPowerOff_, accState))
            serial_m3reset();
        else
            serial_m3poweroff();
        powerSleepMs(1000);
    }
}

// Restarts the unit without going through runShutDownEvent(), so the sync, the unmount and the
// clock update are done here. It does not return.
void SysCtrl::requestDirectReboot() {
    sysCommand("/bin/echo 1 > /sys/devices/platform/vexa-gpio/m3watchdog");
    if (micom_) micom_->requestStop();
    if (shutdownStarted_.exchange(true)) powerSleepMs(10000);
    closeReportDevice();
    CAMLOG(ctrlName.c_str(), "requestDirectReboot");
    if (recorderPID != 0) {
        // The recorder's closing must not start the power-off sequence.
        shutDownEvent = 0;
        if (systemMsgQ) systemMsgQ->sendQ(MSGQ_APP, MSG_POWER_OFF_ALL_INSTANTLY, 0);
    }
    setRearCameraPluginCheck(0);
    setRearCameraPlugOutCheck(0);
    if (loggerCtrl) loggerCtrl->requestQuit();
    setBacklight(1);
    screens::hidePopupAndWait();
    screens::showShutdownPopup(0, 120);
    popupShownMs_ = nowMs();
    // popupShownMs_ was set just above, so the full minimum passes here. The recorder, told to
    // close earlier, has this time before the card is unmounted.
    waitPopupMinimum();
    setBacklight(0);
    sysCommand("/bin/sync");
    sysCommand("/bin/umount /mnt/SD0");
    sysCommand("/sbin/hwclock -wu\n");
    CAMLOG(ctrlName.c_str(), "Set System Time To H/W Time");
    waitSoundIdle();
    // Two ways to restart, tried in turn: the micom's reset, then 50 ms later the system's own
    // reboot. If the board is still running after five seconds, both are repeated.
    for (;;) {
        serial_m3reset();
        powerSleepMs(50);
        sysCommand("/sbin/reboot");
        powerSleepMs(5000);
    }
}

void SysCtrl::changeModeTimeOut() {
    CAMLOG(ctrlName.c_str(), "firmware Update TimeOut.");
    // The opposite of the accepted state, so that in debugChangeMode the next status checks see
    // ACC change: accState 1 gives 0, any other value gives 1.
    simulatedAcc_ = accState == 1 ? 0 : 1;
    CAMLOG(ctrlName.c_str(), "changeModeTimeOut: acc=%d", simulatedAcc_.load());
}

// June 2013 is before the floor, July 2013 is not.
bool dateBeforeFloor(int year, int month) { return year < 2013 || (year == 2013 && month < 7); }

void SysCtrl::dateFloor() {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    if (!dateBeforeFloor(tm.tm_year + 1900, tm.tm_mon + 1)) return;
    struct tm floor = {};
    floor.tm_year = 2013 - 1900;
    // Months count from 0 in struct tm, so 6 is July. The -1 below lets mktime() work out daylight
    // saving itself; the floor is local time, like the date tested above.
    floor.tm_mon = 6;
    floor.tm_mday = 1;
    floor.tm_isdst = -1;
    struct timespec ts = {mktime(&floor), 0};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) CAMLOG(ctrlName.c_str(), "the clock could not be set");
    sysCommand("/sbin/hwclock -uw");
    powerSleepMs(1000);
    printf("Date & Time Reset to July 1, 2013, 00:00:00AM \n");
}
