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

}  // namespace vboard
