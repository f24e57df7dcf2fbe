// The command loop and the settings wait, one command at a time, with the
// queue in a private IPC namespace: settings that index tables are checked
// where they arrive, the mode-change flag keeps the record key and the
// TV-out switch away, and the mode switch reaches the record manager.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "event/event.gsensor.h"
#include "h264_fixture.h"
#include "private_ns.h"
#include "record/record.manager.h"
#include "system/system.app.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

namespace {

struct Msg {
    int command, param, param2;
    bool operator==(const Msg &o) const { return command == o.command && param == o.param && param2 == o.param2; }
};
std::ostream &operator<<(std::ostream &os, const Msg &m) {
    return os << "{" << m.command << "," << m.param << "," << m.param2 << "}";
}

struct CommandLoop : testing::Test {
    fixture::TempDir dir{"input0"};
    void SetUp() override {
        fixture::private_ipc();
        ASSERT_EQ(msgq_open(), 1);
        for (long t : {MSGQ_UI, MSGQ_APP, MSGQ_RECORD_MANAGER, MSGQ_EVENT_MANAGER}) drain(t);
        config_init();
        gsensor_attr_dir = dir.path.c_str();
        record_manager_set_status(0);
        modeChangeBusy = 0;
    }
    void TearDown() override { modeChangeBusy = 0; }
    static std::vector<Msg> drain(long mtype) {
        std::vector<Msg> out;
        system_msg_t m;
        while (msgq_recv(&m, mtype, 1) >= 0) out.push_back({m.command, m.param, m.param2});
        return out;
    }
    static void command(int id, int param = 0) {
        system_msg_t m;
        memset(&m, 0, sizeof m);
        m.mtype = MSGQ_APP;
        m.command = id;
        m.param = param;
        app_handle_command(m);
    }
    static std::string quiet_command(int id, int param = 0) {
        testing::internal::CaptureStdout();
        command(id, param);
        return testing::internal::GetCapturedStdout();
    }
};

struct Setting {
    int id, param;
    int (*get)();
    int stored;  // the value afterwards (the old one when refused)
    int old;     // the start value below
};

int time_zone() { return config_get()->nTimeZone; }
int drive_level() { return config_get()->Sensor.nSenseGsensor; }
int park_level() { return config_get()->Sensor.nSenseParkGsensor; }
int ldws_speed() { return config_get()->nLdwsEnable; }

// Start values the cases below change from.
void start_values() {
    config_t *cfg = config_get();
    cfg->nTimeZone = 83;
    cfg->Sensor.nSenseGsensor = 3;
    cfg->Sensor.nSenseParkGsensor = 2;
    cfg->nLdwsEnable = 1;
}

const Setting kSettings[] = {
    {MSG_UI_SET_TIMEZONE, 96, time_zone, 96, 83},
    {MSG_UI_SET_TIMEZONE, 97, time_zone, 83, 83},
    {MSG_UI_SET_TIMEZONE, -1, time_zone, 83, 83},
    {MSG_UI_GSENSOR_SENSORTIVITY, 5, drive_level, 5, 3},
    {MSG_UI_GSENSOR_SENSORTIVITY, 6, drive_level, 3, 3},
    {MSG_UI_PARK_GSENSOR_SENSITIVITY, 5, park_level, 5, 2},  // offered by the user interface: detection off
    {MSG_UI_PARK_GSENSOR_SENSITIVITY, 300, park_level, 2, 2},
    {MSG_LDWS_SET_ENABLE, 3, ldws_speed, 3, 1},
    {MSG_LDWS_SET_ENABLE, 4, ldws_speed, 1, 1},
};

}  // namespace

// Out of its table a setting is logged and the old value stays, in the
// command loop and in the settings wait alike.
TEST_F(CommandLoop, SettingsOutsideTheirTablesAreRefusedWhereTheyArrive) {
    for (const Setting &s : kSettings) {
        SCOPED_TRACE(testing::Message() << s.id << "=" << s.param);
        start_values();
        std::string log = quiet_command(s.id, s.param);
        EXPECT_EQ(s.get(), s.stored);
        if (s.stored != s.param) {
            EXPECT_NE(log.find("kept the old value"), std::string::npos) << log;
        }

        // The wait puts its own start values in first (the lane warning's
        // among them); the user interface's settings come after.
        msgq_post_at(__FILE__, __LINE__, MSGQ_APP, s.id, s.old);
        msgq_post_at(__FILE__, __LINE__, MSGQ_APP, s.id, s.param);
        msgq_post_at(__FILE__, __LINE__, MSGQ_APP, MSG_UI_CFG_COMPLETE);
        testing::internal::CaptureStdout();
        SystemWaitingCfgComplete();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.get(), s.stored) << "in the settings wait";
        drain(MSGQ_UI);
    }
}

