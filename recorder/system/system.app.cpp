/*
 * Runs the application's command queue. SystemWaitingCfgComplete sets defaults and takes the UI's
 * settings until the UI reports the end, then AppStart begins recording and handles commands one
 * after another without returning. Mode changes are built from the same steps: stop recording,
 * stop capture and encoder, start both with new parameters, start recording. These steps sleep on
 * the calling thread, so later messages wait in the queue meanwhile. The settings live in the
 * shared config, and modeChangeBusy marks a change that the UI has yet to confirm.
 */
#include "system/system.app.h"

#include <cstdio>
#include <cstring>

#include "common/debug.h"
#include "common/kca_time.h"
#include "disk/disk.manager.h"
#include "encoder/encoder.video.h"
#include "event/event.gps.h"
#include "event/event.gsensor.h"
#include "event/event.manager.h"
#include "event/event.motion.h"
#include "hal/hal.capture.h"
#include "hal/hal.display.h"
#include "hal/hal.encoder.h"
#include "playback/playback.manager.h"
#include "record/record.manager.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.exit.h"
#include "system/system.msgq.h"


// Set to 1 by the commands that stop, restart or switch the recording. The command handler clears
// it only on MSG_UI_SWITCH_PARK_CFM and MSG_UI_SWITCH_NOR_CFM. While it is set, the record key and
// the TV output switch have no effect.
std::atomic<int> modeChangeBusy{0};

