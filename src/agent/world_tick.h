// The world tick: once per turn it looks at zq.conf, session.conf, the desired location, the
// default route, the plan and quota, the wallet, the push queue and the tunnel device, turns
// every change into an input for the session executor, then does the turn's housekeeping.
//
// I/O contract. Main-loop thread only. What it reads of the outside comes through WorldTickEnv
// (the UAPI socket directory, the /sys root, the default route and the control-plane engine's
// country) and the context's AgentIo (the clock, the random source), so a test runs it against a
// stand-in device on a clock it sets. Every file and UAPI failure is logged and the step goes on;
// nothing is retried within the step. One UAPI get per step at most, plus one set when the
// port-rotation setting changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/exec.h"
#include "agent/settings.h"
#include "agent/world.h"
#include "strategy/edge_watch.h"

namespace zq::agent {

// Where the tick reads the world.
struct WorldTickEnv {
  std::string iface = "quor0";
  std::optional<std::string> location;  // --location
  bool fail_closed = false;
  std::string socket_dir = "/var/run/quorvelle";
  std::string sys_root = "/sys";
  // Whether the router has a default route outside the tunnel; none: the system's answer.
  std::function<bool()> underlay_up;
  // The control-plane engine's current country code, read under the engine driver's lock; none:
  // none known.
  std::function<std::optional<std::string>()> current_cc;
  // The main loop's time of the last /v1/me (reset to 0 to ask again at once).
  int64_t* last_me = nullptr;
  // The liveness probe's gap.
  int64_t liveness_gap_ms = 30'000;
  // After the engine's turns: the route improvement, the capture, the qlink status and the
  // closing outputs. None: nothing.
  std::function<void(SessionExecutor&, ExecContext&)> improve_route;
  std::function<void(SessionExecutor&)> write_capture;
  std::function<void(SessionExecutor&)> note_qlink_status;
  std::function<void(SessionExecutor&, ExecContext&)> outputs;
  // The spare issue; none: issue_tickets.
  std::function<TicketIssue(ExecContext&, int64_t deadline_ms)> issue_spare;
};

// One step; false when it did not run (no catalog, or no executor).
bool world_tick(SessionExecutor* ex, ExecContext& ctx, WorldTickState& st, const WorldTickEnv& env,
                bool cp_failed);

// The texts the re-apply logs.
inline constexpr std::string_view kRotationApplyWarning =
    "could not apply the port rotation setting: {}";
inline constexpr std::string_view kRotationWriteWarning =
    "could not write the port rotation setting into the session config";

// Re-applies the port rotation of the installed session under `allowed`: one UAPI transaction,
// then session.conf rewritten through the state writer.
void reapply_port_rotation(const std::string& state_dir, const std::string& socket_dir,
                           const std::string& iface, const InstalledHeader& header, bool allowed);

// The doc event's country: the control-plane engine's current country code becomes the
// placement country, and the MTU-ladder flag is that of the country's market (market_for, which
// falls back on the "default" market, also for an unknown country; off without a market).
void doc_placement(session::CatalogEvent& doc, const service::Catalog& catalog,
                   std::optional<std::string> cc);

// The facts of the tunnel this step, with the diagnosis, gates and budget moved on.
TunnelFacts tunnel_facts(SessionExecutor& ex, ExecContext& ctx, WorldTickState& st,
                         const WorldTickEnv& env, int64_t now);

}  // namespace zq::agent
