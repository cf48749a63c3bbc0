// The small operations around a session's life: taking the session peer out of the tunnel with
// the session's evidence finished and queued, bringing the interface up after a session is
// applied, gathering the session's evidence items, and writing the session engine's capture file.
//
// I/O contract. Main-loop thread only. The observation state's mutex is held only while the
// evidence is finished and queued. No step of the teardown stops on an error: each is logged and
// the next one runs, so a half-failed teardown still forgets the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "agent/exec.h"
#include "agent/sessobs.h"
#include "cli/config_file.h"
#include "engine/evidence.h"
#include "service/reason_code.h"

namespace zq::agent {

inline constexpr size_t kMaxEvidenceItems = 8;
inline constexpr uint8_t kMaxEvidenceCount = 7;

// The sum over the device's peers of received plus sent bytes (each peer's sum saturating), from
// one UAPI get; 0 while observations are inactive (no get is made then) or when the get fails.
uint64_t session_bytes_total(const std::string& socket_dir, const std::string& iface);

// The bytes a session carried: total - baseline, or the total itself when the counters restarted
// below the baseline.
uint64_t carried_bytes(uint64_t total, uint64_t baseline);

// One road outcome of the exit hop, as the carrier runtime reports it.
struct RoadOutcome {
  engine::EvidenceItem item;          // road kind, outcome class, family, direction
  std::optional<uint8_t> road_index;  // the endpoint in the policy list, when known
  bool immediate = false;             // evidence of its own, sent at once
};

// Adds one road outcome to the session's evidence: an immediate outcome gives its document at
// once (for the queue); any other becomes an item unless the record already holds 8 items or the
// same one (same id, road kind and class). Nothing without a record and its network key.
std::optional<engine::EvidenceRequest> note_evidence_outcome(engine::EvidenceStore& store,
                                                             RoadOutcome outcome);

// The session's evidence documents for the network with the bytes it carried; the record is
// used up.
std::vector<engine::EvidenceRequest> finish_session_evidence(engine::EvidenceStore& store,
                                                             const std::string& network_key,
                                                             uint64_t bytes);

// Under the observation lock held by the caller: the evidence finished with the bytes carried
// since the baseline and its documents queued; nothing while observations are inactive or without
// a record that holds a network key.
void finish_and_queue_evidence(ObsState& state, uint64_t total, int64_t now_s);

// Takes the session peer out: the evidence finished and queued, the carrier runtime stopped,
// "replace_peers=true", the link down when asked, the push channel closed, the session forgotten
// in the world and in State.
void drop_session_peer(ExecContext& ctx, bool take_link_down);

// The configuration's MTU and addresses on the interface, then the link up: the one way the agent
// brings the tunnel interface up. Before anything, the status page's filter is made to refuse
// the interface that carries the name now (it may have been made anew); when it cannot, the
// answer is that error and nothing is done.
tl::expected<void, std::string> interface_up(SessionWorld& world, const std::string& iface,
                                             const cli::TunnelConfig& config);

// interface_up, then routes: 255, or 47 with "the interface did not come up" or "the peer routes
// did not install".
service::ReasonCode bring_up_interface(SessionWorld& world, const std::string& iface,
                                       const cli::TunnelConfig& config);

// After a turn that changed the capture: the capture ring's whole text to
// "<run-dir>/session.capture" (mode 0600): an empty ring removes the file, a file that already
// holds exactly the text only gets its mode set. Nothing without a capture ring. True when the file
// now holds the text.
bool write_session_capture(const std::string& run_dir, SessionExecutor& ex);

}  // namespace zq::agent