// A mode switch sets the flag: the record key is then ignored without a
// word and the TV-out switch only answers; the user interface's
// acknowledgement clears it.
TEST_F(CommandLoop, TheModeChangeFlagHoldsOffTheRecordKeyUntilAcknowledged) {
    config_get()->nAcc = 1;
    record_manager_set_status(SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL);
    quiet_command(MSG_UI_SWITCH_RECMODE, 0);
    EXPECT_EQ(modeChangeBusy.load(), 1);
    EXPECT_EQ(static_cast<int>(config_get()->nAcc), 0) << "ACC LO after the switch to parking";
    EXPECT_EQ(drain(MSGQ_RECORD_MANAGER), (std::vector<Msg>{{MSG_RECORD_EVENT_STOP, 0, 1},
                                                            {MSG_RECORD_CHANGE_MODE, 0, SYSTEM_MODE_PARKING}}));

    std::string log = quiet_command(MSG_UI_EVENT_KEY);
    EXPECT_EQ(log.find("Short KEY"), std::string::npos);
    EXPECT_TRUE(drain(MSGQ_EVENT_MANAGER).empty());
    log = quiet_command(MSG_UI_SET_TVOUT, 1);
    EXPECT_EQ(log.find("------------- tv"), std::string::npos);
    EXPECT_EQ(drain(MSGQ_UI), (std::vector<Msg>{{MSG_UI_SET_TVOUT_CFM, 0, 0}}));

    quiet_command(MSG_UI_SWITCH_PARK_CFM);
    EXPECT_EQ(modeChangeBusy.load(), 0);
    log = quiet_command(MSG_UI_EVENT_KEY);
    EXPECT_NE(log.find("------------- Short KEY ---------------"), std::string::npos);
    EXPECT_EQ(drain(MSGQ_EVENT_MANAGER), (std::vector<Msg>{{MSG_EVENT_MANUAL_KEY, 0, 0}}));

    // Back to driving: from parking, ACC HI.
    record_manager_set_status(SYSTEM_MODE_PARKING);
    quiet_command(MSG_UI_SWITCH_RECMODE, 1);
    EXPECT_EQ(static_cast<int>(config_get()->nAcc), 1);
    EXPECT_EQ(drain(MSGQ_RECORD_MANAGER), (std::vector<Msg>{{MSG_RECORD_CHANGE_MODE, 0, SYSTEM_MODE_NORMAL}}));
    quiet_command(MSG_UI_SWITCH_NOR_CFM);
    EXPECT_EQ(modeChangeBusy.load(), 0);
}

// The recording start: the mode from ACC, then 600; the stop: 602 with
// stop-now and 605, then the wait until the word is 0. (The restart
// commands around them drive the devices and are seen on the board.)
TEST_F(CommandLoop, RecordingStartAndStopSendTheRecordManagerItsCommands) {
    config_get()->nAcc = 0;
    testing::internal::CaptureStdout();
    recording_start();
    EXPECT_EQ(record_manager_status(), static_cast<uint32_t>(SYSTEM_MODE_PARKING));
    config_get()->nAcc = 1;
    recording_start();
    EXPECT_EQ(record_manager_status(), SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL);
    EXPECT_EQ(drain(MSGQ_RECORD_MANAGER), (std::vector<Msg>{{MSG_RECORD_READY, 0, 0}, {MSG_RECORD_READY, 0, 0}}));

    record_manager_set_status(0);  // as the record manager would after 605
    recording_stop();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(drain(MSGQ_RECORD_MANAGER),
              (std::vector<Msg>{{MSG_RECORD_EVENT_STOP, 0, 1}, {MSG_RECORD_CLOSE, 0, 0}}));
    EXPECT_EQ(log.find("Waiting TIMEOUT"), std::string::npos);
}
