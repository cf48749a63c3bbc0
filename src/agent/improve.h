// Route improvement: the connect body that re-plans the route to the same exit,
// built here for the executor's connect and for a replan while a session runs,
// and the step that asks the strategy's decider whether to re-plan the running
// session's route and, when it says so, swaps the carrier runtime's hop for the
// one the service's echo answer gives, without tearing the session down.
//
// I/O contract: replan reads the observation state (under its mutex, only while
// it looks up the country label) and nothing else outside its arguments. The
// body carries the session's public key and the meeting key's public half; the
// authorization it comes with is a bearer ticket and stays in its wiped buffer.
// improve_route runs on the main-loop thread: it reads zq.conf and the carrier
// memory, takes the process-wide UDP-mark flag, calls the decider at most once
// per second, sends at most one POST /v1/connect through the turn's calls and
// writes session.hop.json only after the runtime took the new hop. Every
// outcome is one log line; nothing here ends or changes the session otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "agent/exec.h"
#include "agent/log_targets.h"
#include "base/json.h"
#include "base/secret.h"
#include "device/roads/road_list.h"
#include "service/connect.h"
#include "service/voucher.h"
#include "session/helpers.h"

namespace zq::agent {

// What one connect body is built from.
struct ReplanFacts {
  const service::Voucher &voucher;
  std::string_view location;
  HopsChoice hops;
  std::optional<std::string> transit_cc;  // upper case, as sent
  bool carrier_allowance = false;         // the quota lets the carrier race
  bool fwd = false;                       // forwarding asked for once
  bool manual = false;                    // manual routing (zq.conf or --manual)
  bool no_auto_switch = false;            // automatic switching off (zq.conf or the option)
  const Secret<32> &meet_secret;
  int64_t now = 0;  // Unix seconds, for the day of the country label
};

// The connect body and its authorization: build_connect_request with
// client_caps (carrier race = the carrier allowance; forwarding; both
// transit-pair arguments = a transit country is sent on a multi-hop route;
// observations while active) and "replan_v1" unless manual routing or no
// automatic switching; then "route": "manual" with manual routing, and
// "cc_label" when observations are active and a label is stored for this ticket
// today. The body stays compact with its members in ascending byte order.
service::ConnectRequest replan(const ReplanFacts &facts);

// What improve_route reaches beyond the turn context; each left empty takes the agent's own.
struct ImproveEnv {
  // The decider (none: the strategy's strategy_call).
  session::DeciderFn decider = nullptr;
  // The turn's Unix seconds (none: the context's turn time).
  std::function<int64_t()> now_secs;
  // The running runtime's road list (none: the world's carrier runtime, through qlink_snapshot).
  std::function<std::optional<device::roads::RoadStatus>()> snapshot;
  // Hands the runtime a new hop and answers the number of endpoints it kept; none without a
  // running runtime (none: the world's carrier runtime through update_hops).
  std::function<std::optional<uint64_t>(const json::Json &hop)> update_hops;
};

// The seed of the decider's requests: the upper half of one random 64-bit draw from `io`, made
// once per process (the first call's draw).
uint32_t improve_seed(const AgentIo &io);

// Whether the road list lets the decider call the route quiet: no road "opening" or "candidate"
// and none of the set's repairing, exhausted and exhausted-shown flags.
bool roads_quiet(const device::roads::RoadStatus &status);

// The decider's request: the world's ImproveIn of a tick.
std::string improve_request(const SessionHopRecord &record, const RouterSettings &settings,
                            const device::roads::RoadStatus &roads, const json::Json &state,
                            const std::string &memory, bool mark, int64_t now, uint32_t seed);

// One step while a session runs: the decider asked, and on a replan action the echo connect
// sent and its hop handed to the runtime. Logs "route.switch level=chain trigger=t1 result=asked"
// and then "result=done roads={}" or "result=refused why={}" (no_session, internal, transport,
// status, no_roads, no_echo, other_exit).
void improve_route(ExecContext &ctx, const ImproveEnv &env = {});

// Replaces the strategy's decider wherever an ImproveEnv names none. Only the test build's
// program (zq-testsvc) sets one, so end-to-end tests can script the decider's answers; zq never
// calls this.
void set_test_decider(session::DeciderFn decider);

}  // namespace zq::agent