namespace {

constexpr int kColorKey[3] = {50, 50, 60};

// Settings that index tables of the modules. A value outside its table is
// logged and the old value kept, so no module ever looks one up.
constexpr int kTimeZones = 97;         // the GPS clock's zone table
constexpr int kGsensorLevels = 6;      // 0..5 for both modes (parking 5: off)
constexpr int kMotionLevels = 6;       // 0 off, 1..5
constexpr int kLdwsSpeeds = 4;         // the lane warning's speed table

// `entries` is the table's size, not its last index: with 6 entries, 5 passes and 6 is refused.
// Callers store the value only on true, which is what keeps the old one.
bool in_table(const char *what, int value, int entries) {
    if (value >= 0 && value < entries) return true;
    printf("[%s:%d] %s %d is outside 0..%d: kept the old value\n", __FILE__, __LINE__, what, value, entries - 1);
    return false;
}

void set_time_zone(int zone) {
    if (in_table("time zone", zone, kTimeZones)) config_get()->nTimeZone = zone;
}

void set_motion_sensitivity(int level) {
    if (in_table("motion sensitivity", level, kMotionLevels)) motion_set_sensitivity(level);
}

// 2014 and 2015 in the command loop: a level other than the current one is
// set when it is in the table; every one is reported as received.
void change_gsensor_level(const char *command, const char *what, int current, int level, void (*set)(int)) {
    // An unchanged level is neither checked nor set again, which spares the sensor a needless
    // call.
    if (current != level && in_table(what, level, kGsensorLevels)) {
        set(level);
        printf("[%s:%d] %s changed : %d \n", __FILE__, __LINE__, command, level);
    }
    printf("[%s:%d] >>>>>>>>>>>> %d  received!\n", __FILE__, __LINE__, level);
}

constexpr int kSourceLive = 0;

// 2021: quality choice 0..2 is stored as 2, 1, 0.
void store_quality(int param) {
    config_t *cfg = config_get();
    // Callers must have checked for 0..2, since the result goes into an unsigned byte: a param of
    // 3 would give -1 and be stored as 255.
    int q = 2 - param;
    for (int ch = 0; ch < 2; ++ch) {
        cfg->Camera[ch].Park.nQuality = static_cast<uint8_t>(q);
        const device_camera_t &cam = ch == 0 ? device_config()->front : device_config()->rear;
        // The parking resolution is reset along with the quality, for each camera to the low byte
        // of its own device entry.
        cfg->Camera[ch].Park.nResol = static_cast<uint8_t>(cam.supportResolution0 & 0xFF);
    }
}

// 2023: the UI's layout 0..3 maps to the display's 0, 2, 1, 3.
bool store_disp_mode(int param) {
    static const int map[4] = {0, 2, 1, 3};
    // Refusing here keeps the index inside the map and leaves the stored mode as it was. Choice 1
    // becomes 2 and choice 2 becomes 1; 0 and 3 stay.
    if (param < 0 || param > 3) return false;
    config_get()->nDispMode = map[param];
    return true;
}

// The lane-warning settings, the same in the wait and the loop (7008 only in
// the loop).
bool store_ldws(const system_msg_t &m) {
    config_t *cfg = config_get();
    switch (m.command) {
    case MSG_LDWS_SET_ENABLE:
        // A value outside the table still returns true below: the command was recognised, only its
        // value was refused.
        if (in_table("lane warning speed", m.param, kLdwsSpeeds)) cfg->nLdwsEnable = m.param;
        return true;
    case MSG_LDWS_SET_TOP_LINE: cfg->nLdwsTopLine = m.param; return true;
    case MSG_LDWS_SET_BOTTOM_LINE: cfg->nLdwsBottomLine = m.param; return true;
    // The tire lines are moved 15 to the right here and 15 to the left for the other side: 100 is
    // stored as 115, and 300 as 285.
    case MSG_LDWS_SET_LEFT_TIRE: cfg->nLdwsLeftTire = m.param + 15; return true;
    case MSG_LDWS_SET_RIGHT_TIRE: cfg->nLdwsRightTire = m.param - 15; return true;
    case MSG_LDWS_RESET_AXIS: cfg->bLdwsResetAxis = 1; return true;
    case MSG_LDWS_SET_SPARE: cfg->nLdwsSpare = m.param; return true;
    case MSG_LDWS_SET_LEFT_OFFSET: cfg->nLdwsLeftOffset = m.param; return true;
    case MSG_LDWS_SET_RIGHT_OFFSET: cfg->nLdwsRightOffset = m.param; return true;
    // False tells that the command is not a lane-warning setting.
    default: return false;
    }
}

void print_mode_line(const char *who) {
    // Tests the parking bit alone, so a status of 0, with nothing recording, prints as NORMAL.
    if (record_manager_status() & SYSTEM_MODE_PARKING)
        printf("------------- (%s) : SYSTEM_MODE_PARKING ---------------\n", who);
    else
        printf("------------- (%s) : SYSTEM_MODE_NORMAL ---------------\n", who);
}

// encoder_set_mode_param takes 1 for the driving parameters, 0 for parking.
void apply_mode_params() { encoder_set_mode_param(config_get()->nAcc == 1 ? 1 : 0); }

// Encoder and capture started again, with the cameras on the LCD.
void start_capture_and_encoder() {
    // The encoder is started before the capture that feeds it, with short pauses between the
    // stages. All four capture devices are started whatever the camera count is.
    hal_encoder_start();
    kca_msleep(50);
    hal_capture_init(MAX_CAMERA_CHANNEL);
    kca_msleep(50);
    for (int dev = 0; dev < 4; ++dev) hal_capture_start(dev);
    hal_display_set_source(kSourceLive);
    hal_display_set_mode(kDisplayModeLcd);
}

// Expects recording and capture to be stopped already, as MSG_UI_REC_STOP does. Param 1 takes the
// full restart with fresh encoder parameters; other values take the resume, which leaves the
// parameters alone.
void restart(int param) {
    if (param == 1) capture_encoder_restart();
    else capture_encoder_resume();
    kca_msleep(1000);
    recording_start();
}

}  // namespace

void recording_start() {
    // The mode is settled before the record manager is told to go, so recording starts in the
    // right one.
    reset_system_mode();
    record_manager_ready();
    print_mode_line("recording_start");
    event_reset();
}

void recording_stop() {
    print_mode_line("recording_stop");
    // The event file is stopped before the normal recording is closed.
    record_manager_event_stop(1);
    record_manager_close();
    // Closing is finished by the record manager elsewhere, so its status is polled until no mode
    // bit is left. The limit is reached after 250 sleeps of 250 ms, about 62.5 s; the stop then
    // goes on regardless, so callers can't take a status of 0 for granted.
    for (int check = 1;; ++check) {
        if (record_manager_status() == 0) break;
        if (check == 251) {
            printf(RED "Waiting TIMEOUT" NORMAL "\n");
            break;
        }
        kca_msleep(250);
    }
    event_reset();
}

