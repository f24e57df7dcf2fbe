/*
 * Turns a card's capacity and six per-cent shares into cluster ranges for the areas, and measures
 * the files in the card's folders to tell how much of each area is free. Requests come in through
 * parse_format_args or default_layout, layout_from_percent works out the ranges, and format_card
 * empties the card and saves them as text. A layout that load reads back can go to area_table, and
 * describe prints both. The part number indexes the folders, names and ranges alike, so their
 * order must stay the same.
 */
#include "ffat_card.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ffat_card {

namespace fs = std::filesystem;

namespace {
const char *const kFolders[FFAT_PARTS] = {"", "NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER", "SYSLOG"};
const char *const kNames[FFAT_PARTS] = {"CFT", "NOR", "PRK", "EVT", "USR", "KEP", "LOG"};
constexpr uint32_t kFirstCluster = 2;  // FAT numbers data clusters from 2

// Rounds up: with 65536-byte clusters an empty file takes 0, one byte takes 1 and 65537 bytes take
// 2. The cluster size must not be zero.
uint64_t file_clusters(uint64_t bytes, uint32_t cluster) { return (bytes + cluster - 1) / cluster; }
}  // namespace

const char *area_folder(int part) { return part >= 0 && part < FFAT_PARTS ? kFolders[part] : ""; }
const char *area_name(int part) { return part >= 0 && part < FFAT_PARTS ? kNames[part] : "?"; }

// Areas follow each other without gaps from cluster 2. With 8 GiB and 64 KiB clusters there are
// 131072 clusters: CFT gets 655 (2-656), and a 50 per cent share of the other 130417 is 65208
// (657-65864). Rounding down can leave a few clusters at the end in no area.
bool layout_from_percent(uint64_t card_bytes, uint32_t cluster_size, const int percent[6], Layout *out) {
    if (cluster_size == 0 || !out) return false;
    int sum = 0;
    for (int i = 0; i < 6; ++i) {
        if (percent[i] < 0) return false;
        sum += percent[i];
    }
    uint64_t total = card_bytes / cluster_size;
    // The upper limit keeps cluster numbers within the 32 bits they are stored in; the lower one
    // leaves 48 clusters to share after CFT's minimum of 16.
    if (sum != 100 || total < 64 || total > 0xF0000000u) return false;
    // The configuration area holds settings and logs' neighbours: half a
    // per cent of the card, at least 16 clusters.
    uint64_t cft = total / 200 < 16 ? 16 : total / 200;
    uint64_t rest = total - cft, next = kFirstCluster;
    Layout l;
    l.cluster_size = cluster_size;
    l.card_bytes = card_bytes;
    for (int p = 0; p < FFAT_PARTS; ++p) {
        uint64_t n = p == 0 ? cft : rest * static_cast<uint64_t>(percent[p - 1]) / 100;
        // A share that rounds down to nothing still gets one cluster; without it the end would lie
        // one below the start, which parse refuses.
        if (n == 0) n = 1;
        l.start[p] = static_cast<uint32_t>(next);
        l.end[p] = static_cast<uint32_t>(next + n - 1);
        next += n;
    }
    *out = l;
    return true;
}

bool parse_percent(const char *text, int percent[6]) {
    int n = 0;
    char tail;
    if (!text) return false;
    // The trailing %c catches anything after the sixth number: "1x" at the end converts seven
    // items and is refused. Signs and the sum are left to the callers, and `percent` may be partly
    // filled on failure.
    n = sscanf(text, "%d/%d/%d/%d/%d/%d%c", &percent[0], &percent[1], &percent[2], &percent[3], &percent[4], &percent[5],
               &tail);
    return n == 6;
}

bool default_layout(uint64_t card_bytes, Layout *out) {
    int percent[6];
    if (!parse_percent(kDefaultPercent, percent) ||
        !layout_from_percent(card_bytes, kDefaultClusterSize, percent, out))
        return false;
    // Set last, because layout_from_percent replaces the whole of `out`, label included.
    out->label = kDefaultLabel;
    return true;
}

bool same_folder(const std::string &a, const std::string &b) {
    struct stat x, y;
    return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && S_ISDIR(x.st_mode) && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

// Counts the folder's contents but not the folder itself. A missing folder counts 0, and an error
// during the walk ends it with the clusters counted so far.
uint64_t folder_clusters(const std::string &dir, uint32_t cluster_size) {
    uint64_t clusters = 0;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return 0;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2)) clusters += file_clusters(it->file_size(e2), cluster_size);
        else if (it->is_directory(e2)) clusters += 1;  // a folder takes a cluster of its own
    }
    return clusters;
}

