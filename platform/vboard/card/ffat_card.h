// The virtual board's card driver model: the card's area layout (what the
// area formatter lays out) and the area table the driver reports, with each
// area's use measured from the files of its folder.
#pragma once

#include <cstdint>
#include <string>

#include "shared/ffat.h"

namespace ffat_card {

struct Layout {
    uint32_t cluster_size = 0;
    uint32_t start[FFAT_PARTS] = {}, end[FFAT_PARTS] = {};  // clusters, both included
};

// Folder of each area below the card root ("" for CFT: everything that is
// in no other area's folder).
const char *area_folder(int part);

// Lays out a card of `card_bytes` in clusters of `cluster_size`: a small
// configuration area first, then NOR, PRK, EVT, USR, KEP and LOG with the
// given per-cent shares (which must add up to 100). False on a bad request.
bool layout_from_percent(uint64_t card_bytes, uint32_t cluster_size, const int percent[6], Layout *out);
// "-P" form of the formatter: "50/30/10/5/4/1".
bool parse_percent(const char *text, int percent[6]);

// Clusters the files below `dir` take, each file rounded up to whole clusters.
uint64_t folder_clusters(const std::string &dir, uint32_t cluster_size);

// The table the driver reports for the card at `card_root`.
FfatAreaTable area_table(const Layout &layout, const std::string &card_root);

// A layout as a small text file kept beside the card.
std::string format(const Layout &layout);
bool parse(const std::string &text, Layout *out);
bool load(const std::string &path, Layout *out);
bool save(const std::string &path, const Layout &layout);

}  // namespace ffat_card
