// Starting and ending the kit. The configuration file ("./etc/diskorc_arm.xml"
// on the board) names the framebuffer, the input devices, the fonts, the
// theme and language folders and the start theme and language.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mmsclock.h"
#include "mmsfont.h"

struct MMSConfig {
    std::string fbDevice = "/dev/fb0";
    std::vector<std::string> inputDevices;
    std::vector<MMSFontFile> fonts;
    std::string themeDir = "share/themes";
    std::string languageDir = "share/language";
    std::string theme = "default";
    int language = 2;

    // Reads the file; false with a reason when it is missing or malformed.
    bool load(const std::string &path, std::string &error);
};

struct MMSInitSetup {
    MMSConfig config;
    // Instead of the framebuffer device: memory of this size (tests, tools).
    bool memoryDisplay = false;
    int memoryWidth = 800, memoryHeight = 480;
    // Time source of the kit's timers; null keeps the monotonic clock.
    std::shared_ptr<MMSClock> clock;
};

// The programs' start: the flags are accepted for the callers' sake; false
// (with log lines) when the configuration cannot be read or the framebuffer
// cannot be opened.
bool mmsInit(int flags, int argc, char *argv[], const std::string &configFile, const std::string &appName = "",
             const std::string &iconName = "");
bool mmsInit(const MMSInitSetup &setup);
bool mmsIsInitialised();
// Ends the kit's threads and deletes every window still there (tests and
// tools; the system's programs never end the kit).
void mmsRelease();
