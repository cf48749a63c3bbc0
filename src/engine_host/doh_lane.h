// One DNS-over-HTTPS exchange of a lane (RFC 8484 GET): a place in the in-flight gate, the query
// for the lane's own family (AAAA over an IPv6 lane, A over an IPv4 one), an engine connection
// with a direct plan to the lane's TLS name (or its address as text), a marked TCP socket, and
// the reply check. Every step is bounded by the exchange's deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/io_error.h"
#include "engine/dns_lanes.h"
#include "engine_host/dns_lanes_shared.h"
#include "wire/tls_config.h"

namespace zq::engine_host {

// Errors (InvalidData): "name does not encode", "TLS setup", "not a 200", "not the answer to
// this query", "the exchange failed", "closed without an answer"; a gate that gave no place
// (cancelled or past the deadline) is "the exchange failed" too.
tl::expected<std::vector<engine::AnswerRecord>, IoError> doh_exchange(
    DnsLanes& lanes, const engine::LaneTarget& lane, const std::string& host,
    int64_t deadline_mono_ms, const std::atomic<bool>& cancel, const wire::SharedTlsConfig& tls);

}  // namespace zq::engine_host
