#include "common/fcfg.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/kca_malloc.h"

namespace {

constexpr size_t kBlock = 128;

// Reads the line that starts at cfg->offset into `line` (comments removed)
// and moves the offset to the next line. false ends the scan: a block that
// cannot be filled or that holds neither LF nor CR.
bool next_line(fcfg_t *cfg, char (&line)[kBlock]) {
    char block[kBlock];
    if (fseek(cfg->file, cfg->offset, SEEK_SET) != 0) return false;
    if (fread(block, 1, kBlock, cfg->file) != kBlock) return false;
    const char *lf = static_cast<const char *>(memchr(block, '\n', kBlock));
    const char *cr = static_cast<const char *>(memchr(block, '\r', kBlock));
    const char *end = !lf ? cr : !cr ? lf : (lf < cr ? lf : cr);
    if (!end) return false;
    size_t len = static_cast<size_t>(end - block);
    memcpy(line, block, len);
    line[len] = 0;
    cfg->offset += static_cast<long>(len) + 1;
    if (char *hash = strchr(line, '#')) *hash = 0;
    if (char *slashes = strstr(line, "//")) *slashes = 0;
    return true;
}

// Positions the handle on the line after the section's header.
bool find_section(const char *section, fcfg_t *cfg) {
    cfg->offset = 0;
    char line[kBlock];
    while (next_line(cfg, line)) {
        char *open = strchr(line, '[');
        if (!open) continue;
        char *name = open + 1;
        if (char *close = strchr(name, ']')) *close = 0;
        if (strcmp(name, section) == 0) return true;
    }
    return false;
}

bool ends_word(char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == '=';
}

// The text behind the key's '=' in the section, copied into `value`.
// 1 found, 0 no section, -1 no key.
int find_value(const char *section, const char *key, fcfg_t *cfg, char (&value)[kBlock]) {
    if (!find_section(section, cfg)) return 0;
    char line[kBlock];
    while (next_line(cfg, line)) {
        if (strchr(line, '[') && strchr(line, ']')) return -1;  // the next section
        const char *hit = strstr(line, key);
        if (!hit || !ends_word(hit[strlen(key)])) continue;
        const char *eq = strchr(hit + strlen(key), '=');
        if (!eq) return -1;
        strcpy(value, eq + 1);
        return 1;
    }
    return -1;
}

}  // namespace

fcfg_t *fcfg_open(const char *path, const char *mode) {
    FILE *f = fopen(path, mode);
    if (!f) return nullptr;
    auto *cfg = static_cast<fcfg_t *>(kca_malloc(sizeof(fcfg_t)));
    cfg->file = f;
    cfg->offset = 0;
    return cfg;
}

int fcfg_has_section(const char *section, fcfg_t *cfg) { return cfg && find_section(section, cfg) ? 1 : 0; }

int fcfg_get_int(const char *section, const char *key, fcfg_t *cfg) {
    char value[kBlock];
    int found = cfg ? find_value(section, key, cfg, value) : 0;
    if (found != 1) {
        printf("<\"%s:%s:%d\" is not exist!>\n", section, key, found);
        return 0;
    }
    const char *p = value;
    while (*p && !isdigit(static_cast<unsigned char>(*p))) ++p;
    return *p ? static_cast<int>(strtol(p, nullptr, 0)) : 0;
}

int fcfg_get_string(const char *section, const char *key, char *dest, size_t len, fcfg_t *cfg) {
    char value[kBlock];
    int found = cfg ? find_value(section, key, cfg, value) : 0;
    if (found != 1) return found;
    const char *p = value;
    while (*p == ' ') ++p;
    if (len > 0) {
        snprintf(dest, len, "%s", p);
    }
    return 1;
}

void fcfg_close(fcfg_t *cfg) {
    if (!cfg) return;
    fclose(cfg->file);
    kca_free(cfg);
}
