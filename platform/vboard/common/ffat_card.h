// The virtual board's card driver model: the card's area layout (what the
// area formatter lays out) and the area table the driver reports, with each
// area's use measured from the files of its folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/ffat.h"

namespace ffat_card {

struct Layout {
    uint32_t cluster_size = 0;
    uint32_t start[FFAT_PARTS] = {}, end[FFAT_PARTS] = {};  // clusters, both included
    uint64_t card_bytes = 0;  // the card's capacity (0: not known)
    std::string label;        // volume label ("" when none was given)
};

// A fresh board's card: 8 GiB in 64 KiB clusters with the formatter's
// default shares.
inline constexpr uint64_t kDefaultCardBytes = 8ull << 30;
inline constexpr uint32_t kDefaultClusterSize = 65536;
inline constexpr int kDefaultSectorsPerCluster = 128;  // of 512 bytes
inline constexpr const char *kDefaultPercent = "50/30/10/5/4/1";
inline constexpr const char *kDefaultLabel = "ROADLENS";

// Folder of each area below the card root ("" for CFT: everything that is
// in no other area's folder) and the area's short name ("NOR").
const char *area_folder(int part);
const char *area_name(int part);

// Lays out a card of `card_bytes` in clusters of `cluster_size`: a small
// configuration area first, then NOR, PRK, EVT, USR, KEP and LOG with the
// given per-cent shares (which must add up to 100). False on a bad request.
bool layout_from_percent(uint64_t card_bytes, uint32_t cluster_size, const int percent[6], Layout *out);
// "-P" form of the formatter: "50/30/10/5/4/1".
bool parse_percent(const char *text, int percent[6]);
// The default layout of a card of `card_bytes`; false when no card of that
// size can be laid out.
bool default_layout(uint64_t card_bytes, Layout *out);

// Both paths name the same folder: the card is mounted when its mount point
// is the folder of its files (an empty folder lies below the mount).
bool same_folder(const std::string &a, const std::string &b);

// Clusters the files below `dir` take, each file rounded up to whole clusters.
uint64_t folder_clusters(const std::string &dir, uint32_t cluster_size);

// The table the driver reports for the card at `card_root`.
FfatAreaTable area_table(const Layout &layout, const std::string &card_root);

// A layout as a small text file kept beside the card ("<card root>.ffat":
// the board folder's mnt/SD0.ffat, /mnt/SD0.ffat on the board).
std::string table_file(const std::string &card_root);
std::string format(const Layout &layout);
bool parse(const std::string &text, Layout *out);
bool load(const std::string &path, Layout *out);
bool save(const std::string &path, const Layout &layout);

// What a format does to the card: every file and folder below the card root
// goes, then the new layout is written beside it. False with the reason.
bool format_card(const std::string &card_root, const Layout &layout, std::string *why);
// The same for a card whose files are reached elsewhere than at its mount
// point (the layout goes to `table` all the same).
bool format_card(const std::string &card_files, const std::string &table, const Layout &layout, std::string *why);

// The area formatter's command line ("-n LABEL -F 32 -s 128 DEVICE -P
// 50/30/10/5/4/1", options in any order): FAT32 only, a power of two up to
// 128 sectors of 512 bytes per cluster, a label of at most 11 characters, six
// shares that add up to 100 (the default shares when -P is not given).
struct FormatRequest {
    std::string label, device;
    int sectors_per_cluster = 128;
    int percent[6] = {50, 30, 10, 5, 4, 1};
    uint32_t cluster_size() const { return static_cast<uint32_t>(sectors_per_cluster) * 512; }
};
bool parse_format_args(const std::vector<std::string> &args, FormatRequest *out, std::string *why);

// Lines for people: each area's clusters, share of the card and, with a
// table, its use ("NOR clusters 657-66208 4096.00 MiB used 12.00 MiB").
std::string describe(const Layout &layout, const FfatAreaTable *table = nullptr);

}  // namespace ffat_card