FfatAreaTable area_table(const Layout &layout, const std::string &card_root) {
    FfatAreaTable t;
    memset(&t, 0, sizeof t);
    t.cluster_size = layout.cluster_size;
    uint64_t used[FFAT_PARTS] = {};
    for (int p = 1; p < FFAT_PARTS; ++p) used[p] = folder_clusters(card_root + "/" + kFolders[p], layout.cluster_size);
    // The configuration area: everything at the root that is no area's folder.
    std::error_code ec;
    for (auto it = fs::directory_iterator(card_root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        bool area = false;
        for (int p = 1; p < FFAT_PARTS; ++p) area = area || name == kFolders[p];
        if (area) continue;
        std::error_code e2;
        // The extra cluster is the folder's own, which folder_clusters leaves out.
        if (it->is_directory(e2)) used[0] += 1 + folder_clusters(it->path().string(), layout.cluster_size);
        else if (it->is_regular_file(e2)) used[0] += file_clusters(it->file_size(e2), layout.cluster_size);
    }
    for (int p = 0; p < FFAT_PARTS; ++p) {
        FfatArea &a = t.area[p];
        a.start = layout.start[p];
        a.end = layout.end[p];
        // The driver counts end - start + 2 clusters per area.
        uint64_t room = static_cast<uint64_t>(a.end) - a.start + 2;
        // More use than room gives 0 rather than wrapping round: clusters 657-65864 have room for
        // 65209, so 9 in use leave 65200 and 70000 in use leave 0.
        a.free_clusters = static_cast<uint32_t>(used[p] >= room ? 0 : room - used[p]);
    }
    return t;
}

// Trailing slashes go first, so "/mnt/SD0/" gives "/mnt/SD0.ffat" and not a file inside the card,
// which format_card would delete.
std::string table_file(const std::string &card_root) {
    std::string root = card_root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root + ".ffat";
}

std::string format(const Layout &layout) {
    std::ostringstream o;
    if (layout.card_bytes) o << "capacity " << layout.card_bytes << "\n";
    if (!layout.label.empty()) o << "label " << layout.label << "\n";
    o << "cluster " << layout.cluster_size << "\n";
    for (int p = 0; p < FFAT_PARTS; ++p) o << kNames[p] << " " << layout.start[p] << " " << layout.end[p] << "\n";
    return o.str();
}

// Lines may come in any order and a repeated key replaces the earlier value. An unknown key, a
// missing area or a missing or zero cluster size fails and leaves `out` untouched; capacity and
// label are optional, as format leaves them out when unset.
bool parse(const std::string &text, Layout *out) {
    std::istringstream in(text);
    Layout l;
    bool seen[FFAT_PARTS] = {};
    bool cluster = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key;
        if (!(words >> key)) continue;
        if (key == "label") {
            std::getline(words >> std::ws, l.label);
            continue;
        }
        if (key == "capacity") {
            if (!(words >> l.card_bytes)) return false;
            continue;
        }
        if (key == "cluster") {
            if (!(words >> l.cluster_size)) return false;
            cluster = l.cluster_size > 0;
            continue;
        }
        int p = -1;
        for (int i = 0; i < FFAT_PARTS; ++i)
            if (key == kNames[i]) p = i;
        uint64_t s, e;
        // Both ends are included, so equal numbers mean one cluster. Reading into 64 bits lets
        // numbers too large for 32 bits be refused instead of cut.
        if (p < 0 || !(words >> s >> e) || e < s || e > 0xFFFFFFFFu) return false;
        l.start[p] = static_cast<uint32_t>(s);
        l.end[p] = static_cast<uint32_t>(e);
        seen[p] = true;
    }
    for (bool b : seen)
        if (!b) return false;
    if (!cluster) return false;
    *out = l;
    return true;
}

bool load(const std::string &path, Layout *out) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream buf;
    buf << in.rdbuf();
    return parse(buf.str(), out);
}

bool save(const std::string &path, const Layout &layout) {
    // The old table stays in place until the rename replaces it. The inner scope closes the
    // stream, which flushes it, before that rename.
    std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!(out << format(layout))) return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

