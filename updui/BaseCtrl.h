// The updater's controller base and its board functions: speaker level,
// backlight, touch panel, LED modes and the TinyStorage record in raw NAND,
// and beside them the copies of that record between NAND and its working
// file, the shared memory segment and the card check.
//
// Attributes are written directly (what "echo VALUE > FILE" would write);
// the mixer and dd are started as programs (Command.h).
//
// Threads: the updater's main thread; setSpeakerVolume(0) also on the micom
// thread before a reset. No lock.
#pragma once

#include <cstddef>
#include <string>

#include "shared/tiny_storage.h"

namespace updui {

// Where the board functions act. The board's places; tests point them
// elsewhere before they call.
struct BoardPlaces {
    std::string attributeRoot;  // put before every /sys and /proc path ("" on the board)
    std::string nandDevice = "/dev/ndda1";
    long tinyOffset = 93323264;  // 0x5900000
    std::string tinyWorkFile = "/tmp/tinyStorage.cfg";
};
BoardPlaces &boardPlaces();

inline constexpr const char *kBacklightAttr = "/sys/devices/platform/vexa-gpio/backlight";
inline constexpr const char *kTouchSwitch = "/proc/ak4184";
inline constexpr const char *kFrontLedMode = "/sys/devices/platform/vexa-gpio/mode";
inline constexpr const char *kRearLedMode = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/mode";

class BaseCtrl {
public:
    BaseCtrl() = default;
    virtual ~BaseCtrl() = default;

    // Levels 0..5 run the mixer ("numid=17" 0, 15, 18, 21, 24, 26); the
    // mixer's wait status, or -1 when nothing ran (other levels).
    int setSpeakerVolume(int level);
    // Indexes 0..3 write 500, 1600, 2900, 5000; any other writes 0 (off).
    void setBacklight(unsigned index);
    // "i" (on) or "d" (off) into the touch controller's switch.
    void setTouchEnable(bool on);
    // The value into the front LEDs' mode, then the rear camera chip's.
    void setLedModes(int mode);

    // Fills the global record from NAND (see the .cpp); 1 when the working
    // file could be read, else 0.
    int loadTinyStorage();
    // loadTinyStorage, then "language = %d"; 1.
    int tinyStorageToSysConfig();

    const std::string &getName() const { return name; }

protected:
    std::string name;
};

// The updater's copy of the record. Its start value is the updater's
// default: the magic, utcOffset 81, every other byte 0.
TinyStorage *getTinyStorage();
TinyStorage updaterDefaultTinyStorage();

// NAND -> working file, and working file -> NAND (never cutting the
// partition image). false when dd failed.
bool readTinyStorage();
bool writeTinyStorage();

// The System V segment of `key`: 32 bytes, made when missing (mode 0600),
// zeroed. Null after "shmget Error" or "shmat Error".
void *get_shm(int key);

// An entry of the mount table (`table`, "/proc/mounts" on the board) has
// exactly the mount point "/mnt/SD0"; prints "sdcard exist" for each.
bool mmc_mounted(const char *table = "/proc/mounts");

}  // namespace updui
