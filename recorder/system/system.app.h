// The main thread's two loops on MSGQ_APP: the start-up settings wait and the
// command loop, with the mode-change flag and the stop, restart and
// mode-switch sequences.
#pragma once

#include <atomic>

// 1 from a mode or restart command until the UI's acknowledgement 2039/2040;
// while set, the record key and the TV-out switch are ignored.
extern std::atomic<int> modeChangeBusy;

// Stores the settings the UI sends until MSG_UI_CFG_COMPLETE arrives.
void SystemWaitingCfgComplete();
// Carries out the UI's commands for the rest of the process; never returns.
[[noreturn]] void AppStart();

// One message of the command loop (exposed for the loop and its tests).
void app_handle_command(const struct system_msg &msg);

void recording_start();
void recording_stop();
void capture_encoder_stop();
void capture_encoder_restart();
void capture_encoder_resume();
void parking_onechannel_capture_start(int parking);
