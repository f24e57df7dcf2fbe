// The reader of the board's key files ("[SECTION]" lines, "key = value"
// lines). Its syntax is that of the files already on the boards, limits
// included, so a file that works on one board reads the same here:
// - the file is scanned in 128-byte blocks, each from the start of a line;
//   a block that cannot be filled ends the scan, so the last 127 bytes of a
//   file are never examined, and a block without LF or CR ends it too;
// - a line ends at its first LF or CR (after CR LF the LF is an empty line);
// - '#' and "//" start comments; a line holding '[' is a section header;
// - a key matches the first occurrence of its text in a line when the next
//   character ends the word (end, tab, LF, CR, space, '#', '/', '='), so a
//   longer word that ends in the key matches too;
// - integers skip everything before the first digit (a minus sign is lost)
//   and then read with base detection ("0x" hexadecimal, leading 0 octal).
// Every lookup starts again at the top of the file. One thread per handle.
#pragma once

#include <cstddef>
#include <cstdio>

struct fcfg_t {
    FILE *file;
    long offset;  // start of the line being examined
};

// Opens the file; null when it cannot be opened.
fcfg_t *fcfg_open(const char *path, const char *mode);
// 1 when a header of that exact section name exists, else 0.
int fcfg_has_section(const char *section, fcfg_t *cfg);
// The key's integer value; 0 after a "<\"SECTION:KEY:N\" is not exist!>"
// line (N 0: no section, -1: no key).
int fcfg_get_int(const char *section, const char *key, fcfg_t *cfg);
// Copies the value (at most len - 1 characters, NUL-terminated); 1, 0 when
// the section is missing, -1 when the key is.
int fcfg_get_string(const char *section, const char *key, char *dest, size_t len, fcfg_t *cfg);
void fcfg_close(fcfg_t *cfg);
