// The bench board's Ethernet: the veth pair eth0 (the board's interface,
// down and without an address until a program configures it) and wire0
// (its far end, up: what the interface sends arrives there), both in the
// board's own network namespace, and the `ether` verbs that watch wire0.
#pragma once

#include <memory>
#include <string>

#include "board_services.h"

namespace vboard {

inline constexpr const char *kBoardIf = "eth0";
inline constexpr const char *kWireIf = "wire0";

// Makes the pair, with IPv6 off so that nothing but the programs' own
// frames crosses it; false with the reason. Needs CAP_NET_ADMIN in the
// namespace (a bench board's daemon).
bool ether_lay_out(std::string *why);

// `ether capture start FILE.pcap` (the file comes as the request's
// descriptor), `ether capture stop`, `ether stats`.
std::unique_ptr<board::Service> make_ether_service(bool bench);

}  // namespace vboard
