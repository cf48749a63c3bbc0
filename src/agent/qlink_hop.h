// The carrier runtime's hop document for a session's exit, built from the connect answer: the
// exit's public key and its roads, first the plan's dial endpoint over udp, then a cdn road (the
// exit's carrier URL) or else the plan's relay as a transit road, then the forwarding entry hop
// as a transit road. An answer that cannot be read that way gives its raw exit element instead,
// which the runtime reads in its own terms.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace zq::agent {

// Bit 0 of the flags: mark the udp road "source": "relay" when a non-exit hop owns its address.
inline constexpr uint8_t kHopRelaySource = 1;

// `choice` is the hop plan choice of the request (the hops mode), handed to the endpoint plan
// unchanged. None only when the text is not JSON, or the fallback finds no exit element.
std::optional<json::Json> qlink_hop_from_connect(std::string_view answer, uint32_t choice,
                                                 uint8_t flags);

}  // namespace zq::agent
