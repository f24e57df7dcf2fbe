// The update set on the card: the marker "RLX700_UPDATE.bin", the images in
// their flashing order, the count of failed attempts and the removal of the
// set. Plain file operations, no shell.
//
// Threads: the updater's main thread.
#pragma once

#include <string>

namespace updui {

inline constexpr const char *kCardDir = "/mnt/SD0";
inline constexpr const char *kMarkerFile = "RLX700_UPDATE.bin";
inline constexpr const char *kFailedMarkerFile = "RLX700_UPDATE.failed";
inline constexpr const char *kTriesFile = "RLX700_UPDATE.tries";
inline constexpr const char *kNoDeleteFile = "NODELETE.cfg";
inline constexpr const char *kSetPrefix = "RLX700_";
inline constexpr int kMaxAttempts = 3;

struct UpdateImage {
    const char *file;
    const char *type;  // the flashing tool's -t
};
inline constexpr UpdateImage kUpdateImages[] = {
    {"RLX700_FS.bin", "nand1"},
    {"RLX700_LOADER.bin", "bootloader"},
    {"RLX700_OS.bin", "mtd"},
};

bool fileExists(const std::string &path);

// Runs the flashing tool on each image of the card's set in order
// ("/bin/qmr7720_fwup -f CARD/FILE -t TYPE"). An image that is not on the
// card is logged "File Error (%s)" and skipped. A run that fails (a status
// other than 0, a signal, or no start) is logged "===================upgrade
// fail:%s", stops the set and counts a failed attempt. true when every
// image present went through.
bool flashUpdateSet(const std::string &card = kCardDir);

// One more failed attempt in the card's count file; the third turns the
// marker into RLX700_UPDATE.failed (the set stays for a technician, the
// next start runs the camera) and removes the count. The attempts now
// counted (0 once the set was retired).
int countFailedAttempt(const std::string &card = kCardDir);
// Forgets the failed attempts (after an update that went through).
void clearFailedAttempts(const std::string &card = kCardDir);

// Removes every entry of the card's root whose name begins with "RLX700_":
// files and links are unlinked (a link's target is left alone), folders
// emptied and removed. false when something could not be removed.
bool removeUpdateSet(const std::string &card = kCardDir);
// Creates the file when missing (what touch does to a new name).
bool touchFile(const std::string &path);

}  // namespace updui