// Capture stops before the encoder it feeds, and the queue is reset last, when the encoder no
// longer adds to it. The start functions turn the display on again, except
// parking_onechannel_capture_start.
void capture_encoder_stop() {
    hal_display_onoff(0);
    hal_capture_stop_all();
    hal_encoder_stop();
    hal_encoder_queue_reset();
}

void capture_encoder_restart() {
    // The camera count comes first, because the capture start further down uses
    // MAX_CAMERA_CHANNEL.
    camera_count_update(0, 0);
    printf("MAX_CAMERA_CHANNEL = %d\n", MAX_CAMERA_CHANNEL);
    config_t *cfg = config_get();
    // A short switch through another resolution makes the encoder take the
    // parameters afresh.
    if (cfg->nAcc != 1) {
        // Both cameras' real codes are kept aside and put back right after the encoder call, so
        // the switch leaves no trace in the settings. Parking and driving have separate fields,
        // hence the two branches.
        uint8_t keep[2] = {cfg->Camera[0].Park.nResol, cfg->Camera[1].Park.nResol};
        cfg->Camera[0].Park.nResol = cfg->Camera[1].Park.nResol = 3;
        encoder_set_mode_param(0);
        cfg->Camera[0].Park.nResol = keep[0];
        cfg->Camera[1].Park.nResol = keep[1];
    } else {
        uint8_t keep[2] = {cfg->Camera[0].Record.nResol, cfg->Camera[1].Record.nResol};
        cfg->Camera[0].Record.nResol = cfg->Camera[1].Record.nResol = 2;
        encoder_set_mode_param(1);
        cfg->Camera[0].Record.nResol = keep[0];
        cfg->Camera[1].Record.nResol = keep[1];
    }
    kca_msleep(250);
    // This second call gives the encoder the real resolutions again; without it the encoder would
    // stay on the temporary ones.
    apply_mode_params();
    kca_msleep(250);
    start_capture_and_encoder();
    hal_display_onoff(1);
}

// The lighter way back: no parameters are set, but the channel table is filled again to match the
// fresh camera count.
void capture_encoder_resume() {
    camera_count_update(0, 0);
    encoder_fill_channel_table();
    hal_capture_restart_request();
    kca_msleep(250);
    start_capture_and_encoder();
    hal_display_onoff(1);
}

// Serves both directions: 1 starts parking with the encoder's parking parameters, 0 goes back to
// driving. The parameters follow the argument and not nAcc, so the caller has to keep the two in
// step.
void parking_onechannel_capture_start(int parking) {
    camera_count_update(0, parking == 1 ? 1 : 0);
    encoder_set_mode_param(parking == 1 ? 0 : 1);
    kca_msleep(1000);
    printf(RED "\n\n %s(%d) MAX_CAMERA_CHANNEL = %d\n" NORMAL, __func__, __LINE__, MAX_CAMERA_CHANNEL);
    start_capture_and_encoder();
}

