// Applying a session: a connect answer, or the session saved on disk, becomes a running session.
// The answer is written as session.conf and session.hop.json, parsed back with the tunnel's
// configuration reader, applied over UAPI with the carrier runtime on the exit hop (start_qlink),
// and the interface gets its addresses and routes; then the session's facts go into the world,
// State and the status record.
//
// I/O contract. Main-loop thread only. The device is reached only through its UAPI socket and
// the carrier start; addresses and routes through `ip`. session.conf is only ever parsed and
// applied: no hook of it runs, also not for a saved file that carries PreUp or PostUp lines.
// A failed write of either session file removes both (a restart then connects anew rather than
// reapplying an older session); the running session goes on. Answers 51 (ne.config_stale) when
// the configuration does not read, 49 (ne.quantum_start) when the carrier start fails, 47
// (ne.settings_rejected) when addresses or routes fail, after which the session peer is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "agent/exec.h"
#include "cli/config_file.h"
#include "service/connect.h"
#include "service/reason_code.h"

namespace zq::agent {

inline constexpr std::string_view kSessionConfWriteWarning =
    "could not write the session config; it will not be reapplied after a restart";

// The session's push channel on an applied session (`answer` given: closed, aimed at the
// answer's session and opened while the agent runs with a state hook or a control socket) or on
// a teardown (none: closed). Does nothing when the world has no push channel.
void session_push_channel(ExecContext& ctx, const service::ConnectResponse* answer);

// The route line of an applied session: "route: " and the exit's via city, then the location's
// name, joined by " → ", with "\n  reason: reach" when the exit says so; none unless the carrier
// hop has a transit road or the plan dials a transit hop.
std::optional<std::string> session_route_line(const service::Hop& exit, bool transit,
                                              const std::string& location_name);

// The liveness probe's pair: the overlay's IPv4 address and the first DNS server that is an IPv4
// address; none unless both read.
std::optional<ProbePair> liveness_pair(const service::ConnectResponse& answer);

// start_device: 255 (a value) when the session runs, else the failure code.
tl::expected<AppliedSession, service::ReasonCode> apply_session(ExecContext& ctx,
                                                                const ApplyRequest& request);

}  // namespace zq::agent
