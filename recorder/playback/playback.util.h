// Byte readers on a standard stream, for the playback file readers: little-
// endian numbers read byte by byte, skips and seeks. Sizes and positions are
// 64-bit and a skip never moves backwards, so a size read from a damaged
// file can only carry a reader towards the end of the file.
#pragma once

#include <cstdint>
#include <cstdio>

// Each gives the value, or 0 at the end of the stream (feof then tells).
int pb_get_byte(FILE *f);
uint16_t pb_get_le16(FILE *f);
uint32_t pb_get_le32(FILE *f);
// A four-character chunk id into id[0..3] (id[4] = 0); false at the end.
bool pb_get_fourcc(FILE *f, char id[5]);
// Forward by n bytes from the current position (past the end is allowed:
// the next read then meets the end); 0, or -1.
int pb_skip(FILE *f, uint64_t n);
// To the absolute position; 0, or -1.
int pb_seek(FILE *f, int64_t pos);
int64_t pb_tell(FILE *f);
size_t pb_read(FILE *f, void *buf, size_t n);
// The file's size from the file system, or -1.
int64_t pb_file_size(FILE *f);
