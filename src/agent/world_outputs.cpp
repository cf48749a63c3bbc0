/*
 * Publishes the session world's state at the end of each step. note_qlink_status copies the
 * engine's StatusSnapshot into the world, and read_qlink_view builds a runtime view from the
 * qlink_* lines of the session peer in a UAPI dump. world_outputs then sets the road label,
 * refreshes the status record under its lock, writes evidence.counts and, only while the session
 * is unexpired, the interface's truth file. The truth line is chosen from the world's shown
 * post-quantum problem, its not-getting-through reason and the view's state, phase and last event.
 * fill_world_facts copies the same world into WorldFacts.
 */
#include "agent/world_outputs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "agent/exec.h"
#include "agent/state_files.h"
#include "agent/world.h"
#include "base/clock.h"
#include "base/log.h"
#include "cli/netdiag.h"
#include "device/roads/road_set.h"
#include "service/reason_code.h"

namespace zq::agent {

using service::ReasonCode;

namespace {

// Row names of EvidenceTable: row r of the counts is printed as kEvidenceRoads[r], so this order
// and the table's ten rows must match.
constexpr std::array<std::string_view, 10> kEvidenceRoads{
    "udp", "tcp", "transit", "cdn", "meet", "peer", "direct", "front", "relay", "cdn_relay"};
// Column names: column o is printed as kEvidenceOutcomes[o], one for each of the table's seven
// columns.
constexpr std::array<std::string_view, 7> kEvidenceOutcomes{
    "works", "blocked_handshake", "blocked_after_handshake", "stalled", "reset", "timeout", "slow"};

// Returns the value of the first qlink entry with this key; later duplicates are ignored, and an
// absent key gives none.
std::optional<std::string> qlink_value(const uapi::UapiPeer& peer, std::string_view key) {
  for (const auto& [k, v] : peer.qlink)
    if (k == key) return v;
  return std::nullopt;
}

// Only the values "1" and "true" count as set; any other value, or no entry, is false.
bool qlink_flag(const uapi::UapiPeer& peer, std::string_view key) {
  const std::optional<std::string> v = qlink_value(peer, key);
  return v && (*v == "1" || *v == "true");
}

// The session peer is the first non-mesh peer in dump order; null with no dump or with only mesh
// peers.
const uapi::UapiPeer* session_peer(const std::optional<uapi::UapiDevice>& dev) {
  if (!dev) return nullptr;
  for (const auto& p : dev->peers)
    if (!p.mesh) return &p;
  return nullptr;
}

// Reverse of road_kind_word over kinds 0 to 4; an unknown word gives none, so the view then has no
// current road.
std::optional<uint8_t> kind_of_word(std::string_view word) {
  for (uint8_t k = 0; k < 5; ++k)
    if (road_kind_word(k) == word) return k;
  return std::nullopt;
}

// The post-quantum problem the world shows: ne.pq_failed or ne.pq_unsupported, else none.
std::optional<ReasonCode> shown_pq(const SessionWorld& w) {
  if (!w.pq_display) return std::nullopt;
  const ReasonCode code = service::reason_code_from_str(*w.pq_display);
  // Any other code read from pq_display shows nothing here.
  if (code == ReasonCode::NePqFailed || code == ReasonCode::NePqUnsupported) return code;
  return std::nullopt;
}

// Every shown field is overwritten under status.mu each step. The reason is reset first, so a
// reason that has cleared disappears instead of lingering. smart is the opposite of a pinned
// location.
void update_status_record(const SessionWorld& w, const session::StatusSnapshot& facts,
                          StatusRecord& status, bool pinned, std::string shown) {
  std::lock_guard<std::mutex> lock(status.mu);
  StatusFacts& f = status.facts;
  f.location = w.location;
  f.route = w.route_line;
  f.session_expires = w.session_expires;
  f.session_status = static_cast<uint8_t>(facts.status.stage);
  f.stall = w.pq_display;
  f.smart = !pinned;
  f.show = std::move(shown);
  f.reason.reset();
  if (facts.reason != ReasonCode::None) f.reason = std::string(reason_code_str(facts.reason));
}

// Without env.count the table stays zero and unseen stays 0, so the file holds only "v1". A failed
// write is only logged.
void write_evidence_counts(const OutputsEnv& env) {
  EvidenceTable counts{};
  uint32_t unseen = 0;
  if (env.count) env.count(counts, unseen);
  const std::string path = env.run_dir + "/" + std::string(kEvidenceCountsFile);
  if (auto w = write_or_touch(path, evidence_counts_text(counts, unseen)); !w)
    ZQ_LOG(Warn, kSessionWorldTarget, std::string(kEvidenceWriteWarning), {"error", w.error()});
}

}  // namespace

// Example: "ne.pq_failed" gives "status: not protected (ne.pq_failed) -- the post-quantum exchange
// does not complete, ...", and only "ne.pq_unsupported" gets the other sentence.
std::string pq_status_text(std::string_view reason) {
  const std::string_view sentence =
      reason == "ne.pq_unsupported"
          ? "this server offers no post-quantum exchange, so nothing is carried; a Smart location "
            "moves on its own"
          : "the post-quantum exchange does not complete, so nothing is carried; retrying on its "
            "own";
  return fmt::format("status: not protected ({}) -- {}", reason, sentence);
}

// The session peer's pq_code is checked before the facts' own byte. A code of 3 sets pq_held and
// shows nothing, even when facts.pq_code says failed. seen never goes back to false.
void note_qlink_status(SessionWorld& w, const session::StatusSnapshot& facts, uint8_t pq_code) {
  w.not_getting_through.reset();
  if (facts.reason != ReasonCode::None)
    w.not_getting_through = std::string(reason_code_str(facts.reason));
  // wake is in milliseconds and next_connect_at is in seconds, so 5,999 ms becomes 5; no wake
  // gives 0.
  w.next_connect_at = facts.wake ? floor_div(*facts.wake, 1000) : 0;
  ReasonCode shown = ReasonCode::None;
  w.pq_held = false;
  if (pq_code == 4) {
    shown = ReasonCode::NePqFailed;
  } else if (pq_code == 5) {
    shown = ReasonCode::NePqUnsupported;
  } else if (pq_code == 3) {
    w.pq_held = true;
  } else if (facts.pq_code == ReasonCode::NePqFailed ||
             facts.pq_code == ReasonCode::NePqUnsupported) {
    shown = facts.pq_code;
  }
  w.pq_display.reset();
  if (shown != ReasonCode::None) w.pq_display = std::string(reason_code_str(shown));
  w.seen = w.seen || facts.connected_once;
}

// Kind numbers 5 and above have no word.
std::optional<std::string_view> road_kind_word(uint8_t kind) {
  static constexpr std::array<std::string_view, 5> kWords{"udp", "tcp", "transit", "cdn", "meet"};
  if (kind >= kWords.size()) return std::nullopt;
  return kWords[kind];
}

// For a transit road, servers is the hop count when it is 3 or more and 2 otherwise, so hop counts
// 0, 1 and 2 all give 2. Every other kind gives 1.
std::optional<RoadLabel> status_road_label(const QlinkView& q, int64_t now, int64_t expires) {
  if (now >= expires || !q.current_kind) return std::nullopt;
  const std::optional<std::string_view> word = road_kind_word(*q.current_kind);
  if (!word) return std::nullopt;
  RoadLabel label{std::string(*word), 1};
  if (*q.current_kind == static_cast<uint8_t>(device::roads::RoadKind::Transit))
    label.servers = q.hop_count >= 3 ? q.hop_count : 2;
  return label;
}

// Checked in order: without a runtime, only a post-quantum problem or "udp only". Then the
// post-quantum problem, not getting through, the connecting state, the carrying phase,
// reconnecting, and finally connecting again, as for a view with no peer.
std::string truth_line(const SessionWorld& w, const QlinkView& q) {
  const std::optional<ReasonCode> pq = shown_pq(w);
  if (!q.attached) {
    if (pq) return pq_status_text(reason_code_str(*pq));
    return "status: udp only (qlink did not attach)";
  }
  if (pq) return pq_status_text(reason_code_str(*pq));
  if (w.not_getting_through)
    return fmt::format("status: not getting through ({}) -- no road carries; retrying on its own",
                       *w.not_getting_through);
  if (q.state == kQlinkConnecting) return "status: connecting (trying roads)";
  if (q.phase == kPhaseCarrying) {
    const std::optional<std::string_view> word =
        q.current_kind ? road_kind_word(*q.current_kind) : std::nullopt;
    if (!word) return "status: protected";
    return fmt::format("status: protected ({} road)", *word);
  }
  if (q.phase == kPhaseReconnecting) {
    if (q.last_event == kEventEveryRoadTried)
      return "status: reconnecting (every road tried; trying again as data flows)";
    return "status: reconnecting (trying roads again)";
  }
  return "status: connecting (trying roads)";
}

std::string truth_text(const SessionWorld& w, const QlinkView& q) {
  std::string text = truth_line(w, q);
  if (w.route_line) text += "\n  " + *w.route_line;
  return text;
}

// Example: counts[0][1] = 3 and unseen = 2 give "v1\nudp blocked_handshake 3\nunseen 2\n"; zero
// counts are left out.
std::string evidence_counts_text(const EvidenceTable& counts, uint32_t unseen) {
  std::string out = "v1\n";
  for (size_t r = 0; r < kEvidenceRoads.size(); ++r)
    for (size_t o = 0; o < kEvidenceOutcomes.size(); ++o)
      if (counts[r][o] != 0)
        out += fmt::format("{} {} {}\n", kEvidenceRoads[r], kEvidenceOutcomes[o], counts[r][o]);
  if (unseen != 0) out += fmt::format("unseen {}\n", unseen);
  return out;
}

// With identical content, utimensat with null times sets the access and modification times to now
// without rewriting the file. Otherwise the whole file is written atomically.
tl::expected<void, std::string> write_or_touch(const std::string& path, std::string_view text) {
  if (file_holds_exactly(path, text)) {
    // file_holds_exactly never follows a link, so what is touched here is the file it compared.
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0) return {};
    return tl::make_unexpected(
        fmt::format("renewing the time of {}: {}", path, std::strerror(errno)));
  }
  return write_file_atomic(path, text);
}

