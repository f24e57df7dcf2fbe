// Small helpers of camui: shell commands, sysfs attributes, /proc files,
// System V shared memory. Failures come back as results and a console
// line, never as exceptions. Any thread may call them.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

// ---- shell commands ----------------------------------------------------------------
// Runs one command line through the shell (system()); the command's status.
// Every shell command of camui goes through here; the strings are the
// program's own (no text from the card, a message or a peer).
int sysCommand(const char *cmd);
// Tests see the commands instead of running them while a hook is set.
void setSysCommandHook(std::function<int(const std::string &)> hook);
// Runs a program with its arguments, no shell in between (argv[0] is its
// path, or a name looked up on PATH), and waits for its end: its exit status, -1 when it could not be
// started. While the command hook is set, the hook gets the arguments
// joined by single blanks instead.
int runProgram(const std::vector<std::string> &argv);

// ---- board paths ----------------------------------------------------------------
inline constexpr const char *kFrontSensorDir = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024";
inline constexpr const char *kRearChipDir = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060";
inline constexpr const char *kReportDir = "/sys/devices/platform/report";
inline constexpr const char *kCardMount = "/mnt/SD0";

// level 0 mutes (controls 17, 28, 29); 1..4 set the speaker volume and
// switch the speaker on; other levels do nothing.
void setSpeakerVolume(int level);
// Creates (mode 0600: only the board's programs) and attaches the segment;
// the first `size` bytes are zeroed on every attach. Null on failure.
void *get_shm(int key, size_t size);
// At most size - 1 bytes, NUL-terminated; 0, or -1 with a console line.
int readSysFile(const char *path, char *buf, size_t size);
bool isGpsDetected();
bool isNaviDetected();
bool isRearCameraPresent();
bool isProcessAlive(pid_t pid);
off_t getFileSize(const char *path);
time_t getSysinfoMTime();
// Sort order of the browser lists: the base name of a before that of b
// (whole names compared, so the order is strict for names of any length).
bool compareFileName(const std::string &a, const std::string &b);
inline int ldwsPosToScreenX(int v) { return v * 2; }
inline int ldwsPosToScreenY(int v) { return v * 2; }
inline int screenToLdwsPosX(int v) { return v >> 1; }  // arithmetic: -3 gives -2
inline int screenToLdwsPosY(int v) { return v >> 1; }
// Appends every maximal run of characters that are not separators.
void splitString(const std::string &text, std::vector<std::string> &out, const std::string &separators);
// VmRSS and VmSize of this process in kB: 1, or 0 with both 0.
int readMemoryUsage(int *rss, int *size);
// MemTotal in kB, 1 when unknown (it divides).
int getMemTotal();
void printMemoryUsage();
void frontSensorPowerDown(int flag);
int clearRearCameraDisable();
[[noreturn]] void run_reboot_cmd();

// The keep area's size in clusters from the card driver's area table
// (request 0x80017213 on a descriptor of the mount point): KEP end minus
// start; 0 when the card cannot be opened or the request fails.
long readKeepAreaClusters(const char *mountPoint = kCardMount);

// The card's mount point is mounted with the option "ro" (/proc/mounts).
bool mmc_mounted_and_check_readonly(const char *mountPoint = kCardMount, const char *mounts = "/proc/mounts");
