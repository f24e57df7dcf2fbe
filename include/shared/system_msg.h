/*
 * The message-queue record and command catalogue shared by the recorder and
 * the camera user interface. One System V queue (key 4753) carries the UI's
 * commands (mtype 200), the recorder's reports (mtype 2000) and the
 * recorder's own module messages.
 *
 * Layout on the queue: a long mtype followed by a 76-byte body. command,
 * param and param2 are 32-bit on every build so that a 64-bit host sends the
 * same 76 bytes as the 32-bit board.
 */
#ifndef SHARED_SYSTEM_MSG_H
#define SHARED_SYSTEM_MSG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SYSTEM_MSGQ_KEY 4753

typedef struct system_msg {
    long mtype;      /* destination, one of the MSGQ_* values */
    int32_t command; /* message id */
    char text[64];   /* NUL-terminated text (player start: the file path) */
    int32_t param;
    int32_t param2;
} system_msg_t;

/* Size handed to msgsnd/msgrcv: the record without mtype. */
#define SYSTEM_MSG_BODY_SIZE 76

/* The body runs from command to the end of param2 (the record itself may
 * carry tail padding on a 64-bit build, which is never sent). */
#define SYSTEM_MSG_BODY_END (offsetof(system_msg_t, param2) + sizeof(int32_t))
#ifdef __cplusplus
static_assert(SYSTEM_MSG_BODY_END - offsetof(system_msg_t, command) == SYSTEM_MSG_BODY_SIZE,
              "message body must be 76 bytes");
static_assert(offsetof(system_msg_t, command) == sizeof(long), "body follows mtype");
#else
_Static_assert(SYSTEM_MSG_BODY_END - offsetof(system_msg_t, command) == SYSTEM_MSG_BODY_SIZE,
               "message body must be 76 bytes");
#endif

/* Destinations (mtype). */
enum {
    MSGQ_DISK_MANAGER = 100,
    MSGQ_APP = 200,
    MSGQ_EVENT_MANAGER = 300,
    MSGQ_AUDIO_REC = 500,
    MSGQ_RECORD_MANAGER = 600,
    MSGQ_ALARM_SOUND = 1900,
    MSGQ_UI = 2000,
};

/* Mode words carried in param2 and in the record manager's status word. */
#define SYSTEM_MODE_NORMAL 0x10000000
#define SYSTEM_MODE_PARKING 0x20000000

/* Commands from the user interface to the recorder (mtype 200). */
enum {
    MSG_POWER_ON = 200,
    MSG_POWER_OFF_ALL_INSTANTLY = 201,
    MSG_POWER_OFF_SILENT = 202,
    MSG_UI_SET_NO_RECORD = 606,
    MSG_UI_DEBUG_GSENSOR = 607,
    MSG_UI_CFG_COMPLETE = 2000, /* both ways: end of the settings wait */
    MSG_UI_SET_ACC = 2002,
    MSG_UI_SET_TIMEZONE = 2003,
    MSG_UI_REC_STOP = 2005,
    MSG_UI_REC_RESTART = 2007,
    MSG_UI_REC_RESTART_ACC_LO = 2008,
    MSG_UI_REC_RESTART_ACC_HI = 2009,
    MSG_UI_REC_STOP_RESTART = 2010,
    MSG_UI_MOTION_SENSITIVITY = 2013,
    MSG_UI_GSENSOR_SENSORTIVITY = 2014,
    MSG_UI_PARK_GSENSOR_SENSITIVITY = 2015,
    MSG_UI_SET_PARK_REAR_REC = 2016,
    MSG_UI_SET_FRONT_FPS = 2017,
    MSG_UI_SET_REAR_FPS = 2018,
    MSG_UI_DEBUG_GPS = 2019,
    MSG_UI_SET_MEMORYRATIO = 2020, /* also on the disk manager's queue */
    MSG_UI_SET_REC_QUALITY = 2021,
    MSG_UI_SET_ZOOM = 2022,
    MSG_UI_SET_DISP_MODE = 2023,
    MSG_UI_SET_DISP_ONOFF = 2024,
    MSG_UI_SET_ALPHABLEND = 2025,
    MSG_UI_EVENT_KEY = 2026,
    MSG_UI_PARK_REPORT = 2027,
    MSG_UI_SET_CAMERA_COUNT = 2028,
    MSG_UI_GPS_REOPEN = 2029,
    MSG_UI_SET_COLORKEY = 2030,
    MSG_UI_SET_TVOUT = 2031,
    MSG_UI_SWITCH_RECMODE = 2033,
    MSG_UI_SWITCH_RECMODE_RRESTART_PRE = 2034,
    MSG_UI_SWITCH_RECMODE_RRESTART = 2036,
    MSG_UI_SWITCH_PARK_RRESTART = 2038,
    MSG_UI_SWITCH_PARK_CFM = 2039, /* both ways */
    MSG_UI_SWITCH_NOR_CFM = 2040,  /* both ways */
    MSG_UI_PLAYER_READY = 2041,
    MSG_UI_PLAYER_START = 2042,
    MSG_UI_PLAYER_SWITCH = 2043,
    MSG_UI_PLAYER_QUIT = 2046, /* both ways */
    MSG_UI_PLAYER_PAUSE = 2047,
    MSG_UI_PLAYER_POS = 2048, /* both ways */
    MSG_UI_PLAYER_SEEK = 2049,
    MSG_UI_PLAYER_CAPTURE = 2052,
    MSG_UI_LIVE_CAPTURE = 2065,
    MSG_LDWS_SET_ENABLE = 7002,
    MSG_LDWS_SET_TOP_LINE = 7003,
    MSG_LDWS_SET_BOTTOM_LINE = 7004,
    MSG_LDWS_SET_LEFT_TIRE = 7005,
    MSG_LDWS_SET_RIGHT_TIRE = 7006,
    MSG_LDWS_RESET_AXIS = 7007,
    MSG_LDWS_SET_CALIB_MODE = 7008,
    MSG_LDWS_SET_SPARE = 7009,
    MSG_LDWS_SET_LEFT_OFFSET = 7010,
    MSG_LDWS_SET_RIGHT_OFFSET = 7011,
};