// The road label is cleared each step and set again only while the session is valid. The status
// record and evidence.counts are written even after expiry. The truth file is skipped after
// expiry, so its modification time stops being renewed.
void world_outputs(SessionWorld& w, const session::StatusSnapshot& facts, const QlinkView& q,
                   StatusRecord* status, const OutputsEnv& env) {
  const bool valid = env.now < w.session_expires;
  w.road_label.reset();
  w.road_servers.reset();
  if (valid) {
    if (std::optional<RoadLabel> label = status_road_label(q, env.now, w.session_expires)) {
      w.road_label = std::move(label->word);
      w.road_servers = label->servers;
    }
  }
  if (status) {
    std::string shown;
    // A missing renderer or one that returns an error leaves shown empty.
    if (env.render_show) {
      if (auto text = env.render_show()) shown = std::move(*text);
    }
    const bool pinned = read_desired_location(env.location_option, env.state_dir);
    update_status_record(w, facts, *status, pinned, std::move(shown));
  }
  write_evidence_counts(env);
  if (!valid) return;
  if (auto wrote = write_or_touch(cli::truth_path(env.run_dir, env.iface), truth_text(w, q));
      !wrote)
    ZQ_LOG(Warn, kSessionWorldTarget, std::string(kTruthWriteWarning), {"error", wrote.error()});
}

