// A stand-in for the card's area driver in unit tests: the device layer's
// calls go on to the real device layer, except the area requests on a
// descriptor of the card's mount point, which the card model answers (the areas of a
// layout, each area's use measured from its folder). Faults can be set.
#pragma once

#include <string>

#include "ffat_card.h"

namespace card_double {

enum class Fault { None, RequestFails, MoreFreeThanRoom, OpenFails };

// The card at `root` with `layout`; resets the counters and the fault, and
// puts the double in as the device layer's backend (devio_set_backend).
void set_card(const std::string &root, const ffat_card::Layout &layout);
void set_fault(Fault f);
int close_notices();   // FFAT_IOC_NOTIFY_CLOSE requests seen
int table_requests();  // FFAT_IOC_GET_PARTS requests seen

// A layout with byte-sized clusters, so areas and quotas are exact: each
// area gets `bytes[p]` bytes (at least 2).
ffat_card::Layout byte_layout(const uint64_t bytes[FFAT_PARTS]);

}  // namespace card_double