void SystemWaitingCfgComplete() {
    printf(GREEN "\n\nRunning %s(%d) ...\n\n" NORMAL, __func__, __LINE__);

    // The defaults must be in place before the UI is told to send, because its messages overwrite
    // them one by one. A setting the UI never sends keeps the value given here.
    config_t *cfg = config_get();
    config_set_gps_speed(0);
    config_set_gps_valid(0);
    memset(cfg->Gsensor, 0, sizeof cfg->Gsensor);
    cfg->nAcc = 1;
    cfg->bNoRecord = 0;
    cfg->bDebugGsensor = 0;
    cfg->bParkRearRec = 0;
    cfg->nLdwsEnable = 0;
    cfg->bLdwsResetAxis = 0;
    cfg->nLdwsCalibMode = 0;
    cfg->nLdwsTopLine = 0;
    cfg->nLdwsBottomLine = 240;
    cfg->nLdwsLeftTire = 30;
    cfg->nLdwsRightTire = 370;
    cfg->nLdwsWarning = 0;
    cfg->nLdwsSpare = 0;
    cfg->nLdwsLeftOffset = 5;
    cfg->nLdwsRightOffset = 5;
    cfg->Camera[0].Park.nFPS = 30;
    cfg->Camera[1].Park.nFPS = 30;
    cfg->bHalfRateAt15 = 0;

    // The same id goes both ways: here it invites the UI to send its settings, and when it comes
    // back on MSGQ_APP it ends the wait.
    app_send_msg(MSGQ_UI, MSG_UI_CFG_COMPLETE);

    system_msg_t m;
    for (;;) {
        // A failed receive leaves nothing usable in `m`, so it is simply tried again.
        if (msgq_recv(&m, MSGQ_APP, 0) < 0) continue;
        switch (m.command) {
        case MSG_UI_SET_NO_RECORD: cfg->bNoRecord = m.param; break;
        case MSG_UI_DEBUG_GSENSOR: cfg->bDebugGsensor = 1; break;
        case MSG_UI_SET_ACC: cfg->nAcc = m.param; break;
        case MSG_UI_SET_TIMEZONE: set_time_zone(m.param); break;
        case MSG_UI_MOTION_SENSITIVITY: set_motion_sensitivity(m.param); break;
        case MSG_UI_GSENSOR_SENSORTIVITY:
            // Set without comparing with the current level, unlike in the command loop.
            if (in_table("G-sensor level", m.param, kGsensorLevels)) gsensor_set_level(m.param);
            break;
        case MSG_UI_PARK_GSENSOR_SENSITIVITY:
            if (in_table("parking G-sensor level", m.param, kGsensorLevels)) gsensor_set_park_level(m.param);
            break;
        case MSG_UI_SET_PARK_REAR_REC: cfg->bParkRearRec = m.param; break;
        case MSG_UI_SET_FRONT_FPS: cfg->nFrontFps = m.param; break;
        case MSG_UI_SET_REAR_FPS: cfg->nRearFps = m.param; break;
        case MSG_UI_DEBUG_GPS: cfg->bDebugGps = m.param; break;
        case MSG_UI_SET_MEMORYRATIO: disk_set_memory_ratio(m.param); break;
        case MSG_UI_SET_REC_QUALITY:
            if (m.param >= 0 && m.param <= 2) store_quality(m.param);
            break;
        case MSG_UI_SET_DISP_MODE: store_disp_mode(m.param); break;
        case MSG_UI_SET_CAMERA_COUNT: MAX_CAMERA_CHANNEL = static_cast<uint8_t>(m.param); break;
        // The only way out: without this message the start-up never goes on to recording.
        case MSG_UI_CFG_COMPLETE: return;
        default: store_ldws(m); break;  // 7008 and unknown ids are dropped
        }
    }
}

