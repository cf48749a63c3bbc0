/*
 * Reads and writes the saved session's files in the state directory. mark_escalated_session judges
 * a saved session.conf: it rejects a conf that begins with the escalated-session line or fails to
 * parse, then notes whether session.hop.json holds a hop object and whether a PostQuantum=require
 * line is present. write_session_conf builds the conf from a connect answer inside a WipedText, so
 * every intermediate buffer holding the private key is wiped, and it appends an installed-header
 * line that read_installed_header and installed_header_value later parse back into an
 * InstalledHeader. session_mtu picks the MTU from the `up` value and the dial memory.
 */
#include "agent/session_files.h"

#include <fmt/format.h>

#include <limits>
#include <string>

#include "agent/startup.h"
#include "base/encoding.h"
#include "base/file_read.h"
#include "cli/config_file.h"
#include "device/rotation/dial_memory.h"
#include "uapi/value_types.h"

namespace zq::agent {

std::optional<std::string> read_text_file(const std::string& path) {
  auto text = read_file_if_exists(path);
  // A read error and an absent file both map to none, so callers cannot tell them apart.
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

std::optional<std::string> read_state_text(const std::string& dir, std::string_view name) {
  return read_text_file(dir + "/" + std::string(name));
}

std::optional<json::Json> parse_hop(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("hop");
  if (it == value->end() || !it->is_object()) return std::nullopt;
  return *it;
}

namespace {

// A line that reads "PostQuantum=require" once every blank is gone.
bool wants_post_quantum(std::string_view conf) {
  // Lines are split on '\n'; every blank is removed before comparing, so "  PostQuantum =
  // require\r" matches, but the comparison is case-sensitive.
  while (!conf.empty()) {
    const size_t end = conf.find('\n');
    const std::string_view line = conf.substr(0, end);
    std::string packed;
    for (const char c : line)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') packed += c;
    if (packed == "PostQuantum=require") return true;
    if (end == std::string_view::npos) break;
    conf.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::optional<SavedSessionMarks> mark_escalated_session(std::string_view conf,
                                                        std::optional<std::string_view> hop) {
  // Only the opening of the text is compared, so a conf that starts with the escalated-session
  // line is never marked, whatever follows.
  if (conf.substr(0, kEscalatedSessionLine.size()) == kEscalatedSessionLine) return std::nullopt;
  if (!cli::parse_config(conf)) return std::nullopt;
  SavedSessionMarks marks;
  // A hop text that is not JSON, or has no object under "hop", leaves carrier_hop false.
  marks.carrier_hop = hop && parse_hop(*hop).has_value();
  marks.pq_wanted = wants_post_quantum(conf);
  return marks;
}

namespace {

// A text that may hold a key: every buffer it grew out of is wiped.
class WipedText {
 public:
  // Reserving up front lets a typical conf fit without regrowing.
  WipedText() { buf_.reserve(2048); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { secure_wipe(buf_.data(), buf_.size()); }

  void add(std::string_view text) {
    // The buffer is regrown by hand so the old storage is wiped before it is dropped; a plain
    // append past capacity would let std::string free the old copy of the key unwiped. For
    // example, 2040 bytes plus 20 more exceeds 2048, so 4120 bytes are reserved.
    if (buf_.size() + text.size() > buf_.capacity()) {
      std::string bigger;
      bigger.reserve(2 * (buf_.size() + text.size()));
      bigger.append(buf_);
      secure_wipe(buf_.data(), buf_.size());
      buf_.swap(bigger);
    }
    buf_.append(text);
  }
  void line(std::string_view text) {
    add(text);
    add("\n");
  }
  SecretText take() const { return SecretText(buf_); }

 private:
  std::string buf_;
};

// Items are separated by ", "; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

const char* word(bool b) { return b ? "true" : "false"; }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<uint64_t> decimal(std::string_view text, uint64_t max) {
  // Checking the digits first rejects empty text, signs and blanks before parse_digits sees the
  // text; max bounds the value.
  if (!all_digits(text)) return std::nullopt;
  return uapi::parse_digits(text, max);
}

// The exit peer's section, after the interface.
void write_exit_peer(WipedText& out, const service::ConnectResponse& answer,
                     const service::Hop& exit, const service::HopPlan& plan,
                     const std::optional<service::Market>& market) {
  // The blank line separates the peer section from the interface section.
  out.line("");
  out.line(fmt::format("# hop: {}", exit.role));
  out.line("[Peer]");
  out.line(fmt::format("PublicKey = {}", exit.pubkey));
  out.line(fmt::format("Endpoint = {}", plan.endpoint));
  out.line(fmt::format("AllowedIPs = {}", joined(exit.allowed_ips)));
  out.line(fmt::format("PersistentKeepalive = {}", exit.keepalive));
  if (plan.via_entry) out.line(fmt::format("# exit = {}", exit.endpoint));
  // This header line is what read_installed_header parses back. transit_veto is true only for a
  // transit endpoint without candidate ports, and rotation_secs is 0 when there is no market.
  out.line(fmt::format("{}hops={} wide_dial={} transit_veto={} rotation_secs={}",
                       kInstalledHeaderPrefix, answer.hops.size(), word(exit.wide_dial),
                       word(plan.via_entry && !plan.ports),
                       market ? market->port_rotation_secs : 0));
  if (plan.relay_endpoint) out.line(fmt::format("RelayEndpoint = {}", *plan.relay_endpoint));
  if (plan.via_entry) out.line("EndpointIsTransit = true");
  if (plan.ports) out.line(fmt::format("CandidatePorts = {}", *plan.ports));
  if (exit.header_mask) out.line("HeaderMask = on");
  if (exit.trailer_v2) out.line("ObfuscationTrailer = v2");
  // A fixed-port plan overrides rotation for this peer even though the interface section set an
  // interval.
  if (plan.rotation.on && plan.rotation.fixed_port) out.line("PortRotationInterval = off");
}

}  // namespace

bool valid_padding_text(std::string_view text) {
  // "10-40" and "7" pass; "40-10", " 10", "-5" and "10-" fail, because an empty or non-digit side
  // does not parse.
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return decimal(text, 65535).has_value();
  const auto lo = decimal(text.substr(0, dash), 65535);
  const auto hi = decimal(text.substr(dash + 1), 65535);
  return lo && hi && *lo <= *hi;
}

SecretText write_session_conf(const service::ConnectResponse& answer, const Secret<32>& private_key,
                              uint32_t mark, uint32_t mtu,
                              const std::optional<service::Market>& market, uint32_t hop_choice,
                              bool rotation_allowed) {
  // Without an exit hop, or when planning fails, the conf has no peer section at all.
  const service::Hop* exit = service::exit_hop(answer.hops);
  std::optional<service::HopPlan> plan;
  if (exit) {
    auto planned = service::plan_hop_endpoints(
        answer.hops, hop_choice,
        market ? std::optional(service::RotationRecord::of(*market)) : std::nullopt,
        rotation_allowed);
    if (planned) plan = std::move(*planned);
  }
  WipedText out;
  out.line("# Written by `zq up` from POST /v1/connect. Regenerated on every connect;");
  out.line("# edit `desired-location` in this directory, not this file.");
  out.line("[Interface]");
  {
    // The base64 form of the key lives in a temporary that is wiped as soon as it has been copied
    // into the wiped buffer.
    std::string key = base64_encode(private_key.span());
    out.add("PrivateKey = ");
    out.line(key);
    secure_wipe(key.data(), key.size());
  }
  std::string address = answer.overlay.v4;
  // IPv4 comes first; the IPv6 overlay address is appended only when the answer has one.
  if (answer.overlay.v6) address += ", " + *answer.overlay.v6;
  out.line(fmt::format("Address = {}", address));
  out.line(fmt::format("MTU = {}", mtu));
  out.line("ListenPort = 0");
  out.line(fmt::format("FwMark = {}", mark));
  // Post-quantum is required only when the market offers pq_psk and the exit hop's psk_mode is
  // exactly "pq-v1"; otherwise it is written as off.
  const bool pq = market && market->pq_psk && exit && exit->psk_mode == "pq-v1";
  out.line(fmt::format("PostQuantum = {}", pq ? "require" : "off"));
  out.line("Obfuscation = required");
  if (plan && plan->rotation.on)
    out.line(fmt::format("PortRotationInterval = {}s", plan->rotation.interval_secs));
  // A padding text that fails valid_padding_text is dropped rather than written.
  if (market && valid_padding_text(market->padding))
    out.line(fmt::format("Padding = {}", market->padding));
  if (exit && plan) write_exit_peer(out, answer, *exit, *plan, market);
  return out.take();
}

uint32_t session_mtu(uint32_t up_mtu, std::optional<std::string_view> dial_memory, uint32_t today) {
  if (!dial_memory) return up_mtu;
  const auto memory = device::parse_dial_memory(*dial_memory, today);
  // The remembered MTU counts only while its day plus kMtuFreshDays is not before today; the
  // smaller value wins. For example, `up` 1420 and a fresh 1280 give 1280, while a stale entry
  // gives 1420.
  if (!memory.mtu.present || device::add_days(memory.mtu.day, device::kMtuFreshDays) < today)
    return up_mtu;
  return std::min<uint32_t>(up_mtu, memory.mtu.port);
}

std::optional<std::string_view> installed_header_value(std::string_view line,
                                                       std::string_view key) {
  while (!line.empty()) {
    const size_t start = line.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const size_t end = line.find_first_of(" \t\r\n\v\f");
    const std::string_view w = line.substr(0, end);
    // The word must be longer than the key and have '=' right after it, so the key "hops" matches
    // "hops=2" (giving "2") but not "hops_x=2" or a bare "hops".
    if (w.size() > key.size() && w.substr(0, key.size()) == key && w[key.size()] == '=')
      return w.substr(key.size() + 1);
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<InstalledHeader> read_installed_header(std::string_view text) {
  std::optional<std::string_view> line;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view l = text.substr(0, end);
    // Only the first line carrying the prefix is read; later ones are ignored.
    if (l.substr(0, kInstalledHeaderPrefix.size()) == kInstalledHeaderPrefix) {
      line = l.substr(kInstalledHeaderPrefix.size());
      break;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (!line) return std::nullopt;
  const auto rotation = installed_header_value(*line, "rotation_secs");
  const auto wide_dial = installed_header_value(*line, "wide_dial");
  const auto transit_veto = installed_header_value(*line, "transit_veto");
  const auto hops = installed_header_value(*line, "hops");
  // All four keys must be present, or there is no header at all.
  if (!rotation || !wide_dial || !transit_veto || !hops) return std::nullopt;
  // The bounds keep both casts exact: rotation fits int64_t and the hop count fits uint8_t.
  const auto secs = decimal(*rotation, std::numeric_limits<int64_t>::max());
  const auto count = decimal(*hops, 255);
  if (!secs || !count) return std::nullopt;
  InstalledHeader header;
  header.hops = static_cast<uint8_t>(*count);
  // Any value other than exactly "true" reads as false.
  header.wide_dial = *wide_dial == "true";
  header.transit_veto = *transit_veto == "true";
  header.rotation.interval_secs = static_cast<int64_t>(*secs);
  return header;
}

}  // namespace zq::agent
