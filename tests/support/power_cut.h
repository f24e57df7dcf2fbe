// A file layer for power-cut tests, put under the recording files through
// avi_set_file_ops. It models the card: what the program wrote stays in the
// "page cache" until close (or until the background writeback catches up,
// `lag` bytes behind the newest write); a cut at a chosen byte of the write
// stream loses everything not yet on the card and ends the program's access
// (every later call fails, as the program would be gone).
//
// What survives a cut: the write stream up to max(last close, cut - lag).
// The write in progress at that point is torn there; with Tail::Zero the
// card also recorded the file's new length, so the torn write's bytes past
// the old end read as zeros (its data never arrived).
#pragma once

#include <cstdint>
#include <string>

namespace powercut {

enum class Tail { Drop, Zero };

// Where power fails: at a byte of the write stream (counted from arm()),
// or at the first write that covers a file offset, or inside the n-th write
// that starts at offset 0 (the header area's rewrites), `tear` bytes in.
struct Cut {
    int64_t at = -1;
    int64_t file_offset = -1;
    int header_write = 0;  // 1 for the first write at offset 0
    int64_t tear = 0;
    int64_t lag = 0;  // bytes written before the cut that had not reached the card
    Tail tail = Tail::Drop;
};

// Puts the layer under the container's file access; uninstall restores stdio.
void install();
void uninstall();

// Counts the write stream from 0 again and sets (or clears) the cut.
void arm(const Cut &cut);
void disarm();
bool cut_happened();
// Bytes written through the layer since arm().
int64_t written();

}  // namespace powercut
