// The debug switches of "/mnt/SD0/SYSTEM/debug.xml":
//   <debug><function name="active"><func name="KEY" enable="VALUE"/>...</function></debug>
// A boolean key is on only for the exact value "true". Read once on the
// start-up path; every thread only reads them afterwards.
#pragma once

#include <functional>
#include <string>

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
// Hands each key of the file's "active" function to `key` (name, value),
// in file order. false when the file does not exist or cannot be parsed
// ("Could not parse file: %s", logged as `who`); a root that is not
// "debug" is logged ("invalid mapfile %s") and read all the same. The file
// is the card's text: parsed without entity substitution, DTD loading or
// network.
bool forEachDebugKey(const char *path, const char *who,
                     const std::function<void(const std::string &key, const std::string &value)> &key);
// Reads the file when it exists (the card's text: parsed without entity
// substitution, DTD loading or network). Keys not known are ignored.
void loadDebugConfig(const char *path = kDebugFile);
