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
bool card_mount_readonly(const std::string &mounts);
std::string with_card_mount(const std::string &mounts, bool readonly);

}  // namespace vboard