/* Reports from the recorder to the user interface (mtype 2000). */
enum {
    MSG_UI_RECORDER_INITIALIZE = 2001,
    MSG_UI_ACC_NOTEQUAL = 2004,
    MSG_UI_REC_STOP_CFM = 2006,
    MSG_UI_REC_RESTART_CFM = 2011, /* known to the UI, never sent */
    MSG_UI_CLOSED_TRACOR = 2012,
    MSG_UI_SET_TVOUT_CFM = 2032,
    MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM = 2035,
    MSG_UI_PLAYER_CHANNEL = 2044,
    MSG_UI_PLAYER_STOP = 2045,
    MSG_UI_PLAYER_FPS = 2050,
    MSG_UI_PLAYER_FRAMES = 2051,
    MSG_UI_PLAYER_CAPTURE_CFM = 2053, /* known to the UI, never sent */
    MSG_UI_DISK_READONLY = 2055,
    MSG_UI_REC_READY = 2056,
    MSG_UI_REC_NOR = 2057,
    MSG_UI_REC_NOR_END = 2058,
    MSG_UI_REC_MOT = 2059,
    MSG_UI_REC_MOT_END = 2060,
    MSG_UI_REC_EVT = 2061,
    MSG_UI_REC_EVT_END = 2062,
    MSG_UI_REC_CAP_END = 2064, /* known to the UI, never sent */
    MSG_UI_LDWS_ENABLE = 7012,
    MSG_UI_LDWS_WARNING = 7013,
    MSG_UI_FC_WARNING = 7014, /* known to the UI, never sent */
    MSG_UI_GSENSOR_CRASH = 7015,
};

/* Messages between the recorder's own modules. */
enum {
    MSG_SDCARD_INSERT = 100,
    MSG_SDCARD_EJECT = 101,
    MSG_DISK_MAN_CLOSE = 104,
    MSG_UI_DISK_KEEP = 2054,
    MSG_EVENT_GSENSOR_ON = 300,
    MSG_EVENT_GSENSOR_OFF = 301,
    MSG_EVENT_MOTION_ON = 302,
    MSG_EVENT_MOTION_OFF = 303,
    MSG_EVENT_OVERSPEED_ON = 304,
    MSG_EVENT_MANUAL_KEY = 310,
    MSG_AUDIO_REC_START = 500,
    MSG_AUDIO_REC_STOP = 501,
    MSG_AUDIO_REC_PAUSE = 502,
    MSG_RECORD_READY = 600,
    MSG_RECORD_EVENT_START = 601,
    MSG_RECORD_EVENT_STOP = 602,
    MSG_RECORD_CHANGE_MODE = 603,
    MSG_RECORD_SET_MODE = 604,
    MSG_RECORD_CLOSE = 605,
    MSG_ALARM_SOUND_PLAY = 1901,
    MSG_ALARM_SOUND_PLAY_C = 1902,
    MSG_ALARM_SOUND_QUIT = 1904,
};

#ifdef __cplusplus
}
#endif

#endif