bool format_card(const std::string &card_root, const Layout &layout, std::string *why) {
    return format_card(card_root, table_file(card_root), layout, why);
}

bool format_card(const std::string &card_root, const std::string &table, const Layout &layout, std::string *why) {
    std::error_code ec;
    if (!fs::is_directory(card_root, ec)) {
        *why = card_root + ": no such folder";
        return false;
    }
    // Only what is below the root is removed; the root folder itself stays. A failure leaves the
    // card partly emptied with the old table still there, since the new one is written last.
    for (auto it = fs::directory_iterator(card_root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        fs::remove_all(it->path(), e2);
        if (e2) {
            *why = it->path().string() + ": " + e2.message();
            return false;
        }
    }
    if (ec) {
        *why = card_root + ": " + ec.message();
        return false;
    }
    if (!save(table, layout)) {
        *why = table + ": cannot write the area table";
        return false;
    }
    return true;
}

std::string describe(const Layout &layout, const FfatAreaTable *table) {
    auto mib = [](uint64_t bytes) {
        char b[32];
        snprintf(b, sizeof b, "%.2f MiB", static_cast<double>(bytes) / 1048576.0);
        return std::string(b);
    };
    std::ostringstream o;
    for (int p = 0; p < FFAT_PARTS; ++p) {
        uint64_t clusters = static_cast<uint64_t>(layout.end[p]) - layout.start[p] + 1;
        o << kNames[p] << " clusters " << layout.start[p] << "-" << layout.end[p] << " "
          << mib(clusters * layout.cluster_size);
        if (table) {
            const FfatArea &a = table->area[p];
            // Undoes area_table's sum with the same room, so an overfull area shows as exactly
            // full: its free count was already cut to 0.
            uint64_t room = static_cast<uint64_t>(a.end) - a.start + 2;
            uint64_t used = a.free_clusters >= room ? 0 : room - a.free_clusters;
            o << " used " << mib(used * table->cluster_size);
        }
        o << "\n";
    }
    return o.str();
}

bool parse_format_args(const std::vector<std::string> &args, FormatRequest *out, std::string *why) {
    FormatRequest r;
    auto number = [](const std::string &text, int *v) {
        char *end = nullptr;
        long n = strtol(text.c_str(), &end, 10);
        if (text.empty() || *end || n < 0 || n > 1 << 20) return false;
        *v = static_cast<int>(n);
        return true;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "-n" || a == "-F" || a == "-s" || a == "-P") {
            if (i + 1 >= args.size()) {
                *why = "option " + a + " needs a value";
                return false;
            }
            const std::string &v = args[++i];
            int n = 0;
            if (a == "-n") {
                if (v.size() > 11) {
                    *why = "a volume label has at most 11 characters: '" + v + "'";
                    return false;
                }
                r.label = v;
            } else if (a == "-F") {
                if (!number(v, &n) || n != 32) {
                    *why = "only FAT32 is made (-F 32), not '" + v + "'";
                    return false;
                }
            } else if (a == "-s") {
                // A power of two shares no bit with the number below it: 128 & 127 is 0, while 96
                // & 95 is 64 and is refused.
                if (!number(v, &n) || n < 1 || n > 128 || (n & (n - 1))) {
                    *why = "sectors per cluster must be a power of two up to 128, not '" + v + "'";
                    return false;
                }
                r.sectors_per_cluster = n;
            } else {
                int p[6];
                int sum = 0;
                bool ok = parse_percent(v.c_str(), p);
                // Stops at the first negative share, so 110/-10/0/0/0/0 is refused although it
                // adds up to 100.
                for (int k = 0; ok && k < 6; ++k) {
                    ok = p[k] >= 0;
                    sum += p[k];
                }
                if (!ok || sum != 100) {
                    *why = "-P takes six shares that add up to 100 (50/30/10/5/4/1), not '" + v + "'";
                    return false;
                }
                memcpy(r.percent, p, sizeof p);
            }
        } else if (!a.empty() && a[0] == '-') {
            *why = "unknown option " + a;
            return false;
        } else if (r.device.empty()) {
            r.device = a;
        } else {
            *why = "one device only: '" + r.device + "' and '" + a + "'";
            return false;
        }
    }
    if (r.device.empty()) {
        *why = "no device given";
        return false;
    }
    *out = r;
    return true;
}

}  // namespace ffat_card
