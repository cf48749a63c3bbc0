// Network diagnosis: turns the counters a running tunnel reports for one peer into a verdict a
// person or a program can act on: what state the path is in, at which layer the fault lies, how
// sure the judgement is, and the sentences that explain it. A pure function of its input: no I/O,
// no clock, no state.
//
// Inputs that a caller cannot supply yet (an MTU ladder result, rotation facts, the far end's or
// the exit's ledger, a liveness probe) are simply absent; every rule treats absence explicitly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zq::cli {

// The "state", in this order (the order is stored: reason codes 0..7 follow it).
enum class NetdiagVerdict : uint8_t {
  Working,
  Idle,
  Degraded,
  BlockedAtHandshake,
  BlockedAfterHandshake,
  MtuBlackhole,
  ExitUnreachable,
  UnderlayDown,
};

enum class NetdiagLayer : uint8_t { LocalNetwork, Isp, Entry, Relay, Exit, Unknown };

// Local: this end's counters only; Corroborated: the far end's reports agree; Confirmed: an
// active test settled it.
enum class NetdiagConfidence : uint8_t { Local, Corroborated, Confirmed };

// The variant names, exactly as the diag and show commands print them ("BlockedAtHandshake").
std::string_view verdict_name(NetdiagVerdict v);
std::string_view layer_name(NetdiagLayer l);
std::string_view confidence_name(NetdiagConfidence c);

// What the MTU ladder found, when it finished.
struct MtuLadderFinding {
  enum class Kind : uint8_t { NoLimit, Limited };
  Kind kind = Kind::NoLimit;
  uint16_t size = 0;  // the ceiling, for Limited
  bool operator==(const MtuLadderFinding&) const = default;
};

enum class Liveness : uint8_t { NotProbed, Answered, NoAnswer };

// One peer's diagnosis inputs. Times are milliseconds; counters are whole numbers and 0 when
// unknown; optional fields are absent when the tunnel has not reported them.
struct NetdiagInput {
  std::optional<uint64_t> rx_idle_ms;        // since data was last received
  std::optional<uint64_t> tx_idle_ms;        // since data was last sent
  std::optional<uint64_t> handshake_age_ms;  // since the last completed handshake
  // The far end's ledger; peer_packets_received_from_us present means a ledger exists.
  std::optional<uint64_t> peer_packets_sent_to_us;
  std::optional<uint64_t> peer_packets_received_from_us;
  std::optional<std::pair<uint64_t, uint64_t>> probes;    // probe frames sent, received
  std::optional<uint64_t> exit_packets_received_from_us;  // the exit's ledger (multihop)
  std::optional<uint64_t> path_mtu;                       // the MTU the path is known to run at
  std::optional<uint32_t> peer_handshake_inits_received;
  bool mean_rx_size_valid = false;
  uint32_t mean_rx_size = 0;  // mean wire size of received data packets
  uint64_t packets_expected = 0;
  uint64_t packets_received = 0;
  uint64_t tx_packets = 0;
  uint64_t tx_packets_at_last_ledger = 0;
  uint64_t rx_data_packets = 0;
  uint64_t tx_data_packets_at_last_ledger = 0;
  uint64_t tx_data_packets_at_exit_ledger = 0;
  uint64_t rotation_rescues = 0;  // port changes that restored traffic
  std::optional<MtuLadderFinding> mtu_ladder;
  uint32_t handshake_inits_sent = 0;  // since the last completed handshake
  bool underlay_up = true;            // the router's own uplink
  bool home_only = false;             // rotation parked on the home port
  std::optional<bool> peer_egress_ok;
  std::optional<bool> exit_egress_ok;
  Liveness liveness = Liveness::NotProbed;
};

// The reason sentences; a sentence's index in this table is the reason's number, which the
// agent files in its evidence counts and truth file. Row 19 is reserved: no rule produces it.
inline constexpr size_t kNetdiagReasonCount = 25;
extern const std::array<std::string_view, kNetdiagReasonCount> kNetdiagReasons;

struct NetdiagReport {
  // Ordered reason sentences; each views a row of kNetdiagReasons (never a copy).
  std::vector<std::string_view> because;
  bool mtu_probe_warranted = false;       // an MTU ladder run would settle the question
  bool liveness_probe_warranted = false;  // a liveness probe would settle the question
  NetdiagConfidence confidence = NetdiagConfidence::Local;
  NetdiagLayer layer = NetdiagLayer::Unknown;
  NetdiagVerdict state = NetdiagVerdict::Working;
};

NetdiagReport diagnose(const NetdiagInput& input);

// Walks a list of sentences from `pos`: returns the table index of the next sentence that is in
// the table (sentences compared by text; others skipped) and leaves `pos` after it, or nullopt
// at the end.
std::optional<uint8_t> reason_index(std::span<const std::string_view> sentences, size_t& pos);

// An interference claim is allowed: state Degraded or worse, a known layer, Confirmed.
bool may_claim_interference(const NetdiagReport& report);

// "<dir>/<iface>.truth": where the agent writes, and show reads, the one-line truth status.
std::string truth_path(std::string_view dir, std::string_view iface);

}  // namespace zq::cli
