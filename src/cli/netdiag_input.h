// Builds the network diagnosis input of one peer from its record in a UAPI "get" reply. It
// lives beside the diagnosis, above the reply reader it reads.
#pragma once

#include <cstdint>

#include "cli/netdiag.h"
#include "uapi/reply_model.h"

namespace zq::cli {

// Reads the peer's handshake time, counters, ledgers, "mtu_ladder" and "rotation_state"; a
// missing key leaves an optional field absent and a counter 0. `now_unix_sec` is the wall clock
// the handshake age is measured against (0 when it reads before 1970). path_mtu stays absent and
// liveness is "not probed": callers that know more fill them in.
NetdiagInput netdiag_input_from_peer(const uapi::UapiPeer& peer, bool underlay_up,
                                     int64_t now_unix_sec);
// The same against the current wall clock.
NetdiagInput netdiag_input_from_peer(const uapi::UapiPeer& peer, bool underlay_up);

// "nolimit" or "limited:<16-bit number>"; anything else is no finding.
std::optional<MtuLadderFinding> parse_mtu_ladder_text(std::string_view text);

}  // namespace zq::cli
