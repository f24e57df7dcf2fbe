// The debug switches of "/mnt/SD0/SYSTEM/debug.xml":
//   <debug><function name="active"><func name="KEY" enable="VALUE"/>...</function></debug>
// A boolean key is on only for the exact value "true". Read once on the
// start-up path; every thread only reads them afterwards.
#pragma once

inline constexpr const char *kDebugFile = "/mnt/SD0/SYSTEM/debug.xml";

struct DebugConfig {
    bool temperature = false;
    bool nodelete = false;
    bool highTempNoCheck = false;
    int tempCheckTimeSet = 250;  // at least 250
    bool versionDebug = false;
    bool debugGensor = false;
    bool debugChangeMode = false;
    int debugChangeModeTime = 120;  // seconds
    bool debugChangeRec = false;
    int debugChangeRecTime = 120;  // seconds
    bool debugGps = false;
    bool debugParkingSet = false;
    bool debugVoltage = false;
    bool debugFFAT = false;
    bool debugLDWS = false;
    bool resetTouch = false;
    bool debugTemperature = false;
    bool debugIntegrate = false;  // also sets debugTemperature, debugGps, debugChangeRec, nodelete
    bool debugFocus = false;
    bool debugWatchDog = false;
    bool debugMonitor = false;
};

DebugConfig &debugConfig();
// Reads the file when it exists (the card's text: parsed without entity
// substitution, DTD loading or network). Keys not known are ignored.
void loadDebugConfig(const char *path = kDebugFile);