// Handles one message to its end on the caller's thread. Commands that restart the capture take
// seconds because of their sleeps.
void app_handle_command(const system_msg_t &m) {
    config_t *cfg = config_get();
    switch (m.command) {
    case MSG_POWER_ON: printf("%s ############### MSG_POWER_ON ###############\n", "AppStart"); break;
    case MSG_POWER_OFF_ALL_INSTANTLY: system_exit_notify(); break;
    case MSG_POWER_OFF_SILENT: system_exit_quiet(); break;
    case MSG_UI_SET_TIMEZONE: set_time_zone(m.param); break;
    case MSG_UI_REC_STOP:
        printf(RED "\n\n %s(%d) MSG_UI_REC_STOP\n" NORMAL, "AppStart", __LINE__);
        // Raised before the stop begins, so it already holds during the long wait for the
        // recording to close.
        modeChangeBusy = 1;
        recording_stop();
        capture_encoder_stop();
        // Sent only after everything has stopped, so the UI can take it as the sign that a restart
        // may follow.
        app_send_msg(MSGQ_UI, MSG_UI_REC_STOP_CFM);
        break;
    case MSG_UI_REC_RESTART:
        modeChangeBusy = 1;
        restart(m.param);
        break;
    case MSG_UI_REC_RESTART_ACC_LO:
        modeChangeBusy = 1;
        // The ACC state is set before the restart, whose recording_start settles the system mode.
        SET_SYSTEM_ACC(0);
        restart(m.param);
        break;
    case MSG_UI_REC_RESTART_ACC_HI:
        modeChangeBusy = 1;
        SET_SYSTEM_ACC(1);
        restart(m.param);
        break;
    case MSG_UI_REC_STOP_RESTART:
        // Does both halves in one command, without a confirmation in between. The fixed sleeps
        // alone add up to 2.6 s.
        modeChangeBusy = 1;
        recording_stop();
        capture_encoder_stop();
        kca_msleep(1000);
        capture_encoder_restart();
        kca_msleep(1000);
        recording_start();
        break;
    case MSG_UI_MOTION_SENSITIVITY: set_motion_sensitivity(m.param); break;
    case MSG_UI_GSENSOR_SENSORTIVITY:
        change_gsensor_level("MSG_UI_GSENSOR_SENSORTIVITY", "G-sensor level", cfg->Sensor.nSenseGsensor, m.param,
                             gsensor_set_level);
        break;
    case MSG_UI_PARK_GSENSOR_SENSITIVITY:
        change_gsensor_level("MSG_UI_PARK_GSENSOR_SENSITIVITY", "parking G-sensor level",
                             cfg->Sensor.nSenseParkGsensor, m.param, gsensor_set_park_level);
        break;
    case MSG_UI_SET_PARK_REAR_REC: cfg->bParkRearRec = m.param; break;
    case MSG_UI_SET_FRONT_FPS: cfg->nFrontFps = m.param; break;
    case MSG_UI_SET_REAR_FPS: cfg->nRearFps = m.param; break;
    case MSG_UI_SET_REC_QUALITY:
        if (m.param >= 0 && m.param <= 2) {
            printf("[%s:%d] >>>>>>>>>>>> %d  received!\n", __FILE__, __LINE__, 2 - m.param);
            store_quality(m.param);
        }
        break;
    case MSG_UI_SET_ZOOM: hal_display_set_zoom(m.param == 1 ? 1 : 0); break;
    case MSG_UI_SET_DISP_MODE:
        store_disp_mode(m.param);
        // Runs even when the choice was refused; the display then gets the stored layout again.
        hal_display_set_layout(cfg->nDispMode);
        break;
    case MSG_UI_SET_DISP_ONOFF: hal_display_onoff(m.param); break;
    case MSG_UI_SET_ALPHABLEND:
        hal_display_alphablend_set_level(250);
        hal_display_alphablend_set_onoff(m.param);
        break;
    case MSG_UI_EVENT_KEY:
        if (modeChangeBusy) break;
        printf("------------- Short KEY ---------------\n");
        event_manual_key();
        break;
    case MSG_UI_GPS_REOPEN: gps_request_reopen(); break;
    case MSG_UI_SET_COLORKEY: hal_display_alphablend_set_colorkey(kColorKey[0], kColorKey[1], kColorKey[2]); break;
    case MSG_UI_SET_TVOUT:
        if (!modeChangeBusy) {
            // The layout follows the camera count, for TV and LCD alike: 1 with a single camera, 0
            // otherwise.
            int layout = MAX_CAMERA_CHANNEL == 1 ? 1 : 0;
            if (m.param) {
                printf("------------- tv ---------------\n");
                hal_display_set_mode(kDisplayModeCvbs);
            } else {
                printf("------------- lcd ---------------\n");
                hal_display_set_mode(kDisplayModeLcd);
            }
            hal_display_set_layout(layout);
        }
        // Confirmed even when the switch was skipped during a mode change, so the UI always gets
        // its answer.
        app_send_msg(MSGQ_UI, MSG_UI_SET_TVOUT_CFM);
        break;
    case MSG_UI_SWITCH_RECMODE:
        printf(RED "Recording: MSG_UI_SWITCH_RECMODE ..." NORMAL "\n");
        modeChangeBusy = 1;
        if (m.param) {
            checkSystemMode(SYSTEM_MODE_PARKING, 1);
            SET_SYSTEM_ACC(1);
        } else {
            checkSystemMode(SYSTEM_MODE_NORMAL, 1);
            SET_SYSTEM_ACC(0);
        }
        break;
    case MSG_UI_SWITCH_RECMODE_RRESTART_PRE:
        printf(RED "Driving : Recording Stopping ..." NORMAL "\n");
        SET_SYSTEM_ACC(1);
        modeChangeBusy = 1;
        // First half of the return to driving. The UI gets the confirmation and then sends
        // MSG_UI_SWITCH_RECMODE_RRESTART, which only starts things and relies on this stop and on
        // the busy mark set here.
        recording_stop();
        capture_encoder_stop();
        app_send_msg(MSGQ_UI, MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM);
        break;
    case MSG_UI_SWITCH_RECMODE_RRESTART:
        printf(RED "Driving : Capture Starting ..." NORMAL "\n");
        parking_onechannel_capture_start(0);
        kca_msleep(1000);
        printf(RED "Driving : Recording Starting ..." NORMAL "\n");
        recording_start();
        break;
    case MSG_UI_SWITCH_PARK_RRESTART:
        // With param 1 the recording is stopped here; other values mean that it has been stopped
        // before. Both ways then share the start below.
        if (m.param == 1) {
            printf(RED "Parking : Recording Stopping ..." NORMAL "\n");
            SET_SYSTEM_ACC(0);
            modeChangeBusy = 1;
            recording_stop();
            capture_encoder_stop();
            printf(RED "Parking : Capture Starting ..." NORMAL "\n");
        } else {
            printf(RED "Parking : Capture Starting ..." NORMAL "\n");
            modeChangeBusy = 1;
            SET_SYSTEM_ACC(0);
        }
        // This start and the sleep after it take at least 2.1 s, during which no other command is
        // handled.
        parking_onechannel_capture_start(1);
        kca_msleep(1000);
        printf(RED "Parking : Recording Starting ..." NORMAL "\n");
        recording_start();
        break;
    case MSG_UI_SWITCH_PARK_CFM:
        printf(RED "Parking : MSG_UI_SWITCH_PARK_CFM..." NORMAL "\n");
        modeChangeBusy = 0;
        break;
    case MSG_UI_SWITCH_NOR_CFM:
        printf(RED "Driving : MSG_UI_SWITCH_NOR_CFM..." NORMAL "\n");
        modeChangeBusy = 0;
        break;
    case MSG_UI_PLAYER_READY: printf("############### Not Yet : MSG_UI_PLAYER_READY ######\n"); break;
    case MSG_UI_PLAYER_START:
        printf("Receive Message :  MSG_UI_PLAYER_START %s \n", m.text);
        playback_play(m.text);
        break;
    case MSG_UI_PLAYER_SWITCH: playback_switch_channel(); break;
    case MSG_UI_PLAYER_QUIT: playback_stop(); break;
    // Toggles: state 1 becomes 2, and any other state becomes 1.
    case MSG_UI_PLAYER_PAUSE: playback_set_state(playback_get_state() == 1 ? 2 : 1); break;
    case MSG_UI_PLAYER_POS: {
        int pos = playback_get_position();
        system_msg_t r;
        // Cleared so that the fields not set here go out as zero.
        memset(&r, 0, sizeof r);
        r.mtype = MSGQ_UI;
        r.command = MSG_UI_PLAYER_POS;
        // A negative position is reported as 0, so the UI never sees one below the start.
        r.param = pos < 0 ? 0 : pos;
        if (msgq_send(&r) < 0) printf("%s:%d::msgsnd error : \n", __FILE__, __LINE__);
        break;
    }
    case MSG_UI_PLAYER_SEEK: playback_seek(m.param); break;
    case MSG_UI_PLAYER_CAPTURE:
        // Waits for playback state 2 for at most 100 steps of 10 ms, about 1 s, then goes on in
        // any case. The further 250 ms are added even when the state was right at once.
        for (int i = 0; i < 100 && playback_get_state() != 2; ++i) kca_msleep(10);
        kca_msleep(250);
        break;
    case MSG_UI_LIVE_CAPTURE: break;
    case MSG_LDWS_SET_ENABLE:
        printf("----- MSG_LDWS_SET_ENABLE ---------------\n");
        store_ldws(m);
        break;
    case MSG_LDWS_SET_CALIB_MODE: cfg->nLdwsCalibMode = m.param; break;
    default: store_ldws(m); break;  // everything else is dropped
    }
}

// Expects SystemWaitingCfgComplete to have run, since bNoRecord comes from there.
void AppStart() {
    config_t *cfg = config_get();
    if (cfg->bNoRecord == 0) {
        // On a read-only disk the UI is told and recording is not started, but the command loop
        // still runs, so settings and playback commands keep being handled.
        if (disk_is_readonly()) app_send_msg(MSGQ_UI, MSG_UI_DISK_READONLY);
        else record_manager_ready();
    }
    // The settings wait left this at 0; it changes to 1 only after the first recording start has
    // been requested.
    cfg->bHalfRateAt15 = 1;

    system_msg_t m;
    for (;;) {
        if (msgq_recv(&m, MSGQ_APP, 0) < 0) continue;
        app_handle_command(m);
    }
}
