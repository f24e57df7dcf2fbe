// The memory card: the checks at start (a card in the slot, made by the
// area formatter, not written by another system), the two format sequences
// (from a settings page and at start) and the mount and SYSTEM-folder
// helpers around them.
//
// The card is "/mnt/SD0", its devices "/dev/mmcblk0p1" (the partition) and
// "/dev/mmcblk0" (the whole card). The probes read the card's boot sectors
// raw; the walk and the SYSTEM copies work on the mounted folder.
//
// Threads: every function runs on its caller's thread. The start-up check
// runs on main's thread, the format sequences on whichever thread asked for
// them (a page's input timer, the kit's event thread, the report reader);
// those never return: the unit reboots or switches off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where the card's files are: "" on the board; tests put a scratch folder in
// front of every path the checks open ("/proc/mounts", "/mnt/SD0",
// "/dev/mmcblk0p1", "/tmp/SYSTEM", the formatter). Command lines keep the
// board's paths.
std::string &cardRoot();

// The popups the card checks show.
enum class CardPopup {
    CheckEmpty,      // popup_check_mmc_empty: no card
    InMmc,           // popup_in_mmc: a card went in
    Shutdown,        // popup_shutdown (with its picture type)
    FormatQuestion,  // show_format_Window: format this card?
    DamageQuestion,  // popup_damage_ffat: the card's file system is damaged, format?
    CheckMmc,        // popup_check_mmc: check the card
    StartFormat,     // popup_start_format
    MmcData,         // popup_mmc_data: the card's data is damaged, format?
    SetFactory,      // popup_set_factory: the settings are back to their defaults
};
const char *cardPopupName(CardPopup p);

// What the card checks ask of the rest of the unit. The unit's own is
// boardCardUnit(); tests record what is asked.
class CardUnit {
public:
    virtual ~CardUnit() = default;
    virtual void showPopup(CardPopup which, int seconds, int picture = 0) = 0;
    virtual void showLoading(int seconds) = 0;
    virtual bool popupPending() = 0;
    virtual void hidePopup() = 0;  // hides the popup and waits until it is closed
    virtual bool popupYes() = 0;   // the last question's answer
    virtual void playVoice(const char *name) = 0;  // "sound/009.pcm"
    virtual void micomReset() = 0;
    virtual void micomPowerOff() = 0;
    virtual void sendToRecorder(int command, int param) = 0;
    // Puts another picture into the popup on screen.
    virtual void setPopupImage(const std::string &path) = 0;
    // The sleep and the interval clock of the sequences (monotonic ms).
    virtual void sleepMs(int ms) = 0;
    virtual int64_t nowMs() = 0;
};
// The unit's own: the popup controller, the sound player, the micom link,
// the recorder's queue, real sleeps.
CardUnit &boardCardUnit();

// ---- probes -------------------------------------------------------------------------
bool mmc_mounted();
// Up to 10 tries a second apart: mount the partition, else the whole card;
// 1 once mounted, 0 when there is no card device or it never mounted.
int mmc_manual_mount(CardUnit &unit);
// 0 no card device, 1 the card is prepared for the area file system
// ("VEXAFFAT"), 2 any other card.
int mmc_alalysis_format();

struct CardInfo {
    int fat32 = 0;         // more than 65523 clusters
    int sectorSize = 0;    // bytes per sector
    int capacityMb = 0;    // the data clusters' bytes >> 20, as 16 bits
    uint64_t capacity = 0; // the same in bytes
};
// 0 not made by the area formatter or a wrong geometry (no card too),
// 1 a good card (info filled in), 2 written by another system.
int mmc_alalysis(CardInfo *info = nullptr);

// The last non-directory entry of a walk of `dir` (every folder in byte
// order, links not followed) in `last`; false when a path grew too long
// (the walk ends there).
bool findLastFile(const std::string &dir, std::string &last);

// ---- formatting ------------------------------------------------------------------------
// The six shares of the formatter for TinyStorage.mmc_ratio ("50/30/10/5/4/1");
// the start-up rows have the 2nd and 3rd exchanged. Any index outside 0..4
// takes row 5.
std::string areaShares(int mmcRatio, bool startUp);
// The formatter's arguments for a card device and a row.
std::vector<std::string> formatterArgs(const std::string &device, int mmcRatio, bool startUp);
// Only "/dev/mmcblkN" or "/dev/mmcblkNpM" is ever handed to the formatter.
bool isCardDeviceName(const std::string &device);

// "/bin/cp -a" of /mnt/SD0/SYSTEM into /tmp, and back when /tmp/SYSTEM exists.
void backupSystemFolder();
void restoreSystemFolder();

// Tells the card's FAT driver that the system starts (request 0x80017215 on
// "/mnt/SD0"); nothing without a card folder.
void ffatStartNotice();

// The start-up check; returns only with a card to go on with.
void checkMemoryCardBootSys(CardUnit &unit = boardCardUnit());
// The format from a settings page, the "readonly" event and the card
// report, with the settings rows; keeps the SYSTEM folder. Ends in a reboot.
[[noreturn]] void runDiskFormat(CardUnit &unit = boardCardUnit());
// The settings pages' format: what the memory card page's and the factory
// reset's differ in.
struct PageFormat {
    CardPopup notice;
    int noticeSeconds;
    bool resetTinyStorage;  // TinyStorage back to its own defaults, else the settings copied in
    const char *voice;      // the prompt before the formatter, or none
    int floorMs;            // the least time from the recorder's stop to the reset
    bool replacePicture;    // the last picture put into the popup on screen, else popup_shutdown
    int firstResetWaitMs;   // before the first micom reset
};
extern const PageFormat kMemoryPageFormat, kFactoryResetFormat;
// Stops the card log and the recorder, keeps the SYSTEM folder across a
// format with the settings row of `mmcRatio` and resets the board through
// the micom. A card without a card device, one that stays mounted, and a
// formatter that cannot be started are not formatted; the board is reset
// all the same.
[[noreturn]] void runPageFormat(int mmcRatio, const PageFormat &format, CardUnit &unit = boardCardUnit());
// The format at start, with the start-up rows. Ends in a reboot.
[[noreturn]] void runDiskFormatBootSys(CardUnit &unit = boardCardUnit());
// The question for a card the kernel made read-only (or that changed while
// booting): yes formats (and does not return), no returns.
void cardDataQuestion(CardUnit &unit = boardCardUnit());
