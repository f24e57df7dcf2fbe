// What the screens' device helpers (BaseCtrl's setters, DeviceHelpers.cpp)
// are built on. The helpers: lamps, backlight, microphone, GPS power,
// the rear camera and its plug reports, each one value written into a
// driver's sysfs attribute by "/bin/echo ... > ATTRIBUTE" (the rear chip's
// mirror written straight, amixer run with its arguments for the
// microphone); nothing is read back. Also the card's device name and the
// kit's theme and language.
//
// Threads: any; the commands run synchronously. The backlight state is the
// global backlightOn.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace devices {

// Where the board's attributes are ("" on the board; tests put a scratch
// folder in front) and what runs a command (the shell by default).
std::string &attributeRoot();
std::function<int(const char *)> &commandRunner();
// Writes "<value>\n" straight into an attribute (its board path, under
// attributeRoot); an attribute that does not exist is not made (a chip
// that is not there). false, with a log line, when it cannot be written.
// Tests may put a recorder in place of the writer.
std::function<bool(const std::string &path, int value)> &attributeWriter();
bool writeAttribute(const std::string &boardPath, int value);

// LED tables by the SysInfo setting (0..2, anything else the last column).
int frontSwingValue(int setting);
int frontModeValue(int setting);
int rearSwingValue(int setting);
int rearModeValue(int setting);

// The region code's theme name (1, 2, 3, 12, 16; anything else "default").
const char *regionThemeName(int code);

}  // namespace devices