// A missing peer and a peer without pq_state both give pq_state_code(none).
uint8_t session_peer_pq_code(const std::optional<uapi::UapiDevice>& dev) {
  const uapi::UapiPeer* peer = session_peer(dev);
  if (!peer) return pq_state_code(std::nullopt);
  return pq_state_code(peer->pq_state ? std::optional<std::string_view>(*peer->pq_state)
                                      : std::nullopt);
}

// hop_count is taken from the header even when there is no peer. exhausted beats repairing, which
// beats a current road. Without any of these the state is connecting, and without a peer both
// state and phase stay 0.
QlinkView read_qlink_view(const SessionWorld& w, const std::optional<uapi::UapiDevice>& dev) {
  QlinkView q;
  q.attached = w.qlink.running();
  if (w.installed_header) q.hop_count = w.installed_header->hops;
  const uapi::UapiPeer* peer = session_peer(dev);
  if (!peer) return q;
  if (const std::optional<std::string> current = qlink_value(*peer, "qlink_current"))
    q.current_kind = kind_of_word(*current);
  const bool repairing = qlink_flag(*peer, "qlink_repairing");
  const bool exhausted = qlink_flag(*peer, "qlink_exhausted");
  if (exhausted) {
    q.phase = kPhaseReconnecting;
    q.last_event = kEventEveryRoadTried;
  } else if (repairing) {
    q.phase = kPhaseReconnecting;
  } else if (q.current_kind) {
    q.phase = kPhaseCarrying;
  } else {
    q.state = kQlinkConnecting;
  }
  return q;
}

// session_working is 1 or 0. had_session stays set once true. Refusal and issue failure are reset
// to none when the world has none.
void fill_world_facts(const SessionWorld& w, const session::StatusSnapshot& facts,
                      WorldFacts& out) {
  out.session_expires = w.session_expires;
  // The session gets through while the engine's path is working or its status is connected
  // (an idle tunnel that keeps its handshakes gets through without carrying anything).
  out.session_working =
      facts.working || facts.status.stage == session::SessionStatus::Connected ? 1 : 0;
  out.had_session = out.had_session || w.seen || w.session_expires > 0;
  out.pq_shown = shown_pq(w);
  out.pq_held = w.pq_held;
  out.connect_refusal.reset();
  if (w.last_refusal != ReasonCode::None) out.connect_refusal = w.last_refusal;
  out.issue_failure.reset();
  if (w.issue.needed_reason != ReasonCode::None) out.issue_failure = w.issue.needed_reason;
  // A None push code leaves out.push_code as it was, unlike the refusal and issue failure, which
  // are cleared.
  if (w.push_code != ReasonCode::None) out.push_code = w.push_code;
  out.not_through = w.not_getting_through;
  out.current_location = w.location;
  out.road = w.road_label;
  out.servers = w.road_servers;
  out.dns = w.dns;
  out.next_issue_at = w.issue.needed_not_before;
  out.exec_time = w.next_connect_at;
  out.quota = w.quota;
}

}  // namespace zq::agent
