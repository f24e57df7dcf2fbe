// The board folder: what `vboard create` lays out and what the sandbox binds
// at the board's own paths. Everything the board's programs see of the board
// lives below one folder on the host; nothing of the host is writable to them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vboard {

namespace fs = std::filesystem;

// Working directory of the system's programs inside the sandbox: it holds
// ./bin, ./etc and share/.
inline constexpr const char *kWorkDir = "/nand1/roadlens";
// Where the virtual board's own helpers (tool stand-ins, preload library)
// appear inside the sandbox, read-only.
inline constexpr const char *kToolsDir = "/opt/vboard";
// The board folder's run/ (sockets, logs, board clock) inside the sandbox.
inline constexpr const char *kRunDir = "/run/vboard";
// The SD card's mount point: a mount of its own in every sandbox, read-only
// when the board's /proc/mounts says so.
inline constexpr const char *kCardMount = "/mnt/SD0";
// The card's files wherever it is mounted, in every sandbox: what the card
// holds while /mnt/SD0 is unmounted (the formatter, a mount and the card
// driver's verbs reach it here; the board's programs use /mnt/SD0).
inline constexpr const char *kCardFiles = "/run/vboard-card";
// The card's devices while it is in the slot: the whole card and its
// partition, both reading the card's file system from its boot sectors on.
inline constexpr const char *kCardDevices[2] = {"/dev/mmcblk0p1", "/dev/mmcblk0"};
// What the devices read: the card's partition (Board::card_boot()).
inline constexpr const char *kCardBoot = "/mnt/SD0.boot";
// The board folder's run/ file that says whether the card is in its slot
// ("out"; no file: in), kept across reboots.
inline constexpr const char *kCardSlotFile = "card.slot";
// The board folder's run/ file (a 64-bit word every board process maps)
// naming the card's mount whose writes fail since `card ro` left it to files
// open for writing; 0: none.
inline constexpr const char *kCardRefusedMountFile = "card-ro";
// The board folder's dev/ (the NAND's areas and partition images, the boot
// areas of the SD/MMC devices) inside the sandbox, where the board daemon
// keeps them.
inline constexpr const char *kBoardDevDir = "/run/vboard-dev";
// Present in a bench board's run/ (/run/vboard/bench inside).
inline constexpr const char *kBenchMark = "bench";
// In run/: how far the GUI kit's timers were moved on, a 64-bit count of
// milliseconds shared by the board's processes (the kit reads it at
// /run/vboard/timers).
inline constexpr const char *kTimersFile = "timers";

// Where the built pieces of the project are, found next to the vboard
// program itself (build/bin/vboard).
struct BuildTree {
    fs::path bin;      // build/bin: the board's programs
    fs::path modules;  // build/modules: loadable kernel modules (*.ko)
    fs::path libexec;  // build/lib/vboard: stand-ins and helpers
    fs::path source;   // build/source: a link to the source tree (etc/ and share/)
    fs::path share;    // build/share: generated data (pictures), laid over share/
    fs::path fonts;    // build/fonts: the bench programs' fonts
    static BuildTree locate();
};

// What `vboard create` can be told about the board's card.
struct CreateOptions {
    uint64_t card_bytes = 0;  // capacity of the card (0: the default card)
    bool card_readonly = false;
    // The technician's bench unit: its programs, fonts and modules in
    // /nand1, and the two network capabilities its sandboxes keep.
    bool bench = false;
};

struct Board {
    fs::path root;  // the board folder

    fs::path card() const { return root / "mnt/SD0"; }
    fs::path nand() const { return root / "nand1"; }
    fs::path workdir() const { return root / "nand1/roadlens"; }
    fs::path sys() const { return root / "sys"; }
    fs::path proc() const { return root / "proc"; }
    fs::path etc() const { return root / "etc"; }
    fs::path dev() const { return root / "dev"; }
    fs::path run() const { return root / "run"; }
    // What the speaker played (sound/NNNN.wav).
    fs::path sound() const { return root / "sound"; }

    // The card's area table, written by the area formatter.
    fs::path card_table() const { return root / "mnt/SD0.ffat"; }
    // The card's partition from its start: the FAT32 boot sectors, zeros
    // after them (a sparse file of the card's size).
    fs::path card_boot() const { return root / "mnt/SD0.boot"; }

    bool exists() const;
    // Lays out a fresh board; fails when the folder holds anything else.
    void create(const BuildTree &build, const CreateOptions &opt = {}) const;
    // The card is mounted read-only (the board's /proc/mounts).
    bool card_readonly() const;
    // The card is in its slot (run/card.slot).
    bool card_in_slot() const;
    // A sandbox of its own starts as the board powers on: a card in the
    // slot is mounted, /proc/mounts says so.
    void power_on_card() const;
    // Laid out with --bench (DIR/run/bench).
    bool bench() const;
};

// sysctl files under /proc/sys that the board's programs write; the board
// keeps its own copy of each, seeded with the host's current value.
extern const std::vector<std::string> kProcSysVm;
extern const std::vector<std::string> kProcSysKernel;

}  // namespace vboard
