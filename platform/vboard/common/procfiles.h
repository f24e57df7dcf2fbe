// The board's /proc entries that procfs cannot hold in a sandbox: files in
// DIR/run/proc (/run/vboard/proc inside), to which the preload library
// turns opens of /proc/<name>. The daemon writes what they read and hands
// what programs write to the entry's module.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vboard {

// The entries and the text each holds before any module serves it.
std::vector<std::pair<std::string, std::string>> default_proc_files();
// Writes `text` to dir/name so that a reader sees the old or the new text.
void write_file_atomic(const std::string &dir, const std::string &name, const std::string &text);

// The card's line of a mount table ("/mnt/SD0"): whether its options say
// "ro", and the table with the line's first option set to "ro" or "rw".
// A table without the line gets the card's line, mounted from `device`
// ("" keeps the device of a line that is there; the partition otherwise).
bool card_mount_readonly(const std::string &mounts);
std::string with_card_mount(const std::string &mounts, bool readonly, const std::string &device = "");
// The device the card's line names ("" when the card is not mounted), and
// the table without that line (the card unmounted).
std::string card_mount_device(const std::string &mounts);
std::string without_card_mount(const std::string &mounts);

}  // namespace vboard
