// The world step's closing outputs: what the session world looks like, published once a step for
// the control socket, the status page and status.json (the status record and the world facts),
// for `zq diag` (evidence.counts) and for `zq show` (the interface's truth file).
//
// I/O contract. Main-loop thread only. The rules (labels, lines, texts) are pure functions over
// the world and a QlinkView, so a test walks every case without a device. world_outputs writes
// the two files into the run directory through the state writer: when a file already holds the
// text, only its modification time is renewed (show and diag judge freshness by it, and a router's
// flash is not worn by an idle session). A failed write is logged and tried again at the next
// step; nothing here ends the step. Locks: the status record's, then (released) the engine
// driver's inside `count`; one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "agent/contract.h"
#include "agent/session_world.h"
#include "session/types.h"
#include "uapi/reply_model.h"

namespace zq::agent {

class SessionExecutor;

inline constexpr std::string_view kEvidenceCountsFile = "evidence.counts";
inline constexpr std::string_view kEvidenceWriteWarning = "evidence counts: write failed";
inline constexpr std::string_view kTruthWriteWarning = "truth status: write failed";

// "status: not protected (<reason>) -- <sentence>": the sentence for ne.pq_unsupported says
// that the server offers no exchange, any other that the exchange does not complete.
std::string pq_status_text(std::string_view reason);

// Copies the executor's qlink facts of its last turn into the world. The facts are the engine's
// published StatusSnapshot, member by fact:
//   "not getting through" reason code   StatusSnapshot::reason (None: no text)
//   next connect time, ms since 1970    StatusSnapshot::wake (absent: 0)
//   the facts' post-quantum byte        StatusSnapshot::pq_code
//   the "seen" flag                     StatusSnapshot::connected_once
// `pq_code` is pq_state_code of the session peer: 4 shows ne.pq_failed, 5 ne.pq_unsupported, 3
// is held and shows nothing; for any other code the facts' own byte decides.
void note_qlink_status(SessionWorld& world, const session::StatusSnapshot& facts, uint8_t pq_code);

// The runtime's shared state as the outputs read it. The device's road status of the exit peer
// (its qlink_* lines over UAPI) stands in for the runtime's words: state 2 (connecting) while no
// road is current and nothing is repairing; phase 1 (carrying) with a current road and nothing
// repairing; phase 2 (reconnecting) while repairing or held after every road failed, the latter
// with last event 6.
struct QlinkView {
  bool attached = false;                // a runtime runs for the session
  std::optional<uint8_t> current_kind;  // device::roads::RoadKind of the current road
  uint8_t state = 0;
  uint8_t phase = 0;
  uint16_t last_event = 0;
  uint8_t hop_count = 0;  // hops of the installed plan
};
inline constexpr uint8_t kQlinkConnecting = 2;
inline constexpr uint8_t kPhaseCarrying = 1;
inline constexpr uint8_t kPhaseReconnecting = 2;
inline constexpr uint16_t kEventEveryRoadTried = 6;

// The road kind names by RoadKind number: "udp", "tcp", "transit", "cdn", "meet".
std::optional<std::string_view> road_kind_word(uint8_t kind);

// The status road label and the byte beside it (the server count: 1, and for transit the hop
// count when at least 3, else 2); none unless now < expiry and a road is current.
struct RoadLabel {
  std::string word;
  uint8_t servers = 1;
};
std::optional<RoadLabel> status_road_label(const QlinkView& q, int64_t now, int64_t expires);

// The truth line by the rules a to g (a: no runtime; b: a post-quantum problem shown; c: not
// getting through; d: connecting; e: carrying; f: reconnecting; g: otherwise).
std::string truth_line(const SessionWorld& world, const QlinkView& q);
// The truth file: the line, then "\n  " and the notice (the world's route line) when it has one.
std::string truth_text(const SessionWorld& world, const QlinkView& q);

// The road outcome table of count_new_records: 10 roads by 7 outcomes.
using EvidenceTable = std::array<std::array<uint32_t, 7>, 10>;
// "v1\n", then "<road> <outcome> <n>\n" for every non-zero count in road and outcome order, then
// "unseen <n>\n" when n is not 0.
std::string evidence_counts_text(const EvidenceTable& counts, uint32_t unseen);

// Writes `text` through the state writer unless the file holds it already; then only its
// modification time is renewed.
tl::expected<void, std::string> write_or_touch(const std::string& path, std::string_view text);

// Where the outputs read and write.
struct OutputsEnv {
  std::string run_dir;
  std::string state_dir;
  std::string iface;
  std::optional<std::string> location_option;  // --location
  int64_t now = 0;                             // Unix seconds
  // The `zq show` text of the interface; an error leaves the status record's text empty.
  std::function<tl::expected<std::string, std::string>()> render_show;
  // count_new_records under the engine's lock, with the table and the unseen count; none: no
  // engine (the file then says nothing was counted).
  std::function<void(EvidenceTable&, uint32_t& unseen)> count;
};

// The closing steps: road label, status record, evidence.counts, truth file (only while the
// session is valid).
void world_outputs(SessionWorld& world, const session::StatusSnapshot& facts, const QlinkView& q,
                   StatusRecord* status, const OutputsEnv& env);

// The runtime view from a UAPI dump of the interface (the first peer that is no mesh peer) and
// the world's slot and installed header. No dump: attached as the slot says, nothing else known.
QlinkView read_qlink_view(const SessionWorld& world, const std::optional<uapi::UapiDevice>& dev);

// pq_state_code of the session peer (the first that is no mesh peer); 1 without one.
uint8_t session_peer_pq_code(const std::optional<uapi::UapiDevice>& dev);

// The session world's facts that publish_tick_status reads; the pending push and pair answers,
// which the main loop keeps, are left as they are, and had_session stays set once set.
void fill_world_facts(const SessionWorld& world, const session::StatusSnapshot& facts,
                      WorldFacts& out);

}  // namespace zq::agent
